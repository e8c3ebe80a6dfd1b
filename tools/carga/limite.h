// devdb's own limit, the yardstick of the end-to-end figures: the three
// statements telvora sends for one 8-lane sample datagram, captured from
// devdb as telvora sends them and replayed with each datagram's unit and
// instant straight through a pool of its own (AbrirBanco, 60 open, on 60
// threads) from telvora's network namespace, so across the same veth pair.
// Every measured run starts from empty sample tables.
//
// Not thread-safe beyond what NasThreads runs: one test thread drives it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "frota.h"
#include "telvora/database.h"

namespace telvora::carga {

// The fleet the figures are measured with, and the threads of the direct pool.
constexpr int kUnidades = 256;
constexpr int kThreads = 60;
// The yardstick's units: beyond the fleet, so its tables are its own.
constexpr int kPrimeiraUnidadeRegua = 1000;
// How long each run of the yardstick lasts.
constexpr int kSegundosRegua = 5;

// The middle value (the upper one of an even count); 0 for none.
double Mediana(std::vector<double> v);

// The CPU seconds (user + system) of this process so far: devdb's threads,
// the simulated fleet's and the direct client's.
double CpuDesteProcesso();

// Seconds the live threads of process `pid` have waited so far for a CPU
// while ready to run (the second field of each /proc/PID/task/*/schedstat);
// for `pid` 0 the calling thread's alone. Work that stalls on a machine
// short of CPU shows here, work that waits on a lock or the network does not.
double EsperaPorCpu(int pid);

class TesteLimite : public TesteFrota {
 protected:
  // IniciarFrota, then the server's network namespace for NasThreads.
  void SetUp() override;
  void TearDown() override;

  // Runs f on `n` threads in the server's network namespace, so that the
  // direct pool reaches devdb across the veth pair as telvora does, and
  // joins them. Meanwhile devdb's request log (when on) is emptied as
  // Simular does, so both paths pay the same for it. Returns the CPU
  // seconds those threads spent in f: the client's own, not devdb's; and in
  // `espera`, when given, the seconds they waited for a CPU meanwhile.
  double NasThreads(int n, const std::function<void()>& f, double* espera = nullptr);

  // telvora's CPU seconds so far, user and system (utime and stime of
  // /proc/PID/stat).
  double CpuDoServidor();

  // The pool of a server process, opened (and warmed to 60 connections) in
  // the server's namespace.
  void AbrirPool();

  // One 8-lane sample of a unit outside the fleet through telvora, and the
  // statements it cost.
  void Capturar();

  // The captured statements for datagram `i` of a run: unit i % 256, one
  // second later for every round of the units, `base` seconds after 2000
  // for the first round.
  void Replicar(int i, std::int64_t base);

  // Empty sample tables for every unit of the fleet, so no run pays for
  // another's rows. The tables must exist (each unit has reported).
  void EsvaziarTabelas();

  struct Direto {
    double porSegundo = 0;       // datagrams
    double cpuPorDatagrama = 0;  // seconds, the client's threads
    double cpuDoBanco = 0;       // seconds a datagram, devdb's threads (the rest of this process)
    double esperaPorCpu = 0;     // seconds a datagram the client's threads waited for a CPU
  };

  // devdb's limit: datagrams a second, `datagramas` replayed on 60 threads
  // from empty tables, and the CPU each costs the client and devdb.
  // Nothing else of this process works meanwhile but the loop that empties
  // the request log.
  Direto Limite(std::int64_t base, int datagramas);
  // The same on the sample tables as they are: what the rows already
  // stored cost devdb.
  Direto LimiteNasTabelasComoEstao(std::int64_t base, int datagramas);

  // The source of the lean client of the yardstick, a C program kept
  // outside the project, as TELVORA_REGUA names it; nullptr when it names
  // none.
  static const char* FonteDaRegua();
  // That program built once into a scratch folder: its path, or empty (a
  // test failure) when it cannot be built.
  std::string CompilarRegua(const std::string& fonte);
  // One run of it for `segundos` on kThreads threads, from the server's
  // network namespace against devdb, each thread on a sample table of its
  // own (units kPrimeiraUnidadeRegua on, emptied first): datagrams a second
  // and the CPU (user + system) of its whole process a datagram.
  Direto Regua(const std::string& programa, int segundos);
  // The host the yardstick reaches devdb at, in place of the harness's
  // (another path to the same devdb); empty: the harness's.
  std::string hostDaRegua_;

  std::atomic<int> falhas_{0};  // replayed statements that failed

 private:
  // One of the captured statements, with the argument positions that carry
  // the unit or the instant.
  struct Comando {
    std::string texto;  // names the capture unit's table
    bool consulta = false;
    Argumentos args;
    std::vector<std::size_t> posUnidade, posInstante;
  };

  int fdServidor_ = -1;
  std::shared_ptr<telvora::Banco> pool_;
  std::vector<Comando> comandos_;
};

}  // namespace telvora::carga

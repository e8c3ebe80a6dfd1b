// The fixture of the load and fault runs: the end-to-end harness (the real
// telvora in its own network namespace, devdb across the veth pair) with a
// simulated fleet of units in the unit namespace in place of the harness's
// single unit socket, and what those runs check afterwards: every
// acknowledged event and sample lane stored exactly once, every unit with
// its status row, and the server's resident memory.
//
// Not thread-safe: one test thread drives the fixture; Simular runs the
// fleet on a thread of its own and joins it before it returns.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "forjada.h"
#include "simulador.h"
#include "support/e2e.h"

namespace telvora::carga {

// TELVORA_CARGA=longa: the load runs' long versions, which print their
// figures.
inline const bool kLonga = [] {
  const char* v = std::getenv("TELVORA_CARGA");
  return v != nullptr && std::string_view(v) == "longa";
}();

// The resident memory of a process as /proc/<pid>/status gives it, in KiB.
struct Memoria {
  long residente = 0;  // VmRSS, now
  long pico = 0;       // VmHWM, the most it has held at once since it started
};
// nullopt once the process is gone.
std::optional<Memoria> LerMemoria(pid_t pid);

// The fleet's outcome record held against the tables.
struct Conferencia {
  // What the acknowledgements promise to be stored: every lane of an
  // acknowledged well-formed sample, every acknowledged well-formed event.
  std::uint64_t faixasConfirmadas = 0;
  std::uint64_t ocorrenciasConfirmadas = 0;
  // What the fleet's per-unit tables hold, acknowledged or not.
  std::uint64_t faixasGravadas = 0;
  std::uint64_t ocorrenciasGravadas = 0;
  // An acknowledged lane or event not stored exactly once (or an event with
  // another code), a unit without exactly one status row, a per-unit table
  // missing: all counted, the first few described.
  std::uint64_t faltas = 0;
  std::vector<std::string> exemplos;

  // Everything acknowledged is stored once, and the tables hold nothing
  // else (true only when nothing went unacknowledged).
  bool Exata() const {
    return faltas == 0 && faixasGravadas == faixasConfirmadas && ocorrenciasGravadas == ocorrenciasConfirmadas;
  }
};
// For a failure message: the counts and the examples.
std::string Descrever(const Conferencia& c);

class TesteFrota : public e2e::TesteE2E {
 protected:
  // The simulator binds the unit's port 10024 itself.
  TesteFrota() : TesteE2E(false) {}

  // Event codes the fleets send; each has its row in RK3_DescrOcorr, so
  // every acknowledged event is a stored one.
  static const std::vector<std::uint8_t> kCodigos;

  // Fills RK3_DescrOcorr with kCodigos.
  void DescreverCodigos();
  // DescreverCodigos, then starts the server as `partida` says and waits
  // for its three ports.
  void IniciarFrota(const e2e::Partida& partida = {});

  // A fleet of units 0 .. unidades-1 sending `taxa` new datagrams a second
  // towards this fixture's server, `total` in all. Every outcome is kept,
  // nothing is printed, the instants start at a fixed one and the event
  // codes are kCodigos.
  sim::Opcoes Frota(int unidades, double taxa, std::uint64_t total) const;

  // Called on the test thread about every 50 ms while the fleet runs: the
  // time since the fleet was started, and the fleet, to stop it early.
  using Durante = std::function<void(std::chrono::milliseconds decorrido, sim::Simulador& frota)>;

  // Opens the fleet in the unit namespace and runs it on a thread of its
  // own until it ends by itself (or is stopped through `durante`).
  // Meanwhile the test thread empties devdb's request log, which would
  // otherwise keep every statement of the run. An option or socket the
  // fleet cannot open is a test failure and an empty Resumo.
  sim::Resumo Simular(const sim::Opcoes& opcoes, const Durante& durante = {});
  // Several fleets at once, each on a thread of its own (`durante` gets
  // each fleet in turn), each started `atrasos[i]` after the call (none:
  // all at once); their outcomes in the same order.
  std::vector<sim::Resumo> Simular(const std::vector<sim::Opcoes>& opcoes, const Durante& durante = {},
                                   const std::vector<std::chrono::milliseconds>& atrasos = {});
  // The outcomes of fleets that ran together as one: counts added,
  // outcomes joined, the longest run's seconds; the latencies of all the
  // outcomes kept (Opcoes::guardarDesfechos), else the largest of each.
  static sim::Resumo Juntar(const std::vector<sim::Resumo>& resumos);

  // `n` more addresses of the unit namespace (10.213.64.1 on), each the
  // source of a fleet bound to it (Opcoes::bind), and the route to them
  // from the server's namespace; after the server has started. Empty, and
  // a test failure, when `ip` refuses.
  std::vector<std::string> EnderecosExtras(int n);

  // A flood of forged sources from the unit namespace (Forjada), the
  // sources in kRedeForjada, which the server's namespace routes back
  // there: what the server sends them is lost, as in the field.
  std::unique_ptr<Forjada> AbrirForjada(Forjada::Opcoes opcoes);
  static constexpr const char* kPrimeiraForjada = "10.214.0.1";  // of 10.214.0.0/16

  // The outcomes of `resumo` (kept with guardarDesfechos) against the
  // per-unit tables and RK3_Status of units 0 .. unidades-1.
  Conferencia Conferir(const sim::Resumo& resumo, int unidades);

  // The server's memory now; a test failure (and zeros) when it has ended.
  Memoria MemoriaDoServidor();

  // Lines of the server's console holding every one of `trechos`. The
  // console keeps every line of a long run, which the log file has rotated
  // away by then.
  int LinhasNoConsole(std::initializer_list<std::string_view> trechos) const;
  // The summaries of the limit on repeated lines: honest traffic, however
  // heavy, never reaches the limit, so a run of it must show none.
  int ResumosDeOmitidas() const { return LinhasNoConsole({kTrechoOmitidas}); }
  static constexpr std::string_view kTrechoOmitidas = "] - Linhas omitidas pelo limite de ";
  // The WARNING lines of valid datagrams dropped unacknowledged: the whole
  // backlog full, one unit's share of it, or one sender address's.
  static constexpr std::string_view kTrechoFilaCheia = "] - Fila de processamento cheia: ";
  static constexpr std::string_view kTrechoParteDaFila = "] - Parte da fila do RK ";
  static constexpr std::string_view kTrechoParteDoEndereco = "] - Parte da fila do endereco ";

 private:
  bool rotaForjada_ = false;  // the server's namespace routes 10.214.0.0/16 back
};

// A MiB count for reports.
inline double MiB(long kib) { return static_cast<double>(kib) / 1024.0; }

}  // namespace telvora::carga

// The fleet's catch-up burst: after an outage every unit sends its backlog
// of 8-lane samples at once, each as fast as its acknowledgements allow (a
// window of datagrams waiting per unit, each sent again unchanged on
// timeout and never given up), against the real telvora and devdb. What it
// yields: the time to drain against devdb's own limit for the same
// statements (measured before and after the burst in the same run), the
// check of the tables, and telvora's resident peak. Run several times, the
// spread of the ratios shows a burst that drains at a pace of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "limite.h"

namespace telvora::carga {

// Each unit's window. Four times the fleet (1 024 datagrams waiting) keeps
// every one of telvora's 60 workers fed while acknowledgements and new
// datagrams cross the veth pair and the simulator's one loop; a wider one
// only makes telvora's queue longer (the wait grows with the window, the
// throughput does not) and brings it closer to the units' timeout.
constexpr int kJanela = 4;
// Far longer than a datagram waits behind the whole fleet's window at
// devdb's limit, even in a sanitizer build: a retransmission here means
// something was lost, not that the queue was long.
constexpr std::chrono::seconds kPrazo{10};

struct FigurasRajada {
  std::uint64_t datagramas = 0;
  double segundos = 0;  // from the first new datagram to the last acknowledgement
  // devdb's limit, datagrams a second, from empty tables before and after
  // the burst (as telvora-carga measures it), and on the tables as the
  // burst left them.
  double limiteAntes = 0, limiteDepois = 0, limiteCheio = 0;
  // CPU seconds a datagram: telvora's (user + system) over the burst, and
  // the direct client's threads in the empty-table runs (before and after).
  double cpuTelvora = 0, cpuCliente = 0;
  // The rest of the path, CPU seconds a datagram: devdb's and the fleet's
  // over the burst (this process's), devdb's in the empty-table runs. On a
  // machine short of CPU the two paths share what is left, and the burst's
  // pays for the fleet and the UDP path as well: then the time to drain
  // follows RazaoCpuCaminho().
  double cpuBancoEFrota = 0, cpuBanco = 0;
  // Seconds a datagram the client's threads waited for a CPU while ready to
  // run: telvora's over the burst, the direct client's in the empty-table
  // runs. Times the rate, how many of them were waiting on average: tens of
  // 60 say the machine was short of CPU, and the time to drain is then the
  // CPU the whole path needs and the share of the machine each measurement
  // got, not a pace of telvora's own.
  double esperaTelvora = 0, esperaCliente = 0;
  double EsperandoTelvora() const {
    return segundos > 0 ? esperaTelvora * static_cast<double>(datagramas) / segundos : 0;
  }
  double EsperandoCliente() const { return esperaCliente * LimiteVazio(); }
  Memoria ociosa, depois;  // telvora's, after start and after the burst
  sim::Resumo resumo;
  Conferencia conferencia;
  int jaExiste = 0;  // lanes telvora found stored already (copies handled twice)
  // Connections devdb accepted during the burst: telvora's pool opening the
  // ones it may hold beyond those it kept idle, and no more unless it
  // closes connections the burst then logs in again.
  int logins = 0;
  // Lines of datagrams telvora dropped unacknowledged: the whole backlog
  // full, or a unit's share of it.
  int linhasDescarte = 0;

  // With TELVORA_REGUA: the lean client of the yardstick, run just before
  // and just after the burst (its own tables, empty each time), datagrams
  // a second and its whole process's CPU a datagram, the mean of the two.
  // Unlike the direct pool it shares no code with telvora, so a change to
  // telvora's database path moves the burst and not this.
  double reguaPorSegundo = 0, cpuRegua = 0;

  double LimiteVazio() const { return (limiteAntes + limiteDepois) / 2; }
  // The time to drain against the time the lean client takes for as many
  // datagrams; 0 without it.
  double RazaoDrenoRegua() const {
    return reguaPorSegundo > 0 ? segundos * reguaPorSegundo / static_cast<double>(datagramas) : 0;
  }
  // The time to drain against the time devdb alone takes for as many
  // datagrams at its limit on empty tables; at most 1.15 is the goal.
  double RazaoDreno() const { return segundos * LimiteVazio() / static_cast<double>(datagramas); }
  // devdb alone for the burst's rows: a devdb that scans a table for its
  // look-up pays in proportion to the rows stored, which grow evenly from
  // none to the burst's, so on average half-way between its time a
  // datagram on empty tables and on full ones (and for a devdb whose cost
  // does not grow, the two are the same).
  double SegundosDevdb() const {
    return static_cast<double>(datagramas) / 2 * (1 / LimiteVazio() + 1 / limiteCheio);
  }
  double RazaoDrenoMesmasTabelas() const { return segundos / SegundosDevdb(); }
  // The whole burst path's CPU a datagram (telvora, devdb, the fleet)
  // against devdb alone's (the direct client and devdb).
  double RazaoCpuCaminho() const {
    const double direto = cpuCliente + cpuBanco;
    return direto > 0 ? (cpuTelvora + cpuBancoEFrota) / direto : 0;
  }
};
// The figures, several lines, for a report.
std::string Descrever(const FigurasRajada& f);
// A table of several bursts, one line each, and the spread of their ratios
// to devdb alone.
std::string DescreverSerie(const std::vector<FigurasRajada>& rajadas);

class Rajada : public TesteLimite {
 protected:
  // Once before the first burst: the direct pool opened, a sample's
  // statements captured, every unit reported.
  void Preparar();
  // The burst of `amostras` samples from each of the 256 units, devdb's
  // limits measured with `datagramasLimite` each just before and after it.
  // `guarda` ends a burst that has not drained by then (a failure, not a
  // figure).
  FigurasRajada Correr(int amostras, int datagramasLimite, std::chrono::seconds guarda);

 private:
  std::int64_t ano_ = 10;  // each run of the burst or a limit its own instants, a year apart
  std::string regua_;      // the lean client built from TELVORA_REGUA; empty without it
  Memoria ociosa_;         // telvora's, after start
};

}  // namespace telvora::carga

// Retransmission storms end to end: the real telvora, devdb slowed down, a
// fleet whose units send every sample again after a short wait, many
// times, as units do while the database is slow. A copy that finds its twin
// still waiting in its unit's queue is answered by it and costs nothing, so
// the storm must neither lose an acknowledged lane nor store one twice.
//
// The figures (statements per stored datagram, time to drain once the
// units have stopped) against another build, in turn in one run:
//   TELVORA_TEMPESTADE=/path/to/other/telvora build/tests/test_receptor
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "frota.h"

using namespace telvora;
using namespace telvora::carga;
using namespace std::chrono_literals;
using Relogio = std::chrono::steady_clock;

namespace {

const char* const kComparado = std::getenv("TELVORA_TEMPESTADE");

// What one storm cost the server.
struct Rodada {
  sim::Resumo resumo;
  int gravados = 0;     // samples stored ("Batch gravado")
  int jaExistem = 0;    // handlings of a copy whose lanes were all stored
  double drenagem = 0;  // seconds from the fleet's end to the server's last line
  // Each stored datagram costs its look-up, INSERT and status UPDATE; each
  // copy handled again its look-up.
  double comandosPorGravado() const { return (3.0 * gravados + jaExistem) / std::max(gravados, 1); }
};

struct Tempestade {
  int unidades;
  double taxa;  // new 8-lane samples a second, all units together
  int segundos;
  std::chrono::milliseconds latencia;  // devdb's, per statement
  std::chrono::milliseconds prazo;     // the units' wait before sending again
  int tentativas;
};

class Retransmissao : public TesteFrota {
 protected:
  Rodada rodar(const Tempestade& t, const std::string& binario, int numero) {
    Rodada r;
    e2e::Partida partida;
    partida.binario = binario;
    IniciarServidor(partida);
    // Every port: the units' opening keep-alives go to 10024, and one that
    // comes before it is bound is lost (no status row, no tables) however
    // long the samples' port has been listening.
    EXPECT_TRUE(EsperarLinha("Monitorando", e2e::kLimite, 3));
    Banco().Latencia(t.latencia);
    sim::Opcoes o = Frota(t.unidades, t.taxa, static_cast<std::uint64_t>(t.taxa * t.segundos));
    o.mistura = {0, 0, 0, 1};
    o.prazo = t.prazo;
    o.tentativas = t.tentativas;
    // Each round its own instants: the tables keep the earlier rounds' lanes.
    o.inicio = sim::InstanteDe(sim::SegundosDe(*o.inicio) + 86400 * numero);
    r.resumo = Simular(o);
    const auto fim = Relogio::now();

    // The backlog drains after the units stop: done once the console stays
    // the same for a second.
    std::size_t tamanho = Console().size();
    auto mudou = fim;
    while (Relogio::now() - mudou < 1s) {
      std::this_thread::sleep_for(20ms);
      const std::size_t agora = Console().size();
      if (agora != tamanho) {
        tamanho = agora;
        mudou = Relogio::now();
      }
    }
    r.drenagem = std::chrono::duration<double>(mudou - fim).count();
    r.gravados = LinhasNoConsole({"Batch gravado com sucesso ==> "});
    r.jaExistem = LinhasNoConsole({", ja existe!"}) / 8;
    EXPECT_EQ(LinhasNoConsole({" - ERROR - "}), 0);
    const Conferencia c = Conferir(r.resumo, t.unidades);
    EXPECT_EQ(c.faltas, 0u) << Descrever(c);
    Banco().Latencia(0ms);
    EXPECT_EQ(Parar(SIGINT), 0);
    return r;
  }
};

TEST_F(Retransmissao, TempestadeNaoPerdeNemDuplicaFaixas) {
  if (IsSkipped() || HasFatalFailure()) return;
  // Every sample takes three 20 ms statements one after another in its
  // unit's queue, longer than the units wait: each is sent again, and again.
  if (kComparado == nullptr) {
    const Rodada r = rodar({8, 40, 2, 20ms, 50ms, 20}, "", 0);
    EXPECT_GT(r.resumo.retransmissoes, 0u) << "no storm: " << sim::TextoResumo(r.resumo);
    EXPECT_GT(r.resumo.confirmados, 0u) << sim::TextoResumo(r.resumo);
    EXPECT_EQ(r.gravados, static_cast<int>(r.resumo.amostras8)) << "a new sample was not stored once";
    return;
  }
  const Tempestade t{20, 80, 10, 50ms, 50ms, 30};
  std::vector<Rodada> outro, este;
  for (int i = 0; i < 3; ++i) {
    outro.push_back(rodar(t, kComparado, 2 * i + 1));
    este.push_back(rodar(t, "", 2 * i + 2));
  }
  auto mediana = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  auto linha = [&](const char* nome, const std::vector<Rodada>& rs) {
    std::vector<double> cmd, dren;
    for (const Rodada& r : rs) {
      cmd.push_back(r.comandosPorGravado());
      dren.push_back(r.drenagem);
      fmt::print("{}: stored {} of {} sent ({} retransmissions, {} given up), handled again {}, "
                 "{:.2f} statements per stored, fleet {:.1f} s, drained {:.1f} s after it\n",
                 nome, r.gravados, r.resumo.amostras8, r.resumo.retransmissoes, r.resumo.desistidos, r.jaExistem,
                 r.comandosPorGravado(), r.resumo.segundos, r.drenagem);
    }
    return std::pair(mediana(cmd), mediana(dren));
  };
  const auto [cmdOutro, drenOutro] = linha("other", outro);
  const auto [cmdEste, drenEste] = linha("this ", este);
  fmt::print("statements per stored datagram: this / other {:.2f} ({:.2f} / {:.2f}); "
             "drain: this / other {:.2f} ({:.1f} s / {:.1f} s)\n",
             cmdEste / cmdOutro, cmdEste, cmdOutro, drenEste / std::max(drenOutro, 0.001), drenEste, drenOutro);
}

}  // namespace

// Hostile traffic against the real binary, short enough for CI: a flood
// of valid samples from 5 000 forged source addresses (more than any
// table of addresses could tell apart) at 20 000 a second, devdb slowed so
// that the flood is more than the server stores, beside honest units that start after it:
// 20 units each from an address of its own, then a site of 20 units behind
// one address. None of them may give a datagram up, and everything
// acknowledged must be stored once. scripts/carga flood runs the long
// versions and prints their figures (telvora-resistencia: Resistencia.Forjadas,
// Resistencia.ForjadasComOsNumerosDasHonestas, Resistencia.SitioAtrasDeUmEndereco).
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "frota.h"

namespace telvora::carga {
namespace {

using namespace std::chrono_literals;
using Relogio = std::chrono::steady_clock;

// The flood's rate: a ThreadSanitizer build receives and checks many
// times slower, and a flood above what its receive loop takes fills the
// socket's buffer, where honest datagrams wait with the rest until they
// are too old to acknowledge, which is not what this measures.
//
// What the server stores is bounded by devdb's delay, not by the
// machine's pace: a sample costs three statements, one at a time on each
// of 60 connections, so at most 20 / kLatencia samples a second are
// stored (1 000 and 2 000), under the flood even when a busy machine
// halves what the sender gets out. A unit's samples go one at a time, so
// one unit stores at most 1 / (3 x kLatencia) a second (16 and 33): a
// busy machine adds its own delay to each statement, and a ThreadSanitizer
// build beside a CPU hog stored under 5 a second for a unit, so the
// honest units send 2.5 samples a second each.
// Left to the machine, a loaded host could slow the receive loop until the
// workers kept up with all it took, and the backlog would never fill.
#if defined(__SANITIZE_THREAD__)
constexpr double kTaxaForjada = 2000;
constexpr auto kLatencia = 20ms;
#else
constexpr double kTaxaForjada = 20000;
constexpr auto kLatencia = 10ms;
#endif

class Hostil : public TesteFrota {
 protected:
  void SetUp() override {
    TesteFrota::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    IniciarFrota();
  }
};

TEST_F(Hostil, OrigensForjadasNaoTomamAParteDeUnidadesNemDeUmSitio) {
  if (IsSkipped() || HasFatalFailure()) return;
  constexpr int kHonestas = 20;
  constexpr int kSitio = 20;  // units 20-39, behind one address
  constexpr int kPrimeiraInundada = kHonestas + kSitio;
  Banco().GuardarRequisicoes(0);
  Banco().Latencia(kLatencia);
  const std::vector<std::string> enderecos = EnderecosExtras(kHonestas);
  ASSERT_EQ(enderecos.size(), static_cast<std::size_t>(kHonestas));

  Forjada::Opcoes f;
  f.primeiraOrigem = kPrimeiraForjada;
  f.origens = 5000;
  for (int u = kPrimeiraInundada; u < 256; ++u) f.unidades.push_back(static_cast<std::uint8_t>(u));
  f.inicio = sim::InstanteDe(366LL * 86400 * 30);
  std::unique_ptr<Forjada> forjada = AbrirForjada(f);
  ASSERT_TRUE(forjada);
  Enxurrada::Contagem enviadas;
  std::thread remetente([&] {
    forjada->EnviarKeepAlives();
    enviadas = forjada->Executar(kTaxaForjada);
  });
  // A failed step still stops the flood before the fixture goes.
  struct AoSair {
    Forjada& f;
    std::thread& t;
    ~AoSair() {
      f.Parar();
      if (t.joinable()) t.join();
    }
  } pararNoFim{*forjada, remetente};
  // The flood has filled what it may of the backlog: the server drops.
  const auto cheia = [&] {
    return LinhasNoConsole({" - WARNING - [", kTrechoFilaCheia}) + LinhasNoConsole({" - WARNING - [", kTrechoParteDaFila}) +
               LinhasNoConsole({" - WARNING - [", kTrechoParteDoEndereco}) >
           0;
  };
  for (const auto fim = Relogio::now() + 180s; !cheia();) {
    ASSERT_LT(Relogio::now(), fim) << "the forged flood never filled the backlog; " << e2e::CargaDaMaquina();
    std::this_thread::sleep_for(50ms);
  }

  std::vector<sim::Opcoes> cadaUma;
  for (int u = 0; u < kHonestas; ++u) {
    auto o = Frota(1, 5, 5 * 8);
    o.primeiraUnidade = u;
    o.bind = enderecos[static_cast<std::size_t>(u)];
    o.mistura = {0, 1, 0, 1};
    o.prazo = 2s;
    o.tentativas = 10;
    cadaUma.push_back(o);
  }
  const sim::Resumo honestas = Juntar(Simular(cadaUma));
  auto sitio = Frota(kSitio, 100, 100 * 10);
  sitio.primeiraUnidade = kHonestas;
  sitio.mistura = {0, 1, 0, 1};
  sitio.prazo = 2s;
  sitio.tentativas = 10;
  sitio.inicio = sim::InstanteDe(366LL * 86400 * 31);
  const sim::Resumo doSitio = Simular(sitio);
  forjada->Parar();
  remetente.join();
  ASSERT_TRUE(Rodando());
  fmt::print("{} forged samples from {} sources in {:.1f} s; 20 units from their own addresses: {}; 20 behind one "
             "address: {}\n",
             enviadas.enviados, f.origens, enviadas.segundos, sim::TextoResumo(honestas), sim::TextoResumo(doSitio));

  EXPECT_TRUE(honestas.Completo()) << sim::TextoResumo(honestas) << "; " << e2e::CargaDaMaquina();
  EXPECT_TRUE(doSitio.Completo()) << sim::TextoResumo(doSitio) << "; " << e2e::CargaDaMaquina();
  EXPECT_GT(honestas.confirmados, 0u);
  EXPECT_GT(doSitio.confirmados, 0u);
  const Conferencia c = Conferir(Juntar({honestas, doSitio}), kHonestas + kSitio);
  EXPECT_TRUE(c.Exata()) << Descrever(c);
  EXPECT_EQ(Parar(SIGINT), 0);
}

}  // namespace
}  // namespace telvora::carga

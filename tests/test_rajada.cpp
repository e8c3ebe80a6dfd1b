// The fleet's catch-up burst against the real binary and devdb: 256 units
// each sending a backlog of 8-lane samples as fast as their
// acknowledgements allow. CTest runs a short backlog once; scripts/carga
// runs a day of one-minute samples (1 440 a unit) with TELVORA_CARGA=longa,
// five times over (TELVORA_RAJADAS=N for another count). Both print the
// time to drain against devdb's limit and telvora's resident peak, and the
// long one the table of its runs with the spread of their ratios; what must
// hold is that every burst drains, every acknowledged lane is stored
// exactly once, nothing else, and telvora's pool logs in no more
// connections than it may hold.
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "rajada.h"
#include "telvora/database.h"

namespace telvora::carga {
namespace {

using namespace std::chrono_literals;

// The short backlog a unit: a sanitizer build stores some four times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kAmostrasCurta = 16;
#else
constexpr int kAmostrasCurta = 40;
#endif

const int kRajadas = [] {
  const char* v = std::getenv("TELVORA_RAJADAS");
  return v != nullptr ? std::max(1, std::atoi(v)) : kLonga ? 5 : 1;
}();

// telvora's pool: as many connections as the burst may open on top of the
// idle ones it starts with.
constexpr int kAbertasTelvora = kMaxConexoesBanco;

TEST_F(Rajada, DrenaComCadaFaixaGravadaUmaVez) {
  if (IsSkipped() || HasFatalFailure()) return;
  Preparar();
  if (HasFatalFailure()) return;
  std::vector<FigurasRajada> rajadas;
  for (int i = 0; i < kRajadas; ++i) {
    const FigurasRajada f = kLonga ? Correr(1440, 10000, 4h) : Correr(kAmostrasCurta, 1280, 200s);
    if (HasFatalFailure()) return;
    fmt::print("{}\n", Descrever(f));
    rajadas.push_back(f);

    EXPECT_EQ(f.resumo.confirmados, f.datagramas) << sim::TextoResumo(f.resumo);
    EXPECT_TRUE(f.resumo.Completo()) << sim::TextoResumo(f.resumo);
    EXPECT_EQ(f.conferencia.faixasConfirmadas, 8 * f.datagramas);
    EXPECT_TRUE(f.conferencia.Exata()) << Descrever(f.conferencia);
    // Every unit keeps its window waiting, far below its share of the
    // backlog: nothing of the burst is dropped.
    EXPECT_EQ(f.linhasDescarte, 0);
    // A pool that closes what it gives back past its idle limit logs in
    // again at once, a thousand times a burst. A machine busy enough to
    // hold the burst back a second after the fleet's opening keep-alives
    // lets the pool close its surplus once (past the idle limit for
    // kFecharSobrasApos) and open it again: twice the pool at most.
    EXPECT_LE(f.logins, 2 * kAbertasTelvora) << e2e::CargaDaMaquina();
  }
  if (rajadas.size() > 1) fmt::print("{}\n", DescreverSerie(rajadas));
  EXPECT_EQ(falhas_.load(), 0);
  EXPECT_TRUE(Rodando());
  EXPECT_EQ(Parar(SIGINT), 0);
}

}  // namespace
}  // namespace telvora::carga

// The fleet's catch-up burst against the real binary and devdb: 256 units
// each sending a backlog of 8-lane samples as fast as their
// acknowledgements allow. CTest runs a short backlog; scripts/carga runs a
// day of one-minute samples (1 440 a unit) with TELVORA_CARGA=longa. Both
// print the time to drain against devdb's limit and telvora's resident
// peak; what must hold is that the burst drains and every acknowledged
// lane is stored exactly once, nothing else.
#include <signal.h>

#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "rajada.h"

namespace telvora::carga {
namespace {

using namespace std::chrono_literals;

const bool kLonga = [] {
  const char* v = std::getenv("TELVORA_CARGA");
  return v != nullptr && std::string_view(v) == "longa";
}();

// The short backlog a unit: a sanitizer build stores some four times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kAmostrasCurta = 16;
#else
constexpr int kAmostrasCurta = 40;
#endif

TEST_F(Rajada, DrenaComCadaFaixaGravadaUmaVez) {
  if (IsSkipped() || HasFatalFailure()) return;
  const FigurasRajada f = kLonga ? Correr(1440, 10000, 4h) : Correr(kAmostrasCurta, 1280, 200s);
  if (HasFatalFailure()) return;
  fmt::print("{}\n", Descrever(f));

  EXPECT_EQ(f.resumo.confirmados, f.datagramas) << sim::TextoResumo(f.resumo);
  EXPECT_TRUE(f.resumo.Completo()) << sim::TextoResumo(f.resumo);
  EXPECT_EQ(f.conferencia.faixasConfirmadas, 8 * f.datagramas);
  EXPECT_TRUE(f.conferencia.Exata()) << Descrever(f.conferencia);
  // Every unit keeps its window waiting, far below its share of the
  // backlog: nothing of the burst is dropped.
  EXPECT_EQ(f.linhasDescarte, 0);
  EXPECT_EQ(falhas_.load(), 0);
  EXPECT_TRUE(Rodando());
  EXPECT_EQ(Parar(SIGINT), 0);
}

}  // namespace
}  // namespace telvora::carga

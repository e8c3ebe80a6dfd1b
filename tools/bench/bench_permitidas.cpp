// The UDP_ALLOW look-up, per datagram, for lists of 1, 100, 10 000 and
// 100 000 prefixes side by side: a stranger's flood (random senders, almost
// all outside the list) and the honest units (inside its last prefix). Beside
// it the rule the look-up replaced, every prefix compared in turn, for the
// same lists and senders. What the whole receive path makes of it, a
// stranger's flood through the real loop, is BM_RecepcaoForaDaLista in
// bench_receptor.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "listas.h"
#include "telvora/permitidas.h"
#include "telvora/udp.h"

using namespace telvora;

namespace {

// 4 096 senders, so that a look-up meets the list as a flood of changing
// addresses does, not one address whose path stays in the cache.
std::vector<Endereco> remetentes(bool honestos) {
  std::mt19937 sorte(7);
  std::vector<Endereco> r;
  for (int i = 0; i < 4096; ++i) {
    const std::uint32_t ip = honestos ? (10u << 24) | (20u << 16) | (sorte() & 0xFFFF) : static_cast<std::uint32_t>(sorte());
    r.push_back(Endereco::DeTexto(fmt::format("{}.{}.{}.{}", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF))
                    .valor());
  }
  return r;
}

// The replaced rule: mask and compare, prefix by prefix.
struct RegraLinear {
  struct Prefixo {
    std::uint32_t rede, mascara;
  };
  std::vector<Prefixo> prefixos;

  explicit RegraLinear(const std::string& lista) {
    for (std::size_t inicio = 0; inicio < lista.size();) {
      const std::size_t fim = std::min(lista.find(',', inicio), lista.size());
      const std::string item = lista.substr(inicio, fim - inicio);
      inicio = fim + 1;
      const std::size_t barra = item.find('/');
      const Endereco rede = Endereco::DeTexto(item.substr(0, barra)).valor();
      const auto& o = rede.Octetos();
      const int bits = std::stoi(item.substr(barra + 1));
      const std::uint32_t mascara = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
      const std::uint32_t ip = (std::uint32_t{o[0]} << 24) | (std::uint32_t{o[1]} << 16) | (std::uint32_t{o[2]} << 8) | o[3];
      prefixos.push_back({ip & mascara, mascara});
    }
  }
  bool Permite(const Endereco& e) const {
    const auto& o = e.Octetos();
    const std::uint32_t ip = (std::uint32_t{o[0]} << 24) | (std::uint32_t{o[1]} << 16) | (std::uint32_t{o[2]} << 8) | o[3];
    for (const Prefixo& p : prefixos)
      if ((ip & p.mascara) == p.rede) return true;
    return false;
  }
};

template <typename Lista>
void medir(benchmark::State& state, const Lista& lista, bool honestos) {
  const std::vector<Endereco> quem = remetentes(honestos);
  std::size_t i = 0, dentro = 0;
  for (auto _ : state) {
    dentro += lista.Permite(quem[i++ & 4095]);
  }
  benchmark::DoNotOptimize(dentro);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["permitidos"] = static_cast<double>(dentro) / static_cast<double>(state.iterations());
}

void BM_PermiteEstranhos(benchmark::State& state) {
  medir(state, LerRedesPermitidas(bench::ListaDePrefixos(state.range(0))).valor(), false);
}
void BM_PermiteHonestos(benchmark::State& state) {
  medir(state, LerRedesPermitidas(bench::ListaDePrefixos(state.range(0))).valor(), true);
}
void BM_RegraLinearEstranhos(benchmark::State& state) {
  medir(state, RegraLinear(bench::ListaDePrefixos(state.range(0))), false);
}
void BM_RegraLinearHonestos(benchmark::State& state) {
  medir(state, RegraLinear(bench::ListaDePrefixos(state.range(0))), true);
}

}  // namespace

BENCHMARK(BM_PermiteEstranhos)->Arg(1)->Arg(100)->Arg(10000)->Arg(100000);
BENCHMARK(BM_PermiteHonestos)->Arg(1)->Arg(100)->Arg(10000)->Arg(100000);
BENCHMARK(BM_RegraLinearEstranhos)->Arg(1)->Arg(100)->Arg(10000)->Arg(100000);
BENCHMARK(BM_RegraLinearHonestos)->Arg(1)->Arg(100)->Arg(10000)->Arg(100000);

BENCHMARK_MAIN();

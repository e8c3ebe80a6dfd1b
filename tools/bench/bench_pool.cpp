// Trivial statements per second through the pool (60 open, 25 idle) on 1, 8
// and 60 threads against the development database on loopback: shows
// whether the client stack (our pool, unixODBC, FreeTDS) lets statements run
// side by side. Compare items_per_second between the thread counts. The
// argument is the server's added latency in milliseconds: at 0 client and
// stand-in share this machine's CPUs, at 1 each statement waits like one
// sent over a network, so the rate should grow with the thread count.
//
// BM_VerificacaoDeOciosas: the same statement through three pools that
// differ only in the check of idle connections (never, after the usual
// threshold, before every use), on 1 and 60 threads. Compare each pool's
// items_per_second with the one that never checks, in the same run:
// "always" is what the check itself costs, and at 60 threads "threshold"
// should match "never", the check hardly ever running under load. For
// steadier ratios on a busy machine, interleave repetitions (one line):
//   bench_pool --benchmark_filter=Verificacao --benchmark_repetitions=5
//     --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "devdb/devdb.h"
#include "telvora/conexao.h"
#include "telvora/database.h"

namespace {

struct Ambiente {
  devdb::Servidor servidor;
  telvora::Config config;
  std::shared_ptr<telvora::Banco> banco;  // as the server opens it
  std::shared_ptr<telvora::Banco> nuncaVerifica;
  std::shared_ptr<telvora::Banco> sempreVerifica;

  Ambiente() {
    std::string erro;
    if (!servidor.Iniciar(&erro)) falhar("devdb: " + erro);
    config.Server = "127.0.0.1," + std::to_string(servidor.Porta());
    config.Database = servidor.opcoes().banco;
    config.Username = servidor.opcoes().usuario;
    config.Password = servidor.opcoes().senha;
    config.Encrypt = "disable";
    auto b = telvora::InicializarBanco(config);
    if (!b) falhar(b.erro().texto);
    banco = b.valor();
    nuncaVerifica = abrir(std::nullopt);
    sempreVerifica = abrir(std::chrono::milliseconds(0));
  }

  // A pool as InicializarBanco opens one, with its own check of idle connections.
  std::shared_ptr<telvora::Banco> abrir(std::optional<std::chrono::milliseconds> verificarApos) {
    auto b = telvora::AbrirBanco(telvora::DescricaoConexao(config), verificarApos);
    if (!b) falhar(b.erro().texto);
    b.valor()->DefinirLimites(60, 25);
    if (auto ping = b.valor()->Ping(); !ping) falhar(ping.erro().texto);
    return b.valor();
  }

  [[noreturn]] static void falhar(const std::string& texto) {
    std::fprintf(stderr, "bench_pool: %s\n", texto.c_str());
    std::exit(1);
  }
};

Ambiente& ambiente() {
  static Ambiente a;
  return a;
}

// `sql` through `banco` for the whole run, with `latencia` added by the server.
void executarEmLaco(benchmark::State& state, telvora::Banco& banco, std::int64_t latencia,
                    const char* sql = "SELECT 1") {
  ambiente().servidor.Latencia(std::chrono::milliseconds(latencia));
  for (auto _ : state) {
    auto r = banco.Executar(sql);
    if (!r) {
      state.SkipWithError(r.erro().texto.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ExecutarPeloPool(benchmark::State& state) { executarEmLaco(state, *ambiente().banco, state.range(0)); }
BENCHMARK(BM_ExecutarPeloPool)->Arg(0)->Arg(1)->Threads(1)->Threads(8)->Threads(60)->UseRealTime()->MinTime(1.0);

void BM_ConsultarComArgumentos(benchmark::State& state) {
  telvora::Banco& banco = *ambiente().banco;
  ambiente().servidor.Latencia(std::chrono::milliseconds(0));
  for (auto _ : state) {
    auto r = banco.ConsultarUmaLinha("SELECT @p1", {std::int64_t{7}});
    if (!r) {
      state.SkipWithError(r.erro().texto.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConsultarComArgumentos)->Threads(1)->Threads(8)->Threads(60)->UseRealTime()->MinTime(1.0);

// Argument 0: the pool that never checks (0), the one with the usual
// threshold (1), the one that checks before every use (2). Argument 1: the
// server's added latency in milliseconds.
void BM_VerificacaoDeOciosas(benchmark::State& state) {
  Ambiente& a = ambiente();
  telvora::Banco& banco = state.range(0) == 0 ? *a.nuncaVerifica : state.range(0) == 1 ? *a.banco : *a.sempreVerifica;
  executarEmLaco(state, banco, state.range(1));
  state.SetLabel(state.range(0) == 0 ? "never" : state.range(0) == 1 ? "threshold" : "always");
}
BENCHMARK(BM_VerificacaoDeOciosas)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Threads(1)
    ->Threads(60)
    ->UseRealTime()
    ->MinTime(1.0);

// The candidates for the check's round trip, on one connection that is
// never checked: a blank batch (0, the one the pool sends; the driver
// refuses an empty text) against "SELECT 1" (1), which also carries a
// column description and a row back. Compare their items_per_second.
void BM_IdaEVoltaDaVerificacao(benchmark::State& state) {
  executarEmLaco(state, *ambiente().nuncaVerifica, 0, state.range(0) == 0 ? " " : "SELECT 1");
  state.SetLabel(state.range(0) == 0 ? "blank batch" : "SELECT 1");
}
BENCHMARK(BM_IdaEVoltaDaVerificacao)->Arg(0)->Arg(1)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();

// Trivial statements per second through the pool (60 open, 25 idle) on 1, 8
// and 60 threads against the development database on loopback: shows
// whether the client stack (our pool, unixODBC, FreeTDS) lets statements run
// side by side. Compare items_per_second between the thread counts. The
// argument is the server's added latency in milliseconds: at 0 client and
// stand-in share this machine's CPUs, at 1 each statement waits like one
// sent over a network, so the rate should grow with the thread count.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "devdb/devdb.h"
#include "telvora/database.h"

namespace {

struct Ambiente {
  devdb::Servidor servidor;
  std::shared_ptr<telvora::Banco> banco;

  Ambiente() {
    std::string erro;
    if (!servidor.Iniciar(&erro)) falhar("devdb: " + erro);
    telvora::Config c;
    c.Server = "127.0.0.1," + std::to_string(servidor.Porta());
    c.Database = servidor.opcoes().banco;
    c.Username = servidor.opcoes().usuario;
    c.Password = servidor.opcoes().senha;
    c.Encrypt = "disable";
    auto b = telvora::InicializarBanco(c);
    if (!b) falhar(b.erro().texto);
    banco = b.valor();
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

void BM_ExecutarPeloPool(benchmark::State& state) {
  telvora::Banco& banco = *ambiente().banco;
  ambiente().servidor.Latencia(std::chrono::milliseconds(state.range(0)));
  for (auto _ : state) {
    auto r = banco.Executar("SELECT 1");
    if (!r) {
      state.SkipWithError(r.erro().texto.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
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

}  // namespace

BENCHMARK_MAIN();

// The receive path on loopback: datagrams per second that the shared loop
// receives, checks and hands over (tasks that do nothing), against a bare
// receive loop on a socket fed the same way, in the same run (one recvfrom
// a datagram, and the shared loop's batch receive), and against
// the shared loop that checks but hands nothing over, which splits the cost
// between the check and the hand-over, and against the same loop that also
// counts into its Metricas (what the services run), which shows what the
// counters cost, and against that loop while another thread reads the
// table, renders /metrics and the page (a full hour, 256 units) and ends a
// step of the hour as fast as it can, which shows what scraping costs the
// receive path. Plus the CRC over the 404 bytes an 8-lane sample covers.
//
// A flood of CRC-invalid samples through the shared loop, its WARNING lines
// written to a log on /dev/null: under the limit on repeated lines (past
// the burst no line is built), and without it (burst without end: a line
// each, as before the limit), beside the valid loop that hands nothing
// over. "alocacoes_por_datagrama" counts the receive thread's allocations.
//
// A flood of valid samples from a sender outside UDP_ALLOW through the
// shared loop that counts (ForaDaLista): the rate at which it drops them
// unread, beside the loop that takes them (Contada), with a list of 1,
// 10 000 and 100 000 prefixes (the third argument).
//
// Senders blast 418-byte sample datagrams of 256 units from their own
// threads, faster than one receiver can take them, so the receiver is what
// is measured; the socket drops what it cannot hold, as it would in the field.
// The counter "enviados" shows the offered load: a figure is only a receive
// figure while it stays well above items_per_second (it needs about eight
// free cores). On a shared machine compare the two loops run interleaved:
//   bench_receptor --benchmark_repetitions=6 --benchmark_enable_random_interleaving=true
// and take the ratio of the medians.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <time.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "listas.h"
#include "telvora/crc.h"
#include "telvora/logger.h"
#include "telvora/paginas.h"
#include "telvora/permitidas.h"
#include "telvora/receptor.h"
#include "telvora/runtime.h"
#include "telvora/udp.h"

using namespace telvora;

// Allocations of the calling thread, for the receive thread's count. The
// replaced new and delete are malloc and free, a matching pair that g++
// cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
thread_local std::uint64_t alocacoesDaThread = 0;

void* operator new(std::size_t n) {
  ++alocacoesDaThread;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Bytes = std::vector<std::uint8_t>;

// `variante` goes into bytes the server does not read (2, 3), so datagrams
// of one unit differ and none is taken for another's retransmission.
Bytes amostra8(std::uint8_t unidade, std::uint16_t variante = 0) {
  Bytes d(kTamanhoAmostra8, 0x21);
  d[0] = kHeaderAmostra;
  d[1] = unidade;
  for (std::size_t i = 4; i < 404; ++i) d[i] = static_cast<std::uint8_t>(i * 31 + unidade);
  d[2] = ByteAlto(variante);
  d[3] = ByteBaixo(variante);
  const std::uint16_t crc = CalcularCRC(std::span(d).first(404));
  d[416] = ByteAlto(crc);
  d[417] = ByteBaixo(crc);
  return d;
}

// Sender threads, each with its own socket, until destroyed.
class Rajada {
 public:
  // `invalidas`: every datagram's CRC low byte is wrong.
  Rajada(std::uint16_t porta, int emissores, bool invalidas = false) {
    for (int e = 0; e < emissores; ++e) {
      threads_.emplace_back([this, porta, e, invalidas] {
        auto socket = SocketUDP::Abrir(0).valor();
        const Endereco destino = Endereco::DeTexto("127.0.0.1").valor();
        // 4 096 different datagrams a sender, none repeated by another.
        std::vector<Bytes> datagramas;
        for (int v = 0; v < 16; ++v) {
          for (int u = 0; u < 256; ++u) {
            datagramas.push_back(amostra8(static_cast<std::uint8_t>(u), static_cast<std::uint16_t>(e * 16 + v)));
            if (invalidas) datagramas.back()[417] ^= 0x5A;
          }
        }
        for (std::size_t i = static_cast<std::size_t>(e); !parar_.load(std::memory_order_relaxed); ++i) {
          (void)socket->Enviar(datagramas[i % datagramas.size()], destino, porta);
          enviados_.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
  }
  ~Rajada() {
    parar_ = true;
    for (auto& t : threads_) t.join();
  }
  std::uint64_t enviados() const { return enviados_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> parar_{false};
  std::atomic<std::uint64_t> enviados_{0};
  std::vector<std::thread> threads_;
};

// CPU time a thread has used, in nanoseconds.
std::int64_t cpuDaThread(std::thread& t) {
  clockid_t relogio;
  timespec ts{};
  if (pthread_getcpuclockid(t.native_handle(), &relogio) != 0 || clock_gettime(relogio, &ts) != 0) return 0;
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

enum class Modo {
  Nu,
  NuLote,
  SoVerificado,
  Validado,
  Contado,
  ContadoRaspado,
  InvalidoLimitado,
  InvalidoSemLimite,
  ForaDaLista
};

// The process-wide log on /dev/null, for the loops whose lines are measured.
class LogNulo {
 public:
  LogNulo() : logger_("/dev/null", std::numeric_limits<std::int64_t>::max(), 1) {
    (void)logger_.abrirArquivo();
    nulo_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    logger_.definirSaida(nulo_);
    loggerGlobal = &logger_;
  }
  ~LogNulo() {
    loggerGlobal = nullptr;
    ::close(nulo_);
  }

 private:
  LoggerRotativo logger_;
  int nulo_ = -1;
};

// Scrapes `metricas` without a pause until `parar`: what a thousand
// browsers and Prometheus servers at once would ask of the status listener.
// The table first gets a full hour and 256 seen units, so every rendering
// is of its largest.
class Raspagem {
 public:
  explicit Raspagem(Metricas& metricas) {
    for (int u = 0; u < static_cast<int>(kUnidades); ++u) {
      metricas.RegistrarDatagrama(TipoDatagrama::KeepAlive, u, "10.0.0.1", AgoraUnix());
      metricas.RegistrarKeepAlive(u, 3, "13,80", "12,5");
    }
    const std::int64_t inicio = AgoraUnix() - 3600;
    for (std::int64_t i = 0; i <= static_cast<std::int64_t>(kPassosHora); ++i)
      metricas.Avancar(inicio + i * kPassoSegundos, 0, 0);
    thread_ = std::thread([this, &metricas] {
      while (!parar_.load(std::memory_order_relaxed)) {
        Vista v;
        v.retrato = metricas.Ler();
        v.hora = metricas.LerHora();
        v.agora = AgoraUnix();
        benchmark::DoNotOptimize(TextoPrometheus(v));
        benchmark::DoNotOptimize(PaginaHtml(v));
        metricas.Avancar(v.agora, 0, 0);
        raspagens_.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  ~Raspagem() {
    parar_ = true;
    thread_.join();
  }
  std::uint64_t raspagens() const { return raspagens_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> parar_{false};
  std::atomic<std::uint64_t> raspagens_{0};
  std::thread thread_;
};

// Runs one receiver on its own thread and times how fast it takes datagrams.
void medirRecepcao(benchmark::State& state, Modo modo) {
  auto socket = SocketUDP::Abrir(0).valor();
  Runtime runtime(static_cast<int>(state.range(1)));
  Metricas metricas;
  std::atomic<std::uint64_t> tratados{0};
  const bool invalidos = modo == Modo::InvalidoLimitado || modo == Modo::InvalidoSemLimite;
  // Datagrams that reach no hand-over: counted by the loop's own counters.
  const bool semEntrega = invalidos || modo == Modo::ForaDaLista;
  LogNulo log;
  std::atomic<std::uint64_t> alocacoes{0};

  std::thread receptor([&] {
    pthread_setname_np(pthread_self(), "receptor");  // for a profile of this thread alone
    if (semEntrega) {
      DefinicaoReceptor def{TipoDatagrama::Amostra, 0, "Amostra", "", kBufferAmostra, &metricas};
      if (modo == Modo::InvalidoSemLimite) def.limite.rajada = std::numeric_limits<std::uint32_t>::max();
      // The senders are on 127.0.0.1.
      if (modo == Modo::ForaDaLista) def.permitidas = LerRedesPermitidas(bench::ListaDePrefixos(state.range(2))).valor();
      std::thread contar([&] {
        while (!socket->Encerrado()) {
          tratados.store(metricas.Recepcao(TipoDatagrama::Amostra).recebidos.Ler(), std::memory_order_relaxed);
          std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
      });
      alocacoesDaThread = 0;
      ReceberDatagramas(def, socket, runtime,
                        [](std::span<const std::uint8_t>, const Verificacao&, const Endereco&) { return TarefaRecebido{}; });
      alocacoes = alocacoesDaThread;
      contar.join();
      return;
    }
    if (modo == Modo::Nu) {
      Bytes buffer(kBufferAmostra);
      Endereco remetente;
      alocacoesDaThread = 0;
      while (socket->Receber(buffer, remetente).ok()) tratados.fetch_add(1, std::memory_order_relaxed);
      alocacoes = alocacoesDaThread;
      return;
    }
    if (modo == Modo::NuLote) {
      // The bare loop with the shared loop's batch receive.
      LoteRecepcao lote(kLoteRecepcao, kBufferAmostra);
      while (socket->ReceberLote(lote).ok()) tratados.fetch_add(lote.Tamanho(), std::memory_order_relaxed);
      return;
    }
    const bool contado = modo == Modo::Contado || modo == Modo::ContadoRaspado;
    const DefinicaoReceptor def{TipoDatagrama::Amostra, 0, "Amostra", "", kBufferAmostra,
                                contado ? &metricas : nullptr};
    if (modo == Modo::SoVerificado) {
      ReceberDatagramas(def, socket, runtime, [&](std::span<const std::uint8_t>, const Verificacao&, const Endereco&) {
        tratados.fetch_add(1, std::memory_order_relaxed);
        return TarefaRecebido{};
      });
      return;
    }
    // What the sample service hands over: the socket and the CRC bytes
    // (the loop adds the copy of the bytes and the sender).
    ReceberDatagramas(def, socket, runtime,
                      [&](std::span<const std::uint8_t>, const Verificacao& v, const Endereco&) -> TarefaRecebido {
                        tratados.fetch_add(1, std::memory_order_relaxed);
                        return [socket, faixas = v.faixas, alto = v.crcAlto, baixo = v.crcBaixo](const Recebido& r) {
                          benchmark::DoNotOptimize(r.bytes.data());
                        };
                      });
  });

  std::optional<Raspagem> raspagem;
  if (modo == Modo::ContadoRaspado) raspagem.emplace(metricas);
  {
    Rajada rajada(socket->Porta(), static_cast<int>(state.range(0)), invalidos);
    while (tratados.load() < 1000) std::this_thread::yield();  // the senders are up to speed

    const std::uint64_t antes = tratados.load();
    const std::uint64_t enviadosAntes = rajada.enviados();
    const std::int64_t cpuAntes = cpuDaThread(receptor);
    for (auto _ : state) {
      // One iteration: the next 10 000 datagrams.
      const std::uint64_t alvo = tratados.load(std::memory_order_relaxed) + 10000;
      while (tratados.load(std::memory_order_relaxed) < alvo) std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    const double n = static_cast<double>(tratados.load() - antes);
    state.SetItemsProcessed(static_cast<std::int64_t>(n));
    // Offered load: the receiver is what is measured only while this stays
    // well above items_per_second.
    state.counters["enviados"] =
        benchmark::Counter(static_cast<double>(rajada.enviados() - enviadosAntes), benchmark::Counter::kIsRate);
    // The receive thread's own cost per datagram, whatever the senders do.
    state.counters["cpu_ns_por_datagrama"] = static_cast<double>(cpuDaThread(receptor) - cpuAntes) / n;
    if (raspagem)
      state.counters["raspagens"] =
          benchmark::Counter(static_cast<double>(raspagem->raspagens()), benchmark::Counter::kIsRate);
  }
  socket->Encerrar();
  receptor.join();
  // Every datagram the receive thread took in its life, for an instruction
  // count of that thread alone (callgrind --separate-threads=yes), which
  // the machine's load does not sway.
  state.counters["recebidos"] = static_cast<double>(tratados.load());
  if (semEntrega || modo == Modo::Nu)
    state.counters["alocacoes_por_datagrama"] = static_cast<double>(alocacoes.load()) / static_cast<double>(tratados.load());
  runtime.Parar();
  state.counters["fundidas"] = static_cast<double>(runtime.Fundidas());
  state.counters["descartadas_fila"] = static_cast<double>(runtime.Descartadas());
}

void BM_RecepcaoNua(benchmark::State& state) { medirRecepcao(state, Modo::Nu); }
void BM_RecepcaoNuaLote(benchmark::State& state) { medirRecepcao(state, Modo::NuLote); }
void BM_RecepcaoSoVerificada(benchmark::State& state) { medirRecepcao(state, Modo::SoVerificado); }
void BM_RecepcaoValidada(benchmark::State& state) { medirRecepcao(state, Modo::Validado); }
void BM_RecepcaoContada(benchmark::State& state) { medirRecepcao(state, Modo::Contado); }
void BM_RecepcaoInvalidaLimitada(benchmark::State& state) { medirRecepcao(state, Modo::InvalidoLimitado); }
void BM_RecepcaoInvalidaSemLimite(benchmark::State& state) { medirRecepcao(state, Modo::InvalidoSemLimite); }
void BM_RecepcaoContadaRaspada(benchmark::State& state) { medirRecepcao(state, Modo::ContadoRaspado); }
void BM_RecepcaoForaDaLista(benchmark::State& state) { medirRecepcao(state, Modo::ForaDaLista); }

// The arguments: sender threads, workers. {6, 60} for the figures; {2, 4}
// for a run under callgrind, where every thread takes turns on one core.
BENCHMARK(BM_RecepcaoNua)->Args({6, kTrabalhadoresPadrao})->Args({2, 4})->UseRealTime()->MinTime(0.5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecepcaoNuaLote)->Args({6, kTrabalhadoresPadrao})->Args({2, 4})->UseRealTime()->MinTime(0.5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecepcaoSoVerificada)->Args({6, kTrabalhadoresPadrao})->Args({2, 4})->UseRealTime()->MinTime(0.5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecepcaoValidada)->Args({6, kTrabalhadoresPadrao})->Args({2, 4})->UseRealTime()->MinTime(0.5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecepcaoContada)->Args({6, kTrabalhadoresPadrao})->Args({2, 4})->UseRealTime()->MinTime(0.5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecepcaoInvalidaLimitada)->Args({6, kTrabalhadoresPadrao})->Args({2, 4})->UseRealTime()->MinTime(0.5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecepcaoInvalidaSemLimite)->Args({6, kTrabalhadoresPadrao})->Args({2, 4})->UseRealTime()->MinTime(0.5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecepcaoContadaRaspada)->Args({6, kTrabalhadoresPadrao})->Args({2, 4})->UseRealTime()->MinTime(0.5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecepcaoForaDaLista)
    ->Args({6, kTrabalhadoresPadrao, 1})
    ->Args({6, kTrabalhadoresPadrao, 10000})
    ->Args({6, kTrabalhadoresPadrao, 100000})
    ->Args({2, 4, 1})
    ->UseRealTime()
    ->MinTime(0.5)
    ->Unit(benchmark::kMillisecond);

void BM_CalcularCRC404(benchmark::State& state) {
  const Bytes d = amostra8(7);
  const auto coberto = std::span(d).first(404);
  for (auto _ : state) benchmark::DoNotOptimize(CalcularCRC(coberto));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 404);
}
BENCHMARK(BM_CalcularCRC404);

void BM_VerificarAmostra8(benchmark::State& state) {
  const Bytes d = amostra8(7);
  for (auto _ : state) benchmark::DoNotOptimize(VerificarDatagrama(TipoDatagrama::Amostra, d));
}
BENCHMARK(BM_VerificarAmostra8);

}  // namespace

BENCHMARK_MAIN();

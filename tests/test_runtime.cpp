// The handling-task runtime: per-key order, parallelism across keys, the
// bounded backlog, draining. Meant to run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "telvora/runtime.h"

using namespace telvora;
using namespace std::chrono_literals;

namespace {

// A gate tasks wait at until the test opens it; waits give up after a few
// seconds so that a fault fails the test instead of hanging it.
class Portao {
 public:
  void abrir() {
    std::lock_guard lk(mu_);
    aberto_ = true;
    cv_.notify_all();
  }
  bool esperar() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [this] { return aberto_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool aberto_ = false;
};

// Counts arrivals; the test waits until `n` have arrived.
class Contador {
 public:
  void chegar() {
    std::lock_guard lk(mu_);
    ++n_;
    cv_.notify_all();
  }
  bool aguardar(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return n_ >= n; });
  }
  int valor() {
    std::lock_guard lk(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// What ran, in order, shared by the tasks of a test.
class Registro {
 public:
  void anotar(int v) {
    std::lock_guard lk(mu_);
    ordem_.push_back(v);
  }
  std::vector<int> ordem() {
    std::lock_guard lk(mu_);
    return ordem_;
  }

 private:
  std::mutex mu_;
  std::vector<int> ordem_;
};

}  // namespace

TEST(Runtime, MesmaChaveEmOrdemEnquantoOutrasAvancam) {
  Runtime rt(4, 100);
  Portao portao;
  Contador comecou;
  Registro registro;

  ASSERT_TRUE(rt.Submeter(1, [&] {
    comecou.chegar();
    portao.esperar();
    registro.anotar(10);
  }));
  ASSERT_TRUE(comecou.aguardar(1));
  for (int i = 11; i <= 13; ++i) ASSERT_TRUE(rt.Submeter(1, [&registro, i] { registro.anotar(i); }));

  // Another unit is not held up by the blocked one.
  Contador outra;
  ASSERT_TRUE(rt.Submeter(2, [&] {
    registro.anotar(20);
    outra.chegar();
  }));
  ASSERT_TRUE(outra.aguardar(1));
  EXPECT_EQ(registro.ordem(), std::vector<int>{20});  // key 1's later tasks wait their turn

  portao.abrir();
  rt.AguardarOcioso();
  EXPECT_EQ(registro.ordem(), (std::vector<int>{20, 10, 11, 12, 13}));
}

TEST(Runtime, ChavesDiferentesRodamLadoALado) {
  constexpr int kTrabalhadores = 6;
  Runtime rt(kTrabalhadores, 100);
  Contador dentro;
  Portao portao;
  for (int k = 0; k < kTrabalhadores; ++k) {
    ASSERT_TRUE(rt.Submeter(static_cast<Chave>(k), [&] {
      dentro.chegar();
      portao.esperar();
    }));
  }
  // Every worker is inside a task at the same time: none waits for another key.
  EXPECT_TRUE(dentro.aguardar(kTrabalhadores));
  portao.abrir();
  rt.AguardarOcioso();
}

TEST(Runtime, OrdemPorChaveSobCarga) {
  constexpr int kChaves = 16;
  constexpr int kPorChave = 300;
  Runtime rt(8, 100000);
  std::mutex mu;
  std::map<Chave, std::vector<int>> vistos;
  std::atomic<int> simultaneos{0};
  std::atomic<bool> sobreposicao{false};
  std::vector<std::atomic<int>> dentroDaChave(kChaves);

  // One submitting thread per group of keys, so each key has one arrival order.
  std::vector<std::thread> submissores;
  for (int s = 0; s < 4; ++s) {
    submissores.emplace_back([&, s] {
      for (int i = 0; i < kPorChave; ++i) {
        for (int k = s; k < kChaves; k += 4) {
          const Chave chave = static_cast<Chave>(k);
          ASSERT_TRUE(rt.Submeter(chave, [&, chave, i] {
            if (dentroDaChave[chave].fetch_add(1) != 0) sobreposicao = true;
            simultaneos.fetch_add(1);
            {
              std::lock_guard lk(mu);
              vistos[chave].push_back(i);
            }
            simultaneos.fetch_sub(1);
            dentroDaChave[chave].fetch_sub(1);
          }));
        }
      }
    });
  }
  for (auto& t : submissores) t.join();
  rt.AguardarOcioso();

  EXPECT_FALSE(sobreposicao) << "two tasks of one key ran at once";
  ASSERT_EQ(vistos.size(), static_cast<std::size_t>(kChaves));
  for (const auto& [chave, ordem] : vistos) {
    ASSERT_EQ(ordem.size(), static_cast<std::size_t>(kPorChave)) << "chave " << chave;
    for (int i = 0; i < kPorChave; ++i) ASSERT_EQ(ordem[static_cast<std::size_t>(i)], i) << "chave " << chave;
  }
  EXPECT_EQ(rt.Descartadas(), 0u);
}

TEST(Runtime, FilaCheiaDescartaEContaSemBloquear) {
  Runtime rt(1, 3);
  Portao portao;
  Contador comecou;
  Contador rodaram;
  ASSERT_TRUE(rt.Submeter(1, [&] {
    comecou.chegar();
    portao.esperar();
  }));
  ASSERT_TRUE(comecou.aguardar(1));  // running, so no longer waiting

  // The only worker is blocked: these calls must return at once all the same.
  EXPECT_TRUE(rt.Submeter(1, [&] { rodaram.chegar(); }));
  EXPECT_TRUE(rt.Submeter(2, [&] { rodaram.chegar(); }));
  EXPECT_TRUE(rt.Submeter(3, [&] { rodaram.chegar(); }));
  EXPECT_FALSE(rt.Submeter(4, [&] { rodaram.chegar(); }));
  EXPECT_FALSE(rt.Submeter(1, [&] { rodaram.chegar(); }));
  EXPECT_EQ(rt.Descartadas(), 2u);

  portao.abrir();
  rt.AguardarOcioso();
  EXPECT_EQ(rodaram.valor(), 3);

  // Room again once the backlog has drained.
  EXPECT_TRUE(rt.Submeter(4, [&] { rodaram.chegar(); }));
  rt.AguardarOcioso();
  EXPECT_EQ(rodaram.valor(), 4);
  EXPECT_EQ(rt.Descartadas(), 2u);
}

TEST(Runtime, PararTerminaOQueEstaNaFilaERecusaNovas) {
  std::atomic<int> rodaram{0};
  Runtime rt(2, 10000);
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(rt.Submeter(static_cast<Chave>(i % 7), [&] { rodaram.fetch_add(1); }));
  }
  rt.Parar();
  EXPECT_EQ(rodaram.load(), 2000);
  EXPECT_FALSE(rt.Submeter(1, [&] { rodaram.fetch_add(1); }));
  EXPECT_EQ(rt.Descartadas(), 1u);
  rt.Parar();  // a second stop is harmless
}

// The process's stop: what waits is dropped unrun and counted, what runs
// is waited for up to the bound (and counted when it outlasts it), and
// nothing is taken afterwards.
TEST(Runtime, EncerrarDescartaAFilaEEsperaAsQueRodam) {
  for (const bool terminaNoPrazo : {true, false}) {
    SCOPED_TRACE(terminaNoPrazo ? "the running task ends within the bound" : "it outlasts the bound");
    // Within the bound a second worker, held until the stop has begun,
    // drops the queue; past it the one worker never gets to the queue.
    Runtime rt(terminaNoPrazo ? 2 : 1, 1000);
    Portao portao, segura;
    Contador comecou;
    std::atomic<bool> terminou{false};
    std::atomic<int> rodaram{0};
    ASSERT_TRUE(rt.Submeter(0, [&] {
      comecou.chegar();
      portao.esperar();
      terminou = true;
    }));
    if (terminaNoPrazo) {
      ASSERT_TRUE(rt.Submeter(9, [&] {
        comecou.chegar();
        segura.esperar();
      }));
    }
    ASSERT_TRUE(comecou.aguardar(terminaNoPrazo ? 2 : 1));
    // Behind the running one on its key, and on other keys.
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(rt.Submeter(static_cast<Chave>(i % 5), [&] { rodaram.fetch_add(1); }));

    Runtime::Encerramento e;
    std::thread parada([&] { e = rt.Encerrar(terminaNoPrazo ? 20s : 50ms); });
    // The stop has begun once it refuses new tasks.
    Runtime::Pedido depois;
    depois.chave = 3;
    depois.tarefa = [&](const Recebido&) { rodaram.fetch_add(1); };
    const auto limite = std::chrono::steady_clock::now() + 10s;
    std::uint64_t aceitas = 0;  // before the stop began: queued, then dropped with the rest
    do {
      depois.destino = Runtime::Pedido::Destino::Aceito;
      rt.SubmeterLote(std::span(&depois, 1));
      if (depois.destino != Runtime::Pedido::Destino::Aceito) break;
      ++aceitas;
      depois.tarefa = [&](const Recebido&) { rodaram.fetch_add(1); };
      std::this_thread::sleep_for(1ms);
    } while (depois.destino == Runtime::Pedido::Destino::Aceito && std::chrono::steady_clock::now() < limite);
    ASSERT_EQ(depois.destino, Runtime::Pedido::Destino::Parado) << "the stop never refused a task";
    segura.abrir();
    if (terminaNoPrazo) portao.abrir();
    parada.join();

    // Counted before the running task is let go, so the count is what
    // Encerrar said.
    EXPECT_EQ(e.naoIniciadas, 300u + aceitas);
    EXPECT_EQ(e.emAndamento, terminaNoPrazo ? 0u : 1u);
    EXPECT_EQ(terminou.load(), terminaNoPrazo);
    EXPECT_FALSE(rt.Submeter(1, [&] { rodaram.fetch_add(1); }));
    portao.abrir();
    rt.Parar();
    EXPECT_EQ(rodaram.load(), 0) << "a task queued before the stop, or submitted after it, ran";
  }
}

TEST(Runtime, AguardarOciosoIncluiTarefasSubmetidasPorTarefas) {
  Runtime rt(3, 100);
  std::atomic<int> profundidade{0};
  std::function<void()> cadeia = [&] {
    if (profundidade.fetch_add(1) + 1 < 50) {
      // From inside a task, onto another key and onto its own.
      EXPECT_TRUE(rt.Submeter(static_cast<Chave>(profundidade.load() % 2), cadeia));
    }
  };
  ASSERT_TRUE(rt.Submeter(0, cadeia));
  rt.AguardarOcioso();
  EXPECT_EQ(profundidade.load(), 50);
}

TEST(Runtime, TrabalhadoresOciososAcordamParaRajadas) {
  // Bursts separated by idle gaps, so workers go to sleep between them and
  // must be woken (a lost wake-up would leave a burst stuck).
  Runtime rt(8, 1000);
  std::atomic<int> rodaram{0};
  for (int rajada = 0; rajada < 50; ++rajada) {
    for (int k = 0; k < 20; ++k) {
      ASSERT_TRUE(rt.Submeter(static_cast<Chave>(k), [&] { rodaram.fetch_add(1); }));
    }
    rt.AguardarOcioso();
    ASSERT_EQ(rodaram.load(), (rajada + 1) * 20);
    std::this_thread::sleep_for(1ms);
  }
}

namespace {

using Bytes = std::vector<std::uint8_t>;
using Destino = Runtime::Pedido::Destino;

Endereco enderecoNaPorta(std::uint16_t porta) { return Endereco::DeTexto("10.0.0.1", porta).valor(); }

// A datagram's task that notes, when it runs, its name and the port of the
// sender it was given.
Runtime::Pedido pedido(Chave chave, Bytes bytes, std::uint16_t porta, bool fundivel, char nome,
                       std::vector<std::pair<char, std::uint16_t>>& rodaram, std::mutex& mu) {
  Runtime::Pedido p;
  p.chave = chave;
  p.recebido.bytes = std::move(bytes);
  p.recebido.remetente = enderecoNaPorta(porta);
  p.fundivel = fundivel;
  p.resumo = p.recebido.bytes.size();  // equal bytes, equal resumo; the bytes decide
  p.tarefa = [&rodaram, &mu, nome](const Recebido& r) {
    std::lock_guard lk(mu);
    rodaram.emplace_back(nome, r.remetente.Porta());
  };
  return p;
}

}  // namespace

// Key 1's worker is held by a gate. `primeiro` (A, from port 1000) is
// submitted, then `copia` (B, from port 2000); what became of B, and what
// ran with which sender once the gate opens.
TEST(Runtime, RetransmissaoDeTarefaQueEsperaEFundida) {
  struct Caso {
    const char* nome;
    bool primeiroRoda;  // A is the task the gate holds (running), not one waiting behind it
    Chave chaveCopia;
    Bytes bytesCopia;
    bool fundivel;  // both A and B (false: keep-alives)
    Destino destino;
    std::vector<std::pair<char, std::uint16_t>> rodaram;
  };
  const Bytes x = {0x3E, 1, 2, 3, 4, 5};
  const Bytes y = {0x3E, 1, 2, 3, 4, 6};
  const std::vector<Caso> casos = {
      {"gemeo esperando: fundida, resposta ao remetente mais novo", false, 1, x, true, Destino::Fundido, {{'A', 2000}}},
      {"gemeo rodando: enfileirada", true, 1, x, true, Destino::Aceito, {{'A', 1000}, {'B', 2000}}},
      {"bytes diferentes, mesmo tamanho: enfileirada", false, 1, y, true, Destino::Aceito, {{'A', 1000}, {'B', 2000}}},
      {"keep-alive: nunca fundida", false, 1, x, false, Destino::Aceito, {{'A', 1000}, {'B', 2000}}},
      {"outra unidade: enfileirada", false, 2, x, true, Destino::Aceito, {{'A', 1000}, {'B', 2000}}},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    Runtime rt(1, 100);
    Portao portao;
    Contador comecou;
    std::mutex mu;
    std::vector<std::pair<char, std::uint16_t>> rodaram;
    auto a = pedido(1, x, 1000, c.fundivel, 'A', rodaram, mu);
    if (c.primeiroRoda) {
      auto tarefa = std::move(a.tarefa);
      a.tarefa = [&, tarefa](const Recebido& r) {
        comecou.chegar();
        portao.esperar();
        tarefa(r);
      };
      rt.SubmeterLote(std::span(&a, 1));
    } else {
      ASSERT_TRUE(rt.Submeter(1, [&] {
        comecou.chegar();
        portao.esperar();
      }));
      rt.SubmeterLote(std::span(&a, 1));
    }
    ASSERT_EQ(a.destino, Destino::Aceito);
    ASSERT_TRUE(comecou.aguardar(1));

    auto b = pedido(c.chaveCopia, c.bytesCopia, 2000, c.fundivel, 'B', rodaram, mu);
    rt.SubmeterLote(std::span(&b, 1));
    EXPECT_EQ(b.destino, c.destino);
    EXPECT_EQ(rt.Fundidas(), c.destino == Destino::Fundido ? 1u : 0u);

    portao.abrir();
    rt.AguardarOcioso();
    std::lock_guard lk(mu);
    std::sort(rodaram.begin(), rodaram.end());  // keys 1 and 2 may run in either order
    EXPECT_EQ(rodaram, c.rodaram);
  }
}

TEST(Runtime, FusaoNaoOcupaLugarNaFilaNemNoLote) {
  // Two waiting places; the worker is held. In one batch: A waits (one
  // place), two copies of A merge into it, C takes the second place, D
  // finds the backlog full, and a copy of A still merges.
  Runtime rt(1, 2);
  Portao portao;
  Contador comecou;
  ASSERT_TRUE(rt.Submeter(7, [&] {
    comecou.chegar();
    portao.esperar();
  }));
  ASSERT_TRUE(comecou.aguardar(1));
  std::mutex mu;
  std::vector<std::pair<char, std::uint16_t>> rodaram;
  const Bytes a = {1, 2, 3};
  std::vector<Runtime::Pedido> lote;
  lote.push_back(pedido(1, a, 1000, true, 'A', rodaram, mu));
  lote.push_back(pedido(1, a, 1001, true, 'a', rodaram, mu));
  lote.push_back(pedido(1, a, 1002, true, 'a', rodaram, mu));
  lote.push_back(pedido(2, {9}, 3000, true, 'C', rodaram, mu));
  lote.push_back(pedido(3, {8}, 4000, true, 'D', rodaram, mu));
  lote.push_back(pedido(1, a, 1003, true, 'a', rodaram, mu));
  rt.SubmeterLote(lote);
  std::vector<Destino> destinos;
  for (const auto& p : lote) destinos.push_back(p.destino);
  EXPECT_EQ(destinos, (std::vector<Destino>{Destino::Aceito, Destino::Fundido, Destino::Fundido, Destino::Aceito,
                                            Destino::Descartado, Destino::Fundido}));
  EXPECT_EQ(rt.Fundidas(), 3u);
  EXPECT_EQ(rt.Descartadas(), 1u);

  portao.abrir();
  rt.AguardarOcioso();
  std::lock_guard lk(mu);
  std::sort(rodaram.begin(), rodaram.end());
  EXPECT_EQ(rodaram, (std::vector<std::pair<char, std::uint16_t>>{{'A', 1003}, {'C', 3000}}));
}

// Key 1 has two waiting places of five in all; the one worker is held, so
// every task of the batch waits. What became of each, in order.
TEST(Runtime, CotaPorChaveDescartaSoOExcessoDaChave) {
  struct Caso {
    const char* nome;
    bool chave1Roda;  // the held task is key 1's own: running does not count against its share
    std::vector<std::pair<Chave, Bytes>> lote;
    std::vector<Destino> destinos;
  };
  const Bytes a = {1}, b = {2}, c = {3};
  const std::vector<Caso> casos = {
      {"terceira da chave fora da cota, outras chaves aceitas",
       false,
       {{1, a}, {1, b}, {1, c}, {2, a}, {2, b}, {2, c}},
       {Destino::Aceito, Destino::Aceito, Destino::ForaDaCota, Destino::Aceito, Destino::Aceito, Destino::ForaDaCota}},
      {"a que roda nao conta", true, {{1, a}, {1, b}, {1, c}}, {Destino::Aceito, Destino::Aceito, Destino::ForaDaCota}},
      {"copia de gemeo fundida com a cota cheia",
       false,
       {{1, a}, {1, b}, {1, a}},
       {Destino::Aceito, Destino::Aceito, Destino::Fundido}},
      {"fila inteira cheia antes da cota",
       false,
       {{2, a}, {3, a}, {4, a}, {5, a}, {6, a}, {1, a}},
       {Destino::Aceito, Destino::Aceito, Destino::Aceito, Destino::Aceito, Destino::Aceito, Destino::Descartado}},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nome);
    Runtime rt(1, 5, 2);
    Portao portao;
    Contador comecou;
    ASSERT_TRUE(rt.Submeter(caso.chave1Roda ? 1 : 9, [&] {
      comecou.chegar();
      portao.esperar();
    }));
    ASSERT_TRUE(comecou.aguardar(1));
    std::mutex mu;
    std::vector<std::pair<char, std::uint16_t>> rodaram;
    std::vector<Runtime::Pedido> lote;
    for (const auto& [chave, bytes] : caso.lote) lote.push_back(pedido(chave, bytes, 1000, true, 'x', rodaram, mu));
    rt.SubmeterLote(lote);
    std::vector<Destino> destinos;
    for (const auto& p : lote) destinos.push_back(p.destino);
    EXPECT_EQ(destinos, caso.destinos);
    const auto recusadas = static_cast<std::uint64_t>(std::count_if(destinos.begin(), destinos.end(), [](Destino d) {
      return d == Destino::ForaDaCota || d == Destino::Descartado;
    }));
    EXPECT_EQ(rt.Descartadas(), recusadas);

    portao.abrir();
    rt.AguardarOcioso();
    {
      std::lock_guard lk(mu);
      EXPECT_EQ(rodaram.size(),
                static_cast<std::size_t>(std::count(destinos.begin(), destinos.end(), Destino::Aceito)));
    }
    // Drained, the key has its places again.
    std::vector<Runtime::Pedido> depois;
    depois.push_back(pedido(1, c, 1000, true, 'y', rodaram, mu));
    rt.SubmeterLote(depois);
    EXPECT_EQ(depois[0].destino, Destino::Aceito);
    rt.AguardarOcioso();
  }
}

namespace {

// The runtime's clock in the tests of the home addresses: set by the test.
std::atomic<std::int64_t> segundosDoRelogio{1000};
std::chrono::steady_clock::time_point relogioDeTeste() {
  return std::chrono::steady_clock::time_point(std::chrono::seconds(segundosDoRelogio.load()));
}

Endereco ip(const std::string& texto) { return Endereco::DeTexto(texto, 4000).valor(); }

// One datagram of `remetente` under `chave` (its low byte the unit) whose
// task notes the key; `marca` tells apart the datagrams of one sender.
Runtime::Pedido pedidoDe(const std::string& remetente, Chave chave, Registro& registro, std::uint16_t marca = 0) {
  Runtime::Pedido p;
  p.chave = chave;
  p.recebido.remetente = ip(remetente);
  // Other senders' datagrams under the same key differ: no merging.
  const auto b = p.recebido.remetente.ChaveIP().bytes;
  p.recebido.bytes = {static_cast<std::uint8_t>(chave), b[2], b[3], b[15], static_cast<std::uint8_t>(marca),
                      static_cast<std::uint8_t>(marca >> 8)};
  p.fundivel = true;
  p.resumo = chave;
  p.tarefa = [&registro, chave](const Recebido&) { registro.anotar(static_cast<int>(chave)); };
  return p;
}

std::vector<Destino> submeter(Runtime& rt, Registro& registro,
                              const std::vector<std::pair<std::string, Chave>>& lote, std::uint16_t marca = 0) {
  std::vector<Runtime::Pedido> pedidos;
  for (const auto& [quem, chave] : lote) pedidos.push_back(pedidoDe(quem, chave, registro, marca++));
  rt.SubmeterLote(pedidos);
  std::vector<Destino> destinos;
  for (const auto& p : pedidos) destinos.push_back(p.destino);
  return destinos;
}

// A runtime of one worker that a task (key 99) holds until the gate opens:
// whatever comes meanwhile waits.
struct Preso {
  explicit Preso(Runtime& rt) {
    EXPECT_TRUE(rt.Submeter(99, [this] {
      comecou.chegar();
      portao.esperar();
    }));
    EXPECT_TRUE(comecou.aguardar(1));
  }
  ~Preso() { portao.abrir(); }
  Portao portao;
  Contador comecou;
};

std::string texto(const std::optional<Endereco::IP>& casa) {
  if (!casa) return "-";
  return fmt::format("{}.{}.{}.{}", casa->bytes[0], casa->bytes[1], casa->bytes[2], casa->bytes[3]);
}

constexpr const char* kA = "10.0.0.1";
constexpr const char* kB = "10.0.0.2";

// Unit 5 sends from A at the start and kProvaCasa later, which makes A its
// home (with the shares on), and its two tasks run.
void casaEmA(Runtime& rt, Registro& registro) {
  const std::int64_t inicio = segundosDoRelogio.load();
  submeter(rt, registro, {{kA, 5}}, 0);
  segundosDoRelogio.store(inicio + 60);
  submeter(rt, registro, {{kA, 5}}, 1);
  rt.AguardarOcioso();
}

}  // namespace

// What makes an address a unit's home: each step sends one datagram of
// unit 5 at a time on the runtime's clock (seconds from the case's start)
// and reads the home after it ("-": none).
TEST(Runtime, CasaDaUnidadeSoPorConstanciaAoLongoDoTempo) {
  struct Passo {
    std::int64_t segundos;
    const char* quem;
    const char* casa;
  };
  struct Caso {
    const char* nome;
    std::vector<Passo> passos;
  };
  // From `de` to `ate`, every `cada` seconds, from `quem`, the home then `casa`.
  const auto serie = [](std::int64_t de, std::int64_t ate, std::int64_t cada, const char* quem, const char* casa) {
    std::vector<Passo> v;
    for (std::int64_t t = de; t <= ate; t += cada) v.push_back({t, quem, casa});
    return v;
  };
  const auto juntar = [](std::initializer_list<std::vector<Passo>> partes) {
    std::vector<Passo> v;
    for (const auto& p : partes) v.insert(v.end(), p.begin(), p.end());
    std::stable_sort(v.begin(), v.end(), [](const Passo& a, const Passo& b) { return a.segundos < b.segundos; });
    return v;
  };
  const std::vector<Caso> casos = {
      {"keep-alives a cada 10 s: a casa aos kProvaCasa", juntar({serie(0, 50, 10, kA, "-"), {{60, kA, kA}}})},
      {"um a cada 120 s: a casa no segundo", {{0, kA, "-"}, {120, kA, kA}}},
      {"calado kLapsoCasa antes de provar: comeca de novo", {{0, kA, "-"}, {300, kA, "-"}, {359, kA, "-"}, {360, kA, kA}}},
      {"outro endereco nao toma a candidatura de quem segue enviando",
       {{0, kA, "-"}, {1, kB, "-"}, {30, kA, "-"}, {59, kB, "-"}, {60, kA, kA}, {61, kB, kA}}},
      {"quem inunda nao toma a casa enquanto ela envia, ainda que a cada 120 s",
       juntar({{{0, kA, "-"}, {60, kA, kA}}, serie(61, 700, 1, kB, kA), serie(180, 660, 120, kA, kA)})},
      {"casa calada kLapsoCasa: a nova, constante, a toma",
       {{0, kA, "-"}, {60, kA, kA}, {100, kB, kA}, {200, kB, kA}, {300, kB, kA}, {359, kB, kA}, {360, kB, kB},
        {361, kA, kB}}},
      {"a casa fica por qualquer silencio enquanto ninguem a prova",
       {{0, kA, "-"}, {60, kA, kA}, {5000, kA, kA}, {5001, kB, kA}}},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    Runtime rt(1, 100000, 100000, &relogioDeTeste);
    Registro registro;
    const std::int64_t inicio = segundosDoRelogio.load();
    std::uint16_t marca = 0;
    for (const Passo& p : c.passos) {
      segundosDoRelogio.store(inicio + p.segundos);
      submeter(rt, registro, {{p.quem, 5}}, marca++);
      EXPECT_EQ(texto(rt.CasaDe(5)), p.casa) << "at " << p.segundos << " s, from " << p.quem;
      rt.AguardarOcioso();
    }
    EXPECT_EQ(texto(rt.CasaDe(6)), "-") << "another unit's home";
    segundosDoRelogio.store(segundosDoRelogio.load() + 10000);
  }
}

// 5 120 waiting places: each unit number's share is 10, and 2 560 are the
// rest. Unit 5 has its home at H, units 6-9 theirs at one address N (a
// site behind a NAT); then the one worker is held and forged sources
// flood, and what became of each party's datagrams is counted.
TEST(Runtime, ParteDeCadaUnidadeResisteAQualquerNumeroDeOrigensForjadas) {
  Runtime rt(1, 5120, 1000, &relogioDeTeste);
  Registro registro;
  constexpr const char* kH = "10.1.0.5";
  constexpr const char* kN = "10.1.0.100";
  const std::int64_t inicio = segundosDoRelogio.load();
  for (const std::int64_t t : {0, 60}) {
    segundosDoRelogio.store(inicio + t);
    submeter(rt, registro, {{kH, 5}, {kN, 6}, {kN, 7}, {kN, 8}, {kN, 9}}, static_cast<std::uint16_t>(t));
  }
  rt.AguardarOcioso();
  ASSERT_EQ(texto(rt.CasaDe(5)), kH);
  ASSERT_EQ(texto(rt.CasaDe(8)), kN);

  Preso preso(rt);
  std::map<std::string, std::map<Destino, int>> contagem;
  const auto enviar = [&](const std::string& quem, const std::vector<std::pair<std::string, Chave>>& lote) {
    static std::uint16_t marca = 1000;
    for (const Destino d : submeter(rt, registro, lote, marca)) ++contagem[quem][d];
    marca = static_cast<std::uint16_t>(marca + lote.size());
  };
  // 6 000 datagrams from 6 000 forged sources under the numbers 20-199,
  // and 500 under unit 5's number from others than its home.
  std::vector<std::pair<std::string, Chave>> forjadas, comONumero;
  for (int i = 0; i < 6000; ++i)
    forjadas.emplace_back(fmt::format("10.9.{}.{}", i / 250, i % 250), static_cast<Chave>(20 + i % 180));
  for (int i = 0; i < 500; ++i) comONumero.emplace_back(fmt::format("10.8.{}.{}", i / 250, i % 250), 5);
  enviar("forjadas", forjadas);
  enviar("com o numero da 5", comONumero);
  std::vector<std::pair<std::string, Chave>> honesta(12, {kH, 5}), nat, nova(12, {"10.1.0.250", 250});
  for (int i = 0; i < 12; ++i) nat.emplace_back(kN, static_cast<Chave>(6 + i % 4));
  enviar("5 de casa", honesta);
  enviar("6-9 atras de um NAT", nat);
  enviar("250, nova", nova);

  using M = std::map<Destino, int>;
  // The numbers 20-199 hold their 180 shares and the whole rest; the rest
  // of their datagrams are dropped at the full backlog.
  EXPECT_EQ(contagem["forjadas"], (M{{Destino::Aceito, 180 * 10 + 2560}, {Destino::Descartado, 6000 - 4360}}));
  // Unit 5's number from elsewhere finds the rest full.
  EXPECT_EQ(contagem["com o numero da 5"], (M{{Destino::ForaDaCotaEndereco, 500}}));
  // Each honest unit has its own ten places, the NAT's four units theirs.
  EXPECT_EQ(contagem["5 de casa"], (M{{Destino::Aceito, 10}, {Destino::Descartado, 2}}));
  EXPECT_EQ(contagem["6-9 atras de um NAT"], (M{{Destino::Aceito, 12}}));
  EXPECT_EQ(contagem["250, nova"], (M{{Destino::Aceito, 10}, {Destino::Descartado, 2}}));
  EXPECT_EQ(rt.Descartadas(), static_cast<std::uint64_t>(6000 - 4360 + 500 + 2 + 2));

  preso.portao.abrir();
  rt.AguardarOcioso();
  const std::vector<int> ordem = registro.ordem();
  EXPECT_EQ(std::count(ordem.begin(), ordem.end(), 5), 2 + 10);
  EXPECT_EQ(std::count(ordem.begin(), ordem.end(), 250), 10);
  // Drained, the rest is free again for anyone.
  EXPECT_EQ(submeter(rt, registro, {{"10.8.0.1", 5}}, 60000), std::vector<Destino>{Destino::Aceito});
  rt.AguardarOcioso();
  segundosDoRelogio.store(segundosDoRelogio.load() + 10000);
}

// A key's side holds limitePorChave: from its home a unit's share
// (ForaDaCota), from elsewhere the other side (ForaDaCotaEndereco), and
// neither takes the other's room.
TEST(Runtime, LadosDaChaveTemCadaUmSuaCota) {
  Runtime rt(1, 100000, 3, &relogioDeTeste);
  Registro registro;
  casaEmA(rt, registro);
  ASSERT_EQ(texto(rt.CasaDe(5)), kA);
  Preso preso(rt);
  const Destino S = Destino::Aceito;
  EXPECT_EQ(submeter(rt, registro, {{kB, 5}, {"10.0.0.3", 5}, {"10.0.0.4", 5}, {"10.0.0.5", 5}}, 10),
            (std::vector<Destino>{S, S, S, Destino::ForaDaCotaEndereco}));
  EXPECT_EQ(submeter(rt, registro, {{kA, 5}, {kA, 5}, {kA, 5}, {kA, 5}}, 20),
            (std::vector<Destino>{S, S, S, Destino::ForaDaCota}));
  // A copy from elsewhere of a datagram waiting from home is merged, not queued.
  std::vector<Runtime::Pedido> copia;
  copia.push_back(pedidoDe(kA, 5, registro, 20));
  copia[0].recebido.remetente = ip("10.0.0.9");
  rt.SubmeterLote(copia);
  EXPECT_EQ(copia[0].destino, Destino::Fundido);
  preso.portao.abrir();
  rt.AguardarOcioso();
  segundosDoRelogio.store(segundosDoRelogio.load() + 10000);
}

// Who runs next when one worker frees. Flooded numbers 20-29 (three tasks
// each) have had a turn and keep a backlog when unit 5's datagram comes:
// it runs as soon as the parties idle before it had one task each, before
// the flood's second tasks and before the forged ones under its own
// number that wait already. With the shares off
// (the comparison build) it runs last, as before there were any.
TEST(Runtime, QuemEstavaOciosoPassaNaFrenteDeQuemAcumula) {
  for (const bool ligada : {true, false}) {
    SCOPED_TRACE(ligada ? "partes ligadas" : "desligadas");
    Runtime rt(1, 100000, 1000, &relogioDeTeste);
    if (!ligada) rt.DesligarCotaPorEndereco();
    Registro registro;
    casaEmA(rt, registro);
    ASSERT_EQ(texto(rt.CasaDe(5)), ligada ? kA : "-");

    Preso preso(rt);
    // Unit 29's first task holds the worker in its turn in turn.
    Portao portao29;
    Contador comecou29;
    std::vector<Runtime::Pedido> lote;
    for (int vez = 0; vez < 3; ++vez) {
      for (int u = 20; u < 30; ++u) {
        lote.push_back(pedidoDe(fmt::format("10.9.{}.{}", vez, u), static_cast<Chave>(u), registro,
                                static_cast<std::uint16_t>(100 + vez)));
        if (u == 29 && vez == 0) {
          auto tarefa = std::move(lote.back().tarefa);
          lote.back().tarefa = [&, tarefa](const Recebido& r) {
            tarefa(r);
            comecou29.chegar();
            portao29.esperar();
          };
        }
      }
    }
    for (int i = 0; i < 4; ++i) lote.push_back(pedidoDe(fmt::format("10.8.0.{}", i), 5, registro, 200));
    rt.SubmeterLote(lote);
    preso.portao.abrir();
    ASSERT_TRUE(comecou29.aguardar(1));
    std::vector<Runtime::Pedido> honesta;
    honesta.push_back(pedidoDe(kA, 5, registro, 300));
    honesta[0].tarefa = [&registro](const Recebido&) { registro.anotar(-5); };
    rt.SubmeterLote(honesta);
    portao29.abrir();
    rt.AguardarOcioso();

    std::vector<int> ordem = registro.ordem();
    ASSERT_EQ(ordem.size(), 2 + 30 + 4 + 1u);
    ordem.erase(ordem.begin(), ordem.begin() + 2);  // the homes' two
    const auto posicao = [&](int k) { return std::find(ordem.begin(), ordem.end(), k) - ordem.begin(); };
    if (ligada) {
      // The first of 20-29 and the first forged 5 (its own party, idle
      // too), then unit 5 from home at once.
      EXPECT_EQ(posicao(-5), 10 + 1) << fmt::format("{}", fmt::join(ordem, " "));
    } else {
      EXPECT_EQ(posicao(-5), static_cast<long>(ordem.size()) - 1) << fmt::format("{}", fmt::join(ordem, " "));
    }
    // Each flooded number's tasks keep their order and turn among themselves.
    std::vector<int> inundadas;
    for (int k : ordem)
      if (k >= 20 && k < 30) inundadas.push_back(k);
    for (std::size_t i = 0; i < inundadas.size(); ++i) EXPECT_EQ(inundadas[i], 20 + static_cast<int>(i % 10));
  }
  segundosDoRelogio.store(segundosDoRelogio.load() + 10000);
}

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

// The runtime's clock in the tests of the address share: set by the test.
std::atomic<std::int64_t> segundosDoRelogio{1000};
std::chrono::steady_clock::time_point relogioDeTeste() {
  return std::chrono::steady_clock::time_point(std::chrono::seconds(segundosDoRelogio.load()));
}

Endereco ip(const char* texto) { return Endereco::DeTexto(texto, 4000).valor(); }

// One datagram of `remetente` under `chave` whose task notes the key.
Runtime::Pedido pedidoDe(const char* remetente, Chave chave, Registro& registro) {
  Runtime::Pedido p;
  p.chave = chave;
  p.recebido.remetente = ip(remetente);
  // Other senders' datagrams under the same key differ: no merging.
  const auto b = p.recebido.remetente.ChaveIP().bytes;
  p.recebido.bytes = {static_cast<std::uint8_t>(chave), static_cast<std::uint8_t>(b[3] ^ b[15])};
  p.fundivel = true;
  p.resumo = chave;
  p.tarefa = [&registro, chave](const Recebido&) { registro.anotar(static_cast<int>(chave)); };
  return p;
}

// A runtime of one worker, held by a task of `quem` (key 99) until the
// gate opens: whatever comes meanwhile waits.
struct RuntimePreso {
  explicit RuntimePreso(const char* quem, std::size_t limite = 12, std::size_t porChave = 1, bool porEndereco = true)
      : rt(1, limite, porChave, &relogioDeTeste) {
    if (!porEndereco) rt.DesligarCotaPorEndereco();
    Runtime::Pedido p = pedidoDe(quem, 99, registro);
    auto tarefa = std::move(p.tarefa);
    p.tarefa = [this, tarefa](const Recebido& r) {
      comecou.chegar();
      portao.esperar();
      tarefa(r);
    };
    rt.SubmeterLote(std::span(&p, 1));
    comecou.aguardar(1);
  }
  ~RuntimePreso() { portao.abrir(); }

  std::vector<Destino> submeter(const std::vector<std::pair<const char*, Chave>>& lote) {
    std::vector<Runtime::Pedido> pedidos;
    for (const auto& [quem, chave] : lote) pedidos.push_back(pedidoDe(quem, chave, registro));
    rt.SubmeterLote(pedidos);
    std::vector<Destino> destinos;
    for (const auto& p : pedidos) destinos.push_back(p.destino);
    return destinos;
  }

  Registro registro;
  Portao portao;
  Contador comecou;
  Runtime rt;
};

constexpr const char* kF = "10.0.0.1";  // sends for many units
constexpr const char* kH = "10.0.0.2";
constexpr const char* kG = "fd00::7";

// `n` datagrams of `quem`, each under a key of its own from `primeira` on.
std::vector<std::pair<const char*, Chave>> muitas(const char* quem, Chave primeira, int n) {
  std::vector<std::pair<const char*, Chave>> v;
  for (int i = 0; i < n; ++i) v.emplace_back(quem, primeira + static_cast<Chave>(i));
  return v;
}

}  // namespace

// Twelve waiting places, a key's share of one (so an address's floor is
// three); the one worker is held by `preso`'s task, which is running, not
// waiting. Each step a batch, and what became of each pedido.
TEST(Runtime, CotaPorEnderecoSoSobPressaoEComOutrosAtivos) {
  using A = Destino;
  const A S = A::Aceito, E = A::ForaDaCotaEndereco, D = A::Descartado;
  struct Passo {
    std::int64_t segundos;  // on the runtime's clock, from the start of the case
    std::vector<std::pair<const char*, Chave>> lote;
    std::vector<Destino> destinos;
  };
  struct Caso {
    const char* nome;
    const char* preso;
    std::vector<Passo> passos;
  };
  const std::vector<Caso> casos = {
      {"um endereco sozinho enche a fila inteira (muitas unidades atras de um NAT)",
       kF,
       {{0, muitas(kF, 1, 13), {S, S, S, S, S, S, S, S, S, S, S, S, D}}}},
      {"ao lado de outro endereco ativo: metade da fila, o outro ainda entra",
       kH,
       {{0, muitas(kF, 1, 8), {S, S, S, S, S, S, E, E}},
        {0, {{kH, 50}, {kH, 51}, {kF, 30}}, {S, S, E}},
        // A third address: the share is now a third (4), but what is waiting stays.
        {0, {{kG, 60}, {kH, 52}}, {S, S}}}},
      // Four addresses active: the share is three, but F's fourth still
      // comes in below half of the backlog.
      {"abaixo da metade da fila nada e cortado",
       kH,
       {{0, {{kG, 60}, {"10.0.0.3", 61}}, {S, S}}, {0, muitas(kF, 1, 5), {S, S, S, S, E}}}},
      {"copia de gemeo que espera e fundida mesmo alem da parte",
       kH,
       {{0, muitas(kF, 1, 7), {S, S, S, S, S, S, E}}, {0, {{kF, 3}}, {A::Fundido}}}},
      // H's datagram is refused (its key holds its share), so H has
      // nothing waiting or running, only its time of sending.
      {"o outro calado ha menos de kAtividadeEndereco ainda conta",
       kF,
       {{0, {{kF, 1}, {kH, 1}}, {S, A::ForaDaCota}}, {9, muitas(kF, 2, 6), {S, S, S, S, S, E}}}},
      {"calado ha kAtividadeEndereco ja nao conta: a fila inteira",
       kF,
       {{0, {{kF, 1}, {kH, 1}}, {S, A::ForaDaCota}}, {11, muitas(kF, 2, 12), {S, S, S, S, S, S, S, S, S, S, S, D}}}},
      {"uma tarefa que roda mantem seu endereco ativo", kH, {{11, muitas(kF, 1, 7), {S, S, S, S, S, S, E}}}},
      {"um remetente IPv6 e outro endereco",
       kG,
       {{0, muitas(kF, 1, 7), {S, S, S, S, S, S, E}}}},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    const std::int64_t inicio = segundosDoRelogio.load();
    RuntimePreso preso(c.preso);
    for (const Passo& p : c.passos) {
      segundosDoRelogio.store(inicio + p.segundos);
      EXPECT_EQ(preso.submeter(p.lote), p.destinos);
    }
    preso.portao.abrir();
    preso.rt.AguardarOcioso();
    // The next case starts with every address of this one quiet.
    segundosDoRelogio.store(segundosDoRelogio.load() + 100);
  }
}

// The held worker's sender, F, queues ten units; then H queues one. H's
// task runs next, not behind F's ten keys; with the share off (the load
// runs' comparison build) it runs last, as it did before.
TEST(Runtime, OutroEnderecoNaoEsperaAsChavesDoQueInunda) {
  for (const bool ligada : {true, false}) {
    SCOPED_TRACE(ligada ? "por endereco" : "desligada");
    RuntimePreso preso(kF, 1000, 390, ligada);
    preso.submeter(muitas(kF, 1, 10));
    preso.submeter({{kH, 50}, {kF, 11}});
    preso.portao.abrir();
    preso.rt.AguardarOcioso();
    const std::vector<int> ordem = preso.registro.ordem();
    ASSERT_EQ(ordem.size(), 13u);
    EXPECT_EQ(ordem[0], 99);
    const auto h = std::find(ordem.begin(), ordem.end(), 50) - ordem.begin();
    EXPECT_EQ(h, ligada ? 2 : 11);
    // F's own keys keep their turn among themselves.
    std::vector<int> deF;
    for (int k : ordem)
      if (k != 99 && k != 50) deF.push_back(k);
    EXPECT_TRUE(std::is_sorted(deF.begin(), deF.end()));
  }
}

// More addresses than the table holds share one entry; addresses quiet for
// kAtividadeEndereco leave it, and the ones still active are found again
// (the index stays whole as entries are taken out of it).
TEST(Runtime, TabelaDeEnderecosLimitadaEAtualizada) {
  Runtime rt(2, 100000, 100000, &relogioDeTeste);
  const std::int64_t t0 = segundosDoRelogio.load();
  Registro registro;
  const auto enviar = [&](int de, int ate) {
    std::vector<Runtime::Pedido> lote;
    for (int i = de; i < ate; ++i) {
      const std::string texto = fmt::format("10.{}.{}.1", i / 256, i % 256);
      Runtime::Pedido p;
      p.chave = static_cast<Chave>(i);
      p.recebido.remetente = Endereco::DeTexto(texto).valor();
      p.tarefa = [](const Recebido&) {};
      lote.push_back(std::move(p));
    }
    rt.SubmeterLote(lote);
    rt.AguardarOcioso();
  };
  enviar(0, 1100);
  EXPECT_EQ(rt.EnderecosAtivos(), kEnderecosPadrao + 1);  // the last 76 share one entry
  segundosDoRelogio.store(t0 + 6);
  enviar(0, 500);
  segundosDoRelogio.store(t0 + 11);
  enviar(0, 500);  // the sweep frees 500 .. 1099 and the shared entry first
  EXPECT_EQ(rt.EnderecosAtivos(), 500u);
  enviar(0, 500);
  EXPECT_EQ(rt.EnderecosAtivos(), 500u) << "an active address no longer found in the index";
  enviar(2000, 2010);
  EXPECT_EQ(rt.EnderecosAtivos(), 510u);
  segundosDoRelogio.store(t0 + 100);
}

// What systemd and the standby's check are told: the watchdog's decision
// over a fake clock, the status text and the check's answer, the board the
// services report into, and, through the real binary, the messages that
// reach a notification socket and the answers `telvora --alive` gets.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/e2e.h"
#include "telvora/receptor.h"
#include "telvora/vigilancia.h"

namespace telvora {
namespace {

using namespace std::chrono_literals;
using F = FaseServico;
constexpr F E = F::Escutando;

// One look of the watchdog: the time since the first look, the board, the
// runtime, and the verdict expected.
struct Passo {
  int segundo;
  std::array<F, 3> fases;
  std::array<std::uint64_t, 3> voltas;
  std::size_t esperando;
  std::uint64_t concluidas;
  bool saudavel;
  // Tasks running and, of those, inside a database call; the wait on the
  // database the status tells (seconds; 0: none).
  std::size_t rodando = 0;
  std::size_t noBanco = 0;
  int segundosNoBanco = 0;
};

struct CasoVigia {
  const char* nome;
  std::vector<Passo> passos;
};
void PrintTo(const CasoVigia& caso, std::ostream* os) { *os << caso.nome; }

class VigiaCasos : public ::testing::TestWithParam<CasoVigia> {};

TEST_P(VigiaCasos, DecideOPing) {
  Vigia vigia(3s);
  const auto zero = Vigia::Relogio::time_point{} + 1000s;
  for (const Passo& p : GetParam().passos) {
    Leitura l;
    l.fases = p.fases;
    l.voltas = p.voltas;
    l.runtime = {p.esperando, p.concluidas, p.rodando, p.noBanco};
    const auto agora = zero + std::chrono::seconds(p.segundo);
    EXPECT_EQ(vigia.Saudavel(l, agora), p.saudavel) << "segundo " << p.segundo;
    const EsperaBanco espera = vigia.Espera(l, agora);
    EXPECT_EQ(espera.duracao.count(), p.segundosNoBanco) << "segundo " << p.segundo;
    EXPECT_EQ(espera.tarefas, p.segundosNoBanco > 0 ? p.noBanco : 0u) << "segundo " << p.segundo;
  }
}

// Tolerance 3 s throughout; the loops of an idle server turn once a second.
INSTANTIATE_TEST_SUITE_P(
    Casos, VigiaCasos,
    ::testing::Values(
        CasoVigia{"OciosoSegueSaudavel",
                  {{0, {E, E, E}, {1, 1, 1}, 0, 0, true},
                   {1, {E, E, E}, {2, 2, 2}, 0, 0, true},
                   {2, {E, E, E}, {3, 3, 3}, 0, 0, true},
                   {9, {E, E, E}, {4, 4, 4}, 0, 0, true}}},
        CasoVigia{"LoopParadoSuspendeOsPingsAteVoltarAAndar",
                  {{0, {E, E, E}, {1, 1, 1}, 0, 0, true},
                   {1, {E, E, E}, {2, 2, 2}, 0, 0, true},
                   {2, {E, E, E}, {2, 3, 3}, 0, 0, true},
                   {3, {E, E, E}, {2, 4, 4}, 0, 0, true},
                   {4, {E, E, E}, {2, 5, 5}, 0, 0, false},
                   {5, {E, E, E}, {2, 6, 6}, 0, 0, false},
                   {6, {E, E, E}, {3, 7, 7}, 0, 0, true}}},
        CasoVigia{"ServicoQueFalhouNaoSeguraOsPings",
                  {{0, {E, F::Falhou, E}, {1, 0, 1}, 0, 0, true},
                   {2, {E, F::Falhou, E}, {3, 0, 3}, 0, 0, true},
                   {8, {E, F::Falhou, E}, {9, 0, 9}, 0, 0, true}}},
        CasoVigia{"ServicoQueAbreTardeContaDesdeQueAbre",
                  {{0, {E, F::Aguardando, E}, {1, 0, 1}, 0, 0, true},
                   {8, {E, F::Aguardando, E}, {9, 0, 9}, 0, 0, true},
                   {9, {E, E, E}, {10, 1, 10}, 0, 0, true},
                   {11, {E, E, E}, {12, 1, 12}, 0, 0, true},
                   {12, {E, E, E}, {13, 1, 13}, 0, 0, false}}},
        CasoVigia{"FilaCheiaQueEscoaNaoParaOsPings",
                  {{0, {E, E, E}, {1, 1, 1}, 100000, 10, true},
                   {2, {E, E, E}, {9, 9, 9}, 100000, 70, true},
                   {4, {E, E, E}, {19, 19, 19}, 100000, 130, true},
                   {6, {E, E, E}, {29, 29, 29}, 100000, 190, true}}},
        CasoVigia{"RuntimeParadoComTarefasEsperando",
                  {{0, {E, E, E}, {1, 1, 1}, 0, 5, true},
                   {1, {E, E, E}, {2, 2, 2}, 7, 5, true},
                   {2, {E, E, E}, {3, 3, 3}, 9, 5, true},
                   {3, {E, E, E}, {4, 4, 4}, 9, 5, false},
                   {4, {E, E, E}, {5, 5, 5}, 8, 6, true}}},
        // Every connection busy with 12 s statements: nothing finishes for
        // 12 s at a time, every running task is inside the database.
        CasoVigia{"ComandosDe12sNaoParamOsPings",
                  {{0, {E, E, E}, {1, 1, 1}, 0, 0, true},
                   {1, {E, E, E}, {2, 2, 2}, 40, 0, true, 60, 60},
                   {4, {E, E, E}, {5, 5, 5}, 300, 0, true, 60, 60, 4},
                   {12, {E, E, E}, {13, 13, 13}, 900, 0, true, 60, 60, 12},
                   {13, {E, E, E}, {14, 14, 14}, 850, 60, true, 60, 60},
                   {25, {E, E, E}, {26, 26, 26}, 800, 60, true, 60, 60, 12}}},
        // A stalled database: nothing finishes for minutes.
        CasoVigia{"BancoParadoNaoParaOsPings",
                  {{0, {E, E, E}, {1, 1, 1}, 5, 3, true, 2, 2},
                   {60, {E, E, E}, {61, 61, 61}, 900, 3, true, 60, 60, 60},
                   {600, {E, E, E}, {601, 601, 601}, 100000, 3, true, 60, 60, 600}}},
        // Between two statements a task is outside the database for a moment.
        CasoVigia{"EntreDoisComandosNaoContaComoPreso",
                  {{0, {E, E, E}, {1, 1, 1}, 9, 0, true, 60, 60},
                   {1, {E, E, E}, {2, 2, 2}, 9, 0, true, 60, 59},
                   {2, {E, E, E}, {3, 3, 3}, 9, 0, true, 60, 60},
                   {3, {E, E, E}, {4, 4, 4}, 9, 0, true, 60, 59, 3},
                   {4, {E, E, E}, {5, 5, 5}, 9, 0, true, 60, 60, 4}}},
        // One worker stuck outside the database while the others wait in it.
        CasoVigia{"TrabalhadorPresoForaDoBancoParaOsPings",
                  {{0, {E, E, E}, {1, 1, 1}, 9, 0, true, 60, 60},
                   {1, {E, E, E}, {2, 2, 2}, 9, 0, true, 60, 59},
                   {2, {E, E, E}, {3, 3, 3}, 9, 0, true, 60, 59},
                   {3, {E, E, E}, {4, 4, 4}, 9, 0, false, 60, 59, 3},
                   {4, {E, E, E}, {5, 5, 5}, 9, 0, false, 60, 59, 4},
                   {5, {E, E, E}, {6, 6, 6}, 9, 1, true, 60, 59}}},
        // A receive loop stuck while the runtime waits on the database.
        CasoVigia{"LoopParadoComOBancoParadoParaOsPings",
                  {{0, {E, E, E}, {1, 1, 1}, 9, 0, true, 60, 60},
                   {2, {E, E, E}, {3, 3, 2}, 9, 0, true, 60, 60},
                   {5, {E, E, E}, {6, 6, 2}, 9, 0, false, 60, 60, 5}}},
        CasoVigia{"RuntimeSemNadaEsperandoNaoPrecisaConcluir",
                  {{0, {E, E, E}, {1, 1, 1}, 0, 5, true}, {7, {E, E, E}, {8, 8, 8}, 0, 5, true}}}),
    [](const auto& info) { return std::string(info.param.nome); });

struct CasoStatus {
  const char* nome;
  std::array<F, 3> fases;
  int unidades;
  std::string erro;
  std::string esperado;
  EsperaBanco espera{};
};
void PrintTo(const CasoStatus& caso, std::ostream* os) { *os << caso.nome; }

class TextoStatusCasos : public ::testing::TestWithParam<CasoStatus> {};

TEST_P(TextoStatusCasos, UmaLinha) {
  Leitura l;
  l.fases = GetParam().fases;
  EXPECT_EQ(TextoStatus(l, GetParam().unidades, GetParam().erro, GetParam().espera), GetParam().esperado);
}

INSTANTIATE_TEST_SUITE_P(
    Casos, TextoStatusCasos,
    ::testing::Values(
        CasoStatus{"TodosEscutando", {E, E, E}, 0, "",
                   "Escutando: KeepAlive 10024, Ocorrencia 10025, Amostra 10026 | 0 unidades reportaram | "
                   "ultimo erro do banco: nenhum"},
        CasoStatus{"UmFalhouUmAguarda", {E, F::Falhou, F::Aguardando}, 1, "mssql: linha um\nlinha dois",
                   "Escutando: KeepAlive 10024 | Falhou: Ocorrencia 10025 | Aguardando: Amostra 10026 | "
                   "1 unidade reportou | ultimo erro do banco: mssql: linha um linha dois"},
        CasoStatus{"AguardandoOBanco", {E, E, E}, 2, "",
                   "Escutando: KeepAlive 10024, Ocorrencia 10025, Amostra 10026 | 2 unidades reportaram | "
                   "aguardando o banco ha 12 s (60 tarefas) | ultimo erro do banco: nenhum",
                   {12s, 60}},
        CasoStatus{"AguardandoOBancoUmaTarefa", {E, E, E}, 1, "",
                   "Escutando: KeepAlive 10024, Ocorrencia 10025, Amostra 10026 | 1 unidade reportou | "
                   "aguardando o banco ha 3 s (1 tarefa) | ultimo erro do banco: nenhum",
                   {3s, 1}},
        // Cut at 200 bytes, but not inside the two bytes of "ç" that straddle it.
        CasoStatus{"ErroLongoCortadoSemPartirUmCaractere", {F::Falhou, F::Falhou, F::Falhou}, 256,
                   std::string(199, 'x') + "ção",
                   "Falhou: KeepAlive 10024, Ocorrencia 10025, Amostra 10026 | 256 unidades reportaram | "
                   "ultimo erro do banco: " +
                       std::string(199, 'x') + "..."}),
    [](const auto& info) { return std::string(info.param.nome); });

TEST(RespostaVida, OkSoComTudoEscutandoESaudavel) {
  struct Caso {
    std::array<F, 3> fases;
    bool saudavel;
    const char* esperada;
  };
  const Caso casos[] = {
      {{E, E, E}, true, "ok"},
      {{E, E, E}, false, "sem progresso"},
      {{E, F::Aguardando, E}, true, "aguardando: Ocorrencia 10025"},
      {{F::Falhou, F::Aguardando, F::Falhou}, true, "falhou: KeepAlive 10024, Amostra 10026"},
  };
  for (const Caso& c : casos) {
    Leitura l;
    l.fases = c.fases;
    EXPECT_EQ(RespostaVida(l, c.saudavel), c.esperada);
  }
}

// The loop of a port without traffic still turns, so the watchdog can tell
// it is alive; and the board says the port is listening.
TEST(Painel, LoopOciosoDaVoltasEAbreComoEscutando) {
  const DefinicaoReceptor def{TipoDatagrama::Amostra, 0, "Amostra", "Monitorando teste...", kBufferAmostra};
  auto socket = AbrirReceptor(def);
  ASSERT_TRUE(socket);
  const SinalServico& sinal = PainelGlobal().Servico(TipoDatagrama::Amostra);
  EXPECT_EQ(sinal.fase.load(), FaseServico::Escutando);
  Runtime runtime(1);
  std::thread loop([&] { ReceberDatagramas(def, socket, runtime, [](auto, auto&, auto&) { return TarefaRecebido{}; }); });
  const std::uint64_t antes = sinal.voltas.load();
  const auto limite = std::chrono::steady_clock::now() + 15s;
  while (sinal.voltas.load() < antes + 2 && std::chrono::steady_clock::now() < limite)
    std::this_thread::sleep_for(50ms);
  EXPECT_GE(sinal.voltas.load(), antes + 2);
  socket->Encerrar();
  loop.join();
}

// A task in a database call counts as in the database while it is there,
// once however deep the calls nest; the same mark outside a worker counts
// nothing.
TEST(Painel, RuntimeContaAsTarefasNoBanco) {
  Runtime runtime(2);
  std::mutex mu;
  std::condition_variable cv;
  int fase = 0;  // 1: inside; 2: let go
  const auto chegar = [&](int f) {
    std::unique_lock lk(mu);
    fase = f;
    cv.notify_all();
  };
  const auto aguardar = [&](int f) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return fase >= f; });
  };
  {
    const NoBanco foraDeUmTrabalhador;
    EXPECT_EQ(runtime.Progresso().noBanco, 0u);
  }
  ASSERT_TRUE(runtime.Submeter(1, [&] {
    const NoBanco noBanco;
    const NoBanco aninhado;
    chegar(1);
    aguardar(2);
  }));
  ASSERT_TRUE(aguardar(1));
  Andamento a = runtime.Progresso();
  EXPECT_EQ(a.rodando, 1u);
  EXPECT_EQ(a.noBanco, 1u);
  chegar(2);
  runtime.AguardarOcioso();
  a = runtime.Progresso();
  EXPECT_EQ(a.rodando, 0u);
  EXPECT_EQ(a.noBanco, 0u);
}

// The real runtime's readings through the decision, on a fake clock: two
// workers held, one of them inside a database call, and a task waiting
// behind them. The other held one decides: inside the database too, the
// server waits on the database; outside it, the server is stuck.
TEST(Painel, TarefaPresaForaDoBancoParaOsPingsNoBancoNao) {
  for (const bool segundaNoBanco : {true, false}) {
    SCOPED_TRACE(segundaNoBanco ? "both in the database" : "one stuck outside it");
    Runtime runtime(2);
    std::mutex mu;
    std::condition_variable cv;
    int dentro = 0;
    bool soltar = false;
    const auto segurar = [&](bool noBanco) {
      std::optional<NoBanco> marca;
      if (noBanco) marca.emplace();
      std::unique_lock lk(mu);
      ++dentro;
      cv.notify_all();
      cv.wait_for(lk, 10s, [&] { return soltar; });
    };
    ASSERT_TRUE(runtime.Submeter(1, [&] { segurar(true); }));
    ASSERT_TRUE(runtime.Submeter(2, [&] { segurar(segundaNoBanco); }));
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return dentro == 2; }));
    }
    ASSERT_TRUE(runtime.Submeter(1, [] {}));
    Painel painel;  // no service listening: only the runtime decides
    Vigia vigia(3s);
    const auto zero = Vigia::Relogio::time_point{} + 1000s;
    std::vector<bool> saudavel;
    for (int s = 0; s <= 4; ++s)
      saudavel.push_back(vigia.Saudavel(Ler(painel, runtime), zero + std::chrono::seconds(s)));
    const std::vector<bool> esperado = segundaNoBanco ? std::vector<bool>{true, true, true, true, true}
                                                      : std::vector<bool>{true, true, true, false, false};
    EXPECT_EQ(saudavel, esperado);
    EXPECT_EQ(vigia.Espera(Ler(painel, runtime), zero + 4s), (EsperaBanco{4s, segundaNoBanco ? 2u : 1u}));
    {
      std::lock_guard lk(mu);
      soltar = true;
      cv.notify_all();
    }
    runtime.AguardarOcioso();
  }
}

TEST(Painel, RuntimeContaAsConcluidas) {
  Runtime runtime(2);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(runtime.Submeter(static_cast<Chave>(i % 2), [] {}));
  runtime.AguardarOcioso();
  const Andamento a = runtime.Progresso();
  EXPECT_EQ(a.esperando, 0u);
  EXPECT_EQ(a.concluidas, 5u);
}

}  // namespace

namespace e2e {
namespace {

// A notification socket as systemd offers one: the server's messages, one
// datagram each, in the order they came.
class SocketNotificacao {
 public:
  explicit SocketNotificacao(const std::string& caminho) : caminho_(caminho) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    caminho.copy(a.sun_path, sizeof a.sun_path - 1);
    unlink(caminho.c_str());
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{0, 100000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~SocketNotificacao() {
    if (fd_ >= 0) close(fd_);
    unlink(caminho_.c_str());
  }
  bool ok() const { return ok_; }

  // Messages arrive as "K=V\nK=V\n"; each assignment counts on its own.
  // Waits until one starting with `prefixo` came, up to `limite`, keeping
  // every assignment seen meanwhile.
  std::optional<std::string> Esperar(const std::string& prefixo, std::chrono::milliseconds limite = kLimite) {
    const auto fim = std::chrono::steady_clock::now() + limite;
    for (;;) {
      for (std::size_t i = lidas_; i < vistas_.size(); ++i) {
        if (vistas_[i].rfind(prefixo, 0) == 0) {
          lidas_ = i + 1;
          return vistas_[i];
        }
      }
      lidas_ = vistas_.size();
      if (std::chrono::steady_clock::now() >= fim) return std::nullopt;
      char buffer[4096];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) continue;
      std::string texto(buffer, static_cast<std::size_t>(n));
      std::size_t inicio = 0;
      while (inicio < texto.size()) {
        std::size_t fim_linha = texto.find('\n', inicio);
        if (fim_linha == std::string::npos) fim_linha = texto.size();
        vistas_.push_back(texto.substr(inicio, fim_linha - inicio));
        inicio = fim_linha + 1;
      }
    }
  }

 private:
  std::string caminho_;
  int fd_ = -1;
  bool ok_ = false;
  std::vector<std::string> vistas_;
  std::size_t lidas_ = 0;
};

class Notificacao : public TesteE2E {
 protected:
  void SetUp() override {
    TesteE2E::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    notificacao_ = std::make_unique<SocketNotificacao>(DiretorioTrabalho() + "/notify.sock");
    ASSERT_TRUE(notificacao_->ok());
  }

  // Pings every second (WATCHDOG_USEC is twice that).
  void iniciar() {
    Partida p;
    p.ambiente = {{"NOTIFY_SOCKET", DiretorioTrabalho() + "/notify.sock"}, {"WATCHDOG_USEC", "2000000"}};
    IniciarServidor(p);
  }

  // Several pings in a row, about one a second.
  void esperarPings(int quantos) {
    for (int i = 0; i < quantos; ++i) ASSERT_TRUE(notificacao_->Esperar("WATCHDOG=1", 5s)) << "ping " << i;
  }

  std::unique_ptr<SocketNotificacao> notificacao_;
};

TEST_F(Notificacao, ProntoSoDepoisDosTresServicosStatusPingsEParada) {
  iniciar();
  ASSERT_TRUE(notificacao_->Esperar("READY=1"));
  // When systemctl start returns, every service has said where it stands.
  EXPECT_EQ(ContarLinhas("Pool de Conexões estabelecido com o SQL Server."), 1);
  EXPECT_EQ(ContarLinhas("Monitorando"), 3);
  auto status = notificacao_->Esperar("STATUS=");
  ASSERT_TRUE(status);
  EXPECT_EQ(*status,
            "STATUS=Escutando: KeepAlive 10024, Ocorrencia 10025, Amostra 10026 | 0 unidades reportaram | "
            "ultimo erro do banco: nenhum");
  esperarPings(3);

  // A unit reports and a statement fails: the status follows within seconds.
  Banco().FalharProximas("INSERT INTO RK3_Status", 1, 8152, "String or binary data would be truncated.");
  Enviar(DatagramaKeepAlive(7, 1, 12, 5, 13, 80), kPortaKeepAlive);
  status = notificacao_->Esperar("STATUS=Escutando: KeepAlive 10024, Ocorrencia 10025, Amostra 10026 | 1 unidade "
                                 "reportou | ultimo erro do banco: mssql: String or binary data would be truncated.");
  EXPECT_TRUE(status);

  ASSERT_EQ(kill(Pid(), SIGTERM), 0);
  EXPECT_TRUE(notificacao_->Esperar("STOPPING=1"));
  EXPECT_EQ(Parar(SIGTERM), 0);
}

// Statements that take 12 s each, and a database that answers none for
// minutes: the server makes what progress the database allows, so the
// pings go on, and the status says what it waits for.
TEST_F(Notificacao, BancoLentoOuParadoNaoParaOsPings) {
  for (const auto latencia : {12000ms, 600000ms}) {
    SCOPED_TRACE(fmt::format("statements of {} ms", latencia.count()));
    iniciar();
    ASSERT_TRUE(notificacao_->Esperar("READY=1"));
    esperarPings(2);
    Banco().Latencia(latencia);
    // Unit 7's second keep-alive waits behind its first, which waits on the database.
    Enviar(DatagramaKeepAlive(7, 1, 12, 5, 13, 80), kPortaKeepAlive);
    Enviar(DatagramaKeepAlive(7, 1, 12, 5, 13, 81), kPortaKeepAlive);
    EXPECT_TRUE(notificacao_->Esperar("STATUS=Escutando: KeepAlive 10024, Ocorrencia 10025, Amostra 10026 | 1 "
                                      "unidade reportou | aguardando o banco ha 3 s (1 tarefa) | ",
                                      8s));
    // Three times the watchdog's own tolerance.
    esperarPings(9);
    Banco().Latencia(0ms);
    EXPECT_EQ(Parar(SIGTERM), 0);
  }
}

TEST_F(Notificacao, PortaQueFalhouNaoSeguraProntidaoNemPings) {
  OcuparPorta(kPortaOcorrencia);
  iniciar();
  ASSERT_TRUE(notificacao_->Esperar("READY=1"));
  EXPECT_TRUE(notificacao_->Esperar("STATUS=Escutando: KeepAlive 10024, Amostra 10026 | Falhou: Ocorrencia 10025 |"));
  esperarPings(4);
  EXPECT_EQ(Parar(SIGTERM), 0);
}

// `telvora --alive` in the server's namespace, as keepalived runs it there:
// its exit status and what it printed.
std::pair<int, std::string> perguntarVida(pid_t servidor) {
  const std::string comando = fmt::format("nsenter --net=/proc/{}/ns/net {} --alive", servidor, TELVORA_BINARY);
  std::FILE* f = popen(comando.c_str(), "r");
  if (f == nullptr) return {-1, "popen"};
  std::string saida;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, f) != nullptr) saida += buffer;
  const int status = pclose(f);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, saida};
}

class Vida : public TesteE2E {
 protected:
  // Asks until the answer is `esperada` (the exit status follows from it).
  ::testing::AssertionResult responde(const std::string& esperada) {
    const auto fim = std::chrono::steady_clock::now() + kLimite;
    std::pair<int, std::string> r;
    do {
      r = perguntarVida(Pid());
      if (r.second == esperada + "\n" && r.first == (esperada == "ok" ? 0 : 1)) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < fim);
    return ::testing::AssertionFailure() << "last answer (exit " << r.first << "): " << r.second
                                         << " waiting for: " << esperada;
  }
};

// A hung process answers nothing, so its keepalived gives the address up;
// let go on, it answers again. Nothing here is about the status listener,
// which is off.
TEST_F(Vida, ParadoNaoRespondeEDepoisVolta) {
  IniciarServidor();
  ASSERT_TRUE(EsperarLinha("Monitorando Amostras na porta 10026...")) << "start";
  ASSERT_TRUE(responde("ok")) << "listening";
  ASSERT_EQ(kill(Pid(), SIGSTOP), 0);
  const auto parado = perguntarVida(Pid());
  EXPECT_EQ(parado, std::make_pair(1, std::string("sem resposta em 1000 ms\n")));
  ASSERT_EQ(kill(Pid(), SIGCONT), 0);
  EXPECT_TRUE(responde("ok")) << "after SIGCONT";
  EXPECT_EQ(Parar(SIGTERM), 0);
}

// A port the server could not open, and the check's own port taken by
// another program: the answer is never "ok", so such a server never holds
// the address.
TEST_F(Vida, PortaQueFalhouOuCanalOcupadoNuncaDaOk) {
  OcuparPorta(kPortaOcorrencia);
  IniciarServidor();
  EXPECT_TRUE(responde("falhou: Ocorrencia 10025"));
  EXPECT_EQ(Parar(SIGTERM), 0);

  OcuparPorta(kPortaVida, "127.0.0.1");
  IniciarServidor();
  EXPECT_TRUE(EsperarLinha("Verificacao de vida indisponivel: listen udp 127.0.0.1:10027: bind: address already in use"));
  EXPECT_TRUE(responde("sem resposta em 1000 ms"));
  EXPECT_EQ(Parar(SIGTERM), 0);
}

}  // namespace
}  // namespace e2e
}  // namespace telvora

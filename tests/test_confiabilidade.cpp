// What an operator meets over years of running, through the real binary: a
// console reader that goes away, a database that drops its connections or
// restarts while the server is idle, and the driver's settings folders that
// killed processes leave behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/e2e.h"
#include "telvora/database.h"

namespace telvora::e2e {
namespace {

constexpr const char* kPortas[] = {"Monitorando KeepAlive na porta 10024...",
                                   "Monitorando Ocorrencias na porta 10025...",
                                   "Monitorando Amostras na porta 10026..."};
constexpr const char* kEncerramento =
    "- INFO - [Sistema] - Sistema encerrado manualmente pelo usuario. Finalizando tarefas...";

// An event of `unidade` with code 1 at 2024-03-09 14:05:<segundo>.
Bytes datagramaOcorrencia(int unidade, int segundo) {
  Bytes d = {kHeaderOcorrencia, static_cast<std::uint8_t>(unidade), 0, 0, 1, 9, 3, 24, 14, 5,
             static_cast<std::uint8_t>(segundo)};
  GravarCRC(d, 11, 11);
  return d;
}
Bytes confirmacaoDe(const Bytes& d) { return {d[0], d[1], d[11], d[12]}; }

std::string conteudoDe(const std::string& caminho) {
  std::ifstream in(caminho, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// --- A console whose reader goes away --------------------------------------

// When the reader of the server's standard output leaves: once it has seen
// every one of these texts; none, before the server starts.
struct LeitorSai {
  const char* nome;
  std::vector<std::string> depoisDe;
};
void PrintTo(const LeitorSai& l, std::ostream* os) { *os << l.nome; }

class ConsoleFechado : public TesteE2E, public ::testing::WithParamInterface<LeitorSai> {
 protected:
  void SetUp() override {
    TesteE2E::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(Banco().Executar("INSERT INTO RK3_DescrOcorr VALUES (1, 'Porta aberta', 'gabinete')"), "");
  }

  // Reads the pipe until every text of `depoisDe` has come (or kLimite
  // passes); what came.
  static std::string lerAte(int fd, const std::vector<std::string>& depoisDe) {
    std::string lido;
    const auto fim = std::chrono::steady_clock::now() + kLimite;
    auto falta = [&] {
      for (const auto& t : depoisDe)
        if (lido.find(t) == std::string::npos) return true;
      return false;
    };
    while (falta() && std::chrono::steady_clock::now() < fim) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char bloco[4096];
      const ssize_t n = read(fd, bloco, sizeof bloco);
      if (n <= 0) break;
      lido.append(bloco, static_cast<std::size_t>(n));
    }
    return lido;
  }
};

TEST_P(ConsoleFechado, OServidorSegueEOArquivoTemCadaLinha) {
  if (IsSkipped() || HasFatalFailure()) return;
  int tubo[2];
  ASSERT_EQ(pipe2(tubo, O_CLOEXEC), 0) << std::strerror(errno);
  Partida p;
  p.saida = tubo[1];
  if (GetParam().depoisDe.empty()) {
    close(tubo[0]);
    tubo[0] = -1;
  }
  IniciarServidor(p);
  close(tubo[1]);
  std::string lido;
  if (tubo[0] >= 0) {
    lido = lerAte(tubo[0], GetParam().depoisDe);
    close(tubo[0]);
  }

  for (const char* porta : kPortas) ASSERT_TRUE(EsperarLinha(porta));
  // Both other ports still answer after the reader has gone.
  Enviar(DatagramaKeepAlive(7, 1, 12, 5, 13, 80), kPortaKeepAlive);
  ASSERT_TRUE(EsperarLinha("- INFO - [KeepAlive] - ID: 7 - IP: 10.213.0.2"));
  const Bytes evento = datagramaOcorrencia(7, 0);
  Enviar(evento, kPortaOcorrencia);
  auto confirmacao = Receber();
  ASSERT_TRUE(confirmacao) << "the event was not acknowledged";
  EXPECT_EQ(confirmacao->bytes, confirmacaoDe(evento));
  ASSERT_TRUE(EsperarLinha("- INFO - [Ocorrencia] - ID: 7 - Cod: 1 - Instante: 2024-03-09 14:05:00"));
  ASSERT_TRUE(Rodando());
  EXPECT_EQ(Parar(SIGTERM), 0);

  // The file holds every line: the console's share is where it began, and
  // nothing is missing up to the shutdown line.
  const std::string arquivo = conteudoDe(DiretorioTrabalho() + "/vorn-telvora.log");
  EXPECT_EQ(arquivo.substr(0, lido.size()), lido);
  for (const auto& t : GetParam().depoisDe) EXPECT_NE(lido.find(t), std::string::npos) << t;
  const auto linhas = Linhas();
  ASSERT_GE(linhas.size(), 11u);
  EXPECT_EQ(ContarLinhas("- INFO - [Sistema] - ****"), 2);
  EXPECT_EQ(ContarLinhas(" Versão 2.0.0"), 1);
  EXPECT_EQ(ContarLinhas("Pool de Conexões estabelecido com o SQL Server."), 1);
  EXPECT_NE(linhas.back().find(kEncerramento), std::string::npos) << linhas.back();
}

INSTANTIATE_TEST_SUITE_P(
    Casos, ConsoleFechado,
    ::testing::Values(LeitorSai{"AntesDaPartida", {}},
                      // telvora | head -1: gone after the first banner line
                      LeitorSai{"NoBanner", {"- INFO - [Sistema] - ****"}},
                      LeitorSai{"EmFuncionamento", {kPortas[0], kPortas[1], kPortas[2]}}),
    [](const auto& info) { return std::string(info.param.nome); });

// --- A database that drops its connections while the server is idle ------

enum class Queda { DerrubaConexoes, Reinicia };
void PrintTo(Queda q, std::ostream* os) { *os << (q == Queda::DerrubaConexoes ? "DerrubaConexoes" : "Reinicia"); }

class BancoOcioso : public TesteE2E, public ::testing::WithParamInterface<Queda> {
 protected:
  static constexpr int kUnidades = 16;

  void SetUp() override {
    TesteE2E::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(Banco().Executar("INSERT INTO RK3_DescrOcorr VALUES (1, 'Porta aberta', 'gabinete')"), "");
    IniciarServidor();
    for (const char* porta : kPortas) ASSERT_TRUE(EsperarLinha(porta));
  }

  // Units 1 .. kUnidades report (the `rodada`-th time), then each sends one
  // event, once: every event must be acknowledged on that first send.
  void rodada(int numero) {
    for (int u = 1; u <= kUnidades; ++u) Enviar(DatagramaKeepAlive(u, 1, 12, 5, 13, 80), kPortaKeepAlive);
    ASSERT_TRUE(EsperarLinha("- INFO - [KeepAlive] - ID: ", kLimite, numero * kUnidades));
    std::set<Bytes> esperadas;
    for (int u = 1; u <= kUnidades; ++u) {
      const Bytes evento = datagramaOcorrencia(u, numero);
      Enviar(evento, kPortaOcorrencia);
      esperadas.insert(confirmacaoDe(evento));
    }
    std::set<Bytes> recebidas;
    while (recebidas.size() < esperadas.size()) {
      auto r = Receber();
      if (!r) break;
      recebidas.insert(r->bytes);
    }
    EXPECT_EQ(recebidas, esperadas) << "round " << numero;
  }
};

TEST_P(BancoOcioso, AFrotaSeguinteNaoVeErroETemConfirmacaoNoPrimeiroEnvio) {
  if (IsSkipped() || HasFatalFailure()) return;
  // Statements slow enough that the round's units overlap, whatever the
  // machine's pace: a busy one may otherwise run them one after another on
  // a single connection.
  Banco().Latencia(std::chrono::milliseconds(50));
  ASSERT_NO_FATAL_FAILURE(rodada(1));
  Banco().Latencia(std::chrono::milliseconds(0));
  // Something for the pool to check: connections left idle by the round.
  ASSERT_GE(Banco().ConexoesAbertas(), 2);
  std::this_thread::sleep_for(kVerificarOciosasApos + 200ms);
  if (GetParam() == Queda::DerrubaConexoes) {
    Banco().DerrubarConexoes();
  } else {
    Banco().PararDeEscutar();
    bool voltou = false;
    NaUnidade([&] { voltou = Banco().VoltarAEscutar(); });
    ASSERT_TRUE(voltou);
  }
  // devdb counts a closed connection a moment later.
  for (int i = 0; i < 500 && Banco().ConexoesAbertas() > 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(Banco().ConexoesAbertas(), 0);

  ASSERT_NO_FATAL_FAILURE(rodada(2));
  EXPECT_EQ(ContarLinhas(" - ERROR - "), 0);
  for (int u = 1; u <= kUnidades; ++u) EXPECT_EQ(Registros(fmt::format("RK3_{}_Ocorrencia", u)).size(), 2u) << u;
  EXPECT_EQ(Parar(SIGTERM), 0);
}

INSTANTIATE_TEST_SUITE_P(Casos, BancoOcioso, ::testing::Values(Queda::DerrubaConexoes, Queda::Reinicia),
                         [](const auto& info) {
                           return info.param == Queda::DerrubaConexoes ? "DerrubaConexoes" : "Reinicia";
                         });

// --- The driver's settings folders -----------------------------------------

// A process id that no longer exists: a child that has ended and been reaped.
pid_t pidEncerrado() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

std::set<std::string> nomesEm(const std::string& pasta) {
  std::set<std::string> nomes;
  for (const auto& e : std::filesystem::directory_iterator(pasta)) nomes.insert(e.path().filename());
  return nomes;
}

TEST_F(TesteE2E, UmaPartidaRemoveAsPastasDoDriverDeProcessosQueNaoExistemMais) {
  if (IsSkipped() || HasFatalFailure()) return;
  namespace fs = std::filesystem;
  const std::string tmp = DiretorioTrabalho() + "/tmp";
  const std::string alvo = DiretorioTrabalho() + "/alvo";
  ASSERT_TRUE(fs::create_directory(tmp));
  ASSERT_TRUE(fs::create_directory(alvo));
  std::ofstream(alvo + "/freetds.conf") << "[x]\n";
  const pid_t morto = pidEncerrado();

  struct Pasta {
    std::string nome;
    std::vector<std::string> arquivos;
    bool fica;
  };
  const std::vector<Pasta> pastas = {
      // Left by a killed process: both settings files, the new one half written.
      {fmt::format("telvora-{}-a1B2c3", morto), {"freetds.conf", "freetds.conf.novo"}, false},
      {fmt::format("telvora-{}-d4E5f6", getpid()), {"freetds.conf"}, true},  // its process runs
      {"telvora-g7H8i9", {"freetds.conf"}, true},                           // says nothing of whose
      {fmt::format("telvora-{}-j0K1l2", morto), {"freetds.conf", "outro"}, true},  // not only ours inside
  };
  for (const auto& p : pastas) {
    ASSERT_TRUE(fs::create_directory(tmp + "/" + p.nome));
    for (const auto& a : p.arquivos) std::ofstream(tmp + "/" + p.nome + "/" + a) << "[x]\n";
  }
  // A link by such a name is never followed.
  const std::string ligacao = fmt::format("telvora-{}-m3N4o5", morto);
  fs::create_directory_symlink(alvo, tmp + "/" + ligacao);

  Partida partida;
  partida.ambiente = {{"TMPDIR", tmp}};
  IniciarServidor(partida);
  ASSERT_TRUE(EsperarLinha("Pool de Conexões estabelecido com o SQL Server."));

  std::set<std::string> esperados = {ligacao};
  for (const auto& p : pastas)
    if (p.fica) esperados.insert(p.nome);
  std::set<std::string> propria;
  for (const auto& nome : nomesEm(tmp)) {
    if (nome.starts_with(fmt::format("telvora-{}-", Pid()))) propria.insert(nome);
  }
  ASSERT_EQ(propria.size(), 1u) << "the server's own folder carries its process id";
  esperados.insert(*propria.begin());
  EXPECT_EQ(nomesEm(tmp), esperados);
  EXPECT_TRUE(fs::exists(tmp + "/" + *propria.begin() + "/freetds.conf"));
  EXPECT_TRUE(fs::exists(alvo + "/freetds.conf"));
  for (const auto& p : pastas) {
    if (p.fica) {
      EXPECT_EQ(nomesEm(tmp + "/" + p.nome).size(), p.arquivos.size()) << p.nome;
    }
  }

  // A stopped server removes its own.
  EXPECT_EQ(Parar(SIGTERM), 0);
  esperados.erase(*propria.begin());
  EXPECT_EQ(nomesEm(tmp), esperados);
}

}  // namespace
}  // namespace telvora::e2e

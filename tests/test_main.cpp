// The life of the process, through the real binary: the banner, the three
// start-up failures, the stop requests, and the arguments that answer a
// question without starting the server.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/e2e.h"

namespace telvora::e2e {
namespace {

const char* const kBanner[] = {
    "- INFO - [Sistema] - ********************************************************************************",
    "- INFO - [Sistema] -  Iniciando sistema com Logs rotativos nativos e Otimizacao em bloco",
    "- INFO - [Sistema] -  Versão 2.0.0",
    "- INFO - [Sistema] - ********************************************************************************",
};
constexpr const char* kEncerramento =
    "- INFO - [Sistema] - Sistema encerrado manualmente pelo usuario. Finalizando tarefas...";

bool terminaCom(const std::string& linha, const std::string& fim) {
  return linha.size() >= fim.size() && linha.compare(linha.size() - fim.size(), fim.size(), fim) == 0;
}

class Processo : public TesteE2E {
 protected:
  // The settings of ConfiguracaoBanco with one of them replaced or added.
  Partida comBanco(const std::string& chave, const std::string& valor) {
    Partida p;
    p.configuracao = Partida::Configuracao::Nenhuma;
    for (auto [k, v] : ConfiguracaoBanco())
      if (k != chave) p.ambiente.emplace_back(k, v);
    p.ambiente.emplace_back(chave, valor);
    return p;
  }

  // The process ends with status 1, its last line holding both texts.
  void esperarFalhaDePartida(const std::string& ultimaLinha, const std::string& detalhe,
                             std::chrono::milliseconds limite = kLimite) {
    ASSERT_EQ(EsperarFim(limite), std::optional<int>(1));
    const auto linhas = Linhas();
    ASSERT_FALSE(linhas.empty());
    EXPECT_NE(linhas.back().find(ultimaLinha), std::string::npos) << linhas.back();
    EXPECT_NE(linhas.back().find(detalhe), std::string::npos) << linhas.back();
    EXPECT_EQ(ContarLinhas("Monitorando"), 0);
    EXPECT_EQ(Console(), [&] {
      std::string todas;
      for (auto& l : linhas) todas += l + "\n";
      return todas;
    }());
  }
};

TEST_F(Processo, SemBancoConfiguradoOBannerOAvisoEOErroFatal) {
  Partida p;
  p.configuracao = Partida::Configuracao::Nenhuma;
  IniciarServidor(p);
  ASSERT_EQ(EsperarFim(), std::optional<int>(1));

  const auto linhas = Linhas();
  ASSERT_EQ(linhas.size(), 6u);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(terminaCom(linhas[i], kBanner[i])) << linhas[i];
  EXPECT_TRUE(terminaCom(linhas[4], "- WARNING - [Config] - Arquivo .env nao encontrado. Tentando ler "
                                    "variaveis de ambiente nativas do SO."))
      << linhas[4];
  EXPECT_TRUE(terminaCom(linhas[5],
                         "- ERROR - [Sistema] - Erro fatal ao ler arquivo data.ini: variaveis de "
                         "ambiente de banco de dados (DB_SERVER, DB_DATABASE, etc) estao vazias ou "
                         "ausentes"))
      << linhas[5];
  // Nothing touched the database.
  EXPECT_TRUE(Banco().Requisicoes().empty());
}

// A start-up that cannot reach the database, or whose login is refused.
struct FalhaDeBanco {
  const char* nome;
  const char* chave;
  std::string valor;
  const char* trecho;  // in the ERROR line after its fixed text
};
void PrintTo(const FalhaDeBanco& caso, std::ostream* os) { *os << caso.nome; }

class FalhaDePartida : public Processo, public ::testing::WithParamInterface<FalhaDeBanco> {};

TEST_P(FalhaDePartida, EncerraComStatus1SemAbrirPortas) {
  const auto& c = GetParam();
  IniciarServidor(comBanco(c.chave, c.valor));
  esperarFalhaDePartida("- ERROR - [Sistema] - Erro crítico ao conectar no SQL Server: ", c.trecho);
  EXPECT_EQ(ContarLinhas("Pool de Conexões estabelecido"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Casos, FalhaDePartida,
    ::testing::Values(FalhaDeBanco{"PortaFechada", "DB_SERVER", std::string(kIpUnidade) + ",1", ""},
                      FalhaDeBanco{"SenhaErrada", "DB_PASSWORD", "nao-e-esta", "Login failed for user"},
                      // Windows authentication: DB_PASSWORD is the SQL Server login's, wrong for this account.
                      FalhaDeBanco{"SenhaWindowsErrada", "DB_USERNAME", "DOMINIO\\operador",
                                   "Login failed for user 'DOMINIO\\operador'."},
                      FalhaDeBanco{"BancoInexistente", "DB_DATABASE", "outro", "outro"},
                      FalhaDeBanco{"EncryptForaDaTabela", "DB_ENCRYPT", "talvez", "talvez"},
                      FalhaDeBanco{"EncryptStrict", "DB_ENCRYPT", "strict", "strict"},
                      FalhaDeBanco{"TrustServerCertificateYes", "DB_TRUST_SERVER_CERTIFICATE", "yes", "yes"}),
    [](const auto& info) { return std::string(info.param.nome); });

// A database that logs the start in but answers no statement: the start
// does not hang in its ping, it fails as against an unreachable server.
TEST_F(Processo, BancoQueNaoRespondeAoPingEncerraComStatus1) {
  Banco().Latencia(std::chrono::minutes(10));
  IniciarServidor();
  esperarFalhaDePartida("- ERROR - [Sistema] - Erro crítico ao conectar no SQL Server: ",
                        "mssql: o SQL Server não respondeu em 5 s; a conexão foi fechada", kLimite + 20s);
  EXPECT_EQ(ContarLinhas("Pool de Conexões estabelecido"), 0);
  Banco().Latencia(std::chrono::milliseconds(0));
}

// UDP_ADDR: the three services on that address alone, so another server
// (or program) holds the same ports on the host's other addresses.
TEST_F(Processo, UdpAddrLigaOsTresServicosSoNaqueleEndereco) {
  for (std::uint16_t porta : {kPortaKeepAlive, kPortaOcorrencia, kPortaAmostra}) OcuparPorta(porta, "127.0.0.1");
  Partida p;
  p.dotEnvExtra = std::string("UDP_ADDR=") + kIpServidor + "\n";
  IniciarServidor(p);
  ASSERT_TRUE(EsperarLinha("Monitorando", kLimite, 3));
  EXPECT_EQ(ContarLinhas("Erro ao abrir socket"), 0);
  Enviar(DatagramaKeepAlive(7, 1, 12, 5, 13, 80), kPortaKeepAlive);
  EXPECT_TRUE(EsperarLinha(fmt::format("- INFO - [KeepAlive] - ID: 7 - IP: {}", kIpUnidade)));
  EXPECT_EQ(Parar(SIGTERM), 0);
}

// What the start makes of a value that is no address of this machine, and
// of one that is no address at all.
TEST_F(Processo, UdpAddrQueNaoSeLigaOuNaoEEndereco) {
  struct Caso {
    const char* valor;
    std::optional<int> fim;  // nullopt: the process runs on
    std::vector<std::string> linhas;
  };
  const Caso casos[] = {
      {"10.213.99.99", std::nullopt,
       {"- ERROR - [KeepAlive] - Erro ao abrir socket: listen udp 10.213.99.99:10024: bind: cannot assign requested "
        "address",
        "- ERROR - [Ocorrencia] - Erro ao abrir socket: listen udp 10.213.99.99:10025: bind: cannot assign requested "
        "address",
        "- ERROR - [Amostra] - Erro ao abrir socket: listen udp 10.213.99.99:10026: bind: cannot assign requested "
        "address"}},
      {"fd00:213::9", std::nullopt,
       {"- ERROR - [KeepAlive] - Erro ao abrir socket: listen udp [fd00:213::9]:10024: bind: cannot assign "
        "requested address"}},
      {"10.213.0.1:10024", 1,
       {"- ERROR - [Sistema] - Erro fatal ao ler arquivo data.ini: UDP_ADDR invalido (\"10.213.0.1:10024\"): sem "
        "porta (as portas sao 10024, 10025 e 10026); use um endereco IPv4 ou IPv6 deste servidor, sem porta"}},
      {"telvora.local", 1,
       {"- ERROR - [Sistema] - Erro fatal ao ler arquivo data.ini: UDP_ADDR invalido (\"telvora.local\"): nao e um "
        "endereco IP; use um endereco IPv4 ou IPv6 deste servidor, sem porta"}},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.valor);
    const int antes = ContarLinhas("Monitorando");
    Partida p;
    p.dotEnvExtra = std::string("UDP_ADDR=") + caso.valor + "\n";
    IniciarServidor(p);
    for (const auto& linha : caso.linhas) EXPECT_TRUE(EsperarLinha(linha));
    if (caso.fim) {
      EXPECT_EQ(EsperarFim(), caso.fim);
      EXPECT_EQ(ContarLinhas("Monitorando"), antes);
    } else {
      EXPECT_TRUE(Rodando());
      EXPECT_EQ(Parar(SIGTERM), 0);
    }
  }
}

class PedidoDeParada : public Processo, public ::testing::WithParamInterface<int> {};

TEST_P(PedidoDeParada, DaUmaLinhaDeEncerramentoEStatus0) {
  IniciarServidor();
  ASSERT_TRUE(EsperarLinha("Pool de Conexões estabelecido com o SQL Server."));
  // The services start in no fixed order: wait for all three to be listening.
  for (const char* inicio : {"Monitorando KeepAlive na porta 10024...",
                             "Monitorando Ocorrencias na porta 10025...",
                             "Monitorando Amostras na porta 10026..."})
    ASSERT_TRUE(EsperarLinha(inicio));
  // A second request right after the first changes nothing.
  ASSERT_EQ(kill(Pid(), GetParam()), 0);
  ASSERT_EQ(Parar(GetParam()), 0);
  EXPECT_EQ(ContarLinhas(kEncerramento), 1);
  EXPECT_TRUE(terminaCom(Linhas().back(), kEncerramento)) << Linhas().back();
}

// SIGHUP: the terminal the server runs in was closed.
INSTANTIATE_TEST_SUITE_P(Sinais, PedidoDeParada, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) { return std::string("SIG") + sigabbrev_np(info.param); });

// An argument is answered and the process ends; the server never starts.
struct CasoArgumentos {
  const char* nome;
  std::vector<std::string> argumentos;
  int status;
  const char* saida;      // standard output begins with this
  bool usoNoErro;          // the usage, and only it, on standard error
};

void PrintTo(const CasoArgumentos& c, std::ostream* os) { *os << c.nome; }

class Argumentos : public Processo, public ::testing::WithParamInterface<CasoArgumentos> {};

TEST_P(Argumentos, RespondeSemIniciarOServidor) {
  const auto& c = GetParam();
  Partida p;
  p.argumentos = c.argumentos;
  p.erroAParte = true;
  IniciarServidor(p);
  ASSERT_EQ(EsperarFim(), std::optional<int>(c.status));

  EXPECT_EQ(Console().rfind(c.saida, 0), 0u) << Console();
  if (c.usoNoErro) {
    EXPECT_EQ(Console(), "");
    EXPECT_EQ(ConsoleErro().rfind("Uso: telvora [", 0), 0u) << ConsoleErro();
  } else {
    EXPECT_EQ(ConsoleErro(), "");
  }
  // No log file, no database.
  EXPECT_FALSE(std::filesystem::exists(DiretorioTrabalho() + "/vorn-telvora.log"));
  EXPECT_TRUE(Banco().Requisicoes().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Casos, Argumentos,
    ::testing::Values(CasoArgumentos{"Versao", {"--version"}, 0, "telvora 2.0.0\n", false},
                      CasoArgumentos{"Ajuda", {"--help"}, 0, "Uso: telvora [", false},
                      CasoArgumentos{"Desconhecido", {"--start"}, 2, "", true},
                      CasoArgumentos{"Curto", {"-h"}, 2, "", true},
                      CasoArgumentos{"Vazio", {""}, 2, "", true},
                      CasoArgumentos{"UmAMais", {"--version", "x"}, 2, "", true},
                      CasoArgumentos{"DoisValidos", {"--help", "--version"}, 2, "", true}),
    [](const auto& info) { return std::string(info.param.nome); });

TEST_F(Processo, AAjudaNomeiaCadaArgumento) {
  Partida p;
  p.argumentos = {"--help"};
  IniciarServidor(p);
  ASSERT_EQ(EsperarFim(), std::optional<int>(0));
  for (const char* argumento : {"--check", "--configured", "--version", "--help"})
    EXPECT_NE(Console().find(argumento), std::string::npos) << argumento;
}

// "--configured" answers the service manager's question "is there a database
// server to start for?" by the server's own reading of the settings.
struct CasoConfigurado {
  const char* nome;
  const char* dotEnv;  // the whole ".env"; nullptr: no file
  std::vector<std::pair<std::string, std::string>> ambiente;
  int status;  // 0 configured, 1 not
};

void PrintTo(const CasoConfigurado& c, std::ostream* os) { *os << c.nome; }

class Configurado : public Processo, public ::testing::WithParamInterface<CasoConfigurado> {};

TEST_P(Configurado, SegueAGramaticaDoServidor) {
  const auto& c = GetParam();
  Partida p;
  p.configuracao = Partida::Configuracao::Nenhuma;
  if (c.dotEnv) p.dotEnvExtra = c.dotEnv;
  p.ambiente = c.ambiente;
  p.argumentos = {"--configured"};
  p.erroAParte = true;
  IniciarServidor(p);
  EXPECT_EQ(EsperarFim(), std::optional<int>(c.status));
  // Silent, and the server never started.
  EXPECT_EQ(Console(), "");
  EXPECT_EQ(ConsoleErro(), "");
  EXPECT_FALSE(std::filesystem::exists(DiretorioTrabalho() + "/vorn-telvora.log"));
}

INSTANTIATE_TEST_SUITE_P(
    Casos, Configurado,
    ::testing::Values(
        CasoConfigurado{"SemNada", nullptr, {}, 1},
        CasoConfigurado{"DotEnv", "DB_SERVER=sql.exemplo\n", {}, 0},
        CasoConfigurado{"AspasDuplasVazias", "DB_SERVER=\"\"\n", {}, 1},
        CasoConfigurado{"AspasSimplesVazias", "DB_SERVER=''\n", {}, 1},
        CasoConfigurado{"SemValor", "DB_SERVER=\n", {}, 1},
        CasoConfigurado{"SoBrancos", "DB_SERVER=   \n", {}, 1},
        CasoConfigurado{"ExportEDoisPontos", "export DB_SERVER : sql.exemplo\n", {}, 0},
        // A "#" right after the separator's blank is part of the value.
        CasoConfigurado{"ValorComCerquilha", "DB_SERVER= #1\n", {}, 0},
        // Even after blanks, a "#" that starts the value belongs to it...
        CasoConfigurado{"CerquilhaDepoisDeBrancos", "DB_SERVER=  # ainda nao\n", {}, 0},
        // ...while after a quoted value it starts a comment.
        CasoConfigurado{"AspasEComentario", "DB_SERVER='' # ainda nao\n", {}, 1},
        CasoConfigurado{"ReferenciaVazia", "DB_SERVER=$NADA\n", {}, 1},
        CasoConfigurado{"ReferenciaAnterior", "HOST=sql.exemplo\nDB_SERVER=${HOST}\n", {}, 0},
        CasoConfigurado{"ComentadoComCerquilha", "# DB_SERVER=sql.exemplo\n", {}, 1},
        // A malformed file is applied not at all, the good line above the fault included.
        CasoConfigurado{"ArquivoMalFormado", "DB_SERVER=sql.exemplo\nsem separador\nX=1\n", {}, 1},
        CasoConfigurado{"MarcaDeOrdem", "\xEF\xBB\xBF" "DB_SERVER=sql.exemplo\n", {}, 1},
        CasoConfigurado{"DoAmbiente", nullptr, {{"DB_SERVER", "sql.exemplo"}}, 0},
        CasoConfigurado{"BrancoNoAmbiente", nullptr, {{"DB_SERVER", " "}}, 0},
        // The environment wins, even empty.
        CasoConfigurado{"AmbienteVazioVence", "DB_SERVER=sql.exemplo\n", {{"DB_SERVER", ""}}, 1},
        // Only the server's name counts; the rest is the start's to report.
        CasoConfigurado{"SoOServidor", "DB_SERVER=sql.exemplo\nDB_DATABASE=\n", {}, 0}),
    [](const auto& info) { return std::string(info.param.nome); });

}  // namespace
}  // namespace telvora::e2e

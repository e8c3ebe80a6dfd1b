// The pool and its operations, through unixODBC and the FreeTDS driver, against
// the development database on loopback.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "devdb/devdb.h"
#include "telvora/conexao.h"
#include "telvora/database.h"
#include "telvora/metricas.h"
#include "telvora/odbc.h"
#include "telvora/pool.h"

namespace telvora {
namespace {

using namespace std::chrono_literals;

// Repeats a whole byte sequence, where the fill constructor of std::string repeats just one char;
// the four-byte UTF-8 characters below need this. A count of zero or less gives an empty string.
std::string repetir(const std::string& trecho, int vezes) {
  std::string r;
  for (int i = 0; i < vezes; ++i) r += trecho;
  return r;
}

class BancoTest : public ::testing::Test {
 protected:
  void SetUp() override { iniciar(servidor_); }

  // Returns void because ASSERT_TRUE needs it, and a failed assertion leaves just this function.
  // In SetUp that keeps the test body from running; a caller that starts its own server has to
  // wrap the call in ASSERT_NO_FATAL_FAILURE if it wants to stop there.
  static void iniciar(devdb::Servidor& s) {
    std::string erro;
    ASSERT_TRUE(s.Iniciar(&erro)) << erro;
  }

  // Settings that fit the given server: the port is asked of the running server, and database,
  // user and password come from its own options. A test then changes the one field it is about.
  Config config(const devdb::Servidor& s) const {
    Config c;
    c.Server = "127.0.0.1," + std::to_string(s.Porta());
    c.Database = s.opcoes().banco;
    c.Username = s.opcoes().usuario;
    c.Password = s.opcoes().senha;
    // The stand-in has no TLS.
    c.Encrypt = "disable";
    return c;
  }
  Config config() const { return config(servidor_); }

  // A failed opening is recorded as a non-fatal failure and comes back as a null pointer, so a
  // caller must assert on the result before using it.
  std::shared_ptr<Banco> abrir(const Config& c) {
    auto b = InicializarBanco(c);
    EXPECT_TRUE(b.ok()) << b.erro().texto;
    return b.ok() ? b.valor() : nullptr;
  }
  std::shared_ptr<Banco> abrir() { return abrir(config()); }

  // The requests devdb keeps whose text holds `trecho`.
  int requisicoesCom(const std::string& trecho) const {
    int n = 0;
    for (const auto& r : servidor_.Requisicoes()) n += r.texto.find(trecho) != std::string::npos;
    return n;
  }

  // Empty when the start succeeds (the pool is closed again), else its error.
  static std::string iniciarEFechar(const Config& c) {
    auto b = InicializarBanco(c);
    // An error without text must not pass for success, since success is the empty string here; it
    // is replaced by a marker that no comparison with "" accepts.
    if (!b.ok()) return b.erro().texto.empty() ? "(empty error)" : b.erro().texto;
    b.valor()->Fechar();
    return "";
  }

  // As a member it outlives the local variables of the test body, so pools opened there are
  // released while the server still exists.
  devdb::Servidor servidor_;
};

// --- Connection settings -------------------------------------------------

TEST_F(BancoTest, ServerFormsWithoutTlsOrBrowserReachTheServer) {
  const std::string porta = std::to_string(servidor_.Porta());
  // The last form mixes upper case with a blank after the comma, so the host name has to be
  // matched without regard to case and the port read without the blank.
  for (const std::string& servidor : {"127.0.0.1," + porta, "localhost," + porta, ".," + porta,
                                     "(local)," + porta, "(LOCAL), " + porta}) {
    Config c = config();
    c.Server = servidor;
    EXPECT_EQ(iniciarEFechar(c), "") << servidor;
  }
}

TEST_F(BancoTest, HostWithoutPortMeansPort1433) {
  devdb::Opcoes opcoes;
  opcoes.porta = 1433;
  devdb::Servidor padrao(opcoes);
  if (!padrao.Iniciar()) GTEST_SKIP() << "port 1433 is taken on this machine (a SQL Server?): the default port cannot be shown";
  for (const std::string servidor : {"127.0.0.1", ".", "(local)", "localhost"}) {
    Config c = config(padrao);
    c.Server = servidor;
    EXPECT_EQ(iniciarEFechar(c), "") << servidor;
  }
}

TEST_F(BancoTest, EncryptValuesThatAllowAPlainServer) {
  // "DISABLE" and "Optional" show that case does not matter. The server speaks no TLS, so a value
  // taken as requiring encryption would make the start fail.
  for (const std::string encrypt : {"disable", "DISABLE", "false", "no", "0", "f", "Optional"}) {
    Config c = config();
    c.Encrypt = encrypt;
    EXPECT_EQ(iniciarEFechar(c), "") << encrypt;
  }
}

TEST_F(BancoTest, RequiredEncryptionRefusesAServerWithoutTls) {
  for (const std::string encrypt : {"", "true", "mandatory"}) {
    Config c = config();
    c.Encrypt = encrypt;
    const std::string erro = iniciarEFechar(c);
    EXPECT_NE(erro.find("mssql: "), std::string::npos) << encrypt << ": " << erro;
    // The server notices the client's goodbye a moment later.
    for (int i = 0; i < 500 && servidor_.ConexoesAbertas() != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The wait gives up after 500 rounds of 10 ms, about 5 seconds. A failed start that kept its
    // connection therefore shows here as a count other than zero.
    EXPECT_EQ(servidor_.ConexoesAbertas(), 0) << encrypt;
  }
}

TEST_F(BancoTest, StartFailures) {
  struct Caso {
    const char* nome;
    void (*mudar)(Config&);
    const char* trecho;  // of the error text
  };
  const Caso casos[] = {
      {"encrypt outside the table", [](Config& c) { c.Encrypt = "sometimes"; }, "DB_ENCRYPT: \"sometimes\""},
      {"trust yes", [](Config& c) { c.TrustServerCertificate = "yes"; }, "DB_TRUST_SERVER_CERTIFICATE: \"yes\""},
      {"port out of range", [](Config& c) { c.Server = "127.0.0.1,70000"; }, "porta \"70000\""},
      {"wrong password", [](Config& c) { c.Password = "errada"; }, "Login failed for user 'telvora'."},
      {"missing database", [](Config& c) { c.Database = "naoexiste"; }, "naoexiste"},
  };
  for (const auto& caso : casos) {
    Config c = config();
    caso.mudar(c);
    const std::string erro = iniciarEFechar(c);
    EXPECT_NE(erro.find(caso.trecho), std::string::npos) << caso.nome << ": " << erro;
    EXPECT_EQ(erro.find("errada"), std::string::npos) << "the password leaked: " << erro;
  }
}

// Strict asks the driver loaded what it is: one older than FreeTDS 1.4
// (Debian 12's 1.3) fails the start naming its version, before any
// connection, rather than connecting with weaker protection.
TEST_F(BancoTest, StrictWithADriverOlderThan14FailsNamingItsVersion) {
  auto versao = VersaoDoDriver(BibliotecaDoDriver());
  ASSERT_TRUE(versao.ok()) << versao.erro().texto;
  ASSERT_FALSE(VersaoLegivel(versao.valor()) == versao.valor()) << "not MM.mm.pppp: " << versao.valor();
  Config c = config();
  c.Encrypt = "strict";
  Destino d;
  d.criptografia = "strict";
  if (DriverAtende(d, versao.valor()).ok()) GTEST_SKIP() << "the driver here is " << versao.valor() << ", strict-capable";
  const std::string erro = iniciarEFechar(c);
  EXPECT_NE(erro.find("FreeTDS 1.4 ou mais novo"), std::string::npos) << erro;
  EXPECT_NE(erro.find("versão " + VersaoLegivel(versao.valor())), std::string::npos) << erro;
  EXPECT_EQ(servidor_.MaximoConexoes(), 0) << "connected with weaker protection";
}

// What the settings ask of the server (under strict: TDS 8.0 and a good
// certificate) follows a failed login only while none has succeeded: once
// one has, the server has shown it, and a later outage's errors stay short.
TEST_F(BancoTest, TheLoginNoteFollowsFailedLoginsOnlyUntilOneSucceeds) {
  auto destino = InterpretarConexao(DescricaoConexao(config()));
  ASSERT_TRUE(destino.ok()) << destino.erro().texto;
  auto secao = RegistrarSecaoFreetds(SecaoFreetds(destino.valor()));
  ASSERT_TRUE(secao.ok()) << secao.erro().texto;
  auto texto = TextoOdbc(destino.valor(), secao.valor());
  ASSERT_TRUE(texto.ok()) << texto.erro().texto;
  {
    Pool pool(texto.valor(), std::nullopt, std::nullopt, " [nota]");
    servidor_.PararDeEscutar();
    auto antes = pool.Obter();
    ASSERT_FALSE(antes.ok());
    EXPECT_TRUE(antes.erro().texto.ends_with(" [nota]")) << antes.erro().texto;
    ASSERT_TRUE(servidor_.VoltarAEscutar());
    auto logada = pool.Obter();
    ASSERT_TRUE(logada.ok()) << logada.erro().texto;
    servidor_.PararDeEscutar();
    auto depois = pool.Obter();  // the first is still held: a new login
    ASSERT_FALSE(depois.ok());
    EXPECT_EQ(depois.erro().texto.find("[nota]"), std::string::npos) << depois.erro().texto;
    pool.Devolver(std::move(logada.valor()));
    // A fault of the settings carries its own words, never the note.
    Pool defeituoso("", Erro{"defeito"}, std::nullopt, " [nota]");
    auto falha = defeituoso.Obter();
    ASSERT_FALSE(falha.ok());
    EXPECT_EQ(falha.erro().texto, "defeito");
  }
  RemoverSecaoFreetds(secao.valor());
}

TEST_F(BancoTest, AFaultOfTheSettingsShowsAtThePingNotAtOpening) {
  // Opening accepts the description without judging it, so ok() here says nothing about the
  // settings. The fault comes out at the first use, be it a ping or a statement.
  auto aberto = AbrirBanco("server=x;encrypt=sometimes");
  ASSERT_TRUE(aberto.ok()) << aberto.erro().texto;
  auto ping = aberto.valor()->Ping();
  ASSERT_FALSE(ping.ok());
  EXPECT_NE(ping.erro().texto.find("DB_ENCRYPT"), std::string::npos) << ping.erro().texto;
  EXPECT_FALSE(aberto.valor()->Executar("SELECT 1").ok());
}

TEST_F(BancoTest, UnreachableServerGivesTheDriversText) {
  Config c = config();
  // The settings are taken while the server still listens, so they hold the port that then stops
  // answering.
  servidor_.PararDeEscutar();
  const std::string erro = iniciarEFechar(c);
  EXPECT_NE(erro.find("mssql: Unable to connect"), std::string::npos) << erro;
}

TEST_F(BancoTest, RefusedLoginGivesTheServersMessage) {
  // The settings are right in this test; the refusal comes from the server alone, so the error
  // text has to be the one it sent.
  servidor_.RecusarLogins(true);
  const std::string erro = iniciarEFechar(config());
  EXPECT_NE(erro.find("Login failed"), std::string::npos) << erro;
}

TEST_F(BancoTest, PasswordsTheDriverManagerCouldMisreadStillLogIn) {
  // Blanks around a value are trimmed, as for every setting of the description.
  const std::pair<std::string, std::string> casos[] = {
      {"a;b=c", "a;b=c"}, {"a}DRIVER=/nonexistent.so", "a}DRIVER=/nonexistent.so"}, {"{chave", "{chave"},
      {"", ""},           {"  com brancos ", "com brancos"},
  };
  // The pool gets configurada and the server expects senha; they differ in the last pair alone,
  // where the outer blanks go and the inner one stays. Semicolon, equals sign and braces have a
  // meaning of their own in an ODBC connection string, so a password left unquoted would be cut
  // short or add a DRIVER entry. The password is an option of the server, hence a new server for
  // each pair.
  for (const auto& [configurada, senha] : casos) {
    devdb::Opcoes opcoes;
    opcoes.senha = senha;
    devdb::Servidor s(opcoes);
    iniciar(s);
    Config c = config(s);
    c.Password = configurada;
    EXPECT_EQ(iniciarEFechar(c), "") << "[" << configurada << "]";
  }
}

TEST_F(BancoTest, DriverSettingsFileHoldsNoSecretAndGoesAwayOnClose) {
  Config c = config();
  c.Password = "segredo-que-nao-vai-para-arquivo";
  devdb::Opcoes opcoes;
  opcoes.senha = c.Password;
  devdb::Servidor s(opcoes);
  iniciar(s);
  // config() pointed at servidor_, which has another password; the second server was given the one
  // under test.
  c.Server = "127.0.0.1," + std::to_string(s.Porta());
  auto b = abrir(c);
  ASSERT_TRUE(b);
  const char* caminho = std::getenv("FREETDSCONF");
  ASSERT_NE(caminho, nullptr);
  // FreeTDS takes the path of its settings file from this environment variable. The path is copied
  // because a later change of the variable could invalidate the pointer getenv returned, and it is
  // needed again after Fechar.
  const std::string arquivo = caminho;
  struct stat st {};
  ASSERT_EQ(stat(arquivo.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type; 0600 lets the owner read and write
  // and gives nobody else access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::stringstream conteudo;
  conteudo << std::ifstream(arquivo).rdbuf();
  EXPECT_NE(conteudo.str().find("port = " + std::to_string(s.Porta())), std::string::npos) << conteudo.str();
  EXPECT_EQ(conteudo.str().find("segredo"), std::string::npos);
  b->Fechar();
  // stat fails once the file is gone, so a non-zero result is the success here.
  EXPECT_NE(stat(arquivo.c_str(), &st), 0) << arquivo << " is still there";
}

// --- What goes over the wire ---------------------------------------------

TEST_F(BancoTest, ArgumentsTravelAsOneSpExecutesqlCall) {
  auto b = abrir();
  ASSERT_TRUE(b);
  // Forgets what opening the pool sent, so the count below covers this one statement.
  servidor_.LimparRequisicoes();
  const std::string sql = "INSERT INTO RK3_Status (id, ip, Atualizado) VALUES (@p1, @p2, @p3)";
  ASSERT_TRUE(b->Executar(sql, {std::int64_t{7}, std::string("2024-05-06 07:08:09"), std::string("2024-05-06 07:08:09")})
                  .ok());
  const auto reqs = servidor_.Requisicoes();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].rpc);
  EXPECT_EQ(reqs[0].procedimento, "sp_executesql");
  EXPECT_EQ(reqs[0].texto, sql);
  // An integer is declared as bigint and a text as nvarchar with its own length: "2024-05-06
  // 07:08:09" is 10 + 1 + 8 = 19 characters. The instants travel as text, not as a date type.
  EXPECT_EQ(reqs[0].declaracoes, "@p1 bigint,@p2 nvarchar(19),@p3 nvarchar(19)");
  ASSERT_EQ(reqs[0].parametros.size(), 3u);
  EXPECT_EQ(reqs[0].parametros[0].valor, "7");
  EXPECT_EQ(reqs[0].parametros[1].valor, "2024-05-06 07:08:09");
  // The recorded request shows what was sent; the stored row shows that the server also carried it
  // out.
  auto tabela = servidor_.LerTabela("RK3_Status");
  ASSERT_TRUE(tabela);
  ASSERT_EQ(tabela->linhas.size(), 1u);
}

TEST_F(BancoTest, AnEightLaneInsertOf232ArgumentsIsOneCall) {
  auto b = abrir();
  ASSERT_TRUE(b);
  ASSERT_TRUE(CriarTabelaAmostra(*b, 7).ok());
  std::string sql = "INSERT INTO RK3_7_Amostra (ID, ID_Faixa, Instante, InstEnvio, TempoAmostra";
  for (int i = 0; i < 10; ++i) sql += ", Categ" + std::to_string(i);
  for (int i = 1; i <= 10; ++i) sql += ", Veloc" + std::to_string(i);
  sql += ", VelocMedia, ComprMedio, GapMedio, OcupMedia) VALUES ";
  Argumentos args;
  for (int faixa = 1; faixa <= 8; ++faixa) {
    sql += faixa > 1 ? ", (" : "(";
    // 29 values per lane match the column list: 5 leading columns, 10 Categ, 10 Veloc and 4
    // averages. Eight lanes give 8 * 29 = 232 arguments.
    for (int c = 0; c < 29; ++c) {
      // The number is taken before the argument is added, so placeholder and argument stay in step
      // across lanes: lane 1 uses @p1 to @p29 and lane 2 starts at @p30.
      sql += (c ? ", @p" : "@p") + std::to_string(args.size() + 1);
      if (c == 2 || c == 3) {
        args.emplace_back(std::string(c == 2 ? "2024-03-04 05:06:07" : "2024-03-04 05:06:09"));
      } else {
        // Column 0 is the unit, column 1 the lane, and the rest are filler such as 1004 for column
        // 4. The eight rows share one instant and differ in the lane, which keeps them clear of
        // the table's unique constraint on instant and lane.
        args.emplace_back(std::int64_t{c == 1 ? faixa : c == 0 ? 7 : 1000 + c});
      }
    }
    sql += ")";
  }
  ASSERT_EQ(args.size(), 232u);
  servidor_.LimparRequisicoes();
  auto r = b->Executar(sql, args);
  ASSERT_TRUE(r.ok()) << r.erro().texto;
  const auto reqs = servidor_.Requisicoes();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].rpc);
  EXPECT_EQ(reqs[0].texto, sql);
  EXPECT_EQ(reqs[0].parametros.size(), 232u);
  EXPECT_TRUE(reqs[0].declaracoes.ends_with(",@p231 bigint,@p232 bigint")) << reqs[0].declaracoes;
  auto tabela = servidor_.LerTabela("RK3_7_Amostra");
  ASSERT_TRUE(tabela);
  EXPECT_EQ(tabela->linhas.size(), 8u);
}

TEST_F(BancoTest, AStatementLongerThan4000UnitsTravelsWhole) {
  auto b = abrir();
  ASSERT_TRUE(b);
  // 14 + 5000 + 3 = 5017 units, past the 4000 that nvarchar(n) can declare. The padding sits in an
  // SQL comment, so the result is still just the argument.
  const std::string sql = "SELECT @p1 /* " + std::string(5000, 'x') + " */";
  servidor_.LimparRequisicoes();
  auto r = b->ConsultarUmaLinha(sql, {std::int64_t{41}});
  ASSERT_TRUE(r.ok()) << r.erro().texto;
  EXPECT_EQ(r.valor(), std::optional<std::int64_t>(41));
  const auto reqs = servidor_.Requisicoes();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].texto, sql);
}

TEST_F(BancoTest, TextDeclarationsCountUtf16Units) {
  auto b = abrir();
  ASSERT_TRUE(b);
  // nvarchar(n) goes up to 4000, so 4001 units need max. Counting bytes would declare 6 for "ação"
  // instead of 4. The last text has 2000 + 1001 = 3001 characters, under the limit, but 2000 + 2 *
  // 1001 units, over it, so counting characters would pick the wrong type.
  const std::pair<std::string, std::string> casos[] = {
      {"", "@p1 nvarchar(max)"},
      {std::string(4000, 'x'), "@p1 nvarchar(4000)"},
      {std::string(4001, 'x'), "@p1 nvarchar(max)"},
      {"ação", "@p1 nvarchar(4)"},
      {"a\xF0\x9F\x98\x80", "@p1 nvarchar(3)"},  // U+1F600 takes a surrogate pair
      {std::string(2000, 'x') + repetir("\xF0\x9F\x98\x80", 1001), "@p1 nvarchar(max)"},  // 4002 units
  };
  for (const auto& [texto, declaracao] : casos) {
    servidor_.LimparRequisicoes();
    auto lido = b->Consultar("SELECT @p1", {texto});
    ASSERT_TRUE(lido.ok()) << declaracao << ": " << lido.erro().texto;
    const auto reqs = servidor_.Requisicoes();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].declaracoes, declaracao) << texto.size();
    ASSERT_EQ(reqs[0].parametros.size(), 1u);
    EXPECT_FALSE(reqs[0].parametros[0].nulo) << "an empty text is not NULL";
    EXPECT_EQ(reqs[0].parametros[0].valor, texto);
    // And back: the value read from the row is the text sent.
    Linhas& l = lido.valor();
    ASSERT_TRUE(l.Proxima());
    ASSERT_EQ(l.linhas[0].size(), 1u);
    EXPECT_FALSE(l.linhas[0][0].nula);
    EXPECT_EQ(l.linhas[0][0].texto, texto);
  }
}

// A connection keeps its statements' parameters bound from one call to the
// next; whatever the calls before it, each call reaches the server byte for
// byte as the same call on a connection of its own.
TEST_F(BancoTest, EachCallOnAKeptConnectionSendsWhatAFreshOneWould) {
  struct Caso {
    std::string sql;
    Argumentos args;
  };
  // The order of the entries matters: each call meets the bindings left by the one before, such as
  // a text after an integer, a short text after a long one, or a call after one the server
  // refused. Put a new case where its predecessor leaves something different bound.
  const std::vector<Caso> casos = {
      {"SELECT @p1", {std::int64_t{1}}},
      {"SELECT @p1", {std::string("2024-05-06 07:08:09")}},  // a text where an integer was
      {"SELECT @p1", {std::string("ação")}},                 // shorter, and not ASCII
      {"SELECT @p1", {std::string()}},
      {"SELECT @p1", {std::string(4001, 'x')}},
      {"SELECT @p1", {std::string("abc")}},  // short again after a long one
      {"SELECT @p1", {std::int64_t{-9}}},    // an integer where a text was
      {"SELECT @p1, @p2", {std::string("x"), std::int64_t{5}}},
      {"SELECT * FROM RK3_Inexistente WHERE id = @p1", {std::int64_t{3}}},  // refused by the server
      {"SELECT @p1 AS valor", {std::int64_t{3}}},
      {"SELECT @p1, @p2 /* a longer text */", {std::int64_t{5}, std::string("xy")}},
      {"SELECT @p1, @p2 /* a longer text */", {std::int64_t{5}, std::string("z\xF0\x9F\x98\x80")}},
  };
  // Returns the raw bytes of the single request the call produced. The outcome of the query is
  // ignored because one case is meant to be refused, and its message counts all the same. Requests
  // are cleared after the pool is open, so session setup stays out of the comparison.
  auto mensagem = [](devdb::Servidor& s, Banco& b, const Caso& c) {
    s.LimparRequisicoes();
    (void)b.Consultar(c.sql, c.args);
    const auto reqs = s.Requisicoes();
    EXPECT_EQ(reqs.size(), 1u) << c.sql;
    return reqs.empty() ? std::vector<std::uint8_t>() : reqs[0].mensagem;
  };
  auto mantida = abrir();
  ASSERT_TRUE(mantida);
  // With one connection at most, all the calls share it and inherit its bound parameters; a second
  // one would hide what is left over.
  mantida->DefinirLimites(1, 1);
  std::vector<std::vector<std::uint8_t>> seguidas;
  for (const auto& c : casos) seguidas.push_back(mensagem(servidor_, *mantida, c));
  for (std::size_t i = 0; i < casos.size(); ++i) {
    auto nova = abrir();
    ASSERT_TRUE(nova);
    const auto sozinha = mensagem(servidor_, *nova, casos[i]);
    // Without this, two calls that both sent nothing would compare as equal.
    EXPECT_FALSE(sozinha.empty());
    EXPECT_EQ(seguidas[i], sozinha) << "call " << i << ": " << casos[i].sql;
    nova->Fechar();
  }
}

// The driver, failing to convert such a text, would leave the connection
// refusing every later statement ("Invalid cursor state").
TEST_F(BancoTest, ATextThatIsNotUtf8FailsAloneAndTheConnectionGoesOn) {
  struct Caso {
    std::string sql;
    Argumentos args;
    std::string erro;
  };
  // Each text breaks UTF-8 in another way: a byte that can never occur, a lead byte with nothing
  // after it, an encoded surrogate (U+D800), an overlong form of '/', and a value above U+10FFFF.
  // The error counts arguments from 1, so a bad second argument is reported as @p2.
  const std::vector<Caso> casos = {
      {"SELECT @p1", {std::string("a\xff b")}, "mssql: o argumento @p1 não é UTF-8 válido"},
      {"SELECT @p1, @p2", {std::int64_t{1}, std::string("\xC3")}, "mssql: o argumento @p2 não é UTF-8 válido"},
      {"SELECT @p1, @p2", {std::int64_t{1}, std::string("\xED\xA0\x80")}, "mssql: o argumento @p2 não é UTF-8 válido"},
      {"SELECT @p1 /* \xC0\xAF */", {std::int64_t{1}}, "mssql: o texto do comando não é UTF-8 válido"},
      {"SELECT '\xF5\x80\x80\x80'", {}, "mssql: o texto do comando não é UTF-8 válido"},
  };
  auto b = abrir();
  ASSERT_TRUE(b);
  b->DefinirLimites(1, 1);
  for (const auto& c : casos) {
    servidor_.LimparRequisicoes();
    auto r = b->Executar(c.sql, c.args);
    ASSERT_FALSE(r.ok()) << c.erro;
    EXPECT_EQ(r.erro().texto, c.erro);
    // The text has to be refused before anything is sent; the server must see no request at all.
    EXPECT_TRUE(servidor_.Requisicoes().empty()) << c.erro;
    // Runs on the pool's one connection right after the refusal, so a statement handle left in a
    // bad state would show here.
    auto depois = b->ConsultarUmaLinha("SELECT @p1", {std::int64_t{5}});
    ASSERT_TRUE(depois.ok()) << c.erro << ": " << depois.erro().texto;
    EXPECT_EQ(depois.valor(), std::optional<std::int64_t>(5));
  }
  EXPECT_EQ(b->LerEstado().abertas, 1) << "the same connection all along";
}

TEST_F(BancoTest, StatementsWithoutArgumentsGoAsWrittenInOneBatch) {
  auto b = abrir();
  ASSERT_TRUE(b);
  servidor_.LimparRequisicoes();
  // {fn ...}, {call ...} and {d ...} are ODBC escape sequences, which a driver may rewrite even
  // inside literals and comments. The text must arrive unchanged, leading line break and tabs
  // included, and as a plain batch rather than an RPC.
  const std::string sql = "\n\t\tSELECT '{fn UCASE(x)}' AS a, N'{call p}' AS b -- {d '2024-01-01'}";
  ASSERT_TRUE(b->Executar(sql).ok());
  const auto reqs = servidor_.Requisicoes();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].rpc);
  EXPECT_EQ(reqs[0].texto, sql);
}

// --- Instants -------------------------------------------------------------

// Instant texts go as 'YYYY-MM-DD hh:mm:ss', which a dmy session would read
// year, day, month: every connection the pool opens reads them year, month,
// day, whatever language the login (or the driver) gives the session.
TEST_F(BancoTest, InstantTextsAreReadYearMonthDayUnderEveryLanguage) {
  struct Caso {
    const char* idioma;
    bool idiomaDoCliente;  // false: sessions start in the login's language
  } casos[] = {{"us_english", true}, {"brazilian", false}, {"british", false}, {"german", false}, {"brazilian", true}};
  // Read as year, day, month, the first text silently becomes 4 March, while the second asks for
  // month 13 and fails. Together they catch both the wrong value and the conversion error.
  const std::string instantes[] = {"2026-04-03 10:20:30", "2026-04-13 23:59:58"};
  for (const auto& caso : casos) {
    SCOPED_TRACE(std::string(caso.idioma) + (caso.idiomaDoCliente ? ", the driver's language" : ""));
    devdb::Opcoes o;
    o.idioma = caso.idioma;
    o.idiomaDoCliente = caso.idiomaDoCliente;
    devdb::Servidor s(o);
    ASSERT_NO_FATAL_FAILURE(iniciar(s));
    ASSERT_EQ(s.Executar("CREATE TABLE Instantes (d datetime NULL)"), "");
    auto b = abrir(config(s));
    ASSERT_TRUE(b);
    for (int rodada = 0; rodada < 2; ++rodada) {
      SCOPED_TRACE(rodada == 0 ? "first connection" : "a connection opened after the first was lost");
      for (const auto& instante : instantes) {
        auto r = b->Executar("INSERT INTO Instantes (d) VALUES (@p1)", {instante});
        EXPECT_TRUE(r.ok()) << instante << ": " << r.erro().texto;
        auto achadas = b->Consultar("SELECT d FROM Instantes WHERE d = @p1", {instante});
        ASSERT_TRUE(achadas.ok() || !r.ok()) << achadas.erro().texto;
        if (r.ok()) {
          // Each round adds one row per instant, so the look-up finds 1 row in the first round and
          // 2 in the second.
          EXPECT_EQ(achadas.valor().linhas.size(), rodada + 1u) << instante;
        }
      }
      // Forces the second round onto a new connection, showing that the date order is set for
      // connections opened later as well as for the first.
      s.DerrubarConexoes();
      (void)b->Executar("SELECT 1");  // shows the link lost; the next statement gets a new connection
    }
    // Reads what the server stored instead of asking through the pool: if insert and look-up both
    // swapped day and month, the queries above would still agree with each other.
    auto t = s.LerTabela("Instantes");
    ASSERT_TRUE(t);
    std::vector<std::optional<std::string>> guardados;
    for (const auto& l : t->linhas) guardados.push_back(l[0]);
    const std::vector<std::optional<std::string>> esperados = {"2026-04-03 10:20:30.000", "2026-04-13 23:59:58.000",
                                                               "2026-04-03 10:20:30.000", "2026-04-13 23:59:58.000"};
    EXPECT_EQ(guardados, esperados);
    b->Fechar();
  }
}

// --- Results and errors --------------------------------------------------

TEST_F(BancoTest, ServerErrorsCarryTheServersMessage) {
  auto b = abrir();
  ASSERT_TRUE(b);
  auto r = b->Executar("SELECT * FROM RK3_5_Amostra");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.erro().texto, "mssql: Invalid object name 'RK3_5_Amostra'.");
  // The same failure through the path with arguments; both paths must give the server's message
  // with the same prefix.
  auto q = b->Consultar("SELECT id FROM RK3_5_Amostra WHERE id = @p1", {std::int64_t{5}});
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.erro().texto, "mssql: Invalid object name 'RK3_5_Amostra'.");
  // Arms one server error for the next statement on RK3_Status, a table that exists, so that
  // ConsultarUmaLinha meets a failure too.
  servidor_.FalharProximas("RK3_Status", 1, 2627, "Violation of UNIQUE KEY constraint 'X'.");
  auto u = b->ConsultarUmaLinha("SELECT id FROM RK3_Status WHERE id = @p1", {std::int64_t{5}});
  ASSERT_FALSE(u.ok());
  EXPECT_NE(u.erro().texto.find("Violation of UNIQUE KEY constraint 'X'."), std::string::npos) << u.erro().texto;
  // A server error leaves the connection usable.
  EXPECT_TRUE(b->Executar("SELECT 1").ok());
  // Three server errors in a row did not cost the pool its connection: it never needed a second
  // one.
  EXPECT_EQ(servidor_.MaximoConexoes(), 1);
}

TEST_F(BancoTest, RowsAndTheirReadOutcomes) {
  auto b = abrir();
  ASSERT_TRUE(b);
  // Rows 2 and 3 each hold a NULL and cannot be read into plain strings; row 4 holds an empty
  // text, which is a value and must be read.
  ASSERT_EQ(servidor_.Executar("INSERT INTO RK3_DescrOcorr (Codigo, Descricao, Observacao) VALUES "
                               "(1, 'Porta aberta', 'x'), (2, NULL, 'y'), (3, 'Falha de energia', NULL), "
                               "(4, 'Ação manual', '')"),
            "");
  auto q = b->Consultar("SELECT Codigo, Descricao, Observacao FROM RK3_DescrOcorr");
  ASSERT_TRUE(q.ok()) << q.erro().texto;
  Linhas& l = q.valor();
  std::int64_t codigo = 0;
  std::string descricao, observacao;
  EXPECT_FALSE(l.Ler(codigo, descricao, observacao).ok()) << "no current row before Proxima";
  std::set<std::string> lidas;
  int recusadas = 0;
  while (l.Proxima()) {
    // Reset for each row to expose a partial write. Codigo itself is readable in rows 2 and 3, so
    // a Ler that stored columns one by one would leave 2 or 3 here before failing on the NULL.
    codigo = -1;
    if (l.Ler(codigo, descricao, observacao).ok()) {
      lidas.insert(std::to_string(codigo) + "|" + descricao + "|" + observacao);
    } else {
      ++recusadas;
      EXPECT_EQ(codigo, -1) << "a row that fails writes nothing";
    }
    EXPECT_FALSE(l.Ler(codigo).ok()) << "one destination for three columns";
  }
  // Compared as a set because the query has no ORDER BY.
  EXPECT_EQ(lidas, (std::set<std::string>{"1|Porta aberta|x", "4|Ação manual|"}));
  EXPECT_EQ(recusadas, 2);
  EXPECT_FALSE(l.Proxima());
  EXPECT_FALSE(l.Ler(codigo, descricao, observacao).ok()) << "no current row after the end";
  l.Fechar();
  l.Fechar();

  auto texto = b->Consultar("SELECT Descricao FROM RK3_DescrOcorr WHERE Codigo = 1");
  ASSERT_TRUE(texto.ok());
  ASSERT_TRUE(texto.valor().Proxima());
  EXPECT_FALSE(texto.valor().Ler(codigo).ok()) << "'Porta aberta' is no integer";
}

TEST_F(BancoTest, QueryOneRowTellsNoRowApartFromErrors) {
  auto b = abrir();
  ASSERT_TRUE(b);
  ASSERT_EQ(servidor_.Executar("INSERT INTO RK3_Status (id, ip) VALUES (9, '10.0.0.9'), (9, '10.0.0.10'), "
                               "(NULL, 'x')"),
            "");
  auto achou = b->ConsultarUmaLinha("SELECT id FROM RK3_Status WHERE id = @p1", {std::int64_t{9}});
  ASSERT_TRUE(achou.ok()) << achou.erro().texto;
  EXPECT_EQ(achou.valor(), std::optional<std::int64_t>(9));
  auto nenhuma = b->ConsultarUmaLinha("SELECT id FROM RK3_Status WHERE id = @p1", {std::int64_t{200}});
  ASSERT_TRUE(nenhuma.ok()) << nenhuma.erro().texto;
  EXPECT_EQ(nenhuma.valor(), std::nullopt);
  // A row was found but its value is NULL, which is an error and not nullopt. Callers can thus
  // take nullopt to mean that no row matched.
  auto nula = b->ConsultarUmaLinha("SELECT id FROM RK3_Status WHERE ip = 'x'");
  EXPECT_FALSE(nula.ok());
  auto texto = b->ConsultarUmaLinha("SELECT ip FROM RK3_Status WHERE ip = 'x'");
  EXPECT_FALSE(texto.ok());
}

// A look-up whose result ends within the one row it reads is read to its
// end; only a result with rows left over is cancelled (an attention
// message and one more round trip).
TEST_F(BancoTest, QueryOneRowCancelsOnlyAResultWithRowsLeft) {
  devdb::Opcoes opcoes;
  // The server keeps the raw bytes of its connections only when asked to, and the attention count
  // below is taken from them.
  opcoes.gravarFio = true;
  devdb::Servidor s(opcoes);
  iniciar(s);
  ASSERT_EQ(s.Executar("INSERT INTO RK3_Status (id, ip) VALUES (9, 'a'), (9, 'b'), (9, 'c'), (8, 'd')"), "");
  // TDS packets of type 6 (attention) the client sent on its connections.
  auto atencoes = [&s] {
    int n = 0;
    for (const auto& fio : s.Fios()) {
      const auto& b = fio.recebido;
      // Goes from packet to packet: byte 0 is the type, and bytes 2 and 3 hold the length, high
      // byte first and header included. With 0x01 0x2C the packet has 300 bytes and the next one
      // starts at i + 300.
      for (std::size_t i = 0; i + 4 <= b.size();) {
        n += b[i] == 6;
        const std::size_t tamanho = std::size_t{b[i + 2]} << 8 | b[i + 3];
        // A packet is at least as long as its 8-byte header. Stopping at anything shorter also
        // prevents an endless loop on a length of zero.
        if (tamanho < 8) break;
        i += tamanho;
      }
    }
    return n;
  };
  struct Caso {
    std::int64_t id;
    std::optional<std::int64_t> esperado;
    int cancelamentos;
  };
  // Id 8 has one row and 200 has none, so both results end by themselves; 9 has three rows, two of
  // which are left over and cost one cancel.
  const Caso casos[] = {{8, 8, 0}, {200, std::nullopt, 0}, {9, 9, 1}};
  auto b = abrir(config(s));
  ASSERT_TRUE(b);
  b->DefinirLimites(1, 1);
  for (const auto& c : casos) {
    // The recorded bytes pile up over the whole test, so each case is judged by the difference.
    const int antes = atencoes();
    auto r = b->ConsultarUmaLinha("SELECT id FROM RK3_Status WHERE id = @p1", {c.id});
    ASSERT_TRUE(r.ok()) << r.erro().texto;
    EXPECT_EQ(r.valor(), c.esperado) << c.id;
    EXPECT_EQ(atencoes() - antes, c.cancelamentos) << c.id;
  }
  // The connection goes on after a cancel.
  EXPECT_EQ(b->ConsultarUmaLinha("SELECT @p1", {std::int64_t{4}}).valor(), std::optional<std::int64_t>(4));
}

// --- The pool ------------------------------------------------------------

TEST_F(BancoTest, ABurstNeverOpensMoreThanSixtyAndKeepsTwentyFive) {
  auto b = abrir();
  ASSERT_TRUE(b);
  // Long enough that all 61 are under way at once, also in a slow build.
  servidor_.Latencia(1000ms);
  std::atomic<int> falhas{0};
  std::vector<std::thread> tarefas;
  // One task more than the 60 connections allowed by default: the last must wait until another
  // gives its connection back, and must not fail.
  for (int i = 0; i < 61; ++i) {
    tarefas.emplace_back([&, i] {
      if (!b->Executar("SELECT @p1", {std::int64_t{i}}).ok()) ++falhas;
    });
  }
  for (auto& t : tarefas) t.join();
  servidor_.Latencia(0ms);
  EXPECT_EQ(falhas.load(), 0);
  EXPECT_EQ(servidor_.MaximoConexoes(), 60);
  // The server notices the closed ones a moment later.
  for (int i = 0; i < 500 && servidor_.ConexoesAbertas() > 25; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Of the 60 connections opened, 35 are closed as they come back and 25 stay idle for reuse.
  EXPECT_EQ(servidor_.ConexoesAbertas(), 25);
}

TEST_F(BancoTest, ARequestWaitsForTheOnlyConnection) {
  auto b = abrir();
  ASSERT_TRUE(b);
  b->DefinirLimites(1, 1);
  // Slow enough that the four tasks overlap: one runs while the others queue for the connection,
  // and all must succeed in the end.
  servidor_.Latencia(100ms);
  std::atomic<int> falhas{0};
  std::vector<std::thread> tarefas;
  for (int i = 0; i < 4; ++i) {
    tarefas.emplace_back([&] {
      if (!b->Executar("SELECT 1").ok()) ++falhas;
    });
  }
  for (auto& t : tarefas) t.join();
  EXPECT_EQ(falhas.load(), 0);
  EXPECT_EQ(servidor_.MaximoConexoes(), 1);
}

TEST_F(BancoTest, AConnectionTheServerDroppedIsReplacedNotReused) {
  auto b = abrir();
  ASSERT_TRUE(b);
  servidor_.LimparRequisicoes();
  ASSERT_TRUE(b->Executar("SELECT 1").ok());
  const int primeira = servidor_.Requisicoes().back().conexao;
  servidor_.DerrubarConexoes();
  // Nothing is retried: the statement on the dropped connection fails...
  auto r = b->Executar("SELECT 2");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.erro().texto.find("conexão com o servidor caiu"), std::string::npos) << r.erro().texto;
  // ...and the next one gets a new connection.
  ASSERT_TRUE(b->Executar("SELECT 3").ok());
  const auto reqs = servidor_.Requisicoes();
  EXPECT_NE(reqs.back().conexao, primeira);
  // The server counts the dropped one closed once its own thread has seen
  // the socket go, which may come after the new login.
  for (int i = 0; i < 500 && servidor_.ConexoesAbertas() != 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(servidor_.ConexoesAbertas(), 1);
}

TEST_F(BancoTest, AServerThatComesBackIsReachedAgain) {
  auto b = abrir();
  ASSERT_TRUE(b);
  servidor_.PararDeEscutar();
  auto r = b->Executar("SELECT 1");
  if (r.ok()) r = b->Executar("SELECT 1");  // at most one idle connection was left
  EXPECT_FALSE(r.ok());
  // The same pool object recovers by itself once the server listens again; nothing has to be
  // reopened.
  ASSERT_TRUE(servidor_.VoltarAEscutar());
  EXPECT_TRUE(b->Executar("SELECT 1").ok());
}

TEST_F(BancoTest, AClosedPoolRefusesWorkAndWakesWaiters) {
  auto b = abrir();
  ASSERT_TRUE(b);
  b->DefinirLimites(1, 1);
  // The timing sets up the scene: after 50 ms the first statement holds the only connection, after
  // another 50 ms the second is waiting for it, and the pool closes while the first still has
  // about 200 ms to go.
  servidor_.Latencia(300ms);
  std::thread ocupa([&] { (void)b->Executar("SELECT 1"); });
  std::this_thread::sleep_for(50ms);
  std::thread espera([&] { EXPECT_FALSE(b->Executar("SELECT 2").ok()); });
  std::this_thread::sleep_for(50ms);
  b->Fechar();
  // The waiter must come back with an error instead of staying asleep. What the running statement
  // returns is left open, so its result is ignored.
  espera.join();
  ocupa.join();
  EXPECT_FALSE(b->Ping().ok());
  EXPECT_FALSE(b->Consultar("SELECT 1").ok());
  EXPECT_FALSE(b->ConsultarUmaLinha("SELECT 1").ok());
  b->Fechar();
}

// --- Idle connections ----------------------------------------------------

// Leaves `n` connections idle in the pool, all just used.
void ociosas(Banco& b, devdb::Servidor& s, int n) {
  // n statements at once, each held long enough for the others to start;
  // on a busy machine some may still find an idle one, so again until the
  // pool holds n (never more: no burst runs more than n at once).
  s.Latencia(300ms);
  // Ten rounds at most, so a pool that never reaches n ends in the assertion below and not in an
  // endless loop.
  for (int rodada = 0; rodada < 10 && s.ConexoesAbertas() < n; ++rodada) {
    std::vector<std::thread> tarefas;
    for (int i = 0; i < n; ++i) tarefas.emplace_back([&] { EXPECT_TRUE(b.Executar("SELECT 1").ok()); });
    for (auto& t : tarefas) t.join();
  }
  s.Latencia(0ms);
  // Fatal only inside this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE.
  ASSERT_EQ(s.ConexoesAbertas(), n);
}

// The server's count of open connections once it has settled on `n`, or
// what it still says after a while: it notices a closed one a moment later.
int abertasQuandoForem(const devdb::Servidor& s, int n) {
  // Waits up to about 5 seconds (500 * 10 ms) and returns the count instead of asserting, so the
  // caller's comparison shows the actual number.
  for (int i = 0; i < 500 && s.ConexoesAbertas() != n; ++i) std::this_thread::sleep_for(10ms);
  return s.ConexoesAbertas();
}

// A burst that comes back finds the connections the last one left, past
// the idle limit, and logs nothing in; left idle, they go down to the limit.
TEST_F(BancoTest, ConnectionsPastTheIdleLimitServeTheNextBurstThenClose) {
  auto b = abrir();
  ASSERT_TRUE(b);
  b->DefinirLimites(4, 1);
  ASSERT_NO_FATAL_FAILURE(ociosas(*b, servidor_, 4));
  const int logins = servidor_.ConexoesAceitas();
  servidor_.Latencia(300ms);
  std::vector<std::thread> tarefas;
  for (int i = 0; i < 4; ++i) tarefas.emplace_back([&] { EXPECT_TRUE(b->Executar("SELECT 1").ok()); });
  for (auto& t : tarefas) t.join();
  servidor_.Latencia(0ms);
  EXPECT_EQ(servidor_.ConexoesAceitas(), logins);
  EXPECT_EQ(abertasQuandoForem(servidor_, 1), 1);
}

// Two threads that once ran side by side, then take turns: each is handed
// back the connection it gave back, not the other's, which came back
// later. The driver's memory of a connection stays with one thread.
TEST_F(BancoTest, EachThreadIsHandedBackTheConnectionItGaveBack) {
  auto b = abrir();
  ASSERT_TRUE(b);
  b->DefinirLimites(2, 2);
  std::mutex mu;
  std::condition_variable cv;
  int vez = 0;
  std::latch juntas(2);
  std::vector<int> usadas[2];
  servidor_.Latencia(200ms);
  const auto rodar = [&](int eu) {
    juntas.arrive_and_wait();
    EXPECT_TRUE(b->Executar("SELECT 1").ok());  // both at once: one connection each
    for (int i = 0; i < 5; ++i) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return vez % 2 == eu; });
      if (vez == 0) servidor_.Latencia(0ms);
      EXPECT_TRUE(b->Executar("SELECT 2").ok());
      usadas[eu].push_back(servidor_.Requisicoes().back().conexao);
      ++vez;
      cv.notify_all();
    }
  };
  std::thread outra(rodar, 1);
  rodar(0);
  outra.join();
  for (const auto& u : usadas) EXPECT_EQ(std::set<int>(u.begin(), u.end()).size(), 1u) << ::testing::PrintToString(u);
  EXPECT_NE(usadas[0].front(), usadas[1].front());
}

// Relies on the server giving later connections higher numbers: a request with a number above this
// one came over a connection opened afterwards. Take it before LimparRequisicoes; with no requests
// recorded the result is 0.
int ultimaConexao(const devdb::Servidor& s) {
  int n = 0;
  for (const auto& r : s.Requisicoes()) n = std::max(n, r.conexao);
  return n;
}

// What the database does while the pool's connections sit idle past the
// threshold; nothing of it may reach a statement.
enum class Ocioso { NadaMuda, DerrubaConexoes, Reinicia };

// These strings also become part of the test names, so they must be unique and made of letters,
// digits or underscores.
const char* nome(Ocioso o) {
  switch (o) {
    case Ocioso::NadaMuda: return "NadaMuda";
    case Ocioso::DerrubaConexoes: return "DerrubaConexoes";
    case Ocioso::Reinicia: return "Reinicia";
  }
  return "?";
}
// Google Test finds this by argument-dependent lookup, so it has to stay in the namespace of
// Ocioso; without it failures would print the enum as a number or raw bytes.
void PrintTo(Ocioso o, std::ostream* os) { *os << nome(o); }

// BancoTest already derives from ::testing::Test, so just the parameter interface is added;
// TestWithParam would bring in Test a second time.
class ConexaoOciosa : public BancoTest, public ::testing::WithParamInterface<Ocioso> {};

TEST_P(ConexaoOciosa, IsCheckedBeforeUseAndReplacedWhenDead) {
  auto b = abrir();
  ASSERT_TRUE(b);
  ASSERT_NO_FATAL_FAILURE(ociosas(*b, servidor_, 3));
  const int antigas = ultimaConexao(servidor_);
  // The margin of 100 ms puts all three connections past the threshold. The server's change comes
  // after the sleep, so the pool has no sign of it until it takes a connection.
  std::this_thread::sleep_for(kVerificarOciosasApos + 100ms);
  if (GetParam() == Ocioso::DerrubaConexoes) servidor_.DerrubarConexoes();
  if (GetParam() == Ocioso::Reinicia) {
    servidor_.PararDeEscutar();
    ASSERT_TRUE(servidor_.VoltarAEscutar());
  }
  servidor_.LimparRequisicoes();

  for (std::int64_t i = 0; i < 3; ++i) {
    auto r = b->Executar("SELECT @p1", {i});
    EXPECT_TRUE(r.ok()) << i << ": " << r.erro().texto;
  }
  // Requests are sorted by their text: a single blank is the check of an idle connection, SET
  // DATEFORMAT ymd the setup of a new one, and the rest are the test's own statements.
  std::vector<devdb::Requisicao> comandos, verificacoes, preparos;
  for (auto& r : servidor_.Requisicoes())
    (r.texto == " " ? verificacoes : r.texto == "SET DATEFORMAT ymd" ? preparos : comandos).push_back(r);
  // Nothing is retried: each statement reached the server once.
  ASSERT_EQ(comandos.size(), 3u);
  // Only a connection opened meanwhile had its session set up.
  for (const auto& p : preparos) EXPECT_GT(p.conexao, antigas);
  if (GetParam() == Ocioso::NadaMuda) {
    // The one connection taken answered its check and serves all three; a
    // live connection is never replaced.
    ASSERT_EQ(verificacoes.size(), 1u);
    for (const auto& c : comandos) EXPECT_EQ(c.conexao, verificacoes[0].conexao);
    EXPECT_LE(verificacoes[0].conexao, antigas);
    EXPECT_EQ(servidor_.ConexoesAbertas(), 3);
  } else {
    // Every old connection was found dead and closed; one new one serves.
    for (const auto& c : comandos) EXPECT_GT(c.conexao, antigas);
    EXPECT_EQ(abertasQuandoForem(servidor_, 1), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Casos, ConexaoOciosa,
                         ::testing::Values(Ocioso::NadaMuda, Ocioso::DerrubaConexoes, Ocioso::Reinicia),
                         [](const auto& info) { return std::string(nome(info.param)); });

TEST_F(BancoTest, OneLostLinkGetsEveryIdleConnectionCheckedEvenIfJustUsed) {
  auto b = abrir();
  ASSERT_TRUE(b);
  ASSERT_NO_FATAL_FAILURE(ociosas(*b, servidor_, 4));
  servidor_.DerrubarConexoes();
  // The first statement may get a connection used within the threshold,
  // with nothing yet known against it; its failure shows the link is gone,
  // and the three others, as fresh, are checked before use.
  int falhas = 0;
  for (std::int64_t i = 0; i < 4; ++i) {
    // Failures are counted rather than asserted, because the first statement may or may not hit a
    // dead connection; from the second on none may fail.
    if (!b->Executar("SELECT @p1", {i}).ok()) ++falhas;
  }
  EXPECT_LE(falhas, 1);
  EXPECT_EQ(abertasQuandoForem(servidor_, 1), 1);
}

TEST_F(BancoTest, UnderLoadADropFailsOnlyTheStatementsInFlight) {
  auto b = abrir();
  ASSERT_TRUE(b);
  // The constraint makes a repeated insert recognisable, so a task can tell "already stored" from
  // a real failure.
  ASSERT_EQ(servidor_.Executar("CREATE TABLE Carga ([Chave] [int] NULL, CONSTRAINT UQ_Carga UNIQUE ([Chave]))"), "");
  // More idle connections than tasks, all used within the threshold when
  // the drop comes: without the check a task would get one after another.
  ASSERT_NO_FATAL_FAILURE(ociosas(*b, servidor_, 25));
  servidor_.Latencia(1ms);  // statements in flight at any moment
  constexpr int kTarefas = 8;
  constexpr int kChaves = 400;
  std::atomic<int> gravadas{0};
  std::mutex mu;
  std::vector<std::string> falhas;
  std::vector<std::thread> tarefas;
  for (int t = 0; t < kTarefas; ++t) {
    tarefas.emplace_back([&, t] {
      // Task t takes the keys t, t + 8, t + 16 and so on, 50 of the 400 each. No two tasks share a
      // key, so a constraint violation can only come from the task's own earlier attempt.
      for (std::int64_t chave = t; chave < kChaves; chave += kTarefas) {
        // Sent again until stored, as a unit does; a second copy of an
        // insert that reached the server before the drop meets the
        // constraint.
        for (;;) {
          auto r = b->Executar("INSERT INTO Carga VALUES (@p1)", {chave});
          if (r.ok() || r.erro().texto.find("Violation of UNIQUE KEY constraint") != std::string::npos) break;
          // Guards the shared list of failures; the progress counter is atomic and needs no lock.
          std::lock_guard lock(mu);
          falhas.push_back(r.erro().texto);
        }
        ++gravadas;
      }
    });
  }
  while (gravadas < kChaves / 4) std::this_thread::sleep_for(1ms);
  // Comes once at least 100 of the 400 keys are stored, so the tasks are well under way and still
  // have work left after the drop.
  servidor_.DerrubarConexoes();
  for (auto& t : tarefas) t.join();
  servidor_.Latencia(0ms);

  // At most one statement per task was in flight at the drop.
  EXPECT_LE(falhas.size(), static_cast<std::size_t>(kTarefas));
  for (const auto& f : falhas) EXPECT_NE(f.find("conexão com o servidor caiu"), std::string::npos) << f;
  auto tabela = servidor_.LerTabela("Carga");
  ASSERT_TRUE(tabela);
  std::set<std::string> chaves;
  for (const auto& linha : tabela->linhas) chaves.insert(linha.at(0).value_or("NULL"));
  // The row count would show a lost or doubled insert, and the set of distinct keys makes sure
  // that one cannot hide the other.
  EXPECT_EQ(tabela->linhas.size(), static_cast<std::size_t>(kChaves));
  EXPECT_EQ(chaves.size(), static_cast<std::size_t>(kChaves));
}

// --- Per-unit tables -----------------------------------------------------

TEST_F(BancoTest, SampleTableIsCreatedOnceWithItsUniqueConstraint) {
  auto b = abrir();
  ASSERT_TRUE(b);
  servidor_.LimparRequisicoes();
  ASSERT_TRUE(CriarTabelaAmostra(*b, 7).ok());
  const auto reqs = servidor_.Requisicoes();
  ASSERT_EQ(reqs.size(), 1u);
  // Existence check and CREATE TABLE go in one batch, so creating the table takes a single request
  // and no arguments.
  EXPECT_FALSE(reqs[0].rpc);
  EXPECT_TRUE(reqs[0].texto.starts_with(
      "\n\t\tIF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_NAME = 'RK3_7_Amostra')\n"
      "\t\tCREATE TABLE RK3_7_Amostra(\n"))
      << reqs[0].texto;
  auto tabela = servidor_.LerTabela("RK3_7_Amostra");
  ASSERT_TRUE(tabela);
  EXPECT_EQ(tabela->colunas.size(), 30u);
  const std::string insere =
      "INSERT INTO RK3_7_Amostra (ID, ID_Faixa, Instante) VALUES (@p1, @p2, @p3)";
  ASSERT_TRUE(b->Executar(insere, {std::int64_t{7}, std::int64_t{1}, std::string("2024-01-02 03:04:05")}).ok());
  // Same instant and same lane as the row before, so the constraint must refuse it. Its name
  // carries the unit number, which shows that it belongs to this unit's table.
  auto repetida = b->Executar(insere, {std::int64_t{7}, std::int64_t{1}, std::string("2024-01-02 03:04:05")});
  ASSERT_FALSE(repetida.ok());
  EXPECT_NE(repetida.erro().texto.find("UQ_RK3_7_Amostra_Instante_Faixa"), std::string::npos)
      << repetida.erro().texto;

  ASSERT_TRUE(CriarTabelaAmostra(*b, 7).ok());
  tabela = servidor_.LerTabela("RK3_7_Amostra");
  ASSERT_TRUE(tabela);
  EXPECT_EQ(tabela->linhas.size(), 1u) << "a second call must leave the table alone";

  // Unit number 0 is valid and gets a table like any other.
  ASSERT_TRUE(CriarTabelaAmostra(*b, 0).ok());
  EXPECT_TRUE(servidor_.LerTabela("RK3_0_Amostra"));
}

TEST_F(BancoTest, EventTableIsCreatedOnceAndAForeignOneIsLeftAlone) {
  auto b = abrir();
  ASSERT_TRUE(b);
  ASSERT_TRUE(CriarTabelaOcorrencia(*b, 255).ok());
  auto tabela = servidor_.LerTabela("RK3_255_Ocorrencia");
  ASSERT_TRUE(tabela);
  // The vectors are compared in order, so the position of the columns is checked along with their
  // names.
  EXPECT_EQ(tabela->colunas,
            (std::vector<std::string>{"UUID", "ID", "ID_Ocorrencia", "Instante", "Descricao", "Defeito",
                                      "Observacao", "Ciente", "Data_Fechamento", "Operador"}));
  ASSERT_TRUE(CriarTabelaOcorrencia(*b, 255).ok());

  // A table of the right name but with another layout: the name alone decides whether it exists,
  // so the call succeeds and leaves the single column X as it was.
  ASSERT_EQ(servidor_.Executar("CREATE TABLE RK3_3_Ocorrencia ([X] [int] NULL)"), "");
  ASSERT_TRUE(CriarTabelaOcorrencia(*b, 3).ok());
  tabela = servidor_.LerTabela("RK3_3_Ocorrencia");
  ASSERT_TRUE(tabela);
  EXPECT_EQ(tabela->colunas, (std::vector<std::string>{"X"}));
}

// --- Deadlines and dead connections ----------------------------------------

// The options of every TCP socket of this process connected to `porta`.
struct OpcoesDoSoquete {
  int keepalive, ocioso, intervalo, esperaMs;
};
std::vector<OpcoesDoSoquete> soquetesPara(std::uint16_t porta) {
  std::vector<OpcoesDoSoquete> achados;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return achados;
  const auto ler = [](int fd, int nivel, int opcao) {
    int v = -1;
    socklen_t n = sizeof v;
    return getsockopt(fd, nivel, opcao, &v, &n) == 0 ? v : -1;
  };
  while (const dirent* e = readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    sockaddr_in par{};
    socklen_t n = sizeof par;
    if (fd == dirfd(dir) || getpeername(fd, reinterpret_cast<sockaddr*>(&par), &n) != 0) continue;
    if (par.sin_family != AF_INET || ntohs(par.sin_port) != porta) continue;
    achados.push_back({ler(fd, SOL_SOCKET, SO_KEEPALIVE), ler(fd, IPPROTO_TCP, TCP_KEEPIDLE),
                       ler(fd, IPPROTO_TCP, TCP_KEEPINTVL), ler(fd, IPPROTO_TCP, TCP_USER_TIMEOUT)});
  }
  closedir(dir);
  return achados;
}

// Every socket the driver opened to the server: probes from kOciosaSondadaApos
// of silence, one a second, and the kernel giving the connection up once
// what was sent has gone unacknowledged for the statement deadline.
TEST_F(BancoTest, TheDriversSocketsFindADeadLinkWithinTheDeadline) {
  auto b = abrir();
  ASSERT_TRUE(b);
  b->DefinirLimites(3, 3);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { EXPECT_TRUE(b->Executar("SELECT 1").ok()); });
  for (auto& t : threads) t.join();
  const auto soquetes = soquetesPara(servidor_.Porta());
  ASSERT_FALSE(soquetes.empty());
  for (const auto& s : soquetes) {
    EXPECT_EQ(s.keepalive, 1);
    EXPECT_EQ(s.ocioso, kOciosaSondadaApos.count());
    EXPECT_EQ(s.intervalo, 1);
    EXPECT_EQ(s.esperaMs, std::chrono::milliseconds(kPrazoDoComando).count());
  }
  b->Fechar();
}

// A statement the server has not answered within the deadline fails with
// the error that names it, counted as its own kind; its connection is
// closed, and so are the idle ones (the server that went quiet on one may
// have on all), which the next statement replaces by a new login.
TEST_F(BancoTest, AStatementPastTheDeadlineFailsAndClosesTheIdleConnections) {
  auto b = abrir();
  ASSERT_TRUE(b);
  b->DefinirLimites(4, 4);
  // Three statements at once, each answered late: three connections.
  servidor_.Latencia(200ms);
  {
    std::latch juntos(3);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
      threads.emplace_back([&] {
        juntos.arrive_and_wait();
        EXPECT_TRUE(b->Executar("SELECT 1").ok());
      });
    for (auto& t : threads) t.join();
  }
  servidor_.Latencia(0ms);
  ASSERT_EQ(b->LerEstado().ociosas, 3);
  const auto antes = MetricasGlobal().Ler().errosBancoSemResposta;
  servidor_.Latencia(kPrazoDoComando + 2s);
  const auto inicio = std::chrono::steady_clock::now();
  auto r = b->Executar("SELECT 1");
  const auto esperado = std::chrono::steady_clock::now() - inicio;
  servidor_.Latencia(0ms);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.erro().texto.starts_with(kSemRespostaDoServidor)) << r.erro().texto;
  EXPECT_NE(r.erro().texto.find("5 s; a conexão foi fechada"), std::string::npos) << r.erro().texto;
  EXPECT_GE(esperado, kPrazoDoComando - 500ms);
  EXPECT_EQ(MetricasGlobal().Ler().errosBancoSemResposta, antes + 1);
  EXPECT_EQ(b->LerEstado().abertas, 0);
  EXPECT_TRUE(b->Executar("SELECT 1").ok());
  EXPECT_EQ(b->LerEstado().abertas, 1);
  b->Fechar();
}

// A unit's first event or sample ensures its table; once this pool has
// made or found it (through either function), no statement more for it. A
// failure is not remembered, and each kind and unit goes on its own.
TEST_F(BancoTest, EnsuredTableCostsNoStatementOnceMadeThroughThePool) {
  struct Tipo {
    const char* tabela;
    Resultado<void> (*criar)(Banco&, int);
    Resultado<void> (*garantir)(Banco&, int);
  };
  for (const Tipo& t : {Tipo{"Amostra", CriarTabelaAmostra, GarantirTabelaAmostra},
                        Tipo{"Ocorrencia", CriarTabelaOcorrencia, GarantirTabelaOcorrencia}}) {
    SCOPED_TRACE(t.tabela);
    auto b = abrir();
    ASSERT_TRUE(b);
    const auto criacoes = [&](int unidade) {
      return requisicoesCom(fmt::format("CREATE TABLE RK3_{}_{}", unidade, t.tabela));
    };
    servidor_.FalharProximas(fmt::format("CREATE TABLE RK3_4_{}", t.tabela), 1, 50000, "falha de teste");
    EXPECT_FALSE(t.garantir(*b, 4).ok());
    ASSERT_TRUE(t.garantir(*b, 4).ok());
    ASSERT_TRUE(t.garantir(*b, 4).ok());
    EXPECT_EQ(criacoes(4), 2) << "the failed one and the one that made it";
    EXPECT_TRUE(servidor_.LerTabela(fmt::format("RK3_4_{}", t.tabela)));

    ASSERT_TRUE(t.criar(*b, 5).ok());
    ASSERT_TRUE(t.criar(*b, 5).ok());
    ASSERT_TRUE(t.garantir(*b, 5).ok());
    EXPECT_EQ(criacoes(5), 2) << "made every time it is asked, then ensured";

    // Another pool has made nothing yet.
    auto outro = abrir();
    ASSERT_TRUE(outro);
    ASSERT_TRUE(t.garantir(*outro, 5).ok());
    EXPECT_EQ(criacoes(5), 3);
    ASSERT_TRUE(t.garantir(*b, 255).ok());
    EXPECT_EQ(criacoes(255), 1);
    servidor_.LimparRequisicoes();
  }
}

// A unit's keep-alive and its first sample make its tables at the same
// time: on SQL Server both can find a table missing, and the later CREATE
// is told the table is there (2714). That is no failure; a 2714 that
// stays, or any other error, is.
TEST_F(BancoTest, TableMadeMeanwhileByAnotherSessionIsNoFailure) {
  struct Caso {
    const char* tabela;
    Resultado<void> (*fazer)(Banco&, int);
    int unidade;
    int vezes;  // how many CREATEs in a row are told the table is there
    bool ok;
  };
  const Caso casos[] = {
      {"Amostra", CriarTabelaAmostra, 11, 1, true},      {"Amostra", GarantirTabelaAmostra, 12, 1, true},
      {"Ocorrencia", CriarTabelaOcorrencia, 13, 1, true}, {"Ocorrencia", GarantirTabelaOcorrencia, 14, 1, true},
      {"Amostra", GarantirTabelaAmostra, 15, 2, false},
  };
  auto b = abrir();
  ASSERT_TRUE(b);
  for (const Caso& c : casos) {
    const std::string nome = fmt::format("RK3_{}_{}", c.unidade, c.tabela);
    SCOPED_TRACE(nome);
    auto outro = abrir();
    ASSERT_TRUE(outro);
    ASSERT_TRUE(c.fazer(*outro, c.unidade).ok());
    const std::string mensagem = fmt::format("There is already an object named '{}' in the database.", nome);
    servidor_.FalharProximas("CREATE TABLE " + nome, c.vezes, 2714, mensagem);
    const auto r = c.fazer(*b, c.unidade);
    EXPECT_EQ(r.ok(), c.ok);
    if (!r.ok()) {
      EXPECT_NE(r.erro().texto.find(mensagem), std::string::npos) << r.erro().texto;
    }
    EXPECT_EQ(requisicoesCom("CREATE TABLE " + nome), 3) << "the other session's, the one told, the one run again";
  }
  servidor_.LimparRequisicoes();
}

}  // namespace
}  // namespace telvora

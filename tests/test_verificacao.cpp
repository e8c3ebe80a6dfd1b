// telvora --check through the real binary, against devdb sites that are
// right and sites that each lack one thing the server depends on.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/e2e.h"

namespace telvora::e2e {
namespace {

// Runs the server binary with --check once per row of a case table and judges it by its exit
// status, its console lines and the requests devdb logged. A Caso carries one deviation from the
// harness's defaults plus the line expected for it, and small helpers that take and return a Caso
// are nested to build the rows. The fixture applies the case's devdb options; the test body then
// applies statements, a taken port and a planned failure, in that order, before the process
// starts. A separate fixture at the end runs the check and then the server itself against one
// devdb, to compare what the two report.
std::vector<std::string> linhasDe(const std::string& texto) {
  std::vector<std::string> linhas;
  std::istringstream in(texto);
  for (std::string l; std::getline(in, l);) linhas.push_back(l);
  return linhas;
}

// RK3_Status as the deployment script has it, with one column changed or
// left out (`coluna` empty: left out).
std::string statusCom(const std::string& nome, const std::string& coluna) {
  // Nine columns, the count that the ColunasCorretas case expects in the check's output. A name
  // that matches none of them yields the table unchanged, so a typo in `nome` gives a correct
  // table and not the intended defect.
  const std::pair<const char*, const char*> colunas[] = {
      {"id", "[int]"},          {"ip", "[varchar](50)"},  {"Atualizado", "[datetime]"},
      {"Bateria", "[varchar](20)"}, {"Fonte", "[varchar](20)"}, {"typeRK", "[varchar](5)"},
      {"Versao", "[varchar](10)"}, {"DadoAtualizado", "[datetime]"}, {"EventoAtualizado", "[datetime]"}};
  // Drop and create travel as one batch, so the table must exist when this runs.
  std::string sql = "DROP TABLE RK3_Status; CREATE TABLE RK3_Status (";
  bool primeira = true;
  for (auto [n, tipo] : colunas) {
    // The matching entry takes `coluna` whole, brackets, type and NULL included: for "ip" the
    // caller passes "[ip] [varchar](10) NULL". The others get theirs from the list, such as "[id]
    // [int] NULL".
    const std::string definicao = n == nome ? coluna : std::string("[") + n + "] " + tipo + " NULL";
    if (definicao.empty()) continue;
    sql += (primeira ? "" : ", ") + definicao;
    // Cleared only once a column has been written, not on the first pass, so leaving out the first
    // entry, id, would not leave a comma right after the parenthesis.
    primeira = false;
  }
  return sql + ")";
}

// A unit's tables as the server creates them (the event table without
// `sem`, when given).
std::string tabelaDeAmostra(int unidade) {
  // The opening text stops without a closing parenthesis, because the loops below append the
  // numbered columns and the return adds the last four and closes the list. The result has 30
  // columns: 6 here, 10 Categ, 10 Veloc and 4 averages.
  std::string sql = fmt::format("CREATE TABLE RK3_{}_Amostra ([UUID] uniqueidentifier PRIMARY KEY DEFAULT "
                                "NEWSEQUENTIALID(), ID int, ID_Faixa int, Instante datetime, InstEnvio datetime, "
                                "TempoAmostra int",
                                unidade);
  // The two series do not start at the same number: Categ runs from 0 to 9 and Veloc from 1 to 10.
  // The case that leaves out Veloc10 depends on that upper end.
  for (int i = 0; i <= 9; ++i) sql += fmt::format(", Categ{} int", i);
  for (int i = 1; i <= 10; ++i) sql += fmt::format(", Veloc{} int", i);
  return sql + ", VelocMedia int, ComprMedio int, GapMedio int, OcupMedia int)";
}

std::string tabelaDeOcorrencia(int unidade, const std::string& sem) {
  // UUID is written outside the loop, so `sem` cannot remove it. The loop compares the name
  // together with the space after it: "ID" would drop "ID int" but keep "ID_Ocorrencia int", and
  // "Descricao" drops "Descricao text" alone. An empty `sem` keeps the full list.
  std::string sql = fmt::format("CREATE TABLE RK3_{}_Ocorrencia ([UUID] uniqueidentifier", unidade);
  for (const char* c : {"ID int", "ID_Ocorrencia int", "Instante datetime", "Descricao text", "Defeito text",
                        "Observacao text", "Ciente text", "Data_Fechamento datetime", "Operador text"})
    if (sem.empty() || std::string_view(c).substr(0, sem.size() + 1) != sem + " ") sql += std::string(", ") + c;
  return sql + ")";
}

// Declared ahead of the struct so that GoogleTest finds the printer by argument-dependent lookup
// wherever it prints a parameter. Without a printer it would fall back to dumping the object's
// bytes.
struct Caso;
void PrintTo(const Caso& c, std::ostream* os);

// One row of the table. Its defaults describe a run with nothing altered and exit status 0, so a
// row sets only what differs, and an empty or zero field means that its step in the test is
// skipped or has no effect.
struct Caso {
  // Also becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits or underscores. It is a bare pointer, and the rows pass string literals, which
  // outlive the copies made of a Caso.
  const char* nome;
  // devdb as the site has it.
  std::function<void(devdb::Opcoes&)> banco = [](devdb::Opcoes&) {};
  // Statements run on devdb before the check (by the administrator's own
  // connection, which the request log does not show).
  std::vector<std::string> preparo;
  // Settings replaced or added.
  std::vector<std::pair<std::string, std::string>> ambiente;
  std::string dotEnvExtra;
  // A port the test itself takes before the process starts; 0 takes none.
  std::uint16_t portaOcupada = 0;
  // ".env" a folder: it opens, and reading it fails (a root test process
  // reads any file whatever its mode).
  bool dotEnvComoPasta = false;
  // Where the harness puts the database settings.
  Partida::Configuracao configuracao = Partida::Configuracao::DotEnv;
  // A statement that devdb fails, as SQL Server would: text, number, message.
  struct Falha {
    // Part of the statement's text, enough to pick it out. Empty means that no failure is planned,
    // whatever the other two fields hold.
    std::string trecho;
    int numero = 0;
    std::string mensagem;
  } falhar;
  // Exit status expected of --check. Warnings leave it at 0; with 1 the test also demands at least
  // one FALHA line, and with 0 it demands none.
  int status = 0;
  // A line that must be there, verdict first.
  std::string linha;
};

void PrintTo(const Caso& c, std::ostream* os) { *os << c.nome; }

class Verificacao : public TesteE2E, public ::testing::WithParamInterface<Caso> {
 protected:
  // The options come from the case through GetParam(), so this one fixture serves sites with
  // different rights, collations, languages and encryption.
  void AjustarBanco(devdb::Opcoes& opcoes) override { GetParam().banco(opcoes); }
};

TEST_P(Verificacao, UmaLinhaPorVerificacaoEONadaMuda) {
  const auto& c = GetParam();
  // Executar gives back an error text, empty on success. Stopping here keeps a mistyped statement
  // from passing for a finding of the check.
  for (const auto& sql : c.preparo) ASSERT_EQ(Banco().Executar(sql), "") << sql;
  if (c.portaOcupada) OcuparPorta(c.portaOcupada);
  // Planned after the preparation, so that a statement in `preparo` containing the same text is
  // not the one that fails.
  if (!c.falhar.trecho.empty()) Banco().FalharProximas(c.falhar.trecho, 1, c.falhar.numero, c.falhar.mensagem);

  Partida p;
  p.argumentos = {"--check"};
  // Keeps error output out of Console(), where each line is held to a fixed prefix below, and lets
  // ConsoleErro() be checked as empty by itself.
  p.erroAParte = true;
  p.ambiente = c.ambiente;
  p.dotEnvExtra = c.dotEnvExtra;
  p.configuracao = c.configuracao;
  // The folder must be in place before the process starts. The case that uses it also moves the
  // settings to the environment, since a .env file could not be written under the same name.
  if (c.dotEnvComoPasta) {
    ASSERT_TRUE(std::filesystem::create_directory(DiretorioTrabalho() + "/.env"));
  }
  IniciarServidor(p);
  // Compared as an optional, so a run that yields no exit status fails here instead of being taken
  // for status 0.
  ASSERT_EQ(EsperarFim(), std::optional<int>(c.status)) << Console();

  const auto linhas = linhasDe(Console());
  // Fatal, because back() further down is undefined on an empty vector.
  ASSERT_FALSE(linhas.empty());
  bool achada = false;
  int falhas = 0;
  // The last line is left out because it is the summary, with a form of its own. Writing i + 1 <
  // size() also avoids the wraparound that size() - 1 has on an unsigned zero.
  for (std::size_t i = 0; i + 1 < linhas.size(); ++i) {
    const auto& l = linhas[i];
    EXPECT_TRUE(l.starts_with("ok    ") || l.starts_with("AVISO ") || l.starts_with("FALHA ")) << l;
    // The bool adds 0 or 1. The space in the prefix matters: it tells a finding, "FALHA ", from
    // the summary, "FALHA: ".
    falhas += l.starts_with("FALHA ");
    // Only the beginning has to match, so a case may stop before text it does not care about.
    // Other findings may stand beside it: PortasLivres inserts no descriptions and still expects
    // status 0, as their absence is only a warning.
    achada = achada || l.starts_with(c.linha);
  }
  EXPECT_TRUE(achada) << "no line begins with \"" << c.linha << "\" in\n" << Console();
  // Ties the exit status to the findings in both directions: a FALHA line with status 0 is an
  // error, and so is status 1 without one.
  EXPECT_EQ(falhas > 0, c.status == 1) << Console();
  EXPECT_TRUE(linhas.back().starts_with(c.status ? "FALHA: " : "ok: ")) << linhas.back();
  EXPECT_EQ(ConsoleErro(), "");

  // Read-only: every request a query or a setting of its own session, and
  // no log file started.
  for (const auto& r : Banco().Requisicoes()) {
    // Leading whitespace is skipped before the first word is compared, and that comparison is
    // case-sensitive. The cast is needed because isspace is undefined for negative char values,
    // which accented text can contain.
    std::size_t i = 0;
    while (i < r.texto.size() && std::isspace(static_cast<unsigned char>(r.texto[i]))) ++i;
    // A blank batch is the pool's check of an idle connection.
    EXPECT_TRUE(i == r.texto.size() || r.texto.compare(i, 7, "SELECT ") == 0 || r.texto.compare(i, 4, "SET ") == 0)
        << r.texto;
  }
  EXPECT_FALSE(std::filesystem::exists(DiretorioTrabalho() + "/vorn-telvora.log"));
}

// Two rows, hence the "2 codigos" expected by SitioCorreto. The third column is filled on purpose:
// DescricoesSoComNulo shows that a row with NULL there does not count as a description.
const std::string kDescricao = "INSERT INTO RK3_DescrOcorr VALUES (1, 'Porta aberta', 'x'), (2, 'Falta de energia', 'y')";

// Starting point of each row; the helpers below take the Caso by value and return it, so they can
// be nested in one expression.
Caso caso(const char* nome, int status, std::string linha) {
  Caso c;
  c.nome = nome;
  c.status = status;
  c.linha = std::move(linha);
  return c;
}

// Replaces the function, so of two nested calls only the outer one would count.
Caso comBanco(Caso c, std::function<void(devdb::Opcoes&)> banco) {
  c.banco = std::move(banco);
  return c;
}

// Replaces the whole list too; several statements go in one call and run in the order given.
Caso comPreparo(Caso c, std::vector<std::string> preparo) {
  c.preparo = std::move(preparo);
  return c;
}

// Appends, unlike the two helpers above, so nested calls add up: SemServidorNemUsuario blanks
// DB_SERVER and then DB_USERNAME.
Caso comAmbiente(Caso c, std::string chave, std::string valor) {
  c.ambiente.emplace_back(std::move(chave), std::move(valor));
  return c;
}

// `direito` is written as devdb's list of denied rights expects it, with the object when there is
// one: "CREATE TABLE", "INSERT ON RK3_Status", "ALTER ON SCHEMA::dbo".
std::function<void(devdb::Opcoes&)> negando(std::string direito) {
  return [direito](devdb::Opcoes& o) { o.negados.push_back(direito); };
}

// Every session in the login's own language, as for a driver that names none.
std::function<void(devdb::Opcoes&)> idiomaDoLogin(std::string nome) {
  return [nome](devdb::Opcoes& o) {
    o.idioma = nome;
    // Needed together with the name: with a language chosen by the client, the login's own would
    // not show. With "brazilian" the check then reports order dmy and warns, while "Svenska" gives
    // ymd and an ok line.
    o.idiomaDoCliente = false;
  };
}

// devdb with a self-signed certificate (made once per process by the
// openssl command), encrypting as `nivel` says.
std::function<void(devdb::Opcoes&)> cifrando(devdb::Criptografia nivel) {
  return [nivel](devdb::Opcoes& o) {
    // Removed when the test process ends.
    static const struct Pasta {
      std::string caminho;
      // Stays false if either the folder or the certificate could not be made; the assertion after
      // the struct reports both.
      bool feito = false;
      Pasta() {
        // A writable array and not a literal, because mkdtemp replaces the six X characters in
        // place.
        char modelo[] = "/tmp/telvora-verificacao-XXXXXX";
        if (!mkdtemp(modelo)) return;
        caminho = modelo;
        // -nodes leaves the key without a passphrase, so nothing stops to ask for one. The
        // command's output goes to a log inside the same folder, which stays out of the test's
        // console and is removed with the rest.
        const std::string comando = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=devdb -keyout " +
                                    caminho + "/chave.pem -out " + caminho + "/certificado.pem >" + caminho +
                                    "/openssl.log 2>&1";
        feito = std::system(comando.c_str()) == 0;
      }
      ~Pasta() {
        // The overload taking an error_code reports a failed removal without throwing; an
        // exception leaving a destructor would end the process.
        std::error_code erro;
        if (!caminho.empty()) std::filesystem::remove_all(caminho, erro);
      }
    } pasta;
    // A fatal assertion returns only from the function it stands in, here the lambda, which must
    // therefore return void. The options below then stay as they were.
    ASSERT_TRUE(pasta.feito) << "openssl made no certificate in " << pasta.caminho;
    o.criptografia = nivel;
    o.certificado = pasta.caminho + "/certificado.pem";
    o.chavePrivada = pasta.caminho + "/chave.pem";
  };
}

std::function<void(devdb::Opcoes&)> colacao(std::string nome) {
  return [nome](devdb::Opcoes& o) { o.colacao = nome; };
}

INSTANTIATE_TEST_SUITE_P(
    Casos, Verificacao,
    ::testing::Values(
        // A site as the server needs it.
        comPreparo(caso("SitioCorreto", 0, "ok    descricoes: 2 codigos de evento descritos"), {kDescricao}),
        comPreparo(caso("ColunasCorretas", 0, "ok    RK3_Status: as 9 colunas"), {kDescricao}),
        comPreparo(caso("PermissoesCorretas", 0, "ok    permissoes: CREATE TABLE e ALTER no esquema dbo"),
                   {kDescricao}),
        comPreparo(caso("ColacaoCorreta", 0, "ok    colacao: SQL_Latin1_General_CP1_CI_AS"), {kDescricao}),
        comPreparo(caso("Conexao", 0, "AVISO conexao: servidor alcancado, login aceito (SQL), TDS 7.4, SEM criptografia"),
                   {kDescricao}),
        caso("PortasLivres", 0, "ok    porta UDP 10026: livre"),
        // The driver and its version, also when the connection fails (strict
        // against a server without TLS, whatever the driver here can do).
        caso("Driver", 0, "ok    driver: FreeTDS "),
        comAmbiente(caso("DriverSobEstrita", 1, "ok    driver: FreeTDS "), "DB_ENCRYPT", "strict"),
        // The descriptions.
        caso("SemDescricoes", 0, "AVISO descricoes: nenhuma em RK3_DescrOcorr"),
        comPreparo(caso("DescricoesSoComNulo", 0, "AVISO descricoes: nenhuma"),
                   {"INSERT INTO RK3_DescrOcorr VALUES (1, 'Porta aberta', NULL)"}),
        // The settings.
        comAmbiente(caso("SemBanco", 1, "FALHA configuracao: vazias ou ausentes: DB_DATABASE"), "DB_DATABASE", ""),
        comAmbiente(comAmbiente(caso("SemServidorNemUsuario", 1,
                                     "FALHA configuracao: vazias ou ausentes: DB_SERVER, DB_USERNAME"),
                                "DB_SERVER", ""),
                    "DB_USERNAME", ""),
        comAmbiente(caso("EncryptForaDaTabela", 1, "FALHA configuracao: valor inválido de DB_ENCRYPT: \"talvez\""), "DB_ENCRYPT", "talvez"),
        comAmbiente(caso("PortaDoServidorInvalida", 1,
                         "FALHA configuracao: DB_SERVER inválido: a porta \"99999\" não é um número decimal"), "DB_SERVER", "10.213.0.2,99999"),
        comAmbiente(caso("StatusAddrInvalido", 1, "FALHA configuracao: STATUS_ADDR invalido"), "STATUS_ADDR",
                    "sem-porta"),
        [] {
          Caso c = caso("DotEnvMalFormado", 1, "FALHA configuracao: o arquivo .env e ignorado por inteiro");
          c.dotEnvExtra = "uma linha sem separador\nX=1\n";
          return c;
        }(),
        [] {
          // Opened but not readable, as the server finds it.
          Caso c = caso("DotEnvIlegivel", 1, "FALHA configuracao: o arquivo .env existe mas nao pode ser lido (read .env");
          c.dotEnvComoPasta = true;
          c.configuracao = Partida::Configuracao::Ambiente;
          return c;
        }(),
        [] {
          Caso c = caso("SoOAmbiente", 0, "ok    configuracao: arquivo .env nao encontrado: valem as variaveis do "
                                          "ambiente");
          c.configuracao = Partida::Configuracao::Ambiente;
          return c;
        }(),
        // The connection.
        comAmbiente(caso("SenhaErrada", 1, "FALHA conexao: o servidor de banco nao foi alcancado ou recusou o login: "
                                            "mssql: Login failed for user 'telvora'."),
                    "DB_PASSWORD", "nao-e-esta"),
        comAmbiente(caso("ServidorInacessivel", 1, "FALHA conexao: o servidor de banco nao foi alcancado ou recusou o login: "
                                              "mssql: Unable to connect"), "DB_SERVER", "10.213.0.2,1"),
        comAmbiente(comAmbiente(comBanco(caso("ConexaoCriptografada", 0, "ok    conexao: servidor alcancado, login "
                                                                       "aceito (SQL), TDS 7.4, criptografada; devdb"),
                                          cifrando(devdb::Criptografia::Exigida)),
                                 "DB_ENCRYPT", "true"),
                    "DB_TRUST_SERVER_CERTIFICATE", "true"),
        // TLS for the login alone: the statements cross in the clear.
        comAmbiente(comAmbiente(comBanco(caso("SoOLoginCriptografado", 0, "AVISO conexao: servidor alcancado, login "
                                                                        "aceito (SQL), TDS 7.4, SEM criptografia"),
                                          cifrando(devdb::Criptografia::Desligada)),
                                 "DB_ENCRYPT", "false"),
                    "DB_TRUST_SERVER_CERTIFICATE", "true"),
        comBanco(caso("SemViewServerState", 0, "AVISO conexao: servidor alcancado, login aceito, TDS 7.4 pedido; "
                                               "criptografia nao confirmada"),
                 negando("VIEW SERVER STATE")),
        // The base tables.
        comPreparo(caso("SemStatus", 1, "FALHA RK3_Status: nao existe"), {"DROP TABLE RK3_Status"}),
        comPreparo(caso("StatusSemColuna", 1, "FALHA RK3_Status: falta a coluna EventoAtualizado"),
                   {statusCom("EventoAtualizado", "")}),
        // The unit's address: IPv4 texts only when the services listen on an
        // IPv4 UDP_ADDR alone; IPv6 ones up to 45 characters otherwise.
        comAmbiente(comPreparo(caso("StatusIpCurto", 1, "FALHA RK3_Status: ip e varchar(10): o servidor grava ate 15 "
                                                        "caracteres (enderecos IPv4: UDP_ADDR e IPv4), e um texto "
                                                        "mais longo nao e gravado (o DBA a alarga com: ALTER TABLE "
                                                        "[RK3_Status] ALTER COLUMN [ip] varchar(15) NULL)"),
                               {statusCom("ip", "[ip] [varchar](10) NULL")}),
                    "UDP_ADDR", kIpServidor),
        comAmbiente(comPreparo(caso("StatusIpIPv4SoComUdpAddrIPv4", 0, "ok    RK3_Status: as 9 colunas"),
                               {kDescricao, statusCom("ip", "[ip] [varchar](15) NULL")}),
                    "UDP_ADDR", kIpServidor),
        comPreparo(caso("StatusIpIPv4EmTodosOsEnderecos", 1,
                        "FALHA RK3_Status: ip e varchar(15): o servidor grava ate 45 caracteres (enderecos IPv6: o "
                        "servidor escuta em todos os enderecos, IPv6 inclusive), e um texto mais longo nao e gravado "
                        "(o DBA a alarga com: ALTER TABLE [RK3_Status] ALTER COLUMN [ip] varchar(45) NOT NULL)"),
                   {statusCom("ip", "[ip] [varchar](15) NOT NULL")}),
        comAmbiente(comPreparo(caso("StatusIpCurtoParaUdpAddrIPv6", 1,
                                    "FALHA RK3_Status: ip e nvarchar(39): o servidor grava ate 45 caracteres "
                                    "(enderecos IPv6: UDP_ADDR e IPv6), e um texto mais longo nao e gravado (o DBA a "
                                    "alarga com: ALTER TABLE [RK3_Status] ALTER COLUMN [ip] nvarchar(45) NULL)"),
                               {statusCom("ip", "[ip] [nvarchar](39) NULL")}),
                    "UDP_ADDR", "fd00:213::1"),
        comPreparo(caso("StatusIpIPv6", 0, "ok    RK3_Status: as 9 colunas"),
                   {kDescricao, statusCom("ip", "[ip] [varchar](45) NULL")}),
        comPreparo(caso("StatusInstanteInteiro", 1, "FALHA RK3_Status: Atualizado e int"),
                   {statusCom("Atualizado", "[Atualizado] [int] NULL")}),
        comPreparo(caso("StatusVersaoInteira", 1, "FALHA RK3_Status: Versao e int"),
                   {statusCom("Versao", "[Versao] [int] NULL")}),
        comPreparo(caso("StatusIdTexto", 0, "AVISO RK3_Status: id e varchar(3)"),
                   {statusCom("id", "[id] [varchar](3) NULL")}),
        comPreparo(caso("SemDescrOcorr", 1, "FALHA RK3_DescrOcorr: nao existe"), {"DROP TABLE RK3_DescrOcorr"}),
        comPreparo(caso("DescrOcorrQuatroColunas", 1, "FALHA RK3_DescrOcorr: tem 4 colunas"),
                   {"DROP TABLE RK3_DescrOcorr",
                    "CREATE TABLE RK3_DescrOcorr (Codigo int, Descricao varchar(50), Obs varchar(50), Mais int)"}),
        comPreparo(caso("DescrOcorrCodigoTexto", 1, "FALHA RK3_DescrOcorr: a 1a coluna (Codigo) e datetime"),
                   {"DROP TABLE RK3_DescrOcorr",
                    "CREATE TABLE RK3_DescrOcorr (Codigo datetime, Descricao varchar(50), Obs varchar(50))"}),
        // The login's rights.
        comBanco(caso("SemCreateTable", 1, "FALHA permissoes: faltam ao login telvora: CREATE TABLE no banco "
                                           "(o DBA concede, no banco telvora, com: GRANT CREATE TABLE TO [telvora])"),
                 negando("CREATE TABLE")),
        comBanco(caso("SemAlterNoEsquema", 1, "FALHA permissoes: faltam ao login telvora: ALTER no esquema "
                                              "(o DBA concede, no banco telvora, com: GRANT ALTER ON SCHEMA::[dbo]"),
                 negando("ALTER ON SCHEMA::dbo")),
        comBanco(caso("SemInsertEmStatus", 1, "FALHA permissoes: faltam ao login telvora: INSERT em RK3_Status"),
                 negando("INSERT ON RK3_Status")),
        comBanco(caso("SemUpdateEmStatus", 1, "FALHA permissoes: faltam ao login telvora: UPDATE em RK3_Status"),
                 negando("UPDATE ON RK3_Status")),
        // A check the login has no right for names the right, not a fault of the site.
        comBanco(caso("SemSelectEmDescrOcorr", 1, "FALHA descricoes: o servidor nao conseguiria le-las: o login nao "
                                                  "tem SELECT em RK3_DescrOcorr (veja permissoes)"),
                 negando("SELECT ON RK3_DescrOcorr")),
        comBanco(caso("SemSelectEmStatus", 1, "AVISO instantes: nao verificados: a sonda le RK3_Status, e o login "
                                              "nao tem SELECT nela (veja permissoes)"),
                 negando("SELECT ON RK3_Status")),
        comBanco(caso("SemSelectEmStatusFalhaNasPermissoes", 1, "FALHA permissoes: faltam ao login telvora: SELECT em "
                                                                "RK3_Status (o DBA concede, no banco telvora, com: GRANT "
                                                                "SELECT ON RK3_Status TO [telvora])"),
                 negando("SELECT ON RK3_Status")),
        // Names are quoted as QUOTENAME quotes them, and never read as a
        // format: the statement pasted is the one shown.
        comAmbiente(comBanco(caso("GrantComNomeHostil", 1,
                                  "FALHA permissoes: faltam ao login ev]il; DROP TABLE RK3_Status--: CREATE TABLE no "
                                  "banco, ALTER no esquema (o DBA concede, no banco telvora, com: GRANT CREATE TABLE TO "
                                  "[ev]]il; DROP TABLE RK3_Status--]; GRANT ALTER ON SCHEMA::[dbo] TO [ev]]il; DROP "
                                  "TABLE RK3_Status--])"),
                             [](devdb::Opcoes& o) {
                               o.usuario = "ev]il; DROP TABLE RK3_Status--";
                               o.negados = {"CREATE TABLE", "ALTER ON SCHEMA::dbo"};
                             }),
                    "DB_USERNAME", "ev]il; DROP TABLE RK3_Status--"),
        comAmbiente(comBanco(caso("GrantComChavesNoNome", 1,
                                  "FALHA permissoes: faltam ao login a{0}b{}: CREATE TABLE no banco (o DBA concede, no "
                                  "banco telvora, com: GRANT CREATE TABLE TO [a{0}b{}])"),
                             [](devdb::Opcoes& o) {
                               o.usuario = "a{0}b{}";
                               o.negados = {"CREATE TABLE"};
                             }),
                    "DB_USERNAME", "a{0}b{}"),
        // The collation.
        comBanco(caso("ColacaoComCaixa", 1, "FALHA colacao: Latin1_General_100_CS_AS_SC: distingue maiusculas"),
                 colacao("Latin1_General_100_CS_AS_SC")),
        comBanco(caso("ColacaoBinaria", 1, "FALHA colacao: Latin1_General_BIN2"), colacao("Latin1_General_BIN2")),
        comBanco(caso("ColacaoDesconhecida", 0, "AVISO colacao: Outra"), colacao("Outra")),
        // The instants, under the language the login's sessions get.
        comPreparo(caso("InstantesMdy", 0, "ok    instantes: textos ano-mes-dia lidos como ano, mes, dia (idioma "
                                            "us_english, ordem mdy)"),
                   {kDescricao}),
        comBanco(caso("InstantesBrasil", 0, "AVISO instantes: textos ano-mes-dia lidos como ano, mes, dia, porque o "
                                            "servidor fixa a ordem ymd em cada conexao; mas o idioma das sessoes "
                                            "deste login, Português (Brasil), le datas na ordem dmy"),
                 idiomaDoLogin("brazilian")),
        comBanco(caso("InstantesBritanico", 0, "AVISO instantes: textos ano-mes-dia lidos como ano, mes, dia, porque o "
                                               "servidor fixa a ordem ymd em cada conexao; mas o idioma das sessoes "
                                               "deste login, British, le datas na ordem dmy"),
                 idiomaDoLogin("british")),
        comBanco(caso("InstantesSueco", 0, "ok    instantes: textos ano-mes-dia lidos como ano, mes, dia (idioma "
                                           "Svenska, ordem ymd)"),
                 idiomaDoLogin("Svenska")),
        [] {
          Caso c = caso("InstanteRecusado", 1, "FALHA instantes: o texto \"2026-04-13 10:20:30\" nao e lido como 13 "
                                               "de abril nesta sessao (mssql: The conversion");
          c.falhar = {"WHERE Atualizado = @p1", 242,
                      "The conversion of a nvarchar data type to a datetime data type resulted in an out-of-range "
                      "value."};
          return c;
        }(),
        comPreparo(caso("InstantesSemColunaData", 0, "AVISO instantes: nao verificados"),
                   {statusCom("Atualizado", "[Atualizado] [varchar](30) NULL")}),
        // The per-unit tables.
        comPreparo(caso("TabelasDeUnidade", 0, "ok    tabelas por unidade: 2 de amostras e 1 de ocorrencias"),
                   {tabelaDeAmostra(7), tabelaDeAmostra(255), tabelaDeOcorrencia(7, ""),
                    "CREATE TABLE RK3_256_Amostra (ID int)", "CREATE TABLE RK3_07_Ocorrencia (ID int)",
                    "CREATE TABLE RK3_Amostra (ID int)", "CREATE TABLE [RK3_-1_Amostra] (ID int)",
                    "CREATE TABLE [RK3_-0_Ocorrencia] (ID int)"}),
        comPreparo(caso("TabelaDeUnidadeDeOutraForma", 1,
                        "FALHA tabelas por unidade: 1 de amostras e 2 de ocorrencias ja existem, mas "
                        "RK3_9_Ocorrencia sem Descricao: o que essas unidades enviam nao seria gravado"),
                   {tabelaDeAmostra(7), tabelaDeOcorrencia(7, ""), tabelaDeOcorrencia(9, "Descricao")}),
        comPreparo(caso("TabelaDeAmostraSemVelocidade", 1,
                        "FALHA tabelas por unidade: 1 de amostras e 0 de ocorrencias ja existem, mas "
                        "RK3_3_Amostra sem Veloc10"),
                   {"CREATE TABLE RK3_3_Amostra (ID int, ID_Faixa int, Instante datetime, InstEnvio datetime, "
                    "TempoAmostra int, Categ0 int, Categ1 int, Categ2 int, Categ3 int, Categ4 int, Categ5 int, "
                    "Categ6 int, Categ7 int, Categ8 int, Categ9 int, Veloc1 int, Veloc2 int, Veloc3 int, Veloc4 int, "
                    "Veloc5 int, Veloc6 int, Veloc7 int, Veloc8 int, Veloc9 int, VelocMedia int, ComprMedio int, "
                    "GapMedio int, OcupMedia int)"}),
        // The ports.
        [] {
          Caso c = caso("PortaOcupada", 1, "FALHA porta UDP 10025: nao pode ser aberta");
          c.portaOcupada = 10025;
          return c;
        }(),
        comAmbiente(caso("UdpAddrDestaMaquina", 0, "ok    porta UDP 10026 em 10.213.0.1: livre"), "UDP_ADDR",
                    kIpServidor),
        comAmbiente(caso("UdpAddrDeOutraMaquina", 1, "FALHA porta UDP 10024 em 10.9.9.9: nao pode ser aberta"),
                    "UDP_ADDR", "10.9.9.9"),
        comAmbiente(caso("UdpAddrInvalido", 1, "FALHA configuracao: UDP_ADDR invalido"), "UDP_ADDR", "10.9.9"),
        comAmbiente(caso("UdpAllow", 0,
                         "ok    UDP_ALLOW: 10.20.0.0/16, fd00::/8 (os demais remetentes sao descartados)"),
                    "UDP_ALLOW", "10.20.0.0/16,fd00::/8"),
        comAmbiente(caso("UdpAllowInvalido", 1, "FALHA configuracao: UDP_ALLOW invalido (\"10.20.0.0/33\")"),
                    "UDP_ALLOW", "10.20.0.0/33"),
        comAmbiente(caso("StatusAddrDeOutraMaquina", 1, "FALHA STATUS_ADDR 10.9.9.9:8080: nao pode ser aberto"),
                    "STATUS_ADDR", "10.9.9.9:8080"),
        comAmbiente(caso("StatusAddrLivre", 0, "ok    STATUS_ADDR 127.0.0.1:8080: livre"), "STATUS_ADDR",
                    "127.0.0.1:8080")),
    [](const auto& info) { return std::string(info.param.nome); });

// A database that logs the check in and then stops answering, right after
// the login, after the session's SET DATEFORMAT, or after the connection's
// facts (four statements); or one that answers every statement, each in
// 4 s. The check gives up on the step it waits in, names it, reports the
// later database checks as not run, still checks the ports, and ends with
// status 1 before 25 s.
struct Lentidao {
  const char* nome;
  std::optional<int> respondidas;  // requests each connection answers before it goes silent
  std::chrono::milliseconds latencia{0};  // before each answer
  std::string trecho;  // in the FALHA line
};
void PrintTo(const Lentidao& c, std::ostream* os) { *os << c.nome; }

class VerificacaoSemResposta : public TesteE2E, public ::testing::WithParamInterface<Lentidao> {
 protected:
  void AjustarBanco(devdb::Opcoes& opcoes) override { opcoes.silenciarApos = GetParam().respondidas; }
};

TEST_P(VerificacaoSemResposta, FalhaNaEtapaQueEsperaETerminaAntesDe25s) {
  const auto& c = GetParam();
  Banco().Latencia(c.latencia);
  Partida p;
  p.argumentos = {"--check"};
  p.erroAParte = true;
  const auto inicio = std::chrono::steady_clock::now();
  IniciarServidor(p);
  ASSERT_EQ(EsperarFim(40s), std::optional<int>(1)) << Console();
  const std::chrono::duration<double> duracao = std::chrono::steady_clock::now() - inicio;
  std::printf("--check against a database %s: %.1f s\n", c.nome, duracao.count());
  EXPECT_LT(duracao, 25s) << Console();

  // One line for each of the eight database steps, between the settings
  // (their last line names the driver) and the ports: those before the
  // stall as ever, the stalled one's FALHA alone, the rest not run.
  const auto linhas = linhasDe(Console());
  const auto primeira = std::find_if(linhas.begin(), linhas.end(), [](const auto& l) {
    return l.starts_with("ok    driver: FreeTDS ");
  });
  const auto portas = std::find_if(linhas.begin(), linhas.end(), [](const auto& l) {
    return l.starts_with("ok    porta UDP 10024: livre");
  });
  ASSERT_NE(primeira, linhas.end()) << Console();
  ASSERT_NE(portas, linhas.end()) << Console();
  EXPECT_EQ(std::distance(primeira, portas), 1 + 8) << Console();
  const auto falha = std::find_if(primeira, portas, [](const auto& l) { return l.starts_with("FALHA "); });
  ASSERT_NE(falha, portas) << Console();
  EXPECT_NE(falha->find(c.trecho), std::string::npos) << "no \"" << c.trecho << "\" in\n" << Console();
  EXPECT_TRUE(falha->ends_with("; as verificacoes seguintes do banco nao foram feitas")) << *falha;
  for (auto l = std::next(falha); l != portas; ++l)
    EXPECT_NE(l->find(": nao verificado: o SQL Server parou de responder"), std::string::npos) << *l;
  EXPECT_NE(Console().find("ok    porta UDP 10026: livre"), std::string::npos) << Console();
  EXPECT_TRUE(linhas.back().starts_with("FALHA: ")) << linhas.back();
  EXPECT_EQ(ConsoleErro(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Casos, VerificacaoSemResposta,
    ::testing::Values(
        Lentidao{"SilenciosoDepoisDoLogin", 0, {},
                 "FALHA conexao: o SQL Server nao respondeu em 5 s ao login, ao SET DATEFORMAT ymd ou ao SELECT 1;"},
        Lentidao{"SilenciosoDepoisDoSetDateformat", 1, {},
                 "FALHA conexao: o SQL Server nao respondeu em 5 s ao login, ao SET DATEFORMAT ymd ou ao SELECT 1;"},
        Lentidao{"SilenciosoDepoisDeQuatroComandos", 4, {},
                 "FALHA permissoes: o SQL Server nao respondeu em 5 s a \"SELECT SCHEMA_NAME(), HAS_PERMS_BY_NAME"},
        // Every answer in time, but not all of them together.
        Lentidao{"LentoEmCadaComando", std::nullopt, 4s,
                 "(o que restava dos 20 s de todas as verificacoes do banco)"}),
    [](const auto& info) { return std::string(info.param.nome); });

// What --check finds is what the running server meets: the failure it
// reports for a login without CREATE TABLE is the one the first keep-alive
// then logs.
class SemCreateTable : public TesteE2E {
 protected:
  void AjustarBanco(devdb::Opcoes& opcoes) override { opcoes.negados = {"CREATE TABLE"}; }
};

TEST_F(SemCreateTable, AFalhaDaVerificacaoEADoPrimeiroKeepAlive) {
  Partida verificar;
  verificar.argumentos = {"--check"};
  IniciarServidor(verificar);
  // The check has to finish before the second start below, which runs the server against the same
  // devdb with the same right denied.
  ASSERT_EQ(EsperarFim(), std::optional<int>(1));
  EXPECT_NE(Console().find("FALHA permissoes: faltam ao login telvora: CREATE TABLE no banco"), std::string::npos)
      << Console();

  IniciarServidor();
  // Waits for the port to be announced, since a UDP datagram sent before anything listens is
  // simply lost.
  ASSERT_TRUE(EsperarLinha("Monitorando KeepAlive na porta 10024..."));
  // The leading 7 is the unit, and returns as "RK 7" in the error awaited next. Creating that
  // unit's table is what the denied right prevents.
  Enviar(DatagramaKeepAlive(7, 1, 12, 5, 13, 80), 10024);
  EXPECT_TRUE(EsperarLinha("Erro ao criar tabela amostra RK 7: mssql: CREATE TABLE permission denied in database "
                           "'telvora'."));
  // The refused table must not bring the server down: it is still there to receive the signal and
  // exits with status 0.
  EXPECT_EQ(Parar(SIGINT), 0);
}

}  // namespace
}  // namespace telvora::e2e

// The connection description built from Config and what the driver gets
// from it: no network, no files.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "telvora/conexao.h"

namespace telvora {
namespace {

// The base that the tests vary one field at a time. Encrypt and TrustServerCertificate are left
// untouched here, so a test that doesn't set them sees the defaults.
Config configBase() {
  Config c;
  c.Server = "db.example.com";
  c.Database = "telvora";
  c.Username = "operador";
  c.Password = "s3nha";
  return c;
}

// Runs a Config through both steps, writing the description and reading it back, so callers test
// the pair together. It returns a value, which rules out ASSERT here: on failure the test is
// marked failed and goes on with an empty Destino, and the comparisons that follow may then fail
// as well.
Destino destinoDe(const Config& c) {
  auto d = InterpretarConexao(DescricaoConexao(c));
  EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.erro().texto);
  return d.ok() ? d.valor() : Destino{};
}

// The whole text is compared, so a change in key order or letter case fails here too.
TEST(DescricaoConexao, KeysInOrderWithDefaultsForTheTwoTlsSettings) {
  EXPECT_EQ(DescricaoConexao(configBase()),
            "server=db.example.com;user id=operador;password=s3nha;database=telvora;encrypt=true;"
            "TrustServerCertificate=false");
  // Both values are passed on as written: "1" stays "1" and is not turned into "true". Giving them
  // a meaning is left to InterpretarConexao.
  Config c = configBase();
  c.Encrypt = "disable";
  c.TrustServerCertificate = "1";
  EXPECT_EQ(DescricaoConexao(c),
            "server=db.example.com;user id=operador;password=s3nha;database=telvora;encrypt=disable;"
            "TrustServerCertificate=1");
}

TEST(DescricaoConexao, ValuesWithSeparatorsAreBracedAndReadBackWhole) {
  // Three kinds of awkward value. The password holds separators and a closing brace, which is
  // doubled inside the braces, so b}c is written b}}c. The user name already looks braced and must
  // come back with its own braces. The database name has only outer blanks, which don't cause
  // bracing.
  Config c = configBase();
  c.Password = "a;encrypt=disable;b}c";
  c.Username = "{x}";
  c.Database = "  espaços  ";
  const std::string descricao = DescricaoConexao(c);
  EXPECT_NE(descricao.find("password={a;encrypt=disable;b}}c}"), std::string::npos) << descricao;
  const Destino d = destinoDe(c);
  EXPECT_EQ(d.senha, "a;encrypt=disable;b}c");
  EXPECT_EQ(d.usuario, "{x}");
  EXPECT_EQ(d.criptografia, "require") << "the password must not be able to switch encryption off";
  EXPECT_EQ(d.banco, "espaços") << "unbraced values lose the blanks around them";
}

TEST(InterpretarConexao, ServerForms) {
  struct Caso {
    std::string servidor;
    std::string host;
    // Empty when only an instance name is known; a row with nullopt therefore demands that no port
    // was filled in, not even 1433.
    std::optional<int> porta;
    std::string instancia;
  };
  // A port after the comma wins over an instance name: db.example.com\SQLEXPRESS,1500 gives port
  // 1500 and an empty instance. With neither, the port is 1433. An empty host, a dot and (local)
  // in any letter case all become localhost, also when a port or an instance follows.
  const Caso casos[] = {
      {"db.example.com", "db.example.com", 1433, ""},
      {"db.example.com,14330", "db.example.com", 14330, ""},
      {"10.0.0.5, 65535", "10.0.0.5", 65535, ""},
      {"db.example.com\\SQLEXPRESS", "db.example.com", std::nullopt, "SQLEXPRESS"},
      {"db.example.com\\SQLEXPRESS,1500", "db.example.com", 1500, ""},
      {".", "localhost", 1433, ""},
      {"(local)", "localhost", 1433, ""},
      {"(LOCAL),1444", "localhost", 1444, ""},
      {"", "localhost", 1433, ""},
      {".\\INST", "localhost", std::nullopt, "INST"},
      {",1555", "localhost", 1555, ""},
  };
  for (const auto& caso : casos) {
    Config c = configBase();
    c.Server = caso.servidor;
    const Destino d = destinoDe(c);
    EXPECT_EQ(d.host, caso.host) << caso.servidor;
    EXPECT_EQ(d.porta, caso.porta) << caso.servidor;
    EXPECT_EQ(d.instancia, caso.instancia) << caso.servidor;
  }
}

TEST(InterpretarConexao, BadServerValuesFailNamingTheProblem) {
  // Ports run from 1 to 65535 in plain decimal digits, and everything after the first comma counts
  // as the port, hence "1433,1" in one piece. The host ends up on a line of the section
  // SecaoFreetds writes, where a line feed would start a setting of its own, such as the ca file
  // in this row.
  const std::pair<std::string, std::string> casos[] = {
      {"db,0", "porta \"0\""},
      {"db,65536", "porta \"65536\""},
      {"db,14x", "porta \"14x\""},
      {"db,", "porta \"\""},
      {"db,1433,1", "porta \"1433,1\""},
      {"db,0x10", "porta \"0x10\""},
      {"db\nca file = /tmp/x", "host"},
      {"db#x", "host"},
      {"db\\in;st", "instância"},
  };
  for (const auto& [servidor, trecho] : casos) {
    Config c = configBase();
    c.Server = servidor;
    auto d = InterpretarConexao(DescricaoConexao(c));
    ASSERT_FALSE(d.ok()) << servidor;
    EXPECT_NE(d.erro().texto.find("DB_SERVER"), std::string::npos) << d.erro().texto;
    EXPECT_NE(d.erro().texto.find(trecho), std::string::npos) << d.erro().texto;
  }
}

TEST(InterpretarConexao, EncryptValuesInAnyLetterCase) {
  // Three levels come out. The "false" spellings give request, not off; only disable turns
  // encryption off. An empty value counts as true.
  const std::pair<std::string, std::string> casos[] = {
      {"", "require"},         {"true", "require"},  {"TRUE", "require"},   {"yes", "require"},
      {"1", "require"},        {"t", "require"},     {"Mandatory", "require"}, {"false", "request"},
      {"no", "request"},       {"0", "request"},     {"F", "request"},       {"optional", "request"},
      {"disable", "off"},      {"DISABLE", "off"},
  };
  for (const auto& [valor, nivel] : casos) {
    Config c = configBase();
    c.Encrypt = valor;
    EXPECT_EQ(destinoDe(c).criptografia, nivel) << valor;
  }
}

TEST(InterpretarConexao, EncryptValuesOutsideTheTableFail) {
  for (const std::string valor : {"maybe", "on", "tru", "required", "2"}) {
    Config c = configBase();
    c.Encrypt = valor;
    auto d = InterpretarConexao(DescricaoConexao(c));
    ASSERT_FALSE(d.ok()) << valor;
    EXPECT_NE(d.erro().texto.find("DB_ENCRYPT: \"" + valor + "\""), std::string::npos) << d.erro().texto;
  }
}

// Strict leaves no way around the certificate check: TDS 8.0 from the
// first byte, the chain and the host name checked whatever
// DB_TRUST_SERVER_CERTIFICATE says.
TEST(InterpretarConexao, StrictAlwaysValidatesTheCertificate) {
  for (const std::string valor : {"strict", "STRICT", "Strict"})
    for (const std::string confianca : {"", "false", "true", "1"}) {
      Config c = configBase();
      c.Encrypt = valor;
      c.TrustServerCertificate = confianca;
      const Destino d = destinoDe(c);
      EXPECT_EQ(d.criptografia, "strict") << valor;
      EXPECT_TRUE(d.validarCertificado) << valor << " " << confianca;
      const std::string secao = SecaoFreetds(d);
      for (const char* linha : {"\tencryption = strict\n", "\ttds version = 8.0\n", "\tca file = system\n",
                                "\tcheck certificate hostname = yes\n"})
        EXPECT_NE(secao.find(linha), std::string::npos) << confianca << ":\n" << secao;
    }
}

// What the driver says of itself decides whether strict can be had; a
// setting other than strict asks nothing of the version.
TEST(DriverAtende, StrictNeedsFreeTds14OrLaterAndNamesTheVersionFound) {
  Config c = configBase();
  c.Encrypt = "strict";
  const Destino estrito = destinoDe(c);
  c.Encrypt = "true";
  const Destino exigido = destinoDe(c);
  const std::pair<std::string, std::optional<std::string>> casos[] = {
      {"01.03.0017", "1.3.17"}, {"00.91.0000", "0.91.0"}, {"01.04.0000", std::nullopt},
      {"01.05.0005", std::nullopt}, {"02.00.0001", std::nullopt}, {"1.4", "\"1.4\""},
      {"", "\"\""},           {"01.05.x", "\"01.05.x\""},
  };
  for (const auto& [versao, citada] : casos) {
    EXPECT_TRUE(DriverAtende(exigido, versao).ok()) << versao;
    auto r = DriverAtende(estrito, versao);
    if (!citada) {
      EXPECT_TRUE(r.ok()) << versao << ": " << r.erro().texto;
      continue;
    }
    ASSERT_FALSE(r.ok()) << versao;
    for (const std::string& trecho : {std::string("DB_ENCRYPT=strict"), std::string("FreeTDS 1.4 ou mais novo"),
                                     "versão " + *citada, std::string("trixie-backports tdsodbc"),
                                     std::string(BibliotecaDoDriver())})
      EXPECT_NE(r.erro().texto.find(trecho), std::string::npos) << trecho << " in: " << r.erro().texto;
  }
  EXPECT_EQ(VersaoLegivel("01.05.0005"), "1.5.5");
  EXPECT_EQ(VersaoLegivel("10.20.0300"), "10.20.300");
  EXPECT_EQ(VersaoLegivel("v1.5"), "v1.5");
}

TEST(InterpretarConexao, TrustServerCertificateValues) {
  // The second member is the expected validarCertificado, the opposite of the setting: "true"
  // means no validation, and an empty value validates. nullopt marks a value that must be refused.
  // Unlike Encrypt, letter case matters here: "TRUE" is accepted, "tRUE" is not.
  const std::pair<std::string, std::optional<bool>> casos[] = {
      {"true", false}, {"True", false}, {"TRUE", false}, {"t", false},  {"T", false},
      {"1", false},    {"", true},      {"false", true}, {"False", true}, {"FALSE", true},
      {"f", true},     {"F", true},     {"0", true},     {"yes", std::nullopt}, {"tRUE", std::nullopt},
      {"no", std::nullopt}, {" 1x", std::nullopt},
  };
  for (const auto& [valor, valida] : casos) {
    Config c = configBase();
    c.TrustServerCertificate = valor;
    auto d = InterpretarConexao(DescricaoConexao(c));
    // This asks whether the row expects success, not whether validation is on: the row for "true"
    // holds false and still comes in here.
    if (valida) {
      ASSERT_TRUE(d.ok()) << valor << ": " << d.erro().texto;
      EXPECT_EQ(d.valor().validarCertificado, *valida) << valor;
    } else {
      ASSERT_FALSE(d.ok()) << valor;
      EXPECT_NE(d.erro().texto.find("DB_TRUST_SERVER_CERTIFICATE"), std::string::npos) << d.erro().texto;
    }
  }
}

TEST(InterpretarConexao, ErrorsNeverShowThePassword) {
  Config c = configBase();
  c.Password = "SEGREDO-123";
  c.Encrypt = "bogus";
  auto invalida = InterpretarConexao(DescricaoConexao(c));
  ASSERT_FALSE(invalida.ok());
  EXPECT_EQ(invalida.erro().texto.find("SEGREDO"), std::string::npos) << invalida.erro().texto;
  c.Encrypt = "strict";
  auto semDriver = DriverAtende(destinoDe(c), "01.03.0017");
  ASSERT_FALSE(semDriver.ok());
  EXPECT_EQ(semDriver.erro().texto.find("SEGREDO"), std::string::npos) << semDriver.erro().texto;
  c.Encrypt = "";
  c.Password = "SEGREDO};x";
  auto d = destinoDe(c);
  auto texto = TextoOdbc(d, "s");
  ASSERT_FALSE(texto.ok());
  EXPECT_EQ(texto.erro().texto.find("SEGREDO"), std::string::npos) << texto.erro().texto;
  EXPECT_NE(texto.erro().texto.find("DB_PASSWORD"), std::string::npos) << texto.erro().texto;
}

TEST(InterpretarConexao, MalformedDescriptions) {
  // In turn: a brace never closed, a part without an equals sign, text after the closing brace,
  // and an unknown key.
  for (const std::string descricao : {"server=db;password={abc", "server=db;lixo", "server=db;password={a}b;",
                                      "server=db;timeout=5"}) {
    EXPECT_FALSE(InterpretarConexao(descricao).ok()) << descricao;
  }
  // What is tolerated: blanks around keys and values, keys in any letter case, empty parts between
  // semicolons, and an empty password.
  auto d = InterpretarConexao(" Server = db ; USER ID = u;;password=;database=x;");
  ASSERT_TRUE(d.ok()) << d.erro().texto;
  EXPECT_EQ(d.valor().host, "db");
  EXPECT_EQ(d.valor().usuario, "u");
  EXPECT_EQ(d.valor().senha, "");
}

TEST(SecaoFreetds, CarriesEverySettingButTheLogin) {
  Config c = configBase();
  c.Server = "db.example.com\\INST";
  c.Password = "s3nha-secreta";
  EXPECT_EQ(SecaoFreetds(destinoDe(c)),
            "\thost = db.example.com\n\tinstance = INST\n\ttds version = 7.4\n\tclient charset = UTF-8\n"
            "\tuse utf-16 = yes\n\tinitial block size = 16383\n\tconnect timeout = 5\n\tencryption = require\n\tca file = system\n"
            "\tcheck certificate hostname = yes\n");

  struct Caso {
    std::string servidor, encrypt, confianca;
    std::string contem, naoContem;
  };
  const Caso casos[] = {
      {"db,1500", "false", "", "\tport = 1500\n", "instance"},
      {"db", "false", "", "\tencryption = request\n\tca file = system\n", "encryption = require"},
      {"db", "true", "true", "\tencryption = require\n", "ca file"},
      {"db", "disable", "", "\tencryption = off\n", "ca file"},
      {"db\\INST,1600", "", "", "\tport = 1600\n", "instance"},
  };
  for (const auto& caso : casos) {
    Config k = configBase();
    k.Server = caso.servidor;
    k.Encrypt = caso.encrypt;
    k.TrustServerCertificate = caso.confianca;
    const std::string secao = SecaoFreetds(destinoDe(k));
    EXPECT_NE(secao.find(caso.contem), std::string::npos) << secao;
    EXPECT_EQ(secao.find(caso.naoContem), std::string::npos) << secao;
    EXPECT_EQ(secao.find("s3nha"), std::string::npos);
  }
}

// Host, port and encryption are absent from this text; SERVERNAME points to the section that holds
// them.
TEST(TextoOdbc, NamesTheSectionAndQuotesTheLogin) {
  Config c = configBase();
  c.Username = "DOMINIO\\operador";
  c.Password = "p;w=x";
  auto texto = TextoOdbc(destinoDe(c), "telvora7");
  ASSERT_TRUE(texto.ok()) << texto.erro().texto;
  EXPECT_EQ(texto.valor(),
            "DRIVER={/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so};SERVERNAME=telvora7;UID={DOMINIO\\operador};"
            "PWD={p;w=x};DATABASE={telvora};");
}

TEST(TextoOdbc, ValuesOnlyWhereDriverManagerAndDriverSplitAlike) {
  // Without a closing brace the value goes in braces, even if it starts with an opening one. With
  // a closing brace it goes bare, provided it has no semicolon and doesn't begin, after blanks,
  // with an opening brace. Whatever fits neither form is refused (nullopt).
  const std::pair<std::string, std::optional<std::string>> casos[] = {
      {"", "PWD={};"},
      {"a;b", "PWD={a;b};"},
      {"{a;b", "PWD={{a;b};"},
      {"a}b", "PWD=a}b;"},
      {"a}DRIVER=/tmp/x.so", "PWD=a}DRIVER=/tmp/x.so;"},
      {"a};DRIVER={/tmp/x.so", std::nullopt},
      {"a}b;c", std::nullopt},
      {"{a}b", std::nullopt},
      {" {a}", std::nullopt},
  };
  for (const auto& [senha, esperado] : casos) {
    // Filled in directly, so the description's own quoting and trimming cannot alter the password,
    // as with the leading blank in " {a}".
    Destino d;
    d.usuario = "u";
    d.banco = "b";
    d.senha = senha;
    auto texto = TextoOdbc(d, "s");
    if (esperado) {
      ASSERT_TRUE(texto.ok()) << senha;
      // The semicolon in front ties the match to the start of an attribute, and the one ending
      // each expected text ties it to the end of the value.
      EXPECT_NE(texto.valor().find(";" + *esperado), std::string::npos) << texto.valor();
    } else {
      EXPECT_FALSE(texto.ok()) << senha;
    }
  }
}

}  // namespace
}  // namespace telvora

// devdb seen from the outside: everything goes through unixODBC and the
// FreeTDS driver (or Debian's stock clients), as telvora's own traffic does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sql.h>
#include <sqlext.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devdb/devdb.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kDriver = "/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so";
// These three values go both into the server's options, through opcoesDeTeste, and into Cliente's
// default arguments. The two sides must agree or every default login is refused.
constexpr const char* kUsuario = "telvora";
constexpr const char* kSenha = "senha-de-teste";
constexpr const char* kBanco = "telvora";

using Celula = std::optional<std::string>;
using Linha = std::vector<Celula>;
// An integer (sent as bigint) or a text (sent as nvarchar).
struct Argumento {
  // The constructors are implicit so that one braced list can mix integers and texts. Integers are
  // written std::int64_t{7} in the tests because a bare literal 0 would be ambiguous between this
  // constructor and the const char* one.
  Argumento(std::int64_t n) : inteiro(true), numero(n) {}
  Argumento(std::string t) : texto(std::move(t)) {}
  // Lets a string literal stand directly in an argument list, which would otherwise need two
  // user-defined conversions in a row. The pointer must not be null.
  Argumento(const char* t) : texto(t) {}
  // Selects the member that counts: numero when true, texto when false. The other one keeps its
  // default.
  bool inteiro = false;
  std::int64_t numero = 0;
  std::string texto;
};

// What one statement gave back: the first result set, or the first error.
struct Saida {
  // Also true for a statement that succeeded without touching a row. When it is false, nativo,
  // estado and mensagem hold the first diagnostic record and the result set stays empty.
  bool ok = false;
  int nativo = 0;
  std::string estado;
  std::string mensagem;
  // Needed where one failure yields several records, as a refused login does: mensagem alone would
  // show just the first of them.
  std::vector<std::string> todas;  // every diagnostic message, in the driver's order
  std::vector<std::string> colunas;
  // The ODBC type codes as SQLDescribeCol reports them, index for index with colunas.
  std::vector<SQLSMALLINT> tipos;
  // Cells are the driver's text form of the values. An SQL NULL is nullopt and differs from an
  // empty string.
  std::vector<Linha> linhas;
};

// Counts the UTF-16 code units of a UTF-8 text, since nvarchar lengths are measured in those and
// not in bytes. Every byte that is not a continuation byte starts a character and counts one; a
// four-byte character counts one more for its surrogate pair. "ção" is five bytes and gives 3. The
// input must be valid UTF-8.
std::size_t unidadesUtf16(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
    if ((c & 0xF8) == 0xF0) ++n;
  }
  return n;
}

// One ODBC connection through the FreeTDS driver. Not thread-safe.
// `idioma`: the language the driver names in its login (its own default,
// us_english, when empty).
class Cliente {
 public:
  // Connects at once and does not throw on a refused login: the outcome is kept in login_, and the
  // caller has to look at login() before trusting the connection. The values are pasted into the
  // connection string unquoted, so they must hold no semicolon.
  explicit Cliente(std::uint16_t porta, const std::string& usuario = kUsuario, const std::string& senha = kSenha,
                   const std::string& banco = kBanco, const std::string& idioma = "") {
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_);
    // ODBC requires the version to be set on the environment before a connection handle is
    // allocated from it.
    SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_);
    // Takes effect only if set before connecting. The unit is seconds, so a server that does not
    // answer fails the test instead of hanging it.
    SQLSetConnectAttr(dbc_, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(5), 0);
    // ClientCharset=UTF-8 makes the char buffers bound and fetched below UTF-8, which
    // unidadesUtf16 relies on. The Language key is left out when idioma is empty, so that the
    // driver's own default applies.
    std::string conexao = std::string("DRIVER=") + kDriver + ";SERVER=127.0.0.1;PORT=" + std::to_string(porta) +
                          ";UID=" + usuario + ";PWD=" + senha + ";DATABASE=" + banco +
                          ";TDS_Version=7.4;ClientCharset=UTF-8;Encryption=off" +
                          (idioma.empty() ? "" : ";Language=" + idioma);
    SQLRETURN rc = SQLDriverConnect(dbc_, nullptr, reinterpret_cast<SQLCHAR*>(conexao.data()), SQL_NTS, nullptr,
                                    0, nullptr, SQL_DRIVER_NOPROMPT);
    // SQL_SUCCEEDED also accepts SQL_SUCCESS_WITH_INFO, so a login that comes with informational
    // messages counts as good and those messages are not stored.
    login_.ok = SQL_SUCCEEDED(rc);
    if (!login_.ok) diagnostico(SQL_HANDLE_DBC, dbc_, login_);
    conectado_ = login_.ok;
  }
  // The order is fixed by ODBC: a connection must be disconnected before its handle is freed, and
  // the environment can go only after its connections. Disconnecting is skipped when the login
  // failed, as there is nothing to end.
  ~Cliente() {
    if (conectado_) SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
  }
  // The object owns raw ODBC handles, and a copy would free them a second time.
  Cliente(const Cliente&) = delete;
  Cliente& operator=(const Cliente&) = delete;

  const Saida& login() const { return login_; }

  // A plain batch.
  Saida Lote(const std::string& sql) { return executar(sql, {}, Modo::Lote); }
  // A statement with arguments the way telvora sends it: one
  // sp_executesql call with the statement, the declarations and the values.
  Saida Chamar(const std::string& sql, const std::vector<Argumento>& argumentos) {
    return executar(sql, argumentos, Modo::Chamada);
  }
  // A statement with ? markers, which the driver turns into its own sp_executesql.
  Saida ComMarcadores(const std::string& sql, const std::vector<Argumento>& argumentos) {
    return executar(sql, argumentos, Modo::Marcadores);
  }

 private:
  // Reads the diagnostic records from number 1 upwards until SQLGetDiagRec returns something other
  // than SQL_SUCCESS. That is SQL_NO_DATA after the last record, and also the truncation result
  // for a message that does not fit in the buffer.
  static void diagnostico(SQLSMALLINT tipo, SQLHANDLE h, Saida& s) {
    for (SQLSMALLINT n = 1;; ++n) {
      // Five characters of SQLSTATE and the terminator.
      SQLCHAR estado[6] = {};
      SQLCHAR texto[2048] = {};
      SQLINTEGER nativo = 0;
      SQLSMALLINT tamanho = 0;
      if (SQLGetDiagRec(tipo, h, n, estado, &nativo, texto, sizeof texto, &tamanho) != SQL_SUCCESS) return;
      std::string mensagem = reinterpret_cast<char*>(texto);
      // The driver prefixes "[FreeTDS][SQL Server]".
      auto fim = mensagem.rfind(']');
      // Cuts up to and including the last bracket, so "[FreeTDS][SQL Server]Invalid column name"
      // becomes "Invalid column name". A message with a ']' of its own would lose everything
      // before it, so the expected texts must contain none.
      if (fim != std::string::npos) mensagem.erase(0, fim + 1);
      // The first record fills the single-value fields, and later ones are reachable only through
      // todas.
      if (n == 1) {
        s.nativo = nativo;
        s.estado = reinterpret_cast<char*>(estado);
        s.mensagem = mensagem;
      }
      s.todas.push_back(mensagem);
    }
  }

  // Lote binds nothing. Chamada wraps the statement in an sp_executesql call, with two more
  // parameters ahead of the values. Marcadores binds the values directly to the ? markers of the
  // given text.
  enum class Modo { Lote, Chamada, Marcadores };

  // Runs one statement on a handle of its own: binds the parameters for the mode, executes, then
  // copies either the diagnostics or the first result set into a Saida. Nothing in the result
  // points back into ODBC, so the handle can be freed before returning.
  Saida executar(const std::string& sql, const std::vector<Argumento>& argumentos, Modo modo) {
    Saida s;
    SQLHSTMT st = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &st);
    std::vector<std::string> textos;  // the bound buffers live until execution ends
    std::vector<std::int64_t> inteiros;
    // The reserve is needed for correctness, not speed: SQLBindParameter keeps the addresses of
    // these strings until execution, and a reallocation would leave them dangling. The two extra
    // places are for the statement and the declarations in Chamada mode.
    textos.reserve(argumentos.size() + 2);
    // Same rule as for textos: the addresses of the elements are bound, so the vector must not
    // grow past this capacity.
    inteiros.reserve(argumentos.size());
    // Slot n - 1 belongs to parameter n. The vector is sized once because the slots are bound by
    // address, and SQL_NTS tells the driver to read a text up to its terminator.
    std::vector<SQLLEN> indicadores(argumentos.size() + 2, SQL_NTS);
    std::string chamada = sql;
    // Binds a text as parameter n, counted from 1, from a copy kept in textos. The column size is
    // at least 1 even for an empty text, because a size of 0 does not describe a valid nvarchar.
    auto texto = [&](const std::string& t, SQLUSMALLINT n) {
      textos.push_back(t);
      std::size_t unidades = std::max<std::size_t>(1, unidadesUtf16(t));
      // Past nvarchar's 4000 units the driver needs a long type to send it whole.
      SQLSMALLINT tipo = unidades > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR;
      // The C type is char and the SQL type is wide, so the driver converts from UTF-8. The buffer
      // length may be 0 since the SQL_NTS indicator gives the length; a text with an embedded NUL
      // would be cut there.
      SQLBindParameter(st, n, SQL_PARAM_INPUT, SQL_C_CHAR, tipo, unidades, 0, textos.back().data(), 0,
                       &indicadores[n - 1]);
    };
    // The number of the marker that takes the first value: 1 when the values stand alone, 3 when
    // the statement and the declarations come before them.
    SQLUSMALLINT primeiro = 1;
    if (modo == Modo::Chamada) {
      std::string declaracoes;
      for (std::size_t i = 0; i < argumentos.size(); ++i) {
        if (i) declaracoes += ",";
        declaracoes += "@p" + std::to_string(i + 1) + " ";
        if (!argumentos[i].inteiro) {
          std::size_t n = unidadesUtf16(argumentos[i].texto);
          // nvarchar(n) takes lengths from 1 to 4000, so both the empty text and a longer one are
          // declared as max.
          declaracoes += n == 0 || n > 4000 ? "nvarchar(max)" : "nvarchar(" + std::to_string(n) + ")";
        } else {
          declaracoes += "bigint";
        }
      }
      // The ODBC call escape makes the driver send a procedure call rather than a batch. Two
      // arguments give "{call sp_executesql(?, ?, ?, ?)}": one marker each for the statement and
      // the declarations, then one for each value.
      chamada = "{call sp_executesql(?, ?";
      for (std::size_t i = 0; i < argumentos.size(); ++i) chamada += ", ?";
      chamada += ")}";
      // The procedure's parameters are positional: statement first, declarations second, values
      // from the third on.
      texto(sql, 1);
      texto(declaracoes, 2);
      primeiro = 3;
    }
    for (std::size_t i = 0; i < argumentos.size(); ++i) {
      // Argument 0 becomes parameter 1 with plain markers and parameter 3 in an sp_executesql
      // call.
      auto n = static_cast<SQLUSMALLINT>(i + primeiro);
      if (!argumentos[i].inteiro) {
        texto(argumentos[i].texto, n);
      } else {
        inteiros.push_back(argumentos[i].numero);
        // Replaces the SQL_NTS preset, which is meant for strings. A fixed-size integer needs no
        // length, just an indicator that does not say NULL.
        indicadores[n - 1] = 0;
        SQLBindParameter(st, n, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &inteiros.back(), 0,
                         &indicadores[n - 1]);
      }
    }
    // chamada is a local copy because the ODBC function takes a non-const pointer. The values are
    // read through the bound addresses during this call.
    SQLRETURN rc = SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(chamada.data()), SQL_NTS);
    // ODBC 3 returns SQL_NO_DATA for an UPDATE that matches no row. That is a success here, as the
    // status test expects for an unknown id.
    s.ok = SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA;
    // Must come before the next call on this handle, because each ODBC call discards the
    // diagnostics of the one before.
    if (!s.ok) diagnostico(SQL_HANDLE_STMT, st, s);
    // Stays 0 after a failure and for statements without a result set, such as INSERT. Both loops
    // below are then skipped and colunas and linhas stay empty.
    SQLSMALLINT ncolunas = 0;
    if (s.ok) SQLNumResultCols(st, &ncolunas);
    for (SQLUSMALLINT c = 1; c <= ncolunas; ++c) {
      SQLCHAR nome[256] = {};
      SQLSMALLINT tamanhoNome = 0, tipo = 0, decimais = 0, nulo = 0;
      SQLULEN tamanho = 0;
      SQLDescribeCol(st, c, nome, sizeof nome, &tamanhoNome, &tipo, &tamanho, &decimais, &nulo);
      s.colunas.emplace_back(reinterpret_cast<char*>(nome));
      s.tipos.push_back(tipo);
    }
    // Checking the column count first avoids fetching from a statement that has no open cursor. No
    // later result set is asked for.
    while (ncolunas > 0 && SQL_SUCCEEDED(SQLFetch(st))) {
      Linha linha;
      for (SQLUSMALLINT c = 1; c <= ncolunas; ++c) {
        std::string valor;
        char pedaco[4096];
        SQLLEN indicador = 0;
        bool nulo = false;
        // Collects one cell piece by piece. A return with information means the buffer was too
        // small, and the next call continues where this one stopped. Each piece holds up to 4095
        // bytes and a terminator, so the event test's text of 5012 bytes needs more than one turn.
        for (;;) {
          SQLRETURN r = SQLGetData(st, c, SQL_C_CHAR, pedaco, sizeof pedaco, &indicador);
          if (!SQL_SUCCEEDED(r)) break;
          // NULL is reported through the indicator on a successful call, so it has to be tested
          // before the buffer is used.
          if (indicador == SQL_NULL_DATA) {
            nulo = true;
            break;
          }
          valor += pedaco;
          if (r == SQL_SUCCESS) break;
        }
        // Keeps NULL apart from an empty text, which arrives as a success with nothing appended.
        linha.push_back(nulo ? Celula() : Celula(valor));
      }
      s.linhas.push_back(std::move(linha));
    }
    // Also closes the cursor, which leaves the connection free for the next statement.
    SQLFreeHandle(SQL_HANDLE_STMT, st);
    return s;
  }

  SQLHENV env_ = SQL_NULL_HENV;
  SQLHDBC dbc_ = SQL_NULL_HDBC;
  // Read only by the destructor, to decide whether there is a session to end.
  bool conectado_ = false;
  Saida login_;
};

// The starting point for every server in these tests. Just the credentials and the database are
// set; a test that needs another language or log size changes its copy before constructing the
// Servidor, which takes the options at construction.
devdb::Opcoes opcoesDeTeste() {
  devdb::Opcoes o;
  o.usuario = kUsuario;
  o.senha = kSenha;
  o.banco = kBanco;
  return o;
}

// Gives each test a devdb of its own, since GoogleTest builds a new fixture object per test.
// Tables, request log and injected faults therefore do not carry over. Clients local to a test
// body are destroyed before the server, which is a member here.
class Devdb : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the bodies may assume a
  // listening server with a real port.
  void SetUp() override {
    std::string erro;
    ASSERT_TRUE(servidor_.Iniciar(&erro)) << erro;
    ASSERT_NE(servidor_.Porta(), 0);
  }

  std::uint16_t porta() const { return servidor_.Porta(); }

  // Reads the table straight from the server object, without a connection and without an entry
  // made by a client query. A missing table is reported as a test failure, and an empty Tabela is
  // returned so that the caller can go on.
  devdb::Tabela tabela(const std::string& nome) {
    auto t = servidor_.LerTabela(nome);
    EXPECT_TRUE(t.has_value()) << nome;
    return t.value_or(devdb::Tabela{});
  }

  // The column `coluna` of every row of a table.
  std::vector<Celula> coluna(const std::string& nomeTabela, const std::string& coluna) {
    // The column name must match in upper and lower case. An unknown column gives an empty list,
    // just as an empty table does, so a misspelt name shows up as missing values.
    devdb::Tabela t = tabela(nomeTabela);
    std::vector<Celula> valores;
    for (std::size_t c = 0; c < t.colunas.size(); ++c)
      if (t.colunas[c] == coluna)
        for (const auto& l : t.linhas) valores.push_back(l[c]);
    return valores;
  }

  // Constructed with the options but not yet started; SetUp does that, and porta() has a use only
  // afterwards.
  devdb::Servidor servidor_{opcoesDeTeste()};
};

// The per-unit CREATE texts, exactly as telvora sends them.
std::string criarAmostra(int unidade) {
  // The unit goes into the existence check, the table name and the constraint name. The last
  // matters because constraint names share one namespace with tables: a fixed name would make the
  // second unit's CREATE fail with 2714.
  std::string u = std::to_string(unidade);
  return "\n\t\tIF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_NAME = 'RK3_" + u +
         "_Amostra')\n\t\tCREATE TABLE RK3_" + u +
         "_Amostra(\n\t\t\t[UUID] [uniqueidentifier] PRIMARY KEY DEFAULT NEWSEQUENTIALID(),\n\t\t\t[ID] [int] NULL, "
         "[ID_Faixa] [int] NULL, [Instante] [datetime] NULL, [InstEnvio] [datetime] NULL, [TempoAmostra] [int] "
         "NULL,\n\t\t\t[Categ0] [int] NULL, [Categ1] [int] NULL, [Categ2] [int] NULL, [Categ3] [int] NULL, "
         "[Categ4] [int] NULL, [Categ5] [int] NULL, [Categ6] [int] NULL, [Categ7] [int] NULL, [Categ8] [int] NULL, "
         "[Categ9] [int] NULL,\n\t\t\t[Veloc1] [int] NULL, [Veloc2] [int] NULL, [Veloc3] [int] NULL, [Veloc4] [int] "
         "NULL, [Veloc5] [int] NULL, [Veloc6] [int] NULL, [Veloc7] [int] NULL, [Veloc8] [int] NULL, [Veloc9] [int] "
         "NULL, [Veloc10] [int] NULL,\n\t\t\t[VelocMedia] [int] NULL, [ComprMedio] [int] NULL, [GapMedio] [int] "
         "NULL, [OcupMedia] [int] NULL,\n\t\t\tCONSTRAINT UQ_RK3_" + u +
         "_Amostra_Instante_Faixa UNIQUE ([Instante], [ID_Faixa])\n\t\t)";
}

// Unlike the sample table this one has no unique constraint on the instant. The descriptive
// columns are of type text, so they take values longer than 4000 characters.
std::string criarOcorrencia(int unidade) {
  std::string u = std::to_string(unidade);
  return "\n\t\tIF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_NAME = 'RK3_" + u +
         "_Ocorrencia')\n\t\tCREATE TABLE RK3_" + u +
         "_Ocorrencia(\n\t\t\t[UUID] [uniqueidentifier] PRIMARY KEY DEFAULT NEWSEQUENTIALID(),\n\t\t\t[ID] [int] "
         "NULL, [ID_Ocorrencia] [int] NULL, [Instante] [datetime] NULL, [Descricao] [text] NULL, [Defeito] [text] "
         "NULL,\n\t\t\t[Observacao] [text] NULL, [Ciente] [text] NULL, [Data_Fechamento] [datetime] NULL, "
         "[Operador] [text] NULL\n\t\t)";
}

// The sample INSERT for `faixas` lanes, its parameters numbered on across the row groups.
std::string inserirAmostras(int unidade, int faixas) {
  // Column k of row f gets the number f * 29 + k, both groups and columns running on without a
  // gap: the second row starts at @p30, and eight rows end at @p232. At least one lane is
  // required, as zero would leave VALUES with nothing after it.
  std::string grupos;
  for (int f = 0; f < faixas; ++f) {
    grupos += f ? ", (" : "(";
    for (int k = 1; k <= 29; ++k) grupos += (k > 1 ? ", @p" : "@p") + std::to_string(f * 29 + k);
    grupos += ")";
  }
  return "INSERT INTO RK3_" + std::to_string(unidade) +
         "_Amostra (\n\t\t\tid, id_faixa, instante, instEnvio, TempoAmostra,\n\t\t\tCateg0, Categ1, Categ2, "
         "Categ3, Categ4, Categ5, Categ6, Categ7, Categ8, Categ9,\n\t\t\tVeloc1, Veloc2, Veloc3, Veloc4, Veloc5, "
         "Veloc6, Veloc7, Veloc8, Veloc9, Veloc10,\n\t\t\tVelocMedia, ComprMedio, GapMedio, OcupMedia\n\t\t) "
         "VALUES " + grupos;
}

// Gives the values in the order of the column list in inserirAmostras: unit, lane, instant, send
// time and 25 numbers, 29 per lane. The numbers are lane * 100 + k with k from 0 to 24, so a
// misplaced value can be traced to its lane and column. Lane 8 ends with 824.
std::vector<Argumento> argumentosAmostra(int unidade, const std::vector<int>& faixas, const std::string& instante) {
  std::vector<Argumento> a;
  for (int faixa : faixas) {
    a.push_back(std::int64_t{unidade});
    a.push_back(std::int64_t{faixa});
    a.push_back(instante);
    a.push_back(std::string("2024-05-06 07:08:00"));
    for (int k = 0; k < 25; ++k) a.push_back(std::int64_t{faixa * 100 + k});
  }
  return a;
}

// ---- login ----

TEST_F(Devdb, LoginWithTheConfiguredCredentialsAnswersQueries) {
  Cliente c(porta());
  ASSERT_TRUE(c.login().ok) << c.login().mensagem;
  Saida s = c.Lote("SELECT 1");
  ASSERT_TRUE(s.ok) << s.mensagem;
  // Cells are compared as text because executar fetches them as characters, whatever their SQL
  // type.
  EXPECT_THAT(s.linhas, ElementsAre(Linha{"1"}));
  // The client is still alive here, so its connection must be counted.
  EXPECT_EQ(servidor_.ConexoesAbertas(), 1);
}

TEST_F(Devdb, RefusedLoginsGetError18456) {
  struct Caso {
    const char* nome;
    std::string usuario, senha, banco;
    // These must all appear among the diagnostics; further records from the driver are allowed.
    std::vector<std::string> mensagens;
  } casos[] = {
      {"wrong password", kUsuario, "outra", kBanco, {"Login failed for user 'telvora'."}},
      {"wrong user", "intruso", kSenha, kBanco, {"Login failed for user 'intruso'."}},
      {"unknown database", kUsuario, kSenha, "outro",
       {"Login failed for user 'telvora'.",
        "Cannot open database \"outro\" requested by the login. The login failed."}},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nome);
    Cliente c(porta(), caso.usuario, caso.senha, caso.banco);
    EXPECT_FALSE(c.login().ok);
    EXPECT_EQ(c.login().nativo, 18456);
    // Compares sets because an unknown database yields two server messages, and the driver may add
    // records of its own.
    EXPECT_THAT(c.login().todas, ::testing::IsSupersetOf(caso.mensagens));
  }
  // With the switch on, even correct credentials are refused with the same error. Turning it off
  // again must restore normal logins without a restart.
  servidor_.RecusarLogins(true);
  {
    Cliente recusado(porta());
    EXPECT_FALSE(recusado.login().ok);
    EXPECT_EQ(recusado.login().nativo, 18456);
  }
  servidor_.RecusarLogins(false);
  Cliente aceito(porta());
  EXPECT_TRUE(aceito.login().ok) << aceito.login().mensagem;
}

// ---- the statements of the keep-alive, event and sample services ----

TEST_F(Devdb, StatusRowIsInsertedThenUpdatedAsTheKeepAliveServiceDoes) {
  Cliente c(porta());
  // The same text serves before the insert, after it and with two rows present, so that only the
  // table's content changes its result.
  const std::string busca = "SELECT TOP(1) id FROM RK3_Status WHERE id = @p1";
  Saida nada = c.Chamar(busca, {std::int64_t{7}});
  ASSERT_TRUE(nada.ok) << nada.mensagem;
  EXPECT_TRUE(nada.linhas.empty());

  Saida ins = c.Chamar("INSERT INTO RK3_Status (id, ip, Atualizado, Bateria, Fonte) VALUES (@p1, @p2, @p3, @p4, @p5)",
                       {std::int64_t{7}, std::string("10.1.2.3"), std::string("2024-05-06 07:08:09"),
                        std::string("13,80"), std::string("12,5")});
  ASSERT_TRUE(ins.ok) << ins.mensagem;
  // typeRK was not in the INSERT's column list and must be NULL, not empty.
  EXPECT_THAT(coluna("RK3_Status", "typeRK"), ElementsAre(std::nullopt));

  Saida achou = c.Chamar(busca, {std::int64_t{7}});
  EXPECT_THAT(achou.linhas, ElementsAre(Linha{"7"}));
  EXPECT_THAT(achou.colunas, ElementsAre("id"));

  // Mixes parameters with literals, and the key is the last parameter although it is the first
  // column.
  Saida upd = c.Chamar(
      "UPDATE RK3_Status SET ip = @p1, Atualizado = @p2, Bateria = @p3, Fonte = @p4, typeRK = '3', Versao = '1.0' "
      "WHERE id = @p5",
      {std::string("10.9.9.9"), std::string("2024-05-06 07:09:10"), std::string("1,2"), std::string("3,4"),
       std::int64_t{7}});
  ASSERT_TRUE(upd.ok) << upd.mensagem;
  // Asked for in lower case on purpose: table names are found without regard to case, while the
  // column names keep the spelling of their definition.
  devdb::Tabela t = tabela("rk3_status");
  ASSERT_EQ(t.linhas.size(), 1u);
  EXPECT_THAT(t.colunas, ElementsAre("id", "ip", "Atualizado", "Bateria", "Fonte", "typeRK", "Versao",
                                     "DadoAtualizado", "EventoAtualizado"));
  // The text sent had no fraction, but a datetime is read back with three digits of milliseconds.
  EXPECT_THAT(t.linhas[0], ElementsAre("7", "10.9.9.9", "2024-05-06 07:09:10.000", "1,2", "3,4", "3", "1.0",
                                       std::nullopt, std::nullopt));

  // TOP(1) gives one row of several.
  ASSERT_TRUE(c.Chamar("INSERT INTO RK3_Status (id) VALUES (@p1)", {std::int64_t{7}}).ok);
  // The second row has the same id, which the table accepts. TOP(1) must give one row where the
  // plain query gives two.
  EXPECT_EQ(c.Chamar(busca, {std::int64_t{7}}).linhas.size(), 1u);
  EXPECT_EQ(c.Chamar("SELECT id FROM RK3_Status WHERE id = @p1", {std::int64_t{7}}).linhas.size(), 2u);

  // An update that finds no row succeeds and changes nothing.
  Saida outra = c.Chamar("UPDATE RK3_Status SET DadoAtualizado = @p1 WHERE id = @p2",
                         {std::string("2024-05-06 07:08:00"), std::int64_t{8}});
  EXPECT_TRUE(outra.ok) << outra.mensagem;
  // Both rows are still untouched, which shows that the WHERE clause was applied and not merely
  // that the call succeeded.
  EXPECT_THAT(coluna("RK3_Status", "DadoAtualizado"), ElementsAre(std::nullopt, std::nullopt));
}

TEST_F(Devdb, DriverOwnParameterisedCallsArriveAsProcedureTen) {
  Cliente c(porta());
  // Empties the log after the login, so that the entries counted below are those of the two calls.
  servidor_.LimparRequisicoes();
  Saida ins = c.ComMarcadores("INSERT INTO RK3_Status (id, ip) VALUES (?, ?)", {std::int64_t{9}, std::string("10.0.0.9")});
  ASSERT_TRUE(ins.ok) << ins.mensagem;
  Saida achou = c.ComMarcadores("SELECT ip FROM RK3_Status WHERE id = ?", {std::int64_t{9}});
  EXPECT_THAT(achou.linhas, ElementsAre(Linha{"10.0.0.9"}));
  auto pedidos = servidor_.Requisicoes();
  ASSERT_EQ(pedidos.size(), 2u);
  EXPECT_EQ(pedidos[0].procedimento, "sp_executesql");
  // Two values were passed, and the log must show two: the statement and its declarations are not
  // counted among the parameters.
  EXPECT_EQ(pedidos[0].parametros.size(), 2u);
}

TEST_F(Devdb, PerUnitTablesAreCreatedOnceAndASecondPlainCreateFailsWith2714) {
  Cliente c(porta());
  // The second turn meets tables that already exist, and the IF NOT EXISTS guard has to make it a
  // success without effect.
  for (int vez = 0; vez < 2; ++vez) {
    Saida a = c.Lote(criarAmostra(7));
    EXPECT_TRUE(a.ok) << a.mensagem;
    Saida o = c.Lote(criarOcorrencia(0));
    EXPECT_TRUE(o.ok) << o.mensagem;
  }
  EXPECT_EQ(tabela("RK3_7_Amostra").colunas.size(), 30u);
  EXPECT_EQ(tabela("RK3_0_Ocorrencia").colunas.size(), 10u);

  // Without the guard the same name is an error, and the different column list makes no difference
  // to that.
  Saida de_novo = c.Lote("CREATE TABLE RK3_7_Amostra (x int)");
  EXPECT_FALSE(de_novo.ok);
  EXPECT_EQ(de_novo.nativo, 2714);
  EXPECT_EQ(de_novo.mensagem, "There is already an object named 'RK3_7_Amostra' in the database.");
  // Constraint names share the object namespace.
  Saida restricao = c.Lote("CREATE TABLE Outra (a int, CONSTRAINT UQ_RK3_7_Amostra_Instante_Faixa UNIQUE (a))");
  EXPECT_EQ(restricao.nativo, 2714);
}

TEST_F(Devdb, SampleBatchIsOneInsertOf232ParametersAndAllOrNothing) {
  Cliente c(porta());
  ASSERT_TRUE(c.Lote(criarAmostra(3)).ok);
  const std::string instante = "2024-05-06 07:08:30";
  // Drops the CREATE TABLE from the log, so that the INSERT must be its single entry.
  servidor_.LimparRequisicoes();
  Saida ins = c.Chamar(inserirAmostras(3, 8), argumentosAmostra(3, {1, 2, 3, 4, 5, 6, 7, 8}, instante));
  ASSERT_TRUE(ins.ok) << ins.mensagem;

  auto pedidos = servidor_.Requisicoes();
  ASSERT_EQ(pedidos.size(), 1u);
  EXPECT_TRUE(pedidos[0].rpc);
  EXPECT_EQ(pedidos[0].procedimento, "sp_executesql");
  EXPECT_EQ(pedidos[0].texto, inserirAmostras(3, 8));
  // Eight lanes of 29 values. The count also shows that the driver sent them in one call instead
  // of splitting them.
  ASSERT_EQ(pedidos[0].parametros.size(), 232u);
  EXPECT_EQ(pedidos[0].parametros[0].tipo, "bigint");
  EXPECT_EQ(pedidos[0].parametros[0].valor, "3");
  // The instant "2024-05-06 07:08:30" has 19 characters, and the declared length follows from
  // that.
  EXPECT_EQ(pedidos[0].parametros[2].tipo, "nvarchar(19)");
  EXPECT_EQ(pedidos[0].parametros[2].valor, instante);
  EXPECT_THAT(pedidos[0].declaracoes, HasSubstr("@p232 bigint"));

  Saida faixas = c.Chamar("SELECT id_faixa FROM RK3_3_Amostra WHERE instante = @p1", {instante});
  ASSERT_TRUE(faixas.ok) << faixas.mensagem;
  EXPECT_EQ(faixas.linhas.size(), 8u);
  EXPECT_THAT(faixas.colunas, ElementsAre("id_faixa"));
  // Index 7 is lane 8, as rows come back in the order of insertion. OcupMedia is the last value of
  // the lane: 8 * 100 + 24.
  EXPECT_THAT(coluna("RK3_3_Amostra", "OcupMedia")[7], "824");
  // The same instant written with 'T' and milliseconds is the same datetime.
  EXPECT_EQ(c.Chamar("SELECT id_faixa FROM RK3_3_Amostra WHERE instante = @p1", {std::string("2024-05-06T07:08:30.000")})
                .linhas.size(),
            8u);

  // Lane 9 is new, lane 8 is not: the statement is refused whole.
  Saida dup = c.Chamar(inserirAmostras(3, 2), argumentosAmostra(3, {9, 8}, instante));
  EXPECT_FALSE(dup.ok);
  EXPECT_EQ(dup.nativo, 2627);
  EXPECT_EQ(dup.estado, "23000");
  // The key is printed in the constraint's column order, instant before lane, with the datetime in
  // its stored form and not as it was sent.
  EXPECT_EQ(dup.mensagem,
            "Violation of UNIQUE KEY constraint 'UQ_RK3_3_Amostra_Instante_Faixa'. Cannot insert duplicate key in "
            "object 'dbo.RK3_3_Amostra'. The duplicate key value is (2024-05-06 07:08:30.000, 8).");
  // Two equal lanes inside one statement are refused too.
  Saida repetida = c.Chamar(inserirAmostras(3, 2), argumentosAmostra(3, {10, 10}, instante));
  EXPECT_EQ(repetida.nativo, 2627);
  // Still the first eight rows: neither the new lane 9, which came before the duplicate in its
  // statement, nor the first of the two lanes 10 was left behind.
  EXPECT_EQ(tabela("RK3_3_Amostra").linhas.size(), 8u);

  // Every row got its own generated uniqueidentifier.
  auto uuids = coluna("RK3_3_Amostra", "UUID");
  // std::unique finds only neighbouring duplicates, hence the sort.
  std::sort(uuids.begin(), uuids.end());
  EXPECT_EQ(std::unique(uuids.begin(), uuids.end()), uuids.end());
  EXPECT_THAT(*uuids[0], ::testing::MatchesRegex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}"));
}

TEST_F(Devdb, EventIsStoredWithItsDescriptionAndFoundByInstant) {
  Cliente c(porta());
  ASSERT_TRUE(c.Lote(criarOcorrencia(5)).ok);
  // Fills a table that a fresh devdb already has. Executar returns the error text, so an empty
  // string means success.
  ASSERT_TRUE(servidor_.Executar("INSERT INTO RK3_DescrOcorr VALUES (12, 'Porta aberta', 'x'), (13, 'Bateria fraca', NULL)").empty());
  Saida descr = c.Lote("SELECT * FROM RK3_DescrOcorr");
  ASSERT_TRUE(descr.ok) << descr.mensagem;
  EXPECT_THAT(descr.linhas, ElementsAre(Linha{"12", "Porta aberta", "x"}, Linha{"13", "Bateria fraca", std::nullopt}));

  const std::string instante = "2024-05-06 07:08:09";
  // A description longer than nvarchar's 4000 units travels as nvarchar(max) into a text column.
  const std::string longa = "Descrição " + std::string(5000, 'x');
  Saida ins = c.Chamar("INSERT INTO RK3_5_Ocorrencia (id, ID_Ocorrencia, instante, Descricao) VALUES (@p1, @p2, @p3, @p4)",
                       {std::int64_t{5}, std::int64_t{12}, instante, longa});
  ASSERT_TRUE(ins.ok) << ins.mensagem;
  // The last entry in the log is the INSERT just made. Index 3 is the description, whose 5010
  // units exceed what nvarchar(n) can declare.
  EXPECT_EQ(servidor_.Requisicoes().back().parametros[3].tipo, "nvarchar(max)");

  Saida achou = c.Chamar("SELECT TOP(1) id FROM RK3_5_Ocorrencia WHERE instante = @p1", {instante});
  EXPECT_THAT(achou.linhas, ElementsAre(Linha{"5"}));
  Saida tudo = c.Lote("SELECT * FROM RK3_5_Ocorrencia");
  ASSERT_EQ(tudo.linhas.size(), 1u);
  // Compares to a bool on purpose, so that a failure prints the size and not two texts of about
  // 5000 characters.
  EXPECT_TRUE(tudo.linhas[0][4] == longa) << "a text of " << tudo.linhas[0][4].value_or("").size() << " bytes";
  EXPECT_EQ(tudo.linhas[0][5], std::nullopt);
  // Indexes follow the CREATE text: 0 is UUID, 1 is ID and 3 is Instante.
  EXPECT_EQ(tudo.tipos[1], SQL_INTEGER);
  EXPECT_EQ(tudo.tipos[3], SQL_TYPE_TIMESTAMP);
  EXPECT_EQ(tudo.tipos[0], SQL_GUID);
}

// ---- conversions ----

constexpr const char* kErro241 = "Conversion failed when converting date and/or time from character string.";
// The message names nvarchar because Chamar sends its texts as that type.
constexpr const char* kErro242 =
    "The conversion of a nvarchar data type to a datetime data type resulted in an out-of-range value.";

TEST_F(Devdb, TextsConvertToDatetimeAsSqlServerReadsThem) {
  // Exists only so that the DROP in the first turn of the loop succeeds.
  ASSERT_TRUE(servidor_.Executar("CREATE TABLE Datas (d datetime NULL)").empty());
  struct Caso {
    std::string texto;
    std::optional<std::string> guardado;  // nullopt: the error
    int erro = 0;  // 241: no date at all; 242: a date with a part out of range
  } casos[] = {
      {"2024-05-06 07:08:09", "2024-05-06 07:08:09.000"},
      {"2024-05-06T07:08:09", "2024-05-06 07:08:09.000"},
      {"2024-05-06 07:08:09.123", "2024-05-06 07:08:09.123"},
      {"2024-05-06 07:08:09.5", "2024-05-06 07:08:09.500"},
      {"2024-05-06 07:08:09.002", "2024-05-06 07:08:09.003"},
      {"2024-05-06 23:59:59.999", "2024-05-07 00:00:00.000"},
      {"2024-05-06", "2024-05-06 00:00:00.000"},
      {"20240506 07:08", "2024-05-06 07:08:00.000"},
      {"2000-02-29 00:00:00", "2000-02-29 00:00:00.000"},
      {"1753-01-01 00:00:00", "1753-01-01 00:00:00.000"},
      {"9999-12-31 23:59:59", "9999-12-31 23:59:59.000"},
      {"2024-05-06 25:00:00", std::nullopt, 241},
      {"2024-13-01 00:00:00", std::nullopt, 242},
      {"2023-02-29 00:00:00", std::nullopt, 242},
      {"2024-00-10 00:00:00", std::nullopt, 242},
      {"2024-04-31 00:00:00", std::nullopt, 242},
      {"20241301", std::nullopt, 242},
      {"2024-05-06 07:60:00", std::nullopt, 241},
      {"1752-12-31 00:00:00", std::nullopt, 242},
      {"9999-12-31 23:59:59.999", std::nullopt, 242},  // rounds past the last day
      {"20100-01-01 00:00:00", std::nullopt, 241},
      {"2024-05-06 07:08:09.1234", std::nullopt, 241},
      {"2024-5-6T07:08:09", std::nullopt, 241},  // ISO 8601 wants two-digit fields
      {"2024/05/06T07:08:09", std::nullopt, 241},
      {"ontem", std::nullopt, 241},
  };
  Cliente c(porta());
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.texto);
    // A new table for each case, so that the check sees the row of this case or none at all.
    ASSERT_TRUE(servidor_.Executar("DROP TABLE Datas").empty());
    ASSERT_TRUE(servidor_.Executar("CREATE TABLE Datas (d datetime NULL)").empty());
    Saida s = c.Chamar("INSERT INTO Datas (d) VALUES (@p1)", {caso.texto});
    if (caso.guardado) {
      EXPECT_TRUE(s.ok) << s.mensagem;
      EXPECT_THAT(coluna("Datas", "d"), ElementsAre(caso.guardado));
    } else {
      EXPECT_EQ(s.nativo, caso.erro);
      EXPECT_EQ(s.mensagem, caso.erro == 241 ? kErro241 : kErro242);
      EXPECT_TRUE(tabela("Datas").linhas.empty());
      // A comparison converts the text the same way.
      EXPECT_EQ(c.Chamar("SELECT d FROM Datas WHERE d = @p1", {caso.texto}).nativo, caso.erro);
    }
  }
}

// How a session comes by its date order: the login's default language,
// the one the client names in its login, SET LANGUAGE, SET DATEFORMAT.
struct SessaoDeTeste {
  std::string idiomaDoLogin;
  // Whether the server honours the language named in the client's login. When false, the login's
  // own language stays in force although the driver still names one.
  bool idiomaDoCliente;
  std::string pedidoDoCliente;  // what the driver names (empty: its us_english)
  std::string preparo;          // a batch run first on the connection
};
// Supplies the defaults that let the case tables leave out the client's language and the
// preparation.
SessaoDeTeste sessao(std::string idiomaDoLogin, bool idiomaDoCliente, std::string pedidoDoCliente = "",
                     std::string preparo = "") {
  return {std::move(idiomaDoLogin), idiomaDoCliente, std::move(pedidoDoCliente), std::move(preparo)};
}

// Covers just the server's half of the session; pedidoDoCliente and preparo are applied later, in
// Abrir.
devdb::Opcoes opcoesDaSessao(const SessaoDeTeste& s) {
  devdb::Opcoes o = opcoesDeTeste();
  o.idioma = s.idiomaDoLogin;
  o.idiomaDoCliente = s.idiomaDoCliente;
  return o;
}

// A devdb of its own and one connection to it in the session's state.
struct DevdbDaSessao {
  explicit DevdbDaSessao(const SessaoDeTeste& s) : sessao(s), servidor(opcoesDaSessao(s)) {}
  // Starts devdb, logs in as the session says and runs its preparation.
  void Abrir() {
    std::string erro;
    // ASSERT leaves only this function, so callers have to wrap Abrir in ASSERT_NO_FATAL_FAILURE.
    // Otherwise they would go on and dereference a null cliente.
    ASSERT_TRUE(servidor.Iniciar(&erro)) << erro;
    // Created here and not in the constructor because the port is known only after Iniciar.
    cliente = std::make_unique<Cliente>(servidor.Porta(), kUsuario, kSenha, kBanco, sessao.pedidoDoCliente);
    ASSERT_TRUE(cliente->login().ok) << cliente->login().mensagem;
    if (!sessao.preparo.empty()) {
      ASSERT_TRUE(cliente->Lote(sessao.preparo).ok) << sessao.preparo;
    }
  }
  SessaoDeTeste sessao;
  devdb::Servidor servidor;
  // Declared after servidor so that it is destroyed first and the client disconnects while the
  // server still exists.
  std::unique_ptr<Cliente> cliente;
};

// Under dmy a text that starts with the year is read as year, day, month: 2026-04-03 is stored as
// 4 March, and 2026-04-13 would need a month 13 and gives 242. The form with 'T' and the
// unseparated digits do not depend on the order. Day 13 tells the orders apart by an error, day 3
// by a swap.
TEST(DevdbIdioma, DateTextsAreReadInTheSessionsDateOrder) {
  const SessaoDeTeste americana = sessao("us_english", true);
  // False is what makes this session Brazilian: the driver names us_english in every case that
  // gives no other language.
  const SessaoDeTeste brasileira = sessao("brazilian", false);
  const SessaoDeTeste britanica = sessao("us_english", true, "", "SET LANGUAGE british");
  struct Caso {
    const char* nome;
    SessaoDeTeste sessao;
    std::string texto;
    std::optional<std::string> guardado;  // nullopt: error 242
  } casos[] = {
      {"mdy reads year-first texts as year, month, day", americana, "2026-04-03 10:20:30", "2026-04-03 10:20:30.000"},
      {"mdy, day 13", americana, "2026-04-13 10:20:30", "2026-04-13 10:20:30.000"},
      {"a dmy login swaps day and month", brasileira, "2026-04-03 10:20:30", "2026-03-04 10:20:30.000"},
      {"a dmy login refuses a day past 12", brasileira, "2026-04-13 10:20:30", std::nullopt},
      {"dmy with slashes and a date alone", brasileira, "2026/04/03", "2026-03-04 00:00:00.000"},
      {"ISO 8601 is read the same under dmy", brasileira, "2026-04-13T10:20:30", "2026-04-13 10:20:30.000"},
      {"unseparated digits are read the same under dmy", brasileira, "20260413 10:20:30", "2026-04-13 10:20:30.000"},
      {"SET LANGUAGE british", britanica, "2026-04-03 10:20:30", "2026-03-04 10:20:30.000"},
      {"SET LANGUAGE british, day 13", britanica, "2026-04-13 10:20:30", std::nullopt},
      {"SET DATEFORMAT ymd mends a dmy login", sessao("brazilian", false, "", "SET DATEFORMAT ymd"),
       "2026-04-13 10:20:30", "2026-04-13 10:20:30.000"},
      {"SET DATEFORMAT dmy under us_english", sessao("us_english", true, "", "SET DATEFORMAT dmy"),
       "2026-04-03 10:20:30", "2026-03-04 10:20:30.000"},
      {"SET DATEFORMAT ydm", sessao("us_english", true, "", "SET DATEFORMAT YDM"), "2026-04-03", "2026-03-04 00:00:00.000"},
      {"SET LANGUAGE brings back its own order", sessao("us_english", true, "", "SET DATEFORMAT dmy; SET LANGUAGE us_english"),
       "2026-04-13 10:20:30", "2026-04-13 10:20:30.000"},
      {"the language the client names wins over the login's", sessao("brazilian", true),
       "2026-04-13 10:20:30", "2026-04-13 10:20:30.000"},
      {"a client that names British", sessao("us_english", true, "British"), "2026-04-03 10:20:30", "2026-03-04 10:20:30.000"},
      {"German is dmy too", sessao("german", false), "2026-04-03 10:20:30", "2026-03-04 10:20:30.000"},
      {"Japanese is ymd", sessao("japanese", false), "2026-04-13 10:20:30", "2026-04-13 10:20:30.000"},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nome);
    // Server and connection are built anew for each case, because the language is an option of the
    // server and a SET lasts as long as its session.
    DevdbDaSessao d(caso.sessao);
    ASSERT_NO_FATAL_FAILURE(d.Abrir());
    devdb::Servidor& servidor = d.servidor;
    Cliente& c = *d.cliente;
    ASSERT_TRUE(servidor.Executar("CREATE TABLE Datas (d datetime NULL)").empty());
    Saida s = c.Chamar("INSERT INTO Datas (d) VALUES (@p1)", {caso.texto});
    auto guardado = servidor.LerTabela("Datas");
    ASSERT_TRUE(guardado.has_value());
    if (caso.guardado) {
      ASSERT_TRUE(s.ok) << s.mensagem;
      ASSERT_EQ(guardado->linhas.size(), 1u);
      EXPECT_EQ(guardado->linhas[0][0], caso.guardado);
      // A look-up with the same text reads it the same way and finds the row.
      EXPECT_EQ(c.Chamar("SELECT d FROM Datas WHERE d = @p1", {caso.texto}).linhas.size(), 1u);
    } else {
      EXPECT_EQ(s.nativo, 242);
      EXPECT_EQ(s.mensagem, kErro242);
      EXPECT_TRUE(guardado->linhas.empty());
      EXPECT_EQ(c.Chamar("SELECT d FROM Datas WHERE d = @p1", {caso.texto}).nativo, 242);
    }
  }
}

TEST(DevdbIdioma, TheSessionsLanguageAndItsChanges) {
  struct Caso {
    const char* nome;
    SessaoDeTeste sessao;
    // One row of one cell. The server answers with the language's own name, so an alias such as
    // "Brazilian" comes back as "Português (Brasil)".
    Linha esperado;  // @@LANGUAGE, after the preparation
  } casos[] = {
      {"the driver names us_english", sessao("brazilian", true), {"us_english"}},
      {"the login's own", sessao("brazilian", false), {"Português (Brasil)"}},
      {"by alias", sessao("british english", false), {"British"}},
      {"the client's by name", sessao("us_english", true, "Deutsch"), {"Deutsch"}},
      {"SET LANGUAGE by alias", sessao("us_english", true, "", "SET LANGUAGE Brazilian"), {"Português (Brasil)"}},
      {"SET LANGUAGE quoted", sessao("us_english", true, "", "SET LANGUAGE 'Português (Brasil)'"), {"Português (Brasil)"}},
      {"SET LANGUAGE bracketed", sessao("brazilian", false, "", "SET LANGUAGE [us_english]"), {"us_english"}},
      {"SET DATEFORMAT leaves the language", sessao("british", false, "", "SET DATEFORMAT ymd"), {"British"}},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nome);
    DevdbDaSessao d(caso.sessao);
    ASSERT_NO_FATAL_FAILURE(d.Abrir());
    EXPECT_THAT(d.cliente->Lote("SELECT @@LANGUAGE").linhas, ElementsAre(caso.esperado));
    // Another connection starts afresh.
    Cliente outra(d.servidor.Porta(), kUsuario, kSenha, kBanco, caso.sessao.pedidoDoCliente);
    // Limited to cases where the new connection must be us_english: the server follows the client
    // and the driver names its default. There a changed answer could only come from the first
    // connection's SET.
    if (!caso.sessao.preparo.empty() && caso.sessao.idiomaDoCliente && caso.sessao.pedidoDoCliente.empty()) {
      EXPECT_THAT(outra.Lote("SELECT @@LANGUAGE").linhas, ElementsAre(Linha{"us_english"}));
    }
  }
}

TEST(DevdbIdioma, UnknownLanguagesAndDateOrdersAreRefused) {
  devdb::Opcoes o = opcoesDeTeste();
  o.idioma = "klingon";
  devdb::Servidor recusado(o);
  std::string erro;
  // The language is checked at start, so a wrong option is reported through the return value and
  // erro and not at the first login.
  EXPECT_FALSE(recusado.Iniciar(&erro));
  EXPECT_EQ(erro, "unknown language 'klingon'");

  devdb::Servidor servidor(opcoesDeTeste());
  ASSERT_TRUE(servidor.Iniciar(&erro)) << erro;
  Cliente c(servidor.Porta());
  Saida idioma = c.Lote("SET LANGUAGE klingon");
  EXPECT_EQ(idioma.nativo, 2732);
  EXPECT_EQ(idioma.mensagem,
            "SET LANGUAGE failed because 'klingon' is not an official language name or a language alias on this "
            "SQL Server.");
  Saida ordem = c.Lote("SET DATEFORMAT xyz");
  EXPECT_EQ(ordem.nativo, 2741);
  EXPECT_EQ(ordem.mensagem, "SET DATEFORMAT date order 'xyz' is invalid.");
  // Neither changed the session.
  EXPECT_THAT(c.Lote("SELECT @@LANGUAGE").linhas, ElementsAre(Linha{"us_english"}));
  ASSERT_TRUE(servidor.Executar("CREATE TABLE Datas (d datetime NULL)").empty());
  // The day 13 is chosen to prove the order: had the refused SET left the session in dmy, this
  // text would fail as month 13.
  EXPECT_TRUE(c.Chamar("INSERT INTO Datas (d) VALUES (@p1)", {"2026-04-13 00:00:00"}).ok);
}

TEST_F(Devdb, IntegersOutsideIntAreArithmeticOverflow) {
  Cliente c(porta());
  const std::string sql = "INSERT INTO RK3_Status (id) VALUES (@p1)";
  // The two ends of the int range must be accepted, and one past the upper end refused. The
  // parameter travels as bigint, so the overflow arises on conversion to the column.
  EXPECT_TRUE(c.Chamar(sql, {std::int64_t{2147483647}}).ok);
  EXPECT_TRUE(c.Chamar(sql, {std::int64_t{-2147483648LL}}).ok);
  Saida s = c.Chamar(sql, {std::int64_t{2147483648LL}});
  EXPECT_EQ(s.nativo, 8115);
  EXPECT_EQ(s.mensagem, "Arithmetic overflow error converting expression to data type int.");
  // The two rows at the limits; the refused value left none.
  EXPECT_EQ(tabela("RK3_Status").linhas.size(), 2u);
  // A text that is no number in an int column.
  EXPECT_EQ(c.Chamar(sql, {std::string("12a")}).nativo, 245);
  // Too long for varchar(50).
  Saida longo = c.Chamar("INSERT INTO RK3_Status (ip) VALUES (@p1)", {std::string(51, '9')});
  EXPECT_EQ(longo.nativo, 2628);
}

// ---- errors and the limits of the subset ----

TEST_F(Devdb, ErrorsCarrySqlServerNumbersAndTexts) {
  Cliente c(porta());
  struct Caso {
    std::string sql;
    int numero;
    // Empty means that only the error number is compared.
    std::string mensagem;
  } casos[] = {
      {"SELECT * FROM RK3_9_Amostra", 208, "Invalid object name 'RK3_9_Amostra'."},
      {"SELECT nada FROM RK3_Status", 207, "Invalid column name 'nada'."},
      {"UPDATE RK3_Status SET nada = 1 WHERE id = 1", 207, "Invalid column name 'nada'."},
      {"INSERT INTO RK3_Status (id, nada) VALUES (1, 2)", 207, "Invalid column name 'nada'."},
      {"INSERT INTO RK3_Status (id, ip) VALUES (1)", 109, ""},
      {"SELECT * FROM RK3_Status WHERE id = @p9", 137, "Must declare the scalar variable \"@p9\"."},
      {"SELECT * FROM RK3_Status WHERE", 102, "Incorrect syntax near 'WHERE'."},
      {"SELECT 'aberto", 105, ""},
      {"DELETE FROM RK3_Status", 50000, "devdb runs only a subset of T-SQL; not supported near 'DELETE'."},
      {"SELECT * FROM RK3_Status ORDER BY id", 50000, "devdb runs only a subset of T-SQL; not supported near 'ORDER'."},
      {"SELECT * FROM RK3_Status WHERE id > 1", 50000, "devdb runs only a subset of T-SQL; not supported near '>'."},
      {"DROP TABLE Nenhuma", 3701, ""},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.sql);
    Saida s = c.Lote(caso.sql);
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.nativo, caso.numero);
    if (!caso.mensagem.empty()) {
      EXPECT_EQ(s.mensagem, caso.mensagem);
    }
  }
  // The refused INSERT and UPDATE statements in the list must not have left anything in the table.
  EXPECT_TRUE(tabela("RK3_Status").linhas.empty());
  // The connection goes on after every error.
  EXPECT_TRUE(c.Lote("SELECT 1").ok);
}

TEST_F(Devdb, TablesFromTestsTakeLiteralsNullsAndAnyColumnCount) {
  // The server starts with a table of this name; dropping it lets a test put its own with other
  // columns in its place.
  EXPECT_EQ(servidor_.Executar("DROP TABLE RK3_DescrOcorr"), "");
  EXPECT_EQ(servidor_.Executar("CREATE TABLE RK3_DescrOcorr (Codigo int, Descricao varchar(255), A text, B int)"), "");
  // A doubled quote inside a literal stands for one quote, so the stored text is Sem 'nome'. The
  // lower-case name reaches the same table.
  EXPECT_EQ(servidor_.Executar("INSERT INTO rk3_descrocorr VALUES (-1, N'Sem ''nome''', NULL, 4)"), "");
  // Names a single column; the other three must become NULL.
  EXPECT_EQ(servidor_.Executar("INSERT INTO RK3_DescrOcorr (B) VALUES (1)"), "");
  EXPECT_EQ(servidor_.Executar("SELECT * FROM Nenhuma"), "Invalid object name 'Nenhuma'.");
  EXPECT_EQ(servidor_.LerTabela("Nenhuma"), std::nullopt);
  Cliente c(porta());
  Saida s = c.Lote("SELECT * FROM [RK3_DescrOcorr]");
  ASSERT_TRUE(s.ok) << s.mensagem;
  EXPECT_THAT(s.colunas, ElementsAre("Codigo", "Descricao", "A", "B"));
  EXPECT_THAT(s.linhas, ElementsAre(Linha{"-1", "Sem 'nome'", std::nullopt, "4"},
                                    Linha{std::nullopt, std::nullopt, std::nullopt, "1"}));
}

// ---- what tests see of the traffic ----

TEST_F(Devdb, RequestLogShowsConnectionKindTextAndParameters) {
  {
    // Opened and closed first so that the connection under test is not the server's first one.
    Cliente a(porta());
    ASSERT_TRUE(a.Lote("SELECT * FROM RK3_Status").ok);
  }
  Cliente b(porta());
  // Clearing the log does not restart the connection numbers, as the check for at least 2 below
  // shows.
  servidor_.LimparRequisicoes();
  ASSERT_TRUE(b.Lote("SELECT * FROM RK3_Status").ok);
  ASSERT_TRUE(b.Chamar("UPDATE RK3_Status SET EventoAtualizado = @p1 WHERE id = @p2",
                       {std::string("2024-05-06 07:08:09"), std::int64_t{4}})
                  .ok);
  auto pedidos = servidor_.Requisicoes();
  ASSERT_EQ(pedidos.size(), 2u);
  EXPECT_FALSE(pedidos[0].rpc);
  EXPECT_EQ(pedidos[0].texto, "SELECT * FROM RK3_Status");
  EXPECT_EQ(pedidos[0].conexao, pedidos[1].conexao);
  EXPECT_GE(pedidos[0].conexao, 2);
  EXPECT_EQ(pedidos[1].declaracoes, "@p1 nvarchar(19),@p2 bigint");
  ASSERT_EQ(pedidos[1].parametros.size(), 2u);
  // Values are matched to their declarations by position, so they arrive without a name.
  EXPECT_EQ(pedidos[1].parametros[0].nome, "");
  EXPECT_EQ(pedidos[1].parametros[0].valor, "2024-05-06 07:08:09");
  EXPECT_EQ(pedidos[1].parametros[1].tipo, "bigint");
  EXPECT_EQ(pedidos[1].parametros[1].valor, "4");
  EXPECT_FALSE(pedidos[1].parametros[1].nulo);
}

// The log keeps only the latest requests, and none when turned off; the
// requests are served all the same.
TEST(DevdbRegistro, KeepsTheLatestRequestsOrNoneWhenOff) {
  devdb::Opcoes o = opcoesDeTeste();
  o.requisicoesGuardadas = 3;
  devdb::Servidor servidor(o);
  ASSERT_TRUE(servidor.Iniciar());
  Cliente c(servidor.Porta());
  ASSERT_TRUE(c.login().ok) << c.login().mensagem;
  // Reads the log afresh on each call, which lets the test look at it after every change of the
  // bound.
  auto textos = [&] {
    std::vector<std::string> t;
    for (const auto& r : servidor.Requisicoes()) t.push_back(r.texto);
    return t;
  };
  // Five requests with a bound of three: the two oldest must be gone.
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(c.Lote("SELECT " + std::to_string(i)).ok);
  EXPECT_THAT(textos(), ElementsAre("SELECT 3", "SELECT 4", "SELECT 5"));
  servidor.GuardarRequisicoes(2);  // a smaller bound drops the oldest at once
  EXPECT_THAT(textos(), ElementsAre("SELECT 4", "SELECT 5"));
  servidor.GuardarRequisicoes(0);
  EXPECT_TRUE(textos().empty());
  EXPECT_TRUE(c.Chamar("INSERT INTO RK3_Status (id) VALUES (@p1)", {std::int64_t{9}}).ok);
  EXPECT_TRUE(textos().empty());
  // Turning the log on again must not bring back the INSERT served while it was off; the single
  // entry counted below is the UPDATE.
  servidor.GuardarRequisicoes(10);
  ASSERT_TRUE(c.Chamar("UPDATE RK3_Status SET ip = @p1 WHERE id = @p2", {std::string("x"), std::int64_t{9}}).ok);
  auto pedidos = servidor.Requisicoes();
  ASSERT_EQ(pedidos.size(), 1u);
  ASSERT_EQ(pedidos[0].parametros.size(), 2u);
  EXPECT_EQ(pedidos[0].parametros[1].valor, "9");
  auto status = servidor.LerTabela("RK3_Status");
  ASSERT_TRUE(status);
  ASSERT_EQ(status->linhas.size(), 1u);
  EXPECT_EQ(status->linhas[0][1], "x");
}

// ---- fault injection ----

TEST_F(Devdb, InjectedFailuresHitOnlyTheNextMatchingRequests) {
  Cliente c(porta());
  // The pattern is in lower case and the statements are not, so matching has to ignore case. The
  // other arguments are how many requests to fail and the error number and text to give.
  servidor_.FalharProximas("insert into rk3_status", 2, 1205, "Transaction was deadlocked.");
  const std::string sql = "INSERT INTO RK3_Status (id) VALUES (@p1)";
  // A request that does not match must neither fail nor use up one of the two failures.
  EXPECT_TRUE(c.Lote("SELECT * FROM RK3_Status").ok);
  for (int vez = 0; vez < 2; ++vez) {
    Saida s = c.Chamar(sql, {std::int64_t{1}});
    EXPECT_EQ(s.nativo, 1205);
    EXPECT_EQ(s.mensagem, "Transaction was deadlocked.");
  }
  EXPECT_TRUE(c.Chamar(sql, {std::int64_t{1}}).ok);
  // One row from three attempts: an injected failure is answered without running the statement.
  EXPECT_EQ(tabela("RK3_Status").linhas.size(), 1u);
}

TEST_F(Devdb, LatencyDelaysEveryAnswer) {
  Cliente c(porta());
  // Set after the login, so that the time measured below is that of one query.
  servidor_.Latencia(std::chrono::milliseconds(300));
  auto inicio = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.Lote("SELECT 1").ok);
  EXPECT_GE(std::chrono::steady_clock::now() - inicio, std::chrono::milliseconds(300));
  servidor_.Latencia(std::chrono::milliseconds(0));
}

TEST_F(Devdb, DroppedConnectionsFailAndNewOnesWork) {
  Cliente antiga(porta());
  ASSERT_TRUE(antiga.Lote("SELECT 1").ok);
  servidor_.DerrubarConexoes();
  // The client object still believes it is connected, and the loss shows only when it sends the
  // next statement.
  Saida s = antiga.Lote("SELECT 1");
  EXPECT_FALSE(s.ok);
  Cliente nova(porta());
  EXPECT_TRUE(nova.Lote("SELECT 1").ok);
}

TEST_F(Devdb, StopsAndResumesListeningOnTheSamePort) {
  const std::uint16_t antes = porta();
  Cliente antiga(porta());
  servidor_.PararDeEscutar();
  EXPECT_FALSE(antiga.Lote("SELECT 1").ok);
  {
    Cliente recusada(antes);
    EXPECT_FALSE(recusada.login().ok);
  }
  ASSERT_TRUE(servidor_.VoltarAEscutar());
  EXPECT_EQ(porta(), antes);
  Cliente nova(antes);
  EXPECT_TRUE(nova.Lote("SELECT 1").ok) << nova.login().mensagem;
  // A dropped connection's thread counts itself out when it next runs,
  // which on a busy machine may be after the new login.
  const auto prazo = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (servidor_.ConexoesAbertas() > 1 && std::chrono::steady_clock::now() < prazo)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(servidor_.ConexoesAbertas(), 1) << "the dropped connection still counted 10 s later";
}

// ---- concurrency ----

TEST_F(Devdb, TwoHundredSimultaneousConnections) {
  constexpr int kConexoes = 200;
  // Holds the threads back until all have tried to log in, so that the connections are open at the
  // same moment. Without it, early threads could finish first and the maximum would fall short of
  // 200.
  std::barrier todasAbertas(kConexoes);
  std::vector<std::thread> threads;
  // One slot per thread, so no lock is needed. The slots are read only after the joins.
  std::vector<std::string> falhas(kConexoes);
  for (int i = 0; i < kConexoes; ++i) {
    // i is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      Cliente c(porta());
      if (!c.login().ok) falhas[i] = c.login().mensagem;
      // Comes before the check of the login on purpose: a thread that returned without arriving
      // would leave the others waiting forever.
      todasAbertas.arrive_and_wait();
      if (!c.login().ok) return;
      Saida s = c.Chamar("INSERT INTO RK3_Status (id, ip) VALUES (@p1, @p2)", {std::int64_t{i}, std::string("x")});
      if (!s.ok) falhas[i] = s.mensagem;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kConexoes; ++i) EXPECT_EQ(falhas[i], "") << i;
  EXPECT_EQ(servidor_.MaximoConexoes(), kConexoes);
  EXPECT_EQ(tabela("RK3_Status").linhas.size(), static_cast<std::size_t>(kConexoes));
}

// ---- bad input on the wire ----

int conectarTcp(std::uint16_t porta) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(porta);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  // After five seconds without data recv returns -1, so a server that keeps the connection open
  // fails the test instead of blocking it.
  timeval limite{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limite, sizeof limite);
  return fd;
}

TEST_F(Devdb, MalformedPacketsCloseTheConnectionOnly) {
  // LOGIN7 whose fields point past its end; a header shorter than itself;
  // a batch before any login.
  std::vector<std::vector<std::uint8_t>> envios = {
      {0x10, 0x01, 0x00, 0x66, 0, 0, 1, 0},
      {0x12, 0x01, 0x00, 0x04, 0, 0, 1, 0},
      {0x01, 0x01, 0x00, 0x0A, 0, 0, 1, 0, 'x', 0},
  };
  // Grows the packet to the 0x66 bytes its header declares, so that the server has it whole and
  // must judge its contents, not wait for the rest.
  envios[0].resize(0x66, 0xFF);
  for (const auto& envio : envios) {
    int fd = conectarTcp(porta());
    ASSERT_GE(fd, 0);
    // MSG_NOSIGNAL turns a write to a closed socket into an error return; otherwise SIGPIPE would
    // end the whole test program.
    ASSERT_EQ(send(fd, envio.data(), envio.size(), MSG_NOSIGNAL), static_cast<ssize_t>(envio.size()));
    char resto[64];
    EXPECT_EQ(recv(fd, resto, sizeof resto, 0), 0);  // closed, nothing answered
    close(fd);
  }
  // An ordinary client must still be served after the three bad ones.
  Cliente c(porta());
  EXPECT_TRUE(c.Lote("SELECT 1").ok);
}

// ---- Debian's stock clients ----

// Runs a shell command with `entrada` on its standard input; its output.
std::string rodar(const std::string& comando, const std::string& entrada) {
  // A writable array because mkstemp replaces the X characters with the name it chose.
  char modelo[] = "/tmp/devdb-entrada-XXXXXX";
  int fd = mkstemp(modelo);
  // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void.
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, entrada.data(), entrada.size()), static_cast<ssize_t>(entrada.size()));
  close(fd);
  std::string saida;
  // The shell reads the temporary file as standard input, and 2>&1 adds the error output so that a
  // failing client's message shows up in the test's report. comando reaches the shell unquoted, so
  // callers must quote what needs it.
  FILE* p = popen((comando + " < " + modelo + " 2>&1").c_str(), "r");
  char buffer[4096];
  while (p && fgets(buffer, sizeof buffer, p)) saida += buffer;
  if (p) pclose(p);
  // Removed only after pclose has waited for the command, which reads its input from this file.
  unlink(modelo);
  return saida;
}

// The catalogue as an administrator's tool reads it: the views describe the
// tables as created, in SQL Server's own terms.
TEST_F(Devdb, CatalogueViewsDescribeTheTablesAndTheConnection) {
  Cliente c(porta());
  ASSERT_TRUE(c.login().ok) << c.login().mensagem;

  auto colunas = c.Chamar("SELECT COLUMN_NAME, DATA_TYPE, CHARACTER_MAXIMUM_LENGTH, ORDINAL_POSITION, IS_NULLABLE "
                          "FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = @p1",
                          {"RK3_DescrOcorr"});
  ASSERT_TRUE(colunas.ok) << colunas.mensagem;
  EXPECT_THAT(colunas.linhas, ElementsAre(Linha{"Codigo", "int", std::nullopt, "1", "NO"},
                                          Linha{"Descricao", "varchar", "255", "2", "YES"},
                                          Linha{"Observacao", "varchar", "255", "3", "YES"}));
  ASSERT_TRUE(c.Lote("CREATE TABLE Tipos (a bigint, b nvarchar(max), c text, d ntext, e datetime, f uniqueidentifier)").ok);
  auto tipos = c.Lote("SELECT DATA_TYPE, CHARACTER_MAXIMUM_LENGTH FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = 'tipos'");
  ASSERT_TRUE(tipos.ok) << tipos.mensagem;
  EXPECT_THAT(tipos.linhas, ElementsAre(Linha{"bigint", std::nullopt}, Linha{"nvarchar", "-1"},
                                        Linha{"text", "2147483647"}, Linha{"ntext", "1073741823"},
                                        Linha{"datetime", std::nullopt}, Linha{"uniqueidentifier", std::nullopt}));

  auto tabelas = c.Lote("SELECT TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE FROM INFORMATION_SCHEMA.TABLES");
  ASSERT_TRUE(tabelas.ok) << tabelas.mensagem;
  EXPECT_THAT(tabelas.linhas, ElementsAre(Linha{"dbo", "RK3_DescrOcorr", "BASE TABLE"},
                                          Linha{"dbo", "RK3_Status", "BASE TABLE"}, Linha{"dbo", "Tipos", "BASE TABLE"}));

  auto banco = c.Lote("SELECT name, collation_name FROM sys.databases WHERE name = DB_NAME()");
  ASSERT_TRUE(banco.ok) << banco.mensagem;
  EXPECT_THAT(banco.linhas, ElementsAre(Linha{kBanco, "SQL_Latin1_General_CP1_CI_AS"}));

  // The connection's own row: TDS 7.4 as an int, no TLS, SQL Server authentication.
  auto conexao = c.Lote("SELECT encrypt_option, protocol_version, auth_scheme, net_transport "
                        "FROM sys.dm_exec_connections WHERE session_id = @@SPID");
  ASSERT_TRUE(conexao.ok) << conexao.mensagem;
  EXPECT_THAT(conexao.linhas, ElementsAre(Linha{"FALSE", "1946157060", "SQL", "TCP"}));

  auto idiomas = c.Lote("SELECT name, dateformat FROM sys.syslanguages WHERE name = @@LANGUAGE");
  ASSERT_TRUE(idiomas.ok) << idiomas.mensagem;
  EXPECT_THAT(idiomas.linhas, ElementsAre(Linha{"us_english", "mdy"}));

  EXPECT_EQ(c.Lote("SELECT * FROM sys.objetos").nativo, 208);
  EXPECT_EQ(c.Lote("SELECT GETDATE()").nativo, 50000);
}

TEST(DevdbCatalogo, ReportsTheCollationItWasGiven) {
  devdb::Opcoes o = opcoesDeTeste();
  o.colacao = "Latin1_General_100_CS_AS";
  devdb::Servidor s(o);
  std::string erro;
  ASSERT_TRUE(s.Iniciar(&erro)) << erro;
  Cliente c(s.Porta());
  auto banco = c.Lote("SELECT collation_name FROM sys.databases WHERE name = DB_NAME()");
  ASSERT_TRUE(banco.ok) << banco.mensagem;
  EXPECT_THAT(banco.linhas, ElementsAre(Linha{"Latin1_General_100_CS_AS"}));
}

// A right taken away is reported by HAS_PERMS_BY_NAME and refused to the
// statements that need it, with SQL Server's numbers; the others go on.
TEST(DevdbDireitos, DeniedRightsAreReportedAndRefused) {
  const std::string direitos =
      "SELECT HAS_PERMS_BY_NAME(DB_NAME(), 'DATABASE', 'CREATE TABLE'), HAS_PERMS_BY_NAME(SCHEMA_NAME(), 'SCHEMA', "
      "'ALTER'), HAS_PERMS_BY_NAME('RK3_Status', 'OBJECT', 'SELECT'), HAS_PERMS_BY_NAME('dbo.RK3_Status', 'OBJECT', "
      "'INSERT'), HAS_PERMS_BY_NAME('[RK3_Status]', 'OBJECT', 'UPDATE'), HAS_PERMS_BY_NAME('RK3_DescrOcorr', "
      "'OBJECT', 'SELECT'), HAS_PERMS_BY_NAME('Nenhuma', 'OBJECT', 'SELECT'), HAS_PERMS_BY_NAME('outro', "
      "'DATABASE', 'CREATE TABLE')";
  const std::string criar =
      "IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_NAME = 'RK3_7_Amostra') "
      "CREATE TABLE RK3_7_Amostra ([ID] [int] NULL)";
  struct Caso {
    const char* negado;
    Linha relatados;  // the eight answers of `direitos`
    std::string instrucao;
    int erro;  // 0: runs
  } casos[] = {
      {nullptr, {"1", "1", "1", "1", "1", "1", std::nullopt, std::nullopt}, criar, 0},
      {"CREATE TABLE", {"0", "1", "1", "1", "1", "1", std::nullopt, std::nullopt}, criar, 262},
      {"create table", {"0", "1", "1", "1", "1", "1", std::nullopt, std::nullopt}, "CREATE TABLE T (a int)", 262},
      {"ALTER ON SCHEMA::dbo", {"1", "0", "1", "1", "1", "1", std::nullopt, std::nullopt}, criar, 2760},
      {"SELECT ON RK3_Status", {"1", "1", "0", "1", "1", "1", std::nullopt, std::nullopt},
       "SELECT TOP(1) id FROM RK3_Status WHERE id = 1", 229},
      {"INSERT ON RK3_Status", {"1", "1", "1", "0", "1", "1", std::nullopt, std::nullopt},
       "INSERT INTO RK3_Status (id, ip) VALUES (1, 'x')", 229},
      {"UPDATE ON RK3_Status", {"1", "1", "1", "1", "0", "1", std::nullopt, std::nullopt},
       "UPDATE RK3_Status SET ip = 'x' WHERE id = 1", 229},
      {"SELECT ON RK3_DescrOcorr", {"1", "1", "1", "1", "1", "0", std::nullopt, std::nullopt},
       "SELECT * FROM RK3_DescrOcorr", 229},
      {"VIEW SERVER STATE", {"1", "1", "1", "1", "1", "1", std::nullopt, std::nullopt},
       "SELECT * FROM sys.dm_exec_connections", 297},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.negado ? caso.negado : "nothing denied");
    devdb::Opcoes o = opcoesDeTeste();
    if (caso.negado) o.negados.push_back(caso.negado);
    devdb::Servidor s(o);
    std::string erro;
    ASSERT_TRUE(s.Iniciar(&erro)) << erro;
    Cliente c(s.Porta());
    auto relatados = c.Lote(direitos);
    ASSERT_TRUE(relatados.ok) << relatados.mensagem;
    EXPECT_THAT(relatados.linhas, ElementsAre(caso.relatados));
    auto r = c.Lote(caso.instrucao);
    EXPECT_EQ(r.nativo, caso.erro) << r.mensagem;
    EXPECT_EQ(r.ok, caso.erro == 0) << r.mensagem;
    // The administrator's own connection keeps every right.
    EXPECT_EQ(s.Executar(caso.instrucao), "");
  }
}

TEST(DevdbDireitos, RefusalsReadAsSqlServerWordsThem) {
  devdb::Opcoes o = opcoesDeTeste();
  o.negados = {"CREATE TABLE", "INSERT ON RK3_Status"};
  devdb::Servidor s(o);
  std::string erro;
  ASSERT_TRUE(s.Iniciar(&erro)) << erro;
  Cliente c(s.Porta());
  EXPECT_THAT(c.Lote("CREATE TABLE T (a int)").mensagem,
              HasSubstr("CREATE TABLE permission denied in database 'telvora'."));
  EXPECT_THAT(c.Lote("INSERT INTO RK3_Status (id) VALUES (1)").mensagem,
              HasSubstr("The INSERT permission was denied on the object 'RK3_Status', database 'telvora', schema 'dbo'."));
}

// Adds one known row for the command-line clients to read, on top of the started server.
class DevdbClientesDebian : public Devdb {
 protected:
  void SetUp() override {
    // The base must run first, since the INSERT needs a started server.
    Devdb::SetUp();
    ASSERT_TRUE(servidor_.Executar("INSERT INTO RK3_Status (id, ip, Atualizado) VALUES (42, '10.0.0.42', "
                                   "'2024-05-06 07:08:09')")
                    .empty());
  }
};

TEST_F(DevdbClientesDebian, TsqlRunsABatch) {
  if (system("command -v tsql >/dev/null 2>&1") != 0) GTEST_SKIP() << "tsql is not installed (Debian's freetds-bin; scripts/setup testes installs it)";
  std::string saida = rodar("tsql -H 127.0.0.1 -p " + std::to_string(porta()) + " -U " + kUsuario + " -P " + kSenha +
                                " -D " + kBanco,
                            "SELECT * FROM RK3_Status\ngo\nexit\n");
  EXPECT_THAT(saida, HasSubstr("10.0.0.42"));
  EXPECT_THAT(saida, HasSubstr("(1 row affected)"));
}

TEST_F(DevdbClientesDebian, IsqlRunsABatch) {
  if (system("command -v isql >/dev/null 2>&1") != 0) GTEST_SKIP() << "isql is not installed (Debian's unixodbc; scripts/setup installs it)";
  std::string conexao = std::string("DRIVER=") + kDriver + ";SERVER=127.0.0.1;PORT=" + std::to_string(porta()) +
                        ";UID=" + kUsuario + ";PWD=" + kSenha + ";DATABASE=" + kBanco + ";TDS_Version=7.4";
  std::string saida = rodar("isql -b -d'|' -k '" + conexao + "'", "SELECT id, ip, Atualizado FROM RK3_Status\n");
  EXPECT_THAT(saida, HasSubstr("42|10.0.0.42|2024-05-06 07:08:09.000"));
}

}  // namespace

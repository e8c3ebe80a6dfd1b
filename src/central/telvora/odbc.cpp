#include "telvora/odbc.h"

#include <sql.h>
#include <sqlext.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace telvora {

// ---------------------------------------------------------------------------
// Rows

bool Linhas::Proxima() {
  if (fechada_ || proxima_ >= linhas.size()) {
    fechada_ = true;
    return false;
  }
  ++proxima_;
  return true;
}

void Linhas::Fechar() { fechada_ = true; }

Resultado<const std::vector<Linhas::Celula>*> Linhas::atual(std::size_t destinos) const {
  if (fechada_ || proxima_ == 0) return Erro{"não há linha atual para ler"};
  if (colunas != destinos) {
    return Erro{fmt::format("a linha tem {} colunas, não {}", colunas, destinos)};
  }
  return &linhas[proxima_ - 1];
}

namespace {

Resultado<void> lerInteiro(const Linhas::Celula& celula, std::size_t coluna, std::int64_t& destino) {
  if (celula.nula) return Erro{fmt::format("coluna {}: NULL não converte para inteiro", coluna)};
  std::string_view t = celula.texto;
  if (t.starts_with('+')) t.remove_prefix(1);
  std::int64_t v = 0;
  const auto [fim, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || fim != t.data() + t.size() || t.empty()) {
    return Erro{fmt::format("coluna {}: \"{}\" não converte para inteiro", coluna, celula.texto)};
  }
  destino = v;
  return Ok();
}

Resultado<void> lerTexto(const Linhas::Celula& celula, std::size_t coluna, std::string& destino) {
  if (celula.nula) return Erro{fmt::format("coluna {}: NULL não converte para texto", coluna)};
  destino = celula.texto;
  return Ok();
}

}  // namespace

Resultado<void> Linhas::Ler(std::int64_t& a) {
  auto linha = atual(1);
  if (!linha) return linha.erro();
  return lerInteiro((*linha.valor())[0], 1, a);
}

Resultado<void> Linhas::Ler(std::int64_t& a, std::string& b, std::string& c) {
  auto linha = atual(3);
  if (!linha) return linha.erro();
  const auto& l = *linha.valor();
  // Nothing is written unless the whole row converts.
  std::int64_t na = 0;
  std::string nb, nc;
  if (auto ok = lerInteiro(l[0], 1, na); !ok) return ok;
  if (auto ok = lerTexto(l[1], 2, nb); !ok) return ok;
  if (auto ok = lerTexto(l[2], 3, nc); !ok) return ok;
  a = na;
  b = std::move(nb);
  c = std::move(nc);
  return Ok();
}

namespace {

// ---------------------------------------------------------------------------
// ODBC

// One environment for the process, never freed: services may still run
// statements while the process ends. The driver manager's own pooling stays
// off (it has a known double free under threads); the pool is our own.
SQLHENV ambiente() {
  static const SQLHENV env = []() -> SQLHENV {
    SQLSetEnvAttr(SQL_NULL_HENV, SQL_ATTR_CONNECTION_POOLING, reinterpret_cast<SQLPOINTER>(SQL_CP_OFF),
                  SQL_IS_UINTEGER);
    SQLHENV e = SQL_NULL_HENV;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &e))) return SQL_NULL_HENV;
    SQLSetEnvAttr(e, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    return e;
  }();
  return env;
}

// "[FreeTDS][SQL Server]Invalid object name 'x'." -> "Invalid object name 'x'."
std::string_view semEtiquetas(std::string_view m) {
  while (m.starts_with('[')) {
    const auto fim = m.find(']');
    if (fim == std::string_view::npos) break;
    m.remove_prefix(fim + 1);
  }
  return m;
}

// The diagnostics of a failed call as one error; `perdida` tells whether
// they say the link to the server is gone (SQLSTATE class 08).
Erro erroOdbc(SQLSMALLINT tipo, SQLHANDLE handle, bool* perdida = nullptr) {
  std::string texto;
  std::string anterior;
  for (SQLSMALLINT i = 1;; ++i) {
    SQLCHAR estado[6] = {};
    SQLINTEGER nativo = 0;
    SQLSMALLINT tamanho = 0;
    std::string mensagem(SQL_MAX_MESSAGE_LENGTH, '\0');
    SQLRETURN r = SQLGetDiagRec(tipo, handle, i, estado, &nativo, reinterpret_cast<SQLCHAR*>(mensagem.data()),
                                static_cast<SQLSMALLINT>(mensagem.size()), &tamanho);
    if (r == SQL_SUCCESS_WITH_INFO && tamanho >= static_cast<SQLSMALLINT>(mensagem.size())) {
      mensagem.assign(static_cast<std::size_t>(tamanho) + 1, '\0');
      r = SQLGetDiagRec(tipo, handle, i, estado, &nativo, reinterpret_cast<SQLCHAR*>(mensagem.data()),
                        static_cast<SQLSMALLINT>(mensagem.size()), &tamanho);
    }
    if (!SQL_SUCCEEDED(r)) break;
    mensagem.resize(std::min<std::size_t>(static_cast<std::size_t>(tamanho), mensagem.size()));
    if (perdida && estado[0] == '0' && estado[1] == '8') *perdida = true;
    const std::string m(semEtiquetas(mensagem));
    if (m.empty() || m == anterior) continue;
    if (!texto.empty()) texto += "; ";
    texto += m;
    anterior = m;
  }
  if (texto.empty()) texto = "falha do driver ODBC sem diagnóstico";
  texto = "mssql: " + texto;
  return Erro{std::move(texto)};
}

std::size_t unidadesUtf16(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    n += c >= 0xF0 ? 2 : 1;            // four-byte sequences need a surrogate pair
  }
  return n;
}

constexpr std::size_t kMaxNvarchar = 4000;

}  // namespace

Resultado<void> IniciarOdbc() {
  if (ambiente() == SQL_NULL_HENV) return Erro{"mssql: não foi possível iniciar o ambiente ODBC"};
  return Ok();
}

// ---------------------------------------------------------------------------
// One connection

// The buffers bound to one execution; they must outlive SQLExecDirect.
struct Conexao::Ligacoes {
  explicit Ligacoes(std::size_t n) : textos(n), inteiros(n), indicadores(n) {}
  std::vector<std::string> textos;
  std::vector<std::int64_t> inteiros;
  std::vector<SQLLEN> indicadores;
};

// One of the connection's statement handles, lent to one operation. At
// scope end, results still pending are discarded and the parameters (bound
// to the operation's own buffers) are unbound.
struct Conexao::Comando {
  Comando(Conexao& c, bool comArgumentos) : conexao(c), chamada(comArgumentos) {}
  ~Comando() {
    if (h == SQL_NULL_HSTMT) return;
    if (!terminado) SQLFreeStmt(h, SQL_CLOSE);
    if (chamada) SQLFreeStmt(h, SQL_RESET_PARAMS);
  }
  Conexao& conexao;
  const bool chamada;
  SQLHSTMT h = SQL_NULL_HSTMT;
  bool terminado = false;  // every result has been read
};

Conexao::~Conexao() {
  for (SQLHSTMT h : {lote_, chamada_}) {
    if (h != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, h);
  }
  SQLDisconnect(dbc_);
  SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
}

Resultado<std::unique_ptr<Conexao>> Conexao::Abrir(const std::string& textoOdbc) {
  SQLHDBC dbc = SQL_NULL_HDBC;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, ambiente(), &dbc))) {
    return Erro{"mssql: não foi possível alocar uma conexão ODBC"};
  }
  const SQLRETURN r = SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(const_cast<char*>(textoOdbc.c_str())),
                                       SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
  if (!SQL_SUCCEEDED(r)) {
    Erro e = erroOdbc(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    return e;
  }
  return std::unique_ptr<Conexao>(new Conexao(dbc));
}

// One blank batch: the cheapest round trip the driver allows, as it refuses
// an empty text. Asking the driver (SQL_ATTR_CONNECTION_DEAD) costs no round
// trip but tells nothing here: it reports a link dead only once a read or
// write on it has failed, not when the server has closed the socket. An
// answer of any kind, an error included, shows the link alive.
bool Conexao::Responde() {
  (void)Executar(" ", {});
  return !perdida_;
}

Resultado<void> Conexao::Executar(std::string_view sql, const Argumentos& args) {
  Comando cmd(*this, !args.empty());
  if (auto ok = executar(cmd, sql, args); !ok) return ok;
  // Later results may still carry the error of a later statement.
  for (;;) {
    const SQLRETURN r = SQLMoreResults(cmd.h);
    if (r == SQL_NO_DATA) {
      cmd.terminado = true;
      return Ok();
    }
    if (!SQL_SUCCEEDED(r)) return falha(cmd);
  }
}

Resultado<Linhas> Conexao::Consultar(std::string_view sql, const Argumentos& args, std::size_t limite) {
  Comando cmd(*this, !args.empty());
  if (auto ok = executar(cmd, sql, args); !ok) return ok.erro();
  Linhas linhas;
  SQLSMALLINT colunas = 0;
  for (;;) {
    if (!SQL_SUCCEEDED(SQLNumResultCols(cmd.h, &colunas))) return falha(cmd);
    if (colunas > 0) break;
    const SQLRETURN r = SQLMoreResults(cmd.h);
    if (r == SQL_NO_DATA) {
      cmd.terminado = true;
      return linhas;  // no result with rows at all
    }
    if (!SQL_SUCCEEDED(r)) return falha(cmd);
  }
  linhas.colunas = static_cast<std::size_t>(colunas);
  while (linhas.linhas.size() < limite) {
    const SQLRETURN r = SQLFetch(cmd.h);
    if (r == SQL_NO_DATA) break;
    if (!SQL_SUCCEEDED(r)) return falha(cmd);
    std::vector<Linhas::Celula> linha(linhas.colunas);
    for (std::size_t c = 0; c < linhas.colunas; ++c) {
      if (auto ok = lerCelula(cmd, static_cast<SQLUSMALLINT>(c + 1), linha[c]); !ok) return ok.erro();
    }
    linhas.linhas.push_back(std::move(linha));
  }
  return linhas;
}

Resultado<void> Conexao::prepararHandle(Comando& cmd) {
  Handle& h = cmd.chamada ? chamada_ : lote_;
  if (h == SQL_NULL_HSTMT) {
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &h))) {
      h = SQL_NULL_HSTMT;
      return erroOdbc(SQL_HANDLE_DBC, dbc_, &perdida_);
    }
    // Plain batches go as written: no rewriting of ODBC escape sequences.
    if (!cmd.chamada) SQLSetStmtAttr(h, SQL_ATTR_NOSCAN, reinterpret_cast<SQLPOINTER>(SQL_NOSCAN_ON), 0);
  }
  cmd.h = h;
  return Ok();
}

Erro Conexao::falha(const Comando& cmd) {
  Erro e = erroOdbc(SQL_HANDLE_STMT, cmd.h, &perdida_);
  // FreeTDS often reports a broken link as "Unknown error"; whether the
  // link is gone is best asked of the connection itself.
  SQLUINTEGER morta = SQL_CD_FALSE;
  if (SQL_SUCCEEDED(SQLGetConnectAttr(dbc_, SQL_ATTR_CONNECTION_DEAD, &morta, 0, nullptr)) &&
      morta == SQL_CD_TRUE) {
    perdida_ = true;
  }
  if (perdida_) e.texto += " (a conexão com o servidor caiu)";
  return e;
}

Resultado<void> Conexao::executar(Comando& cmd, std::string_view sql, const Argumentos& args) {
  if (auto ok = prepararHandle(cmd); !ok) return ok;
  SQLRETURN r;
  if (args.empty()) {
    r = SQLExecDirect(cmd.h, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.data())),
                      static_cast<SQLINTEGER>(sql.size()));
  } else {
    // The statement, its declarations and the values all travel as bound
    // parameters, so the driver sends one RPC of sp_executesql and never
    // looks inside the statement text.
    Ligacoes ligacoes(args.size() + 2);
    std::string declaracoes;
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (!declaracoes.empty()) declaracoes += ',';
      if (const auto* inteiro = std::get_if<std::int64_t>(&args[i])) {
        declaracoes += fmt::format("@p{} bigint", i + 1);
        ligacoes.inteiros[i + 2] = *inteiro;
      } else {
        const auto& texto = std::get<std::string>(args[i]);
        const std::size_t n = unidadesUtf16(texto);
        declaracoes += n == 0 || n > kMaxNvarchar ? fmt::format("@p{} nvarchar(max)", i + 1)
                                                  : fmt::format("@p{} nvarchar({})", i + 1, n);
        ligacoes.textos[i + 2] = texto;
      }
    }
    ligacoes.textos[0] = std::string(sql);
    ligacoes.textos[1] = std::move(declaracoes);
    std::string chamada = "{call sp_executesql(?,?";
    for (std::size_t i = 0; i < args.size(); ++i) chamada += ",?";
    chamada += ")}";
    for (std::size_t i = 0; i < args.size() + 2; ++i) {
      const bool inteiro = i >= 2 && std::holds_alternative<std::int64_t>(args[i - 2]);
      if (auto ok = ligar(cmd, static_cast<SQLUSMALLINT>(i + 1), inteiro, ligacoes, i); !ok) return ok;
    }
    r = SQLExecDirect(cmd.h, reinterpret_cast<SQLCHAR*>(chamada.data()), static_cast<SQLINTEGER>(chamada.size()));
  }
  if (r == SQL_SUCCESS || r == SQL_SUCCESS_WITH_INFO || r == SQL_NO_DATA) return Ok();
  return falha(cmd);
}

Resultado<void> Conexao::ligar(Comando& cmd, SQLUSMALLINT posicao, bool inteiro, Ligacoes& l, std::size_t i) {
  SQLRETURN r;
  if (inteiro) {
    l.indicadores[i] = 0;
    r = SQLBindParameter(cmd.h, posicao, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &l.inteiros[i], 0,
                         &l.indicadores[i]);
  } else {
    std::string& texto = l.textos[i];
    const std::size_t n = unidadesUtf16(texto);
    const bool longo = n > kMaxNvarchar;
    l.indicadores[i] = static_cast<SQLLEN>(texto.size());
    r = SQLBindParameter(cmd.h, posicao, SQL_PARAM_INPUT, SQL_C_CHAR, longo ? SQL_WLONGVARCHAR : SQL_WVARCHAR,
                         std::max<std::size_t>(n, 1), 0, texto.data(), static_cast<SQLLEN>(texto.size()),
                         &l.indicadores[i]);
  }
  if (!SQL_SUCCEEDED(r)) return falha(cmd);
  return Ok();
}

Resultado<void> Conexao::lerCelula(Comando& cmd, SQLUSMALLINT coluna, Linhas::Celula& celula) {
  char buffer[4096];
  celula.nula = false;
  celula.texto.clear();
  for (;;) {
    SQLLEN tamanho = 0;
    const SQLRETURN r = SQLGetData(cmd.h, coluna, SQL_C_CHAR, buffer, sizeof buffer, &tamanho);
    if (r == SQL_NO_DATA) return Ok();  // the previous part was the last
    if (!SQL_SUCCEEDED(r)) return falha(cmd);
    if (tamanho == SQL_NULL_DATA) {
      celula.nula = true;
      return Ok();
    }
    // A part that did not fit fills the buffer but for the terminating NUL.
    const bool parcial = tamanho == SQL_NO_TOTAL || tamanho >= static_cast<SQLLEN>(sizeof buffer);
    celula.texto.append(buffer, parcial ? sizeof buffer - 1 : static_cast<std::size_t>(tamanho));
    if (!parcial) return Ok();
  }
}

}  // namespace telvora

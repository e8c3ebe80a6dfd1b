#include "telvora/odbc.h"

#include <dirent.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sql.h>
#include <sys/socket.h>
#include <sqlext.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "telvora/utf8.h"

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
// they say the link to the server is gone (SQLSTATE class 08), `esgotou`
// whether the statement's deadline passed (HYT00).
Erro erroOdbc(SQLSMALLINT tipo, SQLHANDLE handle, bool* perdida = nullptr, bool* esgotou = nullptr) {
  std::string texto;
  std::string anterior;
  int numero = 0;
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
    if (esgotou && std::memcmp(estado, "HYT00", 5) == 0) *esgotou = true;
    if (numero == 0) numero = static_cast<int>(nativo);
    const std::string m(semEtiquetas(mensagem));
    if (m.empty() || m == anterior) continue;
    if (!texto.empty()) texto += "; ";
    texto += m;
    anterior = m;
  }
  if (texto.empty()) texto = "falha do driver ODBC sem diagnóstico";
  texto = "mssql: " + texto;
  return Erro{std::move(texto), numero};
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

// FreeTDS keeps its sockets to itself (no attribute hands one out, no
// setting of freetds.conf reaches these options) and opens each with
// keep-alive after 40 s of silence and a probe every 2 s, nine of them
// (the kernel's count): an idle connection a firewall forgot is known dead
// only after a minute, and one with a statement in flight only after the
// kernel's retransmissions give up, a quarter of an hour. So after each
// login every socket of this process that carries that signature gets
// short probes and TCP_USER_TIMEOUT (see kPrazoDoComando), which changes
// the signature: each is set once. Other threads' logins may set a socket
// of another connection: the same values, harmless. A descriptor closed
// and reused between the look and the setting can only be a socket opened
// in that instant, which these TCP options do not hurt.
void ajustarSoquetesDoDriver() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  const int proprio = dirfd(dir);
  const auto ler = [](int fd, int nivel, int opcao) {
    int valor = -1;
    socklen_t tamanho = sizeof valor;
    return getsockopt(fd, nivel, opcao, &valor, &tamanho) == 0 ? valor : -1;
  };
  while (const dirent* e = readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    if (e->d_name[0] < '0' || e->d_name[0] > '9' || fd == proprio) continue;
    if (ler(fd, SOL_SOCKET, SO_TYPE) != SOCK_STREAM || ler(fd, SOL_SOCKET, SO_KEEPALIVE) != 1) continue;
    if (ler(fd, IPPROTO_TCP, TCP_KEEPIDLE) != 40 || ler(fd, IPPROTO_TCP, TCP_KEEPINTVL) != 2) continue;
    const int esperaMs = static_cast<int>(std::chrono::milliseconds(kPrazoDoComando).count());
    const int ociosa = static_cast<int>(kOciosaSondadaApos.count());
    const int intervalo = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &esperaMs, sizeof esperaMs);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalo, sizeof intervalo);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &ociosa, sizeof ociosa);
  }
  closedir(dir);
}

// Every statement handle gets the deadline when it is made.
void definirPrazo(SQLHSTMT h) {
  SQLSetStmtAttr(h, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(kPrazoDoComando.count())),
                 0);
}

}  // namespace

Resultado<void> IniciarOdbc() {
  if (ambiente() == SQL_NULL_HENV) return Erro{"mssql: não foi possível iniciar o ambiente ODBC"};
  return Ok();
}

namespace {

Resultado<std::string> perguntarVersao(const std::string& biblioteca) {
  // Never closed: the driver manager loads the same library for the
  // connections, and a driver unloaded and loaded again redoes its TLS
  // library's set-up for nothing.
  void* driver = dlopen(biblioteca.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (driver == nullptr) {
    const char* motivo = dlerror();
    return Erro{fmt::format("mssql: o driver ODBC {} não pôde ser carregado: {}", biblioteca,
                            motivo ? motivo : "?")};
  }
  using Alocar = SQLRETURN (*)(SQLSMALLINT, SQLHANDLE, SQLHANDLE*);
  using DefinirAmbiente = SQLRETURN (*)(SQLHENV, SQLINTEGER, SQLPOINTER, SQLINTEGER);
  using Informar = SQLRETURN (*)(SQLHDBC, SQLUSMALLINT, SQLPOINTER, SQLSMALLINT, SQLSMALLINT*);
  using Liberar = SQLRETURN (*)(SQLSMALLINT, SQLHANDLE);
  const auto alocar = reinterpret_cast<Alocar>(dlsym(driver, "SQLAllocHandle"));
  const auto definir = reinterpret_cast<DefinirAmbiente>(dlsym(driver, "SQLSetEnvAttr"));
  const auto informar = reinterpret_cast<Informar>(dlsym(driver, "SQLGetInfo"));
  const auto liberar = reinterpret_cast<Liberar>(dlsym(driver, "SQLFreeHandle"));
  const Erro semVersao{fmt::format("mssql: o driver ODBC {} não informa a sua versão", biblioteca)};
  if (!alocar || !definir || !informar || !liberar) return semVersao;
  SQLHANDLE env = SQL_NULL_HANDLE, dbc = SQL_NULL_HANDLE;
  if (!SQL_SUCCEEDED(alocar(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) return semVersao;
  std::string versao;
  if (SQL_SUCCEEDED(definir(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0)) &&
      SQL_SUCCEEDED(alocar(SQL_HANDLE_DBC, env, &dbc))) {
    char texto[64] = {};
    SQLSMALLINT tamanho = 0;
    if (SQL_SUCCEEDED(informar(dbc, SQL_DRIVER_VER, texto, sizeof texto, &tamanho)))
      versao.assign(texto, strnlen(texto, sizeof texto));
    liberar(SQL_HANDLE_DBC, dbc);
  }
  liberar(SQL_HANDLE_ENV, env);
  if (versao.empty()) return semVersao;
  return versao;
}

}  // namespace

Resultado<std::string> VersaoDoDriver(const std::string& biblioteca) {
  static std::mutex mu;
  static std::map<std::string, Resultado<std::string>>* respostas = new std::map<std::string, Resultado<std::string>>;
  std::lock_guard lock(mu);
  auto it = respostas->find(biblioteca);
  if (it == respostas->end()) it = respostas->emplace(biblioteca, perguntarVersao(biblioteca)).first;
  return it->second;
}

// ---------------------------------------------------------------------------
// One connection

// A statement handle lent to one operation. At scope end, results still
// pending are discarded; bound parameters stay for the next call.
struct Conexao::Comando {
  ~Comando() {
    if (h != SQL_NULL_HSTMT && !terminado) SQLFreeStmt(h, SQL_CLOSE);
  }
  SQLHSTMT h = SQL_NULL_HSTMT;
  bool terminado = false;  // every result has been read
};

// The sp_executesql calls with one number of arguments: the call text, and
// the buffers its parameters are bound to. Parameter 1 is the statement,
// 2 the declarations, 3 onwards the arguments.
struct Conexao::Chamada {
  // How a parameter is bound now; a call whose value needs another binding
  // (an integer where a text was, another length or form) binds it anew.
  struct Ligacao {
    bool ligada = false;
    SQLSMALLINT tipoC = 0;
    std::size_t unidades = 0;  // a text's length in UTF-16 code units
    std::size_t bytes = 0;     // and in bytes, as bound
    const void* dados = nullptr;
    bool operator==(const Ligacao&) const = default;
  };

  explicit Chamada(std::size_t argumentos)
      : largos(argumentos + 2),
        inteiros(argumentos + 2),
        indicadores(argumentos + 2),
        ligacoes(argumentos + 2) {
    texto = "{call sp_executesql(?,?";
    for (std::size_t i = 0; i < argumentos; ++i) texto += ",?";
    texto += ")}";
  }
  ~Chamada() {
    if (h != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, h);
  }
  Chamada(const Chamada&) = delete;
  Chamada& operator=(const Chamada&) = delete;

  std::size_t argumentos() const { return largos.size() - 2; }

  SQLHSTMT h = SQL_NULL_HSTMT;
  std::string texto;
  // Texts go to the driver in UTF-16, which it passes on as they are;
  // handed UTF-8 it would convert each through iconv.
  std::vector<std::u16string> largos;
  std::vector<std::int64_t> inteiros;
  std::vector<SQLLEN> indicadores;
  std::vector<Ligacao> ligacoes;
  // What the declarations were built from, to build them again only when
  // an argument's kind or length changes: per argument, its length in
  // UTF-16 units, or kInteiro.
  std::vector<std::size_t> formas;
  static constexpr std::size_t kInteiro = SIZE_MAX;
  std::string declaracoes;
  std::string sql;  // the statement of the last call
};

Conexao::Conexao(Handle dbc) : dbc_(dbc) {}

Conexao::~Conexao() {
  chamadas_.clear();
  if (lote_ != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, lote_);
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
  ajustarSoquetesDoDriver();
  std::unique_ptr<Conexao> conexao(new Conexao(dbc));
  // Instants travel as 'YYYY-MM-DD hh:mm:ss' texts, which datetime reads by
  // the session's date order: under a dmy language (the login's, or the one
  // the driver names) they read year, day, month, so 4 March is stored as
  // 3 April and day 13 fails with error 242. A connection that could not be
  // set so is not used.
  if (auto ok = conexao->Executar("SET DATEFORMAT ymd", {}); !ok) return ok.erro();
  return conexao;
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
  Comando cmd;
  if (auto ok = executar(cmd, sql, args); !ok) return ok;
  // Later results may still carry the error of a later statement.
  for (;;) {
    const SQLRETURN r = SQLMoreResults(cmd.h);
    if (r == SQL_NO_DATA) {
      cmd.terminado = true;
      return Ok();
    }
    if (!SQL_SUCCEEDED(r)) return falha(cmd.h);
  }
}

Resultado<Linhas> Conexao::Consultar(std::string_view sql, const Argumentos& args, std::size_t limite) {
  Comando cmd;
  if (auto ok = executar(cmd, sql, args); !ok) return ok.erro();
  Linhas linhas;
  SQLSMALLINT colunas = 0;
  for (;;) {
    if (!SQL_SUCCEEDED(SQLNumResultCols(cmd.h, &colunas))) return falha(cmd.h);
    if (colunas > 0) break;
    const SQLRETURN r = SQLMoreResults(cmd.h);
    if (r == SQL_NO_DATA) {
      cmd.terminado = true;
      return linhas;  // no result with rows at all
    }
    if (!SQL_SUCCEEDED(r)) return falha(cmd.h);
  }
  linhas.colunas = static_cast<std::size_t>(colunas);
  for (;;) {
    const SQLRETURN r = SQLFetch(cmd.h);
    if (r == SQL_NO_DATA) break;
    // One fetch beyond the limit: a result that ends there is read to its
    // end, where closing it would have cost a cancel and its round trip.
    // A row (or a failure) beyond the limit is left; the close cancels the rest.
    if (linhas.linhas.size() == limite) {
      if (!SQL_SUCCEEDED(r)) (void)falha(cmd.h);  // still tells a lost link
      break;
    }
    if (!SQL_SUCCEEDED(r)) return falha(cmd.h);
    std::vector<Linhas::Celula> linha(linhas.colunas);
    for (std::size_t c = 0; c < linhas.colunas; ++c) {
      if (auto ok = lerCelula(cmd, static_cast<SQLUSMALLINT>(c + 1), linha[c]); !ok) return ok.erro();
    }
    linhas.linhas.push_back(std::move(linha));
  }
  return linhas;
}

Resultado<void> Conexao::prepararLote(Comando& cmd) {
  if (lote_ == SQL_NULL_HSTMT) {
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &lote_))) {
      lote_ = SQL_NULL_HSTMT;
      return erroOdbc(SQL_HANDLE_DBC, dbc_, &perdida_);
    }
    // Plain batches go as written: no rewriting of ODBC escape sequences.
    SQLSetStmtAttr(lote_, SQL_ATTR_NOSCAN, reinterpret_cast<SQLPOINTER>(SQL_NOSCAN_ON), 0);
    definirPrazo(lote_);
  }
  cmd.h = lote_;
  return Ok();
}

Resultado<Conexao::Chamada*> Conexao::prepararChamada(Comando& cmd, std::size_t argumentos) {
  for (const auto& c : chamadas_) {
    if (c->argumentos() == argumentos) {
      cmd.h = c->h;
      return c.get();
    }
  }
  auto c = std::make_unique<Chamada>(argumentos);
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &c->h))) {
    c->h = SQL_NULL_HSTMT;
    return erroOdbc(SQL_HANDLE_DBC, dbc_, &perdida_);
  }
  definirPrazo(c->h);
  // The driver parses the call once; a prepared call of a procedure it
  // still sends as the same RPC at every execution (no sp_prepare).
  if (!SQL_SUCCEEDED(
          SQLPrepare(c->h, reinterpret_cast<SQLCHAR*>(c->texto.data()), static_cast<SQLINTEGER>(c->texto.size())))) {
    return falha(c->h);
  }
  cmd.h = c->h;
  chamadas_.push_back(std::move(c));
  return chamadas_.back().get();
}

Erro Conexao::falha(Handle h) {
  bool esgotou = false;
  Erro e = erroOdbc(SQL_HANDLE_STMT, h, &perdida_, &esgotou);
  // FreeTDS often reports a broken link as "Unknown error"; whether the
  // link is gone is best asked of the connection itself.
  SQLUINTEGER morta = SQL_CD_FALSE;
  if (SQL_SUCCEEDED(SQLGetConnectAttr(dbc_, SQL_ATTR_CONNECTION_DEAD, &morta, 0, nullptr)) &&
      morta == SQL_CD_TRUE) {
    perdida_ = true;
  }
  // The kernel's TCP_USER_TIMEOUT ends a silent link as a lost one; by the
  // time taken it is the deadline's doing all the same.
  constexpr auto kFolga = std::chrono::milliseconds(500);
  if (perdida_ && std::chrono::steady_clock::now() - inicio_ >= kPrazoDoComando - kFolga) esgotou = true;
  if (esgotou) {
    // A connection whose statement was cut short is not trusted again,
    // whether or not the server answered the cancel.
    perdida_ = semResposta_ = true;
    e.texto = fmt::format("{}{} s; a conexão foi fechada ({})", kSemRespostaDoServidor, kPrazoDoComando.count(),
                          e.texto.substr(std::string_view("mssql: ").size()));
  } else if (perdida_) {
    e.texto += " (a conexão com o servidor caiu)";
  }
  return e;
}

namespace {

// "@p<n> " at the end of `s`, without a formatting pass.
void acrescentarNome(std::string& s, std::size_t n) {
  char digitos[24];
  const auto fim = std::to_chars(digitos, digitos + sizeof digitos, n).ptr;
  s += "@p";
  s.append(digitos, fim);
  s += ' ';
}

void acrescentarDeclaracao(std::string& s, std::size_t n, std::size_t forma, std::size_t inteiro) {
  if (!s.empty()) s += ',';
  acrescentarNome(s, n);
  if (forma == inteiro) {
    s += "bigint";
  } else if (forma == 0 || forma > kMaxNvarchar) {
    s += "nvarchar(max)";
  } else {
    char digitos[24];
    const auto fim = std::to_chars(digitos, digitos + sizeof digitos, forma).ptr;
    s += "nvarchar(";
    s.append(digitos, fim);
    s += ')';
  }
}

// UTF-8 to UTF-16; false (and `destino` unspecified) when `s` is not valid
// UTF-8: an overlong form, a surrogate, beyond U+10FFFF, or cut short.
bool paraUtf16(std::string_view s, std::u16string& destino) {
  destino.clear();
  for (std::size_t pos = 0; pos < s.size();) {
    const SequenciaUtf8 q = LerSequenciaUtf8(s.substr(pos));
    if (q.tamanho < 0) return false;
    if (q.codigo >= 0x10000) {
      const char32_t acima = q.codigo - 0x10000;
      destino.push_back(static_cast<char16_t>(0xD800 + (acima >> 10)));
      destino.push_back(static_cast<char16_t>(0xDC00 + (acima & 0x3FF)));
    } else {
      destino.push_back(static_cast<char16_t>(q.codigo));
    }
    pos += static_cast<std::size_t>(q.tamanho);
  }
  return true;
}

bool utf8Valido(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    const int n = LerSequenciaUtf8(s.substr(pos)).tamanho;
    if (n < 0) return false;
    pos += static_cast<std::size_t>(n);
  }
  return true;
}

// A text that is not valid UTF-8 never reaches the driver: failing to
// convert it, the driver leaves the connection answering "Invalid cursor
// state" to every later statement. `argumento` 0: the statement itself.
Erro erroDeTexto(std::size_t argumento) {
  if (argumento == 0) return Erro{"mssql: o texto do comando não é UTF-8 válido"};
  return Erro{fmt::format("mssql: o argumento @p{} não é UTF-8 válido", argumento)};
}

}  // namespace

Resultado<void> Conexao::executar(Comando& cmd, std::string_view sql, const Argumentos& args) {
  inicio_ = std::chrono::steady_clock::now();
  semResposta_ = false;
  SQLRETURN r;
  if (args.empty()) {
    if (!utf8Valido(sql)) return erroDeTexto(0);
    if (auto ok = prepararLote(cmd); !ok) return ok;
    r = SQLExecDirect(cmd.h, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.data())),
                      static_cast<SQLINTEGER>(sql.size()));
  } else {
    // The statement, its declarations and the values all travel as bound
    // parameters, so the driver sends one RPC of sp_executesql and never
    // looks inside the statement text.
    auto preparada = prepararChamada(cmd, args.size());
    if (!preparada) return preparada.erro();
    Chamada& c = *preparada.valor();
    bool mesmasFormas = c.formas.size() == args.size();
    c.formas.resize(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
      const auto* texto = std::get_if<std::string>(&args[i]);
      const std::size_t forma = texto ? unidadesUtf16(*texto) : Chamada::kInteiro;
      mesmasFormas = mesmasFormas && c.formas[i] == forma;
      c.formas[i] = forma;
    }
    // Unchanged since the last call, the statement and the declarations
    // stay in their buffers as bound.
    if (!mesmasFormas || !c.ligacoes[1].ligada) {
      c.declaracoes.clear();
      for (std::size_t i = 0; i < args.size(); ++i)
        acrescentarDeclaracao(c.declaracoes, i + 1, c.formas[i], Chamada::kInteiro);
      if (auto ok = ligarTexto(c, 1, c.declaracoes); !ok) return ok;
    }
    if (sql != c.sql || !c.ligacoes[0].ligada) {
      c.sql.assign(sql);
      if (auto ok = ligarTexto(c, 0, sql); !ok) return ok;
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (const auto* inteiro = std::get_if<std::int64_t>(&args[i])) {
        if (auto ok = ligarInteiro(c, i + 2, *inteiro); !ok) return ok;
      } else if (auto ok = ligarTexto(c, i + 2, std::get<std::string>(args[i])); !ok) {
        return ok;
      }
    }
    r = SQLExecute(cmd.h);
  }
  if (r == SQL_SUCCESS || r == SQL_SUCCESS_WITH_INFO || r == SQL_NO_DATA) return Ok();
  return falha(cmd.h);
}

// Each parameter is bound again only when the value needs another binding
// than it has (kind, length, form or buffer).
Resultado<void> Conexao::ligarInteiro(Chamada& c, std::size_t i, std::int64_t valor) {
  c.inteiros[i] = valor;
  const Chamada::Ligacao nova{true, SQL_C_SBIGINT, 0, 0, &c.inteiros[i]};
  if (c.ligacoes[i] == nova) return Ok();
  c.ligacoes[i].ligada = false;
  c.indicadores[i] = 0;
  if (!SQL_SUCCEEDED(SQLBindParameter(c.h, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_SBIGINT,
                                      SQL_BIGINT, 0, 0, &c.inteiros[i], 0, &c.indicadores[i]))) {
    return falha(c.h);
  }
  c.ligacoes[i] = nova;
  return Ok();
}

Resultado<void> Conexao::ligarTexto(Chamada& c, std::size_t i, std::string_view texto) {
  if (!paraUtf16(texto, c.largos[i])) return erroDeTexto(i == 0 ? 0 : i - 1);
  const std::size_t unidades = c.largos[i].size();
  const Chamada::Ligacao nova{true, SQL_C_WCHAR, unidades, 2 * unidades, c.largos[i].data()};
  c.indicadores[i] = static_cast<SQLLEN>(nova.bytes);
  if (c.ligacoes[i] == nova) return Ok();
  c.ligacoes[i].ligada = false;
  if (!SQL_SUCCEEDED(SQLBindParameter(c.h, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, nova.tipoC,
                                      nova.unidades > kMaxNvarchar ? SQL_WLONGVARCHAR : SQL_WVARCHAR,
                                      std::max<std::size_t>(nova.unidades, 1), 0, const_cast<void*>(nova.dados),
                                      static_cast<SQLLEN>(nova.bytes), &c.indicadores[i]))) {
    return falha(c.h);
  }
  c.ligacoes[i] = nova;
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
    if (!SQL_SUCCEEDED(r)) return falha(cmd.h);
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

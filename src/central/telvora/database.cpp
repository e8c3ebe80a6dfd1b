#include "telvora/database.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sql.h>
#include <sqlext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "telvora/conexao.h"
#include "telvora/metricas.h"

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
// off (it has a known double free under threads); the pool below is ours.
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

// ---------------------------------------------------------------------------
// The driver's settings file

constexpr std::string_view kPrefixoPasta = "telvora-";
constexpr const char kArquivoConf[] = "freetds.conf";
constexpr const char kArquivoConfNovo[] = "freetds.conf.novo";  // being written, then renamed

// Removes the settings folders "telvora-<pid>-XXXXXX" under `base` of
// processes that no longer exist: a process that was killed could not
// remove its own, and they would pile up. Only a folder of this user that
// holds nothing but the settings files goes; anything else is left alone.
void removerPastasOrfas(const std::string& base) {
  DIR* dir = opendir(base.c_str());
  if (dir == nullptr) return;
  const int fd = dirfd(dir);
  while (const dirent* e = readdir(dir)) {
    std::string_view nome = e->d_name;
    if (!nome.starts_with(kPrefixoPasta)) continue;
    nome.remove_prefix(kPrefixoPasta.size());
    pid_t pid = 0;
    const auto [fim, ec] = std::from_chars(nome.data(), nome.data() + nome.size(), pid);
    // A dash and mkdtemp's six characters follow the process id.
    const auto resto = nome.size() - static_cast<std::size_t>(fim - nome.data());
    if (ec != std::errc() || pid <= 0 || resto != 7 || *fim != '-') continue;
    if (kill(pid, 0) == 0 || errno != ESRCH) continue;  // alive, or not ours to ask about
    struct stat st {};
    if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
      continue;
    }
    const int pasta = openat(fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (pasta < 0) continue;
    DIR* conteudo = fdopendir(pasta);  // owns the descriptor from here
    if (conteudo == nullptr) {
      close(pasta);
      continue;
    }
    bool soNossos = true;
    while (const dirent* a = readdir(conteudo)) {
      const std::string_view n = a->d_name;
      soNossos = soNossos && (n == "." || n == ".." || n == kArquivoConf || n == kArquivoConfNovo);
    }
    if (soNossos) {
      unlinkat(pasta, kArquivoConf, 0);
      unlinkat(pasta, kArquivoConfNovo, 0);
      unlinkat(fd, e->d_name, AT_REMOVEDIR);
    }
    closedir(conteudo);
  }
  closedir(dir);
}

// The freetds.conf that holds one section per open pool. It never holds a
// secret; it lives in a private folder (0700) as a 0600 file, is replaced
// whole by rename so a connecting thread never reads half of it, and is
// removed with its folder when the last pool closes.
class ArquivoFreetds {
 public:
  static ArquivoFreetds& Global() {
    static ArquivoFreetds* arquivo = new ArquivoFreetds;  // outlives every pool
    return *arquivo;
  }

  // The name of the new section, for SERVERNAME.
  Resultado<std::string> Registrar(const std::string& corpo) {
    std::lock_guard lock(mu_);
    if (!pastaExiste_) {
      if (auto ok = criarPasta(); !ok) return ok.erro();
    }
    const std::string nome = fmt::format("telvora{}", ++proximo_);
    secoes_[nome] = corpo;
    if (auto ok = escrever(); !ok) {
      secoes_.erase(nome);
      if (secoes_.empty()) removerPasta();
      return ok.erro();
    }
    return nome;
  }

  void Remover(const std::string& nome) {
    std::lock_guard lock(mu_);
    if (secoes_.erase(nome) == 0) return;
    if (secoes_.empty()) {
      removerPasta();
    } else {
      // A failed rewrite leaves the old file, which only has one section more.
      (void)escrever();
    }
  }

 private:
  std::string caminho() const { return pasta_ + "/" + kArquivoConf; }

  Resultado<void> criarPasta() {
    // The same folder again when it can be had, so the environment is set
    // once in the usual case; mkdir fails if anybody else has taken the name.
    if (!pasta_.empty() && mkdir(pasta_.c_str(), 0700) == 0) {
      pastaExiste_ = true;
      return Ok();
    }
    const char* tmp = std::getenv("TMPDIR");
    const std::string base = tmp && *tmp ? tmp : "/tmp";
    removerPastasOrfas(base);
    // The process id tells a later start whose folder it is.
    std::string modelo = fmt::format("{}/{}{}-XXXXXX", base, kPrefixoPasta, getpid());
    if (mkdtemp(modelo.data()) == nullptr) {
      return Erro{fmt::format("não foi possível criar a pasta das definições do driver em {}: {}", modelo,
                              std::strerror(errno))};
    }
    pasta_ = modelo;
    pastaExiste_ = true;
    setenv("FREETDSCONF", caminho().c_str(), 1);
    return Ok();
  }

  void removerPasta() {
    unlink(caminho().c_str());
    unlink((pasta_ + "/" + kArquivoConfNovo).c_str());
    rmdir(pasta_.c_str());
    pastaExiste_ = false;
  }

  Resultado<void> escrever() {
    std::string texto = "; telvora's own connections; removed when they close\n";
    for (const auto& [nome, corpo] : secoes_) texto += fmt::format("[{}]\n{}", nome, corpo);
    const std::string novo = pasta_ + "/" + kArquivoConfNovo;
    const int fd = open(novo.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Erro{fmt::format("não foi possível escrever {}: {}", novo, std::strerror(errno))};
    std::size_t escrito = 0;
    while (escrito < texto.size()) {
      const ssize_t n = write(fd, texto.data() + escrito, texto.size() - escrito);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int e = errno;
        close(fd);
        return Erro{fmt::format("não foi possível escrever {}: {}", novo, std::strerror(e))};
      }
      escrito += static_cast<std::size_t>(n);
    }
    close(fd);
    if (rename(novo.c_str(), caminho().c_str()) != 0) {
      return Erro{fmt::format("não foi possível substituir {}: {}", caminho(), std::strerror(errno))};
    }
    return Ok();
  }

  std::mutex mu_;
  std::string pasta_;  // the folder last created, kept to be reused
  bool pastaExiste_ = false;
  std::map<std::string, std::string> secoes_;
  unsigned long proximo_ = 0;
};

// ---------------------------------------------------------------------------
// One connection

std::size_t unidadesUtf16(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    n += c >= 0xF0 ? 2 : 1;            // four-byte sequences need a surrogate pair
  }
  return n;
}

constexpr std::size_t kMaxNvarchar = 4000;

// The buffers bound to one execution; they must outlive SQLExecDirect.
struct Ligacoes {
  explicit Ligacoes(std::size_t n) : textos(n), inteiros(n), indicadores(n) {}
  std::vector<std::string> textos;
  std::vector<std::int64_t> inteiros;
  std::vector<SQLLEN> indicadores;
};

// One logged-in connection. Used by one thread at a time (the pool hands it
// to one operation); closing it disconnects.
//
// It keeps two statement handles for its whole life, one for plain batches
// (escape scanning off) and one for sp_executesql calls: the driver manager
// takes a process-wide lock on every handle it allocates or frees, which
// made per-statement handles the bottleneck under many threads.
class Conexao {
 public:
  explicit Conexao(SQLHDBC dbc) : dbc_(dbc) {}
  ~Conexao() {
    for (SQLHSTMT h : {lote_, chamada_}) {
      if (h != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, h);
    }
    SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
  }
  Conexao(const Conexao&) = delete;
  Conexao& operator=(const Conexao&) = delete;

  static Resultado<std::unique_ptr<Conexao>> Abrir(const std::string& textoOdbc) {
    SQLHDBC dbc = SQL_NULL_HDBC;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, ambiente(), &dbc))) {
      return Erro{"mssql: não foi possível alocar uma conexão ODBC"};
    }
    const SQLRETURN r =
        SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(const_cast<char*>(textoOdbc.c_str())),
                         SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    if (!SQL_SUCCEEDED(r)) {
      Erro e = erroOdbc(SQL_HANDLE_DBC, dbc);
      SQLFreeHandle(SQL_HANDLE_DBC, dbc);
      return e;
    }
    return std::make_unique<Conexao>(dbc);
  }

  // True once a failure showed that the link to the server is gone.
  bool perdida() const { return perdida_; }

  // Whether the server still answers, by one blank batch: the cheapest
  // round trip the driver allows, as it refuses an empty text. Asking the
  // driver (SQL_ATTR_CONNECTION_DEAD) costs no round trip but tells nothing
  // here: it reports a link dead only once a read or write on it has
  // failed, not when the server has closed the socket. An answer of any
  // kind, an error included, shows the link alive.
  bool Responde() {
    (void)Executar(" ", {});
    return !perdida_;
  }

  // The pool's bookkeeping: when the connection last came back, and the
  // pool's count of lost links when it was last shown alive (opened or
  // checked).
  std::chrono::steady_clock::time_point devolvida;
  std::uint64_t vistaViva = 0;

  Resultado<void> Executar(std::string_view sql, const Argumentos& args) {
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

  // Reads at most `limite` rows of the first result that has columns.
  Resultado<Linhas> Consultar(std::string_view sql, const Argumentos& args, std::size_t limite) {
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

 private:
  // One of the connection's statement handles, lent to one operation. At
  // scope end, results still pending are discarded and the parameters
  // (bound to the operation's own buffers) are unbound.
  struct Comando {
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

  Resultado<void> prepararHandle(Comando& cmd) {
    SQLHSTMT& h = cmd.chamada ? chamada_ : lote_;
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

  Erro falha(const Comando& cmd) {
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

  Resultado<void> executar(Comando& cmd, std::string_view sql, const Argumentos& args) {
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

  Resultado<void> ligar(Comando& cmd, SQLUSMALLINT posicao, bool inteiro, Ligacoes& l, std::size_t i) {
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

  Resultado<void> lerCelula(Comando& cmd, SQLUSMALLINT coluna, Linhas::Celula& celula) {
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

  SQLHDBC dbc_;
  SQLHSTMT lote_ = SQL_NULL_HSTMT;
  SQLHSTMT chamada_ = SQL_NULL_HSTMT;
  bool perdida_ = false;
};

// ---------------------------------------------------------------------------
// The pool

class Pool final : public Banco {
 public:
  // `falha`: a fault of the description, reported by every connection attempt.
  Pool(std::string textoOdbc, std::string secao, std::optional<Erro> falha,
       std::optional<std::chrono::milliseconds> verificarApos)
      : textoOdbc_(std::move(textoOdbc)),
        secao_(std::move(secao)),
        falha_(std::move(falha)),
        verificarApos_(verificarApos) {}
  ~Pool() override { Fechar(); }

  void DefinirLimites(int maxAbertas, int maxOciosas) override {
    std::vector<std::unique_ptr<Conexao>> sobras;
    {
      std::lock_guard lock(mu_);
      maxAbertas_ = maxAbertas > 0 ? maxAbertas : 0;
      maxOciosas_ = maxOciosas > 0 ? static_cast<std::size_t>(maxOciosas) : 0;
      if (maxAbertas_ > 0) maxOciosas_ = std::min(maxOciosas_, static_cast<std::size_t>(maxAbertas_));
      while (ociosas_.size() > maxOciosas_) {
        sobras.push_back(std::move(ociosas_.back()));
        ociosas_.pop_back();
        --abertas_;
      }
    }
    livre_.notify_all();
  }

  Resultado<void> Ping() override {
    return comConexao("SELECT 1", [](Conexao& c) { return c.Executar("SELECT 1", {}); });
  }

  Resultado<void> Executar(std::string_view sql, const Argumentos& args) override {
    return comConexao(sql, [&](Conexao& c) { return c.Executar(sql, args); });
  }

  Resultado<Linhas> Consultar(std::string_view sql, const Argumentos& args) override {
    return comConexao(sql, [&](Conexao& c) { return c.Consultar(sql, args, SIZE_MAX); });
  }

  Resultado<std::optional<std::int64_t>> ConsultarUmaLinha(std::string_view sql, const Argumentos& args) override {
    auto linhas = comConexao(sql, [&](Conexao& c) { return c.Consultar(sql, args, 1); });
    if (!linhas) return linhas.erro();
    Linhas& l = linhas.valor();
    if (!l.Proxima()) return std::optional<std::int64_t>();
    std::int64_t valor = 0;
    if (auto ok = l.Ler(valor); !ok) return ok.erro();
    return std::optional<std::int64_t>(valor);
  }

  void Fechar() override {
    std::vector<std::unique_ptr<Conexao>> ociosas;
    {
      std::lock_guard lock(mu_);
      if (fechado_) return;
      fechado_ = true;
      ociosas.swap(ociosas_);
      abertas_ -= static_cast<int>(ociosas.size());
    }
    livre_.notify_all();
    ociosas.clear();
    if (!secao_.empty()) ArquivoFreetds::Global().Remover(secao_);
  }

  Estado LerEstado() override {
    std::lock_guard lock(mu_);
    return Estado{abertas_, static_cast<int>(ociosas_.size()), esperando_};
  }

 private:
  // The duration counted is the statement's own, not the wait for a
  // connection; a connection that could not be had counts as a failure.
  template <typename F>
  auto comConexao(std::string_view sql, F&& operacao) -> decltype(operacao(std::declval<Conexao&>())) {
    Metricas& metricas = MetricasGlobal();
    auto conexao = obter();
    if (!conexao) {
      metricas.RegistrarErroBanco(conexao.erro().texto);
      return conexao.erro();
    }
    const auto inicio = std::chrono::steady_clock::now();
    auto resultado = operacao(*conexao.valor());
    metricas.RegistrarComando(ClassificarComando(sql), std::chrono::steady_clock::now() - inicio);
    if (!resultado) metricas.RegistrarErroBanco(resultado.erro().texto);
    devolver(std::move(conexao.valor()));
    return resultado;
  }

  Resultado<std::unique_ptr<Conexao>> obter() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (fechado_) return Erro{"mssql: o pool de conexões está fechado"};
      if (!ociosas_.empty()) {
        auto c = std::move(ociosas_.back());
        ociosas_.pop_back();
        if (!precisaVerificar(*c)) return c;
        // The round trip runs unlocked; the connection keeps its place.
        const std::uint64_t perdas = perdas_;
        lock.unlock();
        const bool viva = c->Responde();
        if (viva) {
          c->vistaViva = perdas;
          return c;
        }
        c.reset();
        lock.lock();
        --abertas_;
        // The server may have closed the others as well.
        ++perdas_;
        livre_.notify_one();
        continue;
      }
      if (maxAbertas_ == 0 || abertas_ < maxAbertas_) break;
      ++esperando_;
      livre_.wait(lock);
      --esperando_;
    }
    ++abertas_;  // a place taken while the login runs unlocked
    const std::uint64_t perdas = perdas_;
    lock.unlock();
    auto c = falha_ ? Resultado<std::unique_ptr<Conexao>>(*falha_) : Conexao::Abrir(textoOdbc_);
    if (!c) {
      lock.lock();
      --abertas_;
      lock.unlock();
      livre_.notify_one();
    } else {
      c.valor()->vistaViva = perdas;
    }
    return c;
  }

  // An idle connection may have been closed by the server (a restart, an
  // idle time-out, a failover) since it last answered: checked when it has
  // been idle a while, or when a lost link has been seen since it was last
  // shown alive. A connection back within the threshold skips the check,
  // so under load, where every connection comes back within milliseconds,
  // the check hardly ever runs.
  bool precisaVerificar(const Conexao& c) const {
    if (!verificarApos_) return false;
    return c.vistaViva != perdas_ || std::chrono::steady_clock::now() - c.devolvida > *verificarApos_;
  }

  void devolver(std::unique_ptr<Conexao> conexao) {
    {
      std::lock_guard lock(mu_);
      // Room for one more idle connection than the limit while requests
      // wait: each of them takes one at once.
      if (conexao->perdida()) {
        ++perdas_;
        --abertas_;
      } else if (!fechado_ && ociosas_.size() < std::max(maxOciosas_, esperando_)) {
        conexao->devolvida = std::chrono::steady_clock::now();
        ociosas_.push_back(std::move(conexao));
      } else {
        --abertas_;
      }
    }
    livre_.notify_one();
    conexao.reset();  // closes it, if it was not kept, outside the lock
  }

  const std::string textoOdbc_;  // holds the password: never logged
  const std::string secao_;      // this pool's section of the settings file, or empty
  const std::optional<Erro> falha_;
  // Idle longer than this, a connection is checked before use; never when empty.
  const std::optional<std::chrono::milliseconds> verificarApos_;

  std::mutex mu_;
  std::condition_variable livre_;  // an idle connection or a free place appeared
  std::vector<std::unique_ptr<Conexao>> ociosas_;
  int abertas_ = 0;  // open or opening, idle or in use
  int maxAbertas_ = 0;
  std::size_t maxOciosas_ = 2;
  std::size_t esperando_ = 0;
  std::uint64_t perdas_ = 0;  // lost links seen: in use, or found by a check
  bool fechado_ = false;
};

constexpr const char kCriarAmostra[] =
    "\n\t\tIF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_NAME = 'RK3_{0}_Amostra')"
    "\n\t\tCREATE TABLE RK3_{0}_Amostra("
    "\n\t\t\t[UUID] [uniqueidentifier] PRIMARY KEY DEFAULT NEWSEQUENTIALID(),"
    "\n\t\t\t[ID] [int] NULL, [ID_Faixa] [int] NULL, [Instante] [datetime] NULL, [InstEnvio] [datetime] NULL, "
    "[TempoAmostra] [int] NULL,"
    "\n\t\t\t[Categ0] [int] NULL, [Categ1] [int] NULL, [Categ2] [int] NULL, [Categ3] [int] NULL, [Categ4] [int] "
    "NULL, [Categ5] [int] NULL, [Categ6] [int] NULL, [Categ7] [int] NULL, [Categ8] [int] NULL, [Categ9] [int] "
    "NULL,"
    "\n\t\t\t[Veloc1] [int] NULL, [Veloc2] [int] NULL, [Veloc3] [int] NULL, [Veloc4] [int] NULL, [Veloc5] [int] "
    "NULL, [Veloc6] [int] NULL, [Veloc7] [int] NULL, [Veloc8] [int] NULL, [Veloc9] [int] NULL, [Veloc10] [int] "
    "NULL,"
    "\n\t\t\t[VelocMedia] [int] NULL, [ComprMedio] [int] NULL, [GapMedio] [int] NULL, [OcupMedia] [int] NULL,"
    "\n\t\t\tCONSTRAINT UQ_RK3_{0}_Amostra_Instante_Faixa UNIQUE ([Instante], [ID_Faixa])"
    "\n\t\t)";

constexpr const char kCriarOcorrencia[] =
    "\n\t\tIF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_NAME = 'RK3_{0}_Ocorrencia')"
    "\n\t\tCREATE TABLE RK3_{0}_Ocorrencia("
    "\n\t\t\t[UUID] [uniqueidentifier] PRIMARY KEY DEFAULT NEWSEQUENTIALID(),"
    "\n\t\t\t[ID] [int] NULL, [ID_Ocorrencia] [int] NULL, [Instante] [datetime] NULL, [Descricao] [text] NULL, "
    "[Defeito] [text] NULL,"
    "\n\t\t\t[Observacao] [text] NULL, [Ciente] [text] NULL, [Data_Fechamento] [datetime] NULL, [Operador] [text] "
    "NULL"
    "\n\t\t)";

}  // namespace

Resultado<std::shared_ptr<Banco>> AbrirBanco(const std::string& conexao,
                                             std::optional<std::chrono::milliseconds> verificarOciosasApos) {
  if (ambiente() == SQL_NULL_HENV) return Erro{"mssql: não foi possível iniciar o ambiente ODBC"};
  auto destino = InterpretarConexao(conexao);
  if (!destino) {
    return std::shared_ptr<Banco>(std::make_shared<Pool>("", "", destino.erro(), verificarOciosasApos));
  }
  auto secao = ArquivoFreetds::Global().Registrar(SecaoFreetds(destino.valor()));
  if (!secao) return secao.erro();
  auto texto = TextoOdbc(destino.valor(), secao.valor());
  if (!texto) {
    ArquivoFreetds::Global().Remover(secao.valor());
    return std::shared_ptr<Banco>(std::make_shared<Pool>("", "", texto.erro(), verificarOciosasApos));
  }
  return std::shared_ptr<Banco>(
      std::make_shared<Pool>(std::move(texto.valor()), secao.valor(), std::nullopt, verificarOciosasApos));
}

Resultado<std::shared_ptr<Banco>> InicializarBanco(const Config& config) {
  auto banco = AbrirBanco(DescricaoConexao(config));
  if (!banco) return banco;
  banco.valor()->DefinirLimites(60, 25);
  if (auto ping = banco.valor()->Ping(); !ping) {
    banco.valor()->Fechar();
    return ping.erro();
  }
  return banco;
}

Resultado<void> CriarTabelaAmostra(Banco& db, int unidade) {
  return db.Executar(fmt::format(kCriarAmostra, unidade));
}

Resultado<void> CriarTabelaOcorrencia(Banco& db, int unidade) {
  return db.Executar(fmt::format(kCriarOcorrencia, unidade));
}

}  // namespace telvora

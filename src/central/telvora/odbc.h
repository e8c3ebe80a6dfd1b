// The ODBC side of the database: unixODBC with the FreeTDS driver. The only
// unit that includes ODBC headers; what it hands out is statements,
// arguments, rows and error texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "telvora/resultado.h"

namespace telvora {

// Positional statement arguments: the statement names them @p1, @p2, ...
// Integers go to the server as bigint, texts as nvarchar.
using Argumento = std::variant<std::int64_t, std::string>;
using Argumentos = std::vector<Argumento>;

// The rows of a query, already read from the server (the connection went
// back to the pool when the query returned). A query whose rows could not
// all be read fails as a whole, so a Linhas always holds every row of the
// result. Not thread-safe; owned by the task that ran the query.
class Linhas {
 public:
  // Advances to the next row: true while there is one, false at the end
  // (and from then on).
  bool Proxima();
  // Reads the current row into the destinations. An error concerns this
  // row alone: a NULL, a value that does not convert, or a column count
  // other than the number of destinations. Fails before the first Proxima
  // and after the end.
  Resultado<void> Ler(std::int64_t& a);
  Resultado<void> Ler(std::int64_t& a, std::string& b, std::string& c);
  // Ends the iteration; harmless after the end.
  void Fechar();

  // Filled by the connection that ran the query.
  struct Celula {
    bool nula = true;
    std::string texto;  // the value as text (UTF-8)
  };
  std::vector<std::vector<Celula>> linhas;
  std::size_t colunas = 0;

 private:
  // The current row, checked against the number of destinations.
  Resultado<const std::vector<Celula>*> atual(std::size_t destinos) const;

  std::size_t proxima_ = 0;  // index of the row Proxima() returns next
  bool fechada_ = false;
};

// Sets up the process's one ODBC environment (on the first call); fails when
// the driver manager cannot give one.
Resultado<void> IniciarOdbc();

// The version the ODBC driver library at `biblioteca` reports of itself
// (SQL_DRIVER_VER, FreeTDS's "01.05.0005"), asked of the library directly:
// the driver manager answers that only on a connection logged in already,
// and what the driver can do must be known before it connects. The first
// answer is kept for the process's life (the library loaded stays the one
// loaded). Safe from any thread.
Resultado<std::string> VersaoDoDriver(const std::string& biblioteca);

// The deadline of every statement on every connection, the start's and
// telvora --check's included. The units send a datagram again after 2 s,
// and give it up after a few tries: a statement still unanswered past this
// holds back every later datagram of its unit, and a healthy SQL Server
// answers each of these one-row statements in milliseconds, a lock wait or
// a large INSERT under load in well under a second. Past it the driver
// cancels the statement (FreeTDS: SQL_ATTR_QUERY_TIMEOUT), the statement
// fails and its connection is closed, never handed out again; the datagram
// goes unacknowledged and the unit sends it again, to another connection.
//
// A link that went silent (a firewall or NAT that forgot the connection, a
// host gone) answers the cancel no more than the statement; FreeTDS then
// waits for the cancel as long again and closes the socket. Sooner, the
// kernel gives the connection up once what was sent has gone unacknowledged
// for kPrazoDoComando (TCP_USER_TIMEOUT), and finds an idle one dead by
// keep-alive probes from kOciosaSondadaApos of silence on: so a statement on
// a silent link fails within kPrazoDoComando of its sending, or twice that
// when the link went silent after the server had taken the statement in.
inline constexpr std::chrono::seconds kPrazoDoComando{5};
inline constexpr std::chrono::seconds kOciosaSondadaApos{5};
// How the error of a statement unanswered within kPrazoDoComando begins;
// it goes on with the deadline, that the connection was closed, and the
// driver's words.
inline constexpr std::string_view kSemRespostaDoServidor = "mssql: o SQL Server não respondeu em ";

// One logged-in connection. Used by one thread at a time (the pool hands it
// to one operation); destroying it disconnects.
//
// Errors read "mssql: " followed by the server's messages as it sent them
// (or the driver's, when the server was not reached), joined by "; ".
//
// A statement without arguments goes to the server as written, as one plain
// batch. A statement with arguments goes as one RPC call of sp_executesql
// with the text as written, the declarations "@p1 bigint,@p2 nvarchar(19)"
// (texts as nvarchar(n), n in UTF-16 code units, or nvarchar(max) when empty
// or longer than 4000 units) and the values. A text that is not valid UTF-8
// (in the statement or an argument) fails the statement before it is sent.
class Conexao {
 public:
  // Logs in with an ODBC connection string (see TextoOdbc in conexao.h) and
  // sets the session's date order to ymd, so that every year-first instant
  // text is read year, month, day whatever the login's language.
  static Resultado<std::unique_ptr<Conexao>> Abrir(const std::string& textoOdbc);
  ~Conexao();
  Conexao(const Conexao&) = delete;
  Conexao& operator=(const Conexao&) = delete;

  // True once a failure showed that the link to the server is gone, or a
  // statement went unanswered for kPrazoDoComando (never used again).
  bool perdida() const { return perdida_; }
  // True when the last failure was a statement unanswered within
  // kPrazoDoComando.
  bool semResposta() const { return semResposta_; }

  // Whether the server still answers, by one empty round trip.
  bool Responde();

  // Runs a statement to its end; the count of rows touched is not reported.
  Resultado<void> Executar(std::string_view sql, const Argumentos& args);
  // Reads at most `limite` rows of the first result that has columns.
  Resultado<Linhas> Consultar(std::string_view sql, const Argumentos& args, std::size_t limite);

  // The pool's bookkeeping: when the connection last came back, and the
  // pool's count of lost links when it was last shown alive (opened or
  // checked).
  std::chrono::steady_clock::time_point devolvida;
  std::uint64_t vistaViva = 0;

 private:
  struct Comando;
  struct Chamada;
  using Handle = void*;  // SQLHANDLE, without the ODBC headers

  explicit Conexao(Handle dbc);

  Resultado<void> prepararLote(Comando& cmd);
  Resultado<Chamada*> prepararChamada(Comando& cmd, std::size_t argumentos);
  Erro falha(Handle h);
  // The one place where a statement reaches the driver.
  Resultado<void> executar(Comando& cmd, std::string_view sql, const Argumentos& args);
  Resultado<void> ligarInteiro(Chamada& c, std::size_t i, std::int64_t valor);
  Resultado<void> ligarTexto(Chamada& c, std::size_t i, std::string_view texto);
  Resultado<void> lerCelula(Comando& cmd, unsigned short coluna, Linhas::Celula& celula);

  // Statement handles are kept for the connection's whole life: one for
  // plain batches (escape scanning off), and one for each number of
  // arguments of sp_executesql calls, whose parameters stay bound to
  // buffers that each call refills. The driver manager takes a
  // process-wide lock on every handle it allocates or frees, which made
  // per-statement handles the bottleneck under many threads; and binding
  // a statement's parameters anew at every call was the driver's dearest
  // work (a growing array reallocated at each of them).
  Handle dbc_;
  Handle lote_ = nullptr;
  std::vector<std::unique_ptr<Chamada>> chamadas_;  // by number of arguments, few
  bool perdida_ = false;
  bool semResposta_ = false;
  std::chrono::steady_clock::time_point inicio_;  // of the statement running
};

}  // namespace telvora

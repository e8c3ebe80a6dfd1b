// The SQL Server pool and the operations the services use on it, the start
// of the pool (InicializarBanco) and the per-unit tables. The services see
// statements, arguments (Argumentos), rows (Linhas) and error texts.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "telvora/config.h"
#include "telvora/odbc.h"
#include "telvora/resultado.h"

namespace telvora {

// A pool of SQL Server connections, safe for any number of threads. A
// request that finds every allowed connection busy waits, without a time
// limit, for one to come back. Each operation holds one connection while it
// runs. A connection that lost its link to the server is closed, never
// handed out again; nothing is retried.
//
// Every statement has the deadline kPrazoDoComando (odbc.h): unanswered
// by then it fails, with an error that names the database and the
// deadline, and its connection is closed.
//
// An idle connection is checked with one empty round trip before it is
// handed out when it has been idle longer than kVerificarOciosasApos, or
// when a lost link has been seen since it last answered; a dead one is
// closed and a new one opened. A lost link seen (a statement or a check
// that found the server gone, or unanswered) closes every idle connection
// at once: the server that closed one has likely closed them all, and on a
// link gone silent each check would cost the whole deadline. So after a
// database restart or a dropped link no statement goes to a connection the
// pool had reason to doubt; a connection the server closed within the
// threshold of its last use, before anything showed it, still fails the
// one statement it is given.
//
// Errors read "mssql: " followed by the server's messages as it sent them
// (or the driver's, when the server was not reached), joined by "; ". They
// never hold the password.
//
// A statement without arguments goes to the server as written, as one plain
// batch. A statement with arguments goes as one RPC call of sp_executesql
// with the text as written, the declarations "@p1 bigint,@p2 nvarchar(19)"
// (texts as nvarchar(n), n in UTF-16 code units, or nvarchar(max) when empty
// or longer than 4000 units) and the values. A text that is not valid UTF-8
// (in the statement or an argument) fails the statement before it is sent.
class Banco {
 public:
  virtual ~Banco() = default;

  // At most maxAbertas connections at once (0 or less: no limit) and at most
  // maxOciosas kept idle (never more than maxAbertas); idle ones beyond the
  // new limit are closed. Until called: no limit, 2 idle. A connection given
  // back past the idle limit stays idle for kFecharSobrasApos before it is
  // closed, so that a burst takes it up again rather than logging a new one
  // in a moment later.
  virtual void DefinirLimites(int maxAbertas, int maxOciosas) = 0;
  // Success once one connection has logged in and answers.
  virtual Resultado<void> Ping() = 0;
  // Every operation reports its statement's duration (by kind) and its
  // failures to MetricasGlobal().
  //
  // Runs a statement; the count of rows touched is not reported.
  virtual Resultado<void> Executar(std::string_view sql, const Argumentos& args = {}) = 0;
  virtual Resultado<Linhas> Consultar(std::string_view sql, const Argumentos& args = {}) = 0;
  // The first column of the first row as an integer; nullopt when the query
  // returned no row (an outcome of its own, not an error).
  virtual Resultado<std::optional<std::int64_t>> ConsultarUmaLinha(
      std::string_view sql, const Argumentos& args = {}) = 0;
  // Closes every connection; later operations fail.
  virtual void Fechar() = 0;

  // How the pool stands now, for the status page.
  struct Estado {
    int abertas = 0;               // open or opening, idle or in use
    int ociosas = 0;               // of those, idle
    std::size_t esperando = 0;     // requests waiting for a connection
    int maxAbertas = 0;            // the limit of DefinirLimites; 0: none
  };
  virtual Estado LerEstado() = 0;

  // The units whose per-unit tables this pool has created or found, by
  // unit number; only the table functions below read and set them.
  struct TabelasGarantidas {
    std::array<std::atomic<bool>, 256> amostra{};
    std::array<std::atomic<bool>, 256> ocorrencia{};
  };
  TabelasGarantidas tabelasGarantidas;
};

// Idle for longer than this, a connection is checked before it is handed
// out. Under load connections come back within milliseconds and skip the
// check; at a few statements a second it costs one more round trip each.
inline constexpr std::chrono::milliseconds kVerificarOciosasApos{500};

// Idle for this long, a connection past the idle limit is closed. Under a
// burst every connection comes back within milliseconds and is taken up
// again at once: closed on its return, it would be logged in again (a
// dozen round trips and the driver's set-up on both sides) as soon as the
// next statement came, and the burst would pay for a login every few
// datagrams.
inline constexpr std::chrono::milliseconds kFecharSobrasApos{1000};

// Opens the pool for a connection description (see conexao.h); no
// connection is made yet. `verificarOciosasApos` empty: idle connections
// are never checked (for comparisons only). A fault in the description does not fail the
// opening: every later connection attempt, the ping first, fails with it.
// Fails only when the ODBC environment or the driver's settings file cannot
// be set up. The settings file (no secret in it, readable by this user
// alone) is removed by Fechar. The first call sets FREETDSCONF in the
// process environment: call it before other threads read the environment.
Resultado<std::shared_ptr<Banco>> AbrirBanco(
    const std::string& conexao,
    std::optional<std::chrono::milliseconds> verificarOciosasApos = kVerificarOciosasApos);

// The server's pool: connections open at most, and of those kept idle.
inline constexpr int kMaxConexoesBanco = 60;
inline constexpr int kMaxOciosasBanco = 25;

// Builds the connection description from the configuration, opens the pool
// with kMaxConexoesBanco open / kMaxOciosasBanco idle connections and pings
// it. The login has the driver's connect timeout and each statement
// kPrazoDoComando, so a server that logs the start in and answers no
// statement fails the start like an unreachable one: with its line and
// status 1, and under systemd a new start, rather than holding it for ever.
Resultado<std::shared_ptr<Banco>> InicializarBanco(const Config& config);

// Create the unit's per-unit tables when they are missing, with one plain
// batch each; the statement's error is returned unchanged.
Resultado<void> CriarTabelaAmostra(Banco& db, int unidade);
Resultado<void> CriarTabelaOcorrencia(Banco& db, int unidade);

// The same, but only until the table has once been created or found
// through this pool: afterwards no statement. The event and sample services
// call these before a unit's first statement, so that a unit whose
// keep-alive was lost (UDP) or is still waiting for a connection stores its
// data all the same, instead of being refused until its next keep-alive.
Resultado<void> GarantirTabelaAmostra(Banco& db, int unidade);
Resultado<void> GarantirTabelaOcorrencia(Banco& db, int unidade);

}  // namespace telvora

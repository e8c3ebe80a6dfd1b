// The connection pool: how many connections may be open and kept idle, the
// check of an idle connection before it is handed out, and the taking and
// giving back. Safe for any number of threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "telvora/database.h"
#include "telvora/odbc.h"
#include "telvora/resultado.h"

namespace telvora {

// The taking and giving back behind Banco's operations; what a caller may
// rely on (waiting, lost links, the check of idle connections) is told at
// Banco in database.h.
class Pool {
 public:
  // `textoOdbc`: what each new connection logs in with. `falha`: a fault of
  // the connection description, the outcome of every connection attempt.
  // `verificarApos` empty: idle connections are never checked. `notaDeLogin`
  // goes after the error of a failed login until one has succeeded: what
  // the settings ask of the server, which a working login has shown it has.
  // Starts the thread that closes idle connections past the limit.
  Pool(std::string textoOdbc, std::optional<Erro> falha, std::optional<std::chrono::milliseconds> verificarApos,
       std::string notaDeLogin = "");
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // See Banco::DefinirLimites.
  void DefinirLimites(int maxAbertas, int maxOciosas);

  // A connection for one operation, idle or newly opened; waits while every
  // allowed one is busy. Fails once the pool is closed, or with the error of
  // the login.
  Resultado<std::unique_ptr<Conexao>> Obter();
  // Gives back what Obter handed out: kept idle, unless its link is lost or
  // the pool is closed. Idle connections past the limit are closed by
  // aparar() once they have been idle kFecharSobrasApos.
  void Devolver(std::unique_ptr<Conexao> conexao);

  // Closes the idle connections, wakes every waiting request and stops the
  // closing thread; later requests fail. True on the first call only.
  bool Fechar();

  Banco::Estado LerEstado();

 private:
  bool precisaVerificar(const Conexao& c) const;
  // A lost link seen: counts it and hands back every idle connection, to
  // be closed outside the lock. Called locked.
  std::vector<std::unique_ptr<Conexao>> perderLink();
  // The closing thread: the longest idle connection past the limit is
  // closed once it has been idle kFecharSobrasApos.
  void aparar();

  const std::string textoOdbc_;  // holds the password: never logged
  const std::optional<Erro> falha_;
  const std::optional<std::chrono::milliseconds> verificarApos_;
  const std::string notaDeLogin_;
  std::atomic<bool> logou_{false};  // a login has succeeded

  std::mutex mu_;
  std::condition_variable livre_;  // an idle connection or a free place appeared
  std::condition_variable sobras_;  // idle ones past the limit appeared, or the pool closed
  // Handed out from the back (the last given back, the likeliest to skip
  // its check), unless the asking thread's own last one is idle and needs
  // no check; so the front holds the longest idle.
  std::vector<std::unique_ptr<Conexao>> ociosas_;
  int abertas_ = 0;  // open or opening, idle or in use
  int maxAbertas_ = 0;
  std::size_t maxOciosas_ = 2;
  std::size_t esperando_ = 0;
  std::uint64_t perdas_ = 0;  // lost links seen: in use, or found by a check
  bool fechado_ = false;
  bool aparadorParado_ = false;  // aparar() waits with no idle one past the limit
  std::thread aparador_;
};

}  // namespace telvora

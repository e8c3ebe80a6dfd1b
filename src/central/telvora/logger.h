// The process-wide log: every line goes to standard output and to a
// size-rotated file before the call returns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "telvora/resultado.h"

namespace telvora {

// Writes lines "<time> - <LEVEL> - [<module>] - <message>\n" to standard
// output and to `filename`, rotating the file into "<filename>.1" ...
// "<filename>.<backupCount>" when a line would take it past `maxBytes`.
// Thread-safe: one lock covers building, rotating and both writes of a line,
// so lines never interleave and both outputs show the same order.
class LoggerRotativo {
 public:
  LoggerRotativo(std::string filename, std::int64_t maxBytes, std::int64_t backupCount);
  ~LoggerRotativo();
  LoggerRotativo(const LoggerRotativo&) = delete;
  LoggerRotativo& operator=(const LoggerRotativo&) = delete;

  // Opens (or creates) the current file and counts its size. Call once
  // before the first Log.
  Resultado<void> abrirArquivo();

  // Never fails towards the caller; a file that cannot be written loses the
  // line from the file only.
  void Log(std::string_view nivel, std::string_view modulo, std::string_view mensagem);

  // The descriptor that receives the console copy of each line; standard
  // output unless a test says otherwise.
  void definirSaida(int fd);

 private:
  Resultado<void> abrirArquivoLocked();
  void rotacionar();
  bool podeTentarDeNovo();
  void acrescentarCarimbo(std::string& linha);

  std::mutex mu;
  const std::string filename;
  const std::int64_t maxBytes;
  const std::int64_t backupCount;
  int file = -1;  // descriptor of the current file, or -1
  std::int64_t tamanho = 0;
  int saida_ = 1;
  // A rotation whose last step, moving the current file to backup 1, failed
  // (the file is held by another program). The backups have moved up already
  // and backup 1 is free, so a retry only repeats that last rename.
  bool faltaMoverAtual_ = false;
  // Retries of a failed reopen or of that rename happen at most once a second.
  std::chrono::steady_clock::time_point proximaTentativa_{};
  // The stamp's "YYYY-MM-DD HH:MM:SS", and the second it was made for.
  char carimbo_[19] = {};
  std::time_t segundoDoCarimbo_ = -1;
};

// Opens the process-wide log. On failure writes the fatal line to standard
// error and ends the process with exit status 1.
void IniciarLogger(const std::string& filename, std::int64_t maxBytes, std::int64_t backupCount);

// The process-wide writer, set once by IniciarLogger before any other thread
// exists. Null before that: the Log* functions then write nothing.
extern LoggerRotativo* loggerGlobal;

void LogInfo(std::string_view modulo, std::string_view mensagem);
void LogWarn(std::string_view modulo, std::string_view mensagem);
void LogError(std::string_view modulo, std::string_view mensagem);

// How many lines of one kind an interval takes. The interval starts at the
// kind's first line; past `rajada` lines, the kind's lines are left out
// until it ends.
struct RegraLimite {
  std::uint32_t rajada = 0;
  std::chrono::milliseconds intervalo{0};
};

// 200 lines in 10 s: several times what the busiest honest unit writes of
// any kind in 10 s (a keep-alive every few seconds, three ERROR lines each
// while the database is away; a catch-up's window of four samples sent
// again, 32 "ja existe!" lines), and a flood of every kind of invalid
// datagram at once still adds under 1 MiB a minute.
inline constexpr RegraLimite kRegraLimite{200, std::chrono::seconds(10)};

// The limit on repeated lines, so that anyone who can reach a port cannot
// push the operator's record out of the log. Each of `tipos` kinds of line
// is counted apart; when an interval in which lines of a kind were left out
// ends, one WARNING under `modulo` says how many (named by nome(tipo)). The
// caller asks before it builds the line:
//   if (limite.Permitir(k)) LogWarn(modulo, fmt::format(...));
// so a line left out costs neither formatting nor allocation. Thread-safe.
// The summary comes when the interval ends even if no later line of the
// kind does: a thread of the limit's own, started at the first line left
// out, writes it then.
class LimiteLinhas {
 public:
  using Relogio = std::chrono::steady_clock;

  LimiteLinhas(std::string modulo, std::size_t tipos, std::function<std::string(std::size_t)> nome,
               RegraLimite regra = kRegraLimite);
  // Writes the summaries still pending: nothing left out goes unreported.
  ~LimiteLinhas();
  LimiteLinhas(const LimiteLinhas&) = delete;
  LimiteLinhas& operator=(const LimiteLinhas&) = delete;

  // Whether the line of kind `tipo` due at `agora` is to be written. A
  // summary of the kind's previous interval not written yet is written
  // first.
  bool Permitir(std::size_t tipo, Relogio::time_point agora = Relogio::now());

  // Writes the summary of every kind whose interval has ended by `agora`
  // with lines left out; returns the end of the earliest interval still
  // holding some (Relogio::time_point::max() when none does).
  Relogio::time_point Fechar(Relogio::time_point agora);

 private:
  struct Tipo {
    std::mutex mu;
    bool aberto = false;  // an interval has started
    Relogio::time_point fim{};
    std::uint32_t linhas = 0;
    std::uint64_t omitidas = 0;
  };

  void resumir(std::size_t tipo, Tipo& t);
  void agendar(Relogio::time_point fim);
  void vigiar();

  const std::string modulo_;
  const std::size_t tipos_;
  const std::function<std::string(std::size_t)> nome_;
  const RegraLimite regra_;
  const std::unique_ptr<Tipo[]> estado_;

  std::mutex muVigia_;
  std::condition_variable cvVigia_;
  Relogio::time_point proximo_ = Relogio::time_point::max();
  bool parar_ = false;
  std::thread vigia_;
};

}  // namespace telvora

// The process-wide log: every line goes to standard output and to a
// size-rotated file before the call returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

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

}  // namespace telvora

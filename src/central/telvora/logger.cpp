/*
 * Builds each log line under one mutex and writes it to a console descriptor and an append-mode
 * file, moving the file into numbered backups when the next line would overflow it. The free Log
 * functions pass through one global writer, which exists only after IniciarLogger has opened the
 * file. A failed rename or reopen is remembered and tried again by later log calls. The line limit
 * counts lines per kind and interval; its summaries go out through LogWarn, either from the next
 * permitted line or from a watcher thread. Locks nest from a kind's mutex to the watcher's or the
 * writer's.
 */
#include "telvora/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

namespace telvora {

LoggerRotativo* loggerGlobal = nullptr;

namespace {

std::string textoErrno(std::string_view operacao, const std::string& caminho, int erro) {
  return fmt::format("{} {}: {}", operacao, caminho, std::strerror(erro));
}

// Writes all of `texto` unless the descriptor fails; returns the bytes written.
std::int64_t escreverTudo(int fd, std::string_view texto) {
  std::int64_t total = 0;
  while (total < static_cast<std::int64_t>(texto.size())) {
    ssize_t n = ::write(fd, texto.data() + total, texto.size() - total);
    if (n < 0) {
      // A signal before any byte was written is no failure, so the write is repeated; a short
      // write resumes at `total`.
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    total += n;
  }
  return total;
}

}  // namespace

LoggerRotativo::LoggerRotativo(std::string filename_, std::int64_t maxBytes_,
                               std::int64_t backupCount_)
    : filename(std::move(filename_)), maxBytes(maxBytes_), backupCount(backupCount_) {}

LoggerRotativo::~LoggerRotativo() {
  if (file >= 0) ::close(file);
}

void LoggerRotativo::definirSaida(int fd) {
  std::lock_guard<std::mutex> trava(mu);
  saida_ = fd;
}

Resultado<void> LoggerRotativo::abrirArquivo() {
  std::lock_guard<std::mutex> trava(mu);
  return abrirArquivoLocked();
}

// The caller holds `mu`. The size comes from stat, so a file left by an earlier run counts towards
// the limit; a missing one counts as 0 and is created by open.
Resultado<void> LoggerRotativo::abrirArquivoLocked() {
  struct stat st {};
  if (::stat(filename.c_str(), &st) == 0) {
    tamanho = st.st_size;
  } else if (errno == ENOENT) {
    tamanho = 0;
  } else {
    return Erro{textoErrno("stat", filename, errno)};
  }
  int fd = ::open(filename.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Erro{textoErrno("open", filename, errno)};
  file = fd;
  return Ok();
}

void LoggerRotativo::rotacionar() {
  for (std::int64_t n = backupCount - 1; n >= 1; --n) {
    std::string de = fmt::format("{}.{}", filename, n);
    std::string para = fmt::format("{}.{}", filename, n + 1);
    (void)::rename(de.c_str(), para.c_str());
  }
  std::string primeiro = fmt::format("{}.1", filename);
  // A current file that is already gone needs no moving.
  faltaMoverAtual_ = ::rename(filename.c_str(), primeiro.c_str()) != 0 && errno != ENOENT;
}

// A true answer also uses up the turn: the next one comes a second later, whether or not the
// caller's attempt succeeds.
bool LoggerRotativo::podeTentarDeNovo() {
  auto agora = std::chrono::steady_clock::now();
  if (agora < proximaTentativa_) return false;
  proximaTentativa_ = agora + std::chrono::seconds(1);
  return true;
}

// Local time as "YYYY-MM-DD HH:MM:SS,mmm" (fraction truncated). The part
// up to the seconds is made once a second: lines come by the thousand a
// second under load, and the local time is dear to work out.
void LoggerRotativo::acrescentarCarimbo(std::string& linha) {
  timespec agora{};
  clock_gettime(CLOCK_REALTIME, &agora);
  if (agora.tv_sec != segundoDoCarimbo_) {
    tm local{};
    localtime_r(&agora.tv_sec, &local);
    // Nineteen characters fill the array exactly, with no terminator, so it is appended by size
    // and never read as a C string.
    fmt::format_to_n(carimbo_, sizeof carimbo_, "{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    segundoDoCarimbo_ = agora.tv_sec;
  }
  const int ms = static_cast<int>(agora.tv_nsec / 1000000);
  // Digits are picked by hand to keep leading zeros: 58 ms gives ",058".
  const char fracao[] = {',', static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                         static_cast<char>('0' + ms % 10)};
  linha.append(carimbo_, sizeof carimbo_);
  linha.append(fracao, sizeof fracao);
}

void LoggerRotativo::Log(std::string_view nivel, std::string_view modulo,
                         std::string_view mensagem) {
  std::lock_guard<std::mutex> trava(mu);
  std::string linha;
  // The 16 is the fraction ",mmm" (4) plus the separators and the newline (3 + 4 + 4 + 1).
  linha.reserve(sizeof carimbo_ + 16 + nivel.size() + modulo.size() + mensagem.size());
  acrescentarCarimbo(linha);
  linha += " - ";
  linha += nivel;
  linha += " - [";
  linha += modulo;
  linha += "] - ";
  linha += mensagem;
  linha += '\n';
  const auto len = static_cast<std::int64_t>(linha.size());

  // Opens a new current file after the old one has been moved away. On
  // failure the line is written nowhere, as after any failed reopen.
  auto reabrir = [&]() {
    auto r = abrirArquivoLocked();
    if (r) return true;
    proximaTentativa_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    // Written directly, since `mu` is held here and calling Log again would deadlock.
    escreverTudo(saida_,
                 fmt::format("Erro ao reabrir arquivo de log após rotação: {}\n", r.erro().texto));
    return false;
  };

  if (faltaMoverAtual_) {
    // Keep writing to the oversized file rather than shifting the backups
    // on every line; retry just the move now and then.
    if (podeTentarDeNovo()) {
      std::string primeiro = fmt::format("{}.1", filename);
      if (::rename(filename.c_str(), primeiro.c_str()) == 0 || errno == ENOENT) {
        faltaMoverAtual_ = false;
        if (file >= 0) ::close(file);
        file = -1;
        if (!reabrir()) return;
      }
    }
  } else if (file < 0 && podeTentarDeNovo()) {
    // A reopen failed earlier: the disk may be back.
    (void)abrirArquivoLocked();
  }

  // A line that fills the file exactly still fits: with a limit of 1000 and 950 used, 50 bytes
  // stay and 51 rotate. While the move is pending no rotation starts, as it would shift the
  // backups again.
  if (!faltaMoverAtual_ && tamanho + len > maxBytes) {
    if (file >= 0) ::close(file);
    file = -1;
    rotacionar();
    if (!reabrir()) return;
  }

  (void)escreverTudo(saida_, linha);
  // Adds only the bytes that reached the file, so a partial write keeps the size right.
  if (file >= 0) tamanho += escreverTudo(file, linha);
}

void IniciarLogger(const std::string& filename, std::int64_t maxBytes, std::int64_t backupCount) {
  auto* logger = new LoggerRotativo(filename, maxBytes, backupCount);
  auto r = logger->abrirArquivo();
  if (!r) {
    time_t agora = time(nullptr);
    tm local{};
    localtime_r(&agora, &local);
    // Goes straight to descriptor 2, because `loggerGlobal` is still null and LogError would write
    // nothing.
    std::string linha = fmt::format(
        "{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} Erro ao iniciar sistema de logs: {}\n",
        local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
        local.tm_sec, r.erro().texto);
    (void)escreverTudo(2, linha);
    std::exit(1);
  }
  // Lives until the process ends, as every thread may still be logging.
  loggerGlobal = logger;
}

void LogInfo(std::string_view modulo, std::string_view mensagem) {
  if (loggerGlobal) loggerGlobal->Log("INFO", modulo, mensagem);
}
void LogWarn(std::string_view modulo, std::string_view mensagem) {
  if (loggerGlobal) loggerGlobal->Log("WARNING", modulo, mensagem);
}
void LogError(std::string_view modulo, std::string_view mensagem) {
  if (loggerGlobal) loggerGlobal->Log("ERROR", modulo, mensagem);
}

LimiteLinhas::LimiteLinhas(std::string modulo, std::size_t tipos, std::function<std::string(std::size_t)> nome,
                           RegraLimite regra)
    : modulo_(std::move(modulo)),
      tipos_(tipos),
      nome_(std::move(nome)),
      regra_(regra),
      estado_(std::make_unique<Tipo[]>(tipos)) {}

// The watcher is joined before the last pass, and the maximum time makes every interval count as
// ended.
LimiteLinhas::~LimiteLinhas() {
  {
    std::lock_guard<std::mutex> trava(muVigia_);
    parar_ = true;
  }
  cvVigia_.notify_all();
  if (vigia_.joinable()) vigia_.join();
  (void)Fechar(Relogio::time_point::max());
}

// With 200 lines in 10 s, calls 1 to 200 pass and later ones are counted as left out until a call
// at or after `fim` opens a new interval. A kind out of range is not limited.
bool LimiteLinhas::Permitir(std::size_t tipo, Relogio::time_point agora) {
  if (tipo >= tipos_) return true;
  Tipo& t = estado_[tipo];
  std::lock_guard<std::mutex> trava(t.mu);
  if (!t.aberto || agora >= t.fim) {
    // Under the kind's own lock, so its summary comes before the lines of
    // the next interval.
    if (t.omitidas > 0) resumir(tipo, t);
    t.aberto = true;
    t.fim = agora + regra_.intervalo;
    t.linhas = 0;
  }
  if (t.linhas < regra_.rajada) {
    ++t.linhas;
    return true;
  }
  // Only the first omission schedules the watcher; the others cost just an increment.
  if (t.omitidas++ == 0) agendar(t.fim);
  return false;
}

LimiteLinhas::Relogio::time_point LimiteLinhas::Fechar(Relogio::time_point agora) {
  auto proximo = Relogio::time_point::max();
  for (std::size_t i = 0; i < tipos_; ++i) {
    Tipo& t = estado_[i];
    std::lock_guard<std::mutex> trava(t.mu);
    if (t.omitidas == 0) continue;
    if (agora >= t.fim) {
      resumir(i, t);
    } else if (t.fim < proximo) {
      proximo = t.fim;
    }
  }
  return proximo;
}

// The caller holds `t.mu`. Zeroing the count keeps Permitir and Fechar from reporting the same
// omissions twice. `nome_` runs under that lock, so it must not ask Permitir about the same kind.
void LimiteLinhas::resumir(std::size_t tipo, Tipo& t) {
  LogWarn(modulo_, fmt::format("Linhas omitidas pelo limite de {} a cada {:g} s: {} de {}", regra_.rajada,
                               std::chrono::duration<double>(regra_.intervalo).count(), t.omitidas, nome_(tipo)));
  t.omitidas = 0;
}

void LimiteLinhas::agendar(Relogio::time_point fim) {
  std::lock_guard<std::mutex> trava(muVigia_);
  if (parar_) return;
  if (!vigia_.joinable()) vigia_ = std::thread([this] { vigiar(); });
  // A later end needs no wake-up: the pass at the earlier time finds it through the value Fechar
  // returns.
  if (fim < proximo_) {
    proximo_ = fim;
    cvVigia_.notify_all();
  }
}

void LimiteLinhas::vigiar() {
  std::unique_lock<std::mutex> trava(muVigia_);
  while (!parar_) {
    if (proximo_ == Relogio::time_point::max()) {
      cvVigia_.wait(trava);
      continue;
    }
    if (cvVigia_.wait_until(trava, proximo_) != std::cv_status::timeout && Relogio::now() < proximo_) continue;
    // Cleared before unlocking, so that a time agendar sets during the pass survives; afterwards
    // the earlier of the two is kept.
    proximo_ = Relogio::time_point::max();
    // Not under muVigia_: Permitir takes a kind's lock before agendar
    // takes this one.
    trava.unlock();
    const auto seguinte = Fechar(Relogio::now());
    trava.lock();
    if (seguinte < proximo_) proximo_ = seguinte;
  }
}

}  // namespace telvora

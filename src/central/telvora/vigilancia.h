// Whether the server makes progress, and who is told: the service manager
// (readiness, a one-line status, watchdog pings while the server makes
// progress, and the stop; only with NOTIFY_SOCKET in the environment, as
// systemd starts a Type=notify service) and the standby's check (a question
// on a loopback port, answered with the same decision).
//
// The receive loops report into one process-wide board (Painel) through
// lock-free stores they own; a thread of its own reads it about once a
// second and at every question, with the runtime's progress, and decides
// (Vigia). The status line's unit count and last database error are read
// from the metrics table.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "telvora/crc.h"
#include "telvora/runtime.h"

namespace telvora {

// Where the server answers whether it makes progress: 127.0.0.1 only, so
// only this host asks, and no setting of the status listener (off, TLS,
// passwords) changes the answer's cost.
inline constexpr std::uint16_t kPortaVida = 10027;
// How long `telvora --alive` waits for the answer: a server that takes
// longer is stopped or wedged; a busy one answers in milliseconds, the
// question is one datagram for a thread that does little else. A server
// that is gone (no socket on the port) is told at once.
inline constexpr std::chrono::milliseconds kPrazoVida{1000};

enum class FaseServico : int {
  Aguardando,  // not yet listening (or its thread never started)
  Escutando,   // its receive loop runs
  Falhou,      // its port could not be opened; the service has ended
};

// One service's receive loop as the watchdog sees it. Written only by that
// loop (and by AbrirReceptor before it), read by the watchdog thread. A
// cache line of its own: the three loops store into theirs per datagram.
struct alignas(64) SinalServico {
  std::atomic<FaseServico> fase{FaseServico::Aguardando};
  // Turns of the loop: one per datagram and one per receive timeout, so an
  // idle loop still turns about once a second.
  std::atomic<std::uint64_t> voltas{0};
};

class Painel {
 public:
  SinalServico& Servico(TipoDatagrama tipo) { return servicos_[static_cast<std::size_t>(tipo)]; }
  const SinalServico& Servico(TipoDatagrama tipo) const { return servicos_[static_cast<std::size_t>(tipo)]; }

 private:
  std::array<SinalServico, 3> servicos_;
};

// The board of the process; never destroyed.
Painel& PainelGlobal();

// One look at the board and the runtime.
struct Leitura {
  std::array<FaseServico, 3> fases{};
  std::array<std::uint64_t, 3> voltas{};
  Andamento runtime;
};

Leitura Ler(const Painel& painel, const Runtime& runtime);

// The runtime held up by the database: for how long no task has finished
// while tasks wait, and how many tasks wait inside a database call now.
struct EsperaBanco {
  std::chrono::seconds duracao{0};
  std::size_t tarefas = 0;
  bool operator==(const EsperaBanco&) const = default;
};

// The watchdog's decision, fed one reading at a time with the time it was
// taken. The server is healthy when every listening loop turned, and the
// runtime had nothing waiting, or completed a task, or had every running
// task inside a database call, within the last `tolerancia`. A service that
// is not listening (failed, not yet started) holds nothing up; a full
// backlog that still drains is progress; a slow or stalled database is no
// hang of the server's, and restarting the server would not cure it.
class Vigia {
 public:
  using Relogio = std::chrono::steady_clock;
  explicit Vigia(Relogio::duration tolerancia) : tolerancia_(tolerancia) {}

  bool Saudavel(const Leitura& leitura, Relogio::time_point agora);

  // After Saudavel with the same reading: the wait on the database once no
  // task has finished for `tolerancia` while tasks wait inside database
  // calls; zero otherwise.
  EsperaBanco Espera(const Leitura& leitura, Relogio::time_point agora) const;

 private:
  const Relogio::duration tolerancia_;
  bool primeira_ = true;
  Leitura anterior_;
  std::array<Relogio::time_point, 3> loopAndou_{};
  Relogio::time_point runtimeAndou_{};   // progress, or every running task in the database
  Relogio::time_point concluiu_{};       // progress only: nothing waiting, or a task finished
};

// The one-line STATUS text, e.g.
//   "Escutando: KeepAlive 10024, Ocorrencia 10025, Amostra 10026 | 3 unidades reportaram | ultimo erro do banco: nenhum"
// with "Falhou: ..." and "Aguardando: ..." groups where services are so,
// and, while the runtime waits on the database, "aguardando o banco ha 12 s
// (60 tarefas) | " before the last error.
std::string TextoStatus(const Leitura& leitura, int unidades, const std::string& ultimoErroBanco,
                        const EsperaBanco& espera = {});

// The answer to the standby's question: "ok" while every service listens
// and Vigia finds the server healthy; otherwise a line that says why
// ("sem progresso", "aguardando: Ocorrencia 10025", "falhou: ..."), so a
// server still starting, one whose port could not be opened and a wedged
// one all give the floating address up.
std::string RespostaVida(const Leitura& leitura, bool saudavel);

// Starts the thread that watches the server. It answers each datagram on
// 127.0.0.1:kPortaVida with RespostaVida (the port taken: a WARNING
// "Verificacao de vida indisponivel: %v" under "Sistema", and no answers,
// so keepalived never gives this server the address). Under systemd
// (NOTIFY_SOCKET set) it also sends READY=1 once every service is
// listening or failed (or after a bound, so a service that waits on the
// database cannot hold the start up for ever), then keeps STATUS current
// and sends WATCHDOG=1 while Vigia finds the server healthy (when
// WatchdogSec= is set).
void IniciarVigilancia(Runtime& runtime);

// `telvora --alive`: asks the server of this host, prints its answer (or
// that none came within kPrazoVida) and returns the exit status: 0 for
// "ok", 1 otherwise.
int PerguntarVida();

// The stop has begun: from now on the standby's check is answered
// "parando", so the floating address moves at the next check rather than
// when the ports close; and STOPPING=1 goes to systemd (nothing without
// NOTIFY_SOCKET).
void NotificarParada();

}  // namespace telvora

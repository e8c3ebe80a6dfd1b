// The pool of worker threads that runs the handling tasks of every service.
// The receive loops hand a task over and go straight back to receiving;
// tasks block on the database, so the pool is sized like the database pool.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace telvora {

// A handling task. It must not throw: an escaping exception ends the process.
using Tarefa = std::function<void()>;

// Tasks with the same key run one after another, in the order they were
// submitted; tasks with different keys run side by side. The receive loops
// key tasks by (service, unit number), see ChaveTarefa.
using Chave = std::uint32_t;

inline constexpr int kTrabalhadoresPadrao = 60;
inline constexpr std::size_t kLimiteEsperaPadrao = 100000;
inline constexpr int kProcuraMicros = 50;

// How far the runtime has got, for a watchdog: tasks waiting now, and tasks
// finished since the start.
struct Andamento {
  std::size_t esperando = 0;
  std::uint64_t concluidas = 0;
};

// Thread-safe: Submeter from any number of threads, also from inside a task.
//
// Each key has its own queue. A worker takes a key that has work, runs the
// first task of its queue, then puts the key back at the end of the line of
// keys with work if more tasks wait; no worker ever blocks waiting for
// another key's task, so a slow unit holds one worker at most.
//
// Submeter is on the receive loops' path, so it must not cost them a
// system call per datagram: one idle worker at a time spins for up to
// kProcuraMicros before it sleeps, and while it does, new work wakes nobody.
class Runtime {
 public:
  // Starts `trabalhadores` threads. At most `limiteEspera` tasks wait (not
  // yet started) over all keys together.
  explicit Runtime(int trabalhadores = kTrabalhadoresPadrao, std::size_t limiteEspera = kLimiteEsperaPadrao);
  // Parar(), then joins.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Queues `tarefa` behind the earlier tasks of `chave`. Never blocks on a
  // task. Returns false, and drops the task unrun, when `limiteEspera` tasks
  // are waiting already or after Parar; the drop is counted in Descartadas().
  bool Submeter(Chave chave, Tarefa tarefa);

  // Tasks dropped by Submeter since the start.
  std::uint64_t Descartadas() const;

  Andamento Progresso() const;

  // Returns once no task waits or runs (tasks submitted meanwhile included).
  void AguardarOcioso();

  // For tests and tools: refuses new tasks, lets the workers finish every
  // task already queued, and joins them. Not from inside a task. Production
  // never calls it: the process ends without stopping the runtime.
  void Parar();

 private:
  struct Fila {
    std::deque<Tarefa> tarefas;
    bool naVez = false;  // in `prontas` or being run by a worker
  };

  void trabalhar();
  bool precisaAcordar();
  void travar(std::unique_lock<std::mutex>& lk);
  void procurar() const;

  mutable std::mutex mu_;
  std::condition_variable temTrabalho_;
  std::condition_variable ocioso_;
  // Every key ever used keeps its (empty) queue, so a datagram costs no
  // allocation for it; the services use at most 3 x 256 keys.
  std::unordered_map<Chave, Fila> filas_;
  std::deque<Chave> prontas_;             // keys with work that no worker runs now
  std::size_t esperando_ = 0;             // tasks queued, not started
  std::size_t rodando_ = 0;               // tasks started, not finished
  std::size_t dormindo_ = 0;              // workers blocked on temTrabalho_
  std::size_t acordando_ = 0;             // of those, signalled and not yet awake
  bool procurando_ = false;               // one idle worker spins, outside the lock, for work
  std::atomic<bool> haProntas_{false};    // !prontas_.empty(), for that spinning worker
  std::size_t aguardando_ = 0;            // threads in AguardarOcioso
  std::uint64_t descartadas_ = 0;
  std::uint64_t concluidas_ = 0;
  const std::size_t limiteEspera_;
  bool parando_ = false;
  std::vector<std::thread> trabalhadores_;
};

// The one runtime the services share: kTrabalhadoresPadrao workers,
// kLimiteEsperaPadrao waiting tasks. Created on first use, never destroyed
// (the process exits without waiting for tasks).
Runtime& RuntimeGlobal();

}  // namespace telvora

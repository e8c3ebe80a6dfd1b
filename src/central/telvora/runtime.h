// The pool of worker threads that runs the handling tasks of every service.
// The receive loops hand a task over and go straight back to receiving;
// tasks block on the database, so the pool is sized like the database pool.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "telvora/udp.h"

namespace telvora {

// A handling task. It must not throw: an escaping exception ends the process.
using Tarefa = std::function<void()>;

// A received datagram as the task that answers it sees it when it starts:
// the bytes as they arrived, the sender to answer and the local address to
// answer from.
struct Recebido {
  std::vector<std::uint8_t> bytes;
  Endereco remetente;
  Chegada chegada;
};

// A handling task for a received datagram, run with it.
using TarefaRecebido = std::function<void(const Recebido&)>;

// Tasks with the same key run one after another, in the order they were
// submitted; tasks with different keys run side by side. The receive loops
// key tasks by (service, unit number), see ChaveTarefa.
using Chave = std::uint32_t;

inline constexpr int kTrabalhadoresPadrao = 60;
inline constexpr std::size_t kLimiteEsperaPadrao = 100000;
// A key's share of the backlog: what each of the 256 units of one service
// would hold if they filled it evenly. Anyone can send a valid datagram for
// any unit number, so without it one replayed datagram fills the backlog
// and every other unit's are dropped; with it a unit's flood costs the
// others nothing, while a whole service's fleet can still use the whole
// backlog (a catch-up burst keeps a window of a handful per unit waiting).
inline constexpr std::size_t kLimitePorChavePadrao = kLimiteEsperaPadrao / 256;
// A sender address's share of the backlog, which bites only once half of
// the backlog waits and more than one address is active (has tasks
// waiting or running, or sent within kAtividadeEndereco): the backlog
// divided among the active addresses, but never less than what one unit's
// keys of the three services may hold (kChavesPorUnidade x the key's
// share). Anyone can send valid datagrams for every unit number from one
// address, more than the per-key shares stop; with this, one address's
// flood leaves room for every other address. A fleet that sends from one
// address each, or a site of many units behind one address with nobody
// else sending, never meets it.
inline constexpr std::size_t kChavesPorUnidade = 3;
// Longer than a unit waits before it sends again, so that a unit whose
// datagram was dropped still counts when its retransmission comes.
inline constexpr std::chrono::seconds kAtividadeEndereco{10};
// Addresses told apart; beyond them (a sender that forges its source
// address), the rest share one entry, as if they were one address.
inline constexpr std::size_t kEnderecosPadrao = 1024;
inline constexpr int kProcuraMicros = 50;

// How far the runtime has got, for a watchdog: tasks waiting now, tasks
// finished since the start, tasks running now and, of those, the ones
// waiting inside a database call (see NoBanco).
struct Andamento {
  std::size_t esperando = 0;
  std::uint64_t concluidas = 0;
  std::size_t rodando = 0;
  std::size_t noBanco = 0;
};

// Held by a task for as long as it waits inside a database call (for a
// connection or for its statement), so that a watchdog tells a runtime
// held up by a slow or stalled database from one stuck by a fault of its
// own. Nested ones count once; on a thread that is no runtime's worker it
// does nothing.
class NoBanco {
 public:
  NoBanco();
  ~NoBanco();
  NoBanco(const NoBanco&) = delete;
  NoBanco& operator=(const NoBanco&) = delete;

 private:
  std::atomic<std::size_t>* contagem_ = nullptr;
};

// Thread-safe: Submeter from any number of threads, also from inside a task.
//
// Each key has its own queue. A worker takes a key that has work, runs the
// first task of its queue, then puts the key back at the end of the line of
// keys with work if more tasks wait; no worker ever blocks waiting for
// another key's task, so a slow unit holds one worker at most.
//
// The line of keys with work is kept per sender address: a worker takes
// the next address in turn, and of it the next key in turn (a key is in
// the line of the sender of its first waiting task). An address that sends
// for many units gets the workers as often as one that sends for one, so
// the other addresses' tasks start without waiting behind all its keys.
//
// Submeter is on the receive loops' path, so it must not cost them a
// system call per datagram: one idle worker at a time spins for up to
// kProcuraMicros before it sleeps, and while it does, new work wakes nobody.
class Runtime {
 public:
  // One hand-over of SubmeterLote.
  struct Pedido {
    Chave chave = 0;
    TarefaRecebido tarefa;
    Recebido recebido;
    // A datagram whose retransmissions are byte-identical and mean the same
    // (events, samples; not keep-alives, which stand for their time of
    // arrival). While such a task waits, a copy of it under the same key is
    // not queued again: the waiting one answers it, to the copy's sender,
    // the unit's newest address, from where the copy arrived. A copy that
    // comes once its twin started is queued as any other datagram.
    bool fundivel = false;
    // Equal bytes must give equal `resumo` (the CRC and the length serve):
    // only tasks of the same resumo have their bytes compared.
    std::uint64_t resumo = 0;

    // Descartado: the whole backlog was full; ForaDaCota: its key held its
    // share already; ForaDaCotaEndereco: its sender's address held its
    // share (kChavesPorUnidade) already; Parado: the runtime was stopped.
    enum class Destino { Aceito, Fundido, Descartado, ForaDaCota, ForaDaCotaEndereco, Parado };
    Destino destino = Destino::Aceito;  // set by SubmeterLote
  };

  using Relogio = std::chrono::steady_clock::time_point (*)();

  // Starts `trabalhadores` threads. At most `limiteEspera` tasks wait (not
  // yet started) over all keys together, at most `limitePorChave` of them
  // under any one key, and under pressure at most an address's share (see
  // kChavesPorUnidade) from one sender address. `relogio` tells when an
  // address was last active (tests pass their own).
  explicit Runtime(int trabalhadores = kTrabalhadoresPadrao, std::size_t limiteEspera = kLimiteEsperaPadrao,
                   std::size_t limitePorChave = kLimitePorChavePadrao,
                   Relogio relogio = &std::chrono::steady_clock::now);
  // Parar(), then joins.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Queues `tarefa` behind the earlier tasks of `chave`. Never blocks on a
  // task. Returns false, and drops the task unrun, when `limiteEspera` tasks
  // are waiting already, or `limitePorChave` under `chave`, or after Parar;
  // the drop is counted in Descartadas().
  bool Submeter(Chave chave, Tarefa tarefa);

  // Submeter for a whole batch under one taking of the lock, in order (so
  // each key's tasks keep their order), merging retransmissions as Pedido
  // says. Each pedido's `destino` tells what became of it: queued, merged
  // into a waiting twin (which costs no room in the backlog, also when it or
  // the key's share is full), or dropped unrun like a refused Submeter. A queued pedido's task
  // and bytes are moved from, and its `recebido.bytes` gets the buffer of a
  // finished task in exchange when there is one: a caller that reuses its
  // pedidos copies the next datagram without an allocation.
  void SubmeterLote(std::span<Pedido> pedidos);

  // Before the first task only: every sender counts as one address, no
  // address share and one line of keys, as before there was either. For
  // the load runs' comparison build (telvora-sem-cota-endereco), never
  // production.
  void DesligarCotaPorEndereco();

  // Addresses active now (tasks waiting or running, or sent within
  // kAtividadeEndereco).
  std::size_t EnderecosAtivos() const;

  // Copies merged into a waiting twin since the start.
  std::uint64_t Fundidas() const;

  // Tasks dropped by Submeter and SubmeterLote since the start, for either
  // reason.
  std::uint64_t Descartadas() const;

  // Tasks queued and not yet started over all keys, tasks finished since
  // the start, and tasks running (in a database call or not), read
  // together: the watchdog's measure of whether the workers get on.
  Andamento Progresso() const;

  // The limits given at construction.
  std::size_t LimiteEspera() const { return limiteEspera_; }
  std::size_t LimitePorChave() const { return limitePorChave_; }

  // Returns once no task waits or runs (tasks submitted meanwhile included).
  void AguardarOcioso();

  // For tests and tools: refuses new tasks, lets the workers finish every
  // task already queued, and joins them. Not from inside a task. Production
  // calls Encerrar instead.
  void Parar();

  // What Encerrar left undone: tasks queued when it was called, dropped
  // unrun, and tasks still running when it returned.
  struct Encerramento {
    std::uint64_t naoIniciadas = 0;
    std::size_t emAndamento = 0;
  };
  // The process's stop: refuses new tasks, drops the queued ones unrun
  // (their datagrams stay unacknowledged, as if never received) and waits
  // up to `prazo` for the running ones to end. The workers are not joined.
  // Not from inside a task.
  Encerramento Encerrar(std::chrono::milliseconds prazo);

 private:
  static constexpr std::uint32_t kNenhum = UINT32_MAX;

  struct Entrada {
    TarefaRecebido tarefa;
    Recebido recebido;
    bool fundivel = false;
    std::uint64_t resumo = 0;
    // The sender it counts against: the one that queued it, also once a
    // retransmission from another address was merged into it.
    std::uint32_t remetente = 0;
  };
  struct Fila {
    // Waiting only: a worker takes a task out before it runs it, so every
    // entry here can still take a retransmission in. A unit's queue is a
    // handful of entries unless the database stalls, so a twin is looked
    // for by walking it rather than through an index that would cost an
    // allocation per datagram.
    std::deque<Entrada> tarefas;
    bool naVez = false;       // in its sender's line, or being run by a worker
    Fila* proxima = nullptr;  // next in its sender's line of keys with work
  };
  // A sender address that has tasks waiting or running, or sent lately.
  // Entries live in one array made at the start (indices stay put), found
  // through an open-addressing index over it: nothing is allocated per
  // datagram.
  struct Remetente {
    Endereco::IP ip;
    bool ativo = false;
    std::uint32_t casa = 0;  // its slot in indice_ when nothing collides
    std::size_t esperando = 0;
    std::chrono::steady_clock::time_point visto{};
    Fila* primeira = nullptr;  // its keys with work, in turn
    Fila* ultima = nullptr;
    bool naVez = false;             // in the line of senders with keys with work
    std::uint32_t proximo = kNenhum;  // next in that line
    std::size_t rodando = 0;        // its tasks running now: it stays active
  };

  // Under the lock: queues (or merges, or drops) one pedido; true when its
  // key joined its sender's line of keys with work.
  bool enfileirar(Pedido& pedido, std::chrono::steady_clock::time_point agora);
  // The entry of `endereco`'s sender, made active now; the shared last
  // entry when the table is full or the share is off.
  std::uint32_t remetente(const Endereco& endereco, std::chrono::steady_clock::time_point agora);
  bool alemDaParte(const Remetente& r) const;
  // Puts `fila` in the line of the sender of its first task, and that
  // sender in the line of senders if it is not.
  void porNaVez(Fila& fila);
  void porNaLinha(std::uint32_t remetente);
  // Frees the entries of addresses idle for kAtividadeEndereco.
  void varrer(std::chrono::steady_clock::time_point agora);
  void tirarDoIndice(std::uint32_t i);
  std::uint32_t hash(const Endereco::IP& ip) const;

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
  // kEnderecosPadrao entries, then the one every address shares once they
  // are all taken (and every address, with the share off).
  std::vector<Remetente> remetentes_;
  std::vector<std::uint32_t> indice_;     // entry + 1; 0: empty. Twice the entries, a power of two
  std::vector<std::uint32_t> livres_;     // entries not in use
  std::size_t ativos_ = 0;                // entries active, the shared one included
  std::uint64_t semente_ = 0;             // of hash, so that no sender picks addresses that collide
  bool porEndereco_ = true;
  std::chrono::steady_clock::time_point proximaVarredura_{};
  // Senders with keys with work that no worker runs now, in turn.
  std::uint32_t primeiroPronto_ = kNenhum, ultimoPronto_ = kNenhum;
  std::size_t esperando_ = 0;             // tasks queued, not started
  std::size_t rodando_ = 0;               // tasks started, not finished
  std::size_t dormindo_ = 0;              // workers blocked on temTrabalho_
  std::size_t acordando_ = 0;             // of those, signalled and not yet awake
  bool procurando_ = false;               // one idle worker spins, outside the lock, for work
  std::atomic<bool> haProntas_{false};    // primeiroPronto_ != kNenhum, for that spinning worker
  std::size_t aguardando_ = 0;            // threads in AguardarOcioso
  std::uint64_t descartadas_ = 0;
  std::uint64_t fundidas_ = 0;
  // Byte buffers of finished tasks, handed back to SubmeterLote's callers:
  // the receive threads would otherwise allocate what the workers free, and
  // the two would meet in the allocator's locks on every datagram.
  std::vector<std::vector<std::uint8_t>> reciclados_;
  std::uint64_t concluidas_ = 0;
  // Tasks inside a NoBanco; changed by the tasks themselves, outside the lock.
  std::atomic<std::size_t> noBanco_{0};
  const std::size_t limiteEspera_;
  const std::size_t limitePorChave_;
  const Relogio relogio_;
  bool parando_ = false;
  bool descartando_ = false;        // Encerrar: new tasks refused, what a worker takes dropped unrun
  std::uint64_t naoIniciadas_ = 0;  // dropped so since Encerrar
  std::vector<std::thread> trabalhadores_;
};

// The one runtime the services share: kTrabalhadoresPadrao workers,
// kLimiteEsperaPadrao waiting tasks. Created on first use, never destroyed
// (the process exits without joining its workers, see Encerrar).
Runtime& RuntimeGlobal();

}  // namespace telvora

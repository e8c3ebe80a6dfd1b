// The pool of worker threads that runs the handling tasks of every service.
// The receive loops hand a task over and go straight back to receiving;
// tasks block on the database, so the pool is sized like the database pool.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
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

// Tasks with the same key run one after another, never two at once. The
// receive loops key tasks by (service, unit number), see ChaveTarefa: a
// key's low byte is its unit number, and the unit's share of the backlog
// and its home address (below) are found by it.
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

// Who gets room in the backlog, and the workers' turns, when someone
// floods. Unit numbers are one byte, so there are at most 256 real units,
// and each sends from an address it keeps for days: its home address. A
// sender can forge any source address (inside UDP_ALLOW too) and any unit
// number, but not receive the answers to an address it does not hold, and
// it cannot make up a history: an address becomes a unit's home only by
// sending for that unit steadily over kProvaCasa, and a home is kept
// through any quiet period, until another address has been steady while
// the home was silent for kLapsoCasa. So:
//   - each unit number has a share of the backlog of its own, reserved,
//     kept for its home's datagrams (before it has a home, for anyone's:
//     then every sender for that number is as good as another);
//   - everything else (a unit's datagrams from another address than its
//     home, a share's overflow) shares the rest, first come: what forged
//     sources can take, however many, is that rest and the shares of unit
//     numbers no real unit uses;
//   - each unit's share, and each unit's traffic from elsewhere, is one
//     party in the workers' turns, so a site of many units behind one
//     address (a NAT) has its units' shares and turns, not one address's.
// What it cannot tell apart: datagrams forged with a unit's own home
// address as source (they cost that unit alone, up to its share), and,
// for a unit that has no home yet, forged datagrams under its number.
// The shares of the 256 units reserve half the backlog; the other half is
// the rest. A unit's share is far more than an honest unit keeps waiting
// (a window of a few datagrams, a keep-alive).
//
// An address that has sent for a unit over this long, never quiet for
// kLapsoCasa, becomes its home (if it has none, or its home has been
// silent for kLapsoCasa): much longer than a unit waits to send again,
// and long enough that a flood of new addresses proves nothing.
inline constexpr std::chrono::seconds kProvaCasa{60};
// Longer than the longest keep-alive interval (120 s) with one datagram
// lost: a candidate quiet this long starts again, and a home silent this
// long may be taken over.
inline constexpr std::chrono::seconds kLapsoCasa{300};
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
// Each key has its own queue, in two sides: the datagrams that count
// against the unit's own share, and the unit's datagrams from elsewhere
// (see kProvaCasa). Each side keeps its order; the two run one at a time
// between them. A worker takes a key that has work, runs the first task of
// one side, then puts the key back at the end of that side's line if more
// wait; no worker ever blocks waiting for another key's task, so a slow
// unit holds one worker at most.
//
// The lines of keys with work are kept per party: each unit's own share,
// and each unit's traffic from elsewhere (512 parties). A worker takes the
// next party in turn, and of it the next key in turn, so a flood of many
// unit numbers gets the workers as often as any one unit. A party that
// had nothing waiting or running goes ahead of those that keep a backlog
// (as a sparse flow goes first in a fair queue): an honest unit, which
// sends a datagram now and then, starts its task as soon as a worker is
// free, not after a turn of every flooded number; a party that keeps work
// waiting only ever goes to the back.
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

    // Descartado: the whole backlog was full (for a unit's own datagram
    // past its share: the rest was); ForaDaCota: its key's side held its
    // share already; ForaDaCotaEndereco: from another address than the
    // unit's home, and that side of the key, or the rest, was full;
    // Parado: the runtime was stopped.
    enum class Destino { Aceito, Fundido, Descartado, ForaDaCota, ForaDaCotaEndereco, Parado };
    Destino destino = Destino::Aceito;  // set by SubmeterLote
  };

  using Relogio = std::chrono::steady_clock::time_point (*)();

  // Starts `trabalhadores` threads. At most `limiteEspera` tasks wait (not
  // yet started) over all keys together, at most `limitePorChave` of them
  // in either side of any one key, and each unit number has
  // limiteEspera / 512 of them reserved (see kProvaCasa). `relogio` tells
  // the time of the home addresses' evidence (tests pass their own).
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
  // pedidos copies the next datagram without an allocation. Every pedido,
  // dropped or not, is evidence for its sender as the unit's home.
  void SubmeterLote(std::span<Pedido> pedidos);

  // Before the first task only: no home addresses, no reserved shares and
  // one line of keys, as before there were any. For the load runs'
  // comparison build (telvora-sem-cota-endereco), never production.
  void DesligarCotaPorEndereco();

  // The unit's home address, if it has one by now.
  std::optional<Endereco::IP> CasaDe(std::uint8_t unidade) const;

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
  using Momento = std::chrono::steady_clock::time_point;
  // The parties: 0-255 each unit's own share, 256-511 each unit's traffic
  // from elsewhere, kTodas everything with the shares off.
  static constexpr std::uint16_t kUnidadesRT = 256;
  static constexpr std::uint16_t kTodas = 2 * kUnidadesRT;
  static constexpr std::uint16_t kNenhuma = UINT16_MAX;

  struct Entrada {
    TarefaRecebido tarefa;
    Recebido recebido;
    bool fundivel = false;
    std::uint64_t resumo = 0;
    // The party it counts against: the one it was queued under, also once
    // a retransmission from another address was merged into it.
    std::uint16_t parte = 0;
  };
  struct Fila {
    // Waiting only: a worker takes a task out before it runs it, so every
    // entry here can still take a retransmission in. A unit's queue is a
    // handful of entries unless the database stalls, so a twin is looked
    // for by walking it rather than through an index that would cost an
    // allocation per datagram. [0]: the unit's own share, [1]: elsewhere.
    std::array<std::deque<Entrada>, 2> lados;
    std::array<bool, 2> naVez{};             // that side in its party's line
    std::array<Fila*, 2> proxima{};          // next in that party's line of keys
    bool rodando = false;                    // a worker runs one of its tasks
    std::uint8_t unidade = 0;
  };
  struct Parte {
    std::size_t esperando = 0;
    std::size_t rodando = 0;
    Fila* primeira = nullptr;  // its keys with work, in turn
    Fila* ultima = nullptr;
    bool naVez = false;  // in a line of parties with keys with work
    bool nova = false;   // had nothing waiting or running when its work came
    std::uint16_t proxima = kNenhuma;  // next in that line
  };
  // What makes an address a unit's home (see kProvaCasa).
  struct Unidade {
    Endereco::IP casa;
    bool temCasa = false;
    Momento casaVista{};
    Endereco::IP candidata;
    bool temCandidata = false;
    Momento candidataDesde{}, candidataVista{};
  };
  struct Linha {
    std::uint16_t primeira = kNenhuma, ultima = kNenhuma;
  };

  // Under the lock: queues (or merges, or drops) one pedido; true when a
  // key side joined a line.
  bool enfileirar(Pedido& pedido, Momento agora);
  // The party a datagram of `unidade` from `ip` counts against, weighing
  // it as evidence of the unit's home first.
  std::uint16_t classificar(std::uint8_t unidade, const Endereco::IP& ip, Momento agora);
  std::uint16_t parteDoLado(const Fila& fila, int lado) const;
  static int ladoDa(std::uint16_t parte) { return parte >= kUnidadesRT && parte < kTodas ? 1 : 0; }
  bool reservada(std::uint16_t parte) const { return parte < kUnidadesRT && reserva_ > 0; }
  // Puts `fila`'s side in its party's line of keys, and the party in a
  // line of parties if it is in none.
  void porNaVez(Fila& fila, int lado);
  void porNaLinha(std::uint16_t parte);
  bool haPronta() const { return novas_.primeira != kNenhuma || velhas_.primeira != kNenhuma; }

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
  std::vector<Parte> partes_;        // kTodas + 1, made at the start
  std::array<Unidade, kUnidadesRT> unidades_{};
  bool porEndereco_ = true;
  // Each unit's reserved share, and how much of all of them is not taken
  // now: what the rest may never eat into.
  std::size_t reserva_ = 0;
  std::size_t reservaLivre_ = 0;
  // Parties with keys with work that no worker runs now, in turn: those
  // that were idle first.
  Linha novas_, velhas_;
  std::size_t esperando_ = 0;             // tasks queued, not started
  std::size_t rodando_ = 0;               // tasks started, not finished
  std::size_t dormindo_ = 0;              // workers blocked on temTrabalho_
  std::size_t acordando_ = 0;             // of those, signalled and not yet awake
  bool procurando_ = false;               // one idle worker spins, outside the lock, for work
  std::atomic<bool> haProntas_{false};    // haPronta(), for that spinning worker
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

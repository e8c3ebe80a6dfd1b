#include "telvora/runtime.h"

#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "telvora/logger.h"

namespace telvora {

namespace {

// Enough for a few batches of every service; beyond it buffers are freed.
constexpr std::size_t kMaxReciclados = 1024;

// The count of the runtime whose worker this thread is, for NoBanco.
thread_local std::atomic<std::size_t>* noBancoDoTrabalhador = nullptr;
thread_local bool dentroDoBanco = false;

inline void pausa() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

Runtime::Runtime(int trabalhadores, std::size_t limiteEspera, std::size_t limitePorChave)
    : limiteEspera_(limiteEspera), limitePorChave_(limitePorChave) {
  trabalhadores_.reserve(static_cast<std::size_t>(trabalhadores));
  for (int i = 0; i < trabalhadores; ++i) {
    try {
      trabalhadores_.emplace_back([this] { trabalhar(); });
    } catch (const std::system_error& e) {
      // Fewer workers still run every task, only with less overlap.
      LogError("Sistema", fmt::format("Erro ao criar trabalhador {} de {}: {}", i + 1, trabalhadores, e.what()));
      break;
    }
  }
}

Runtime::~Runtime() { Parar(); }

// The lock is held for a few dozen instructions at a time, so a short spin
// almost always gets it; sleeping on it would cost the receive loop a
// context switch.
void Runtime::travar(std::unique_lock<std::mutex>& lk) {
  for (int i = 0; i < 200; ++i) {
    if (lk.try_lock()) return;
    pausa();
  }
  lk.lock();
}

bool Runtime::Submeter(Chave chave, Tarefa tarefa) {
  Pedido pedido;
  pedido.chave = chave;
  pedido.tarefa = [t = std::move(tarefa)](const Recebido&) { t(); };
  SubmeterLote(std::span(&pedido, 1));
  return pedido.destino == Pedido::Destino::Aceito;
}

void Runtime::SubmeterLote(std::span<Pedido> pedidos) {
  if (pedidos.empty()) return;
  std::unique_lock lk(mu_, std::defer_lock);
  travar(lk);
  bool novaChave = false;
  for (Pedido& p : pedidos) novaChave |= enfileirar(p);
  if (!novaChave) return;
  haProntas_.store(true, std::memory_order_release);
  const bool acordar = precisaAcordar();
  lk.unlock();
  if (acordar) temTrabalho_.notify_one();
}

bool Runtime::enfileirar(Pedido& p) {
  Fila* const fila = &filas_[p.chave];
  if (p.fundivel && !parando_) {
    for (Entrada& e : fila->tarefas) {
      if (!e.fundivel || e.resumo != p.resumo || e.recebido.bytes != p.recebido.bytes) continue;
      e.recebido.remetente = p.recebido.remetente;
      e.recebido.chegada = p.recebido.chegada;
      ++fundidas_;
      p.destino = Pedido::Destino::Fundido;
      return false;
    }
  }
  const bool foraDaCota = fila->tarefas.size() >= limitePorChave_;
  if (parando_ || foraDaCota || esperando_ >= limiteEspera_) {
    ++descartadas_;
    p.destino = foraDaCota && !parando_ ? Pedido::Destino::ForaDaCota : Pedido::Destino::Descartado;
    return false;
  }
  fila->tarefas.push_back(Entrada{std::move(p.tarefa), std::move(p.recebido), p.fundivel, p.resumo});
  if (!reciclados_.empty()) {
    p.recebido.bytes = std::move(reciclados_.back());
    reciclados_.pop_back();
  }
  ++esperando_;
  p.destino = Pedido::Destino::Aceito;
  if (fila->naVez) return false;
  fila->naVez = true;
  prontas_.push_back(p.chave);
  return true;
}

// A spinning worker will see new work by itself; otherwise one wake-up in
// flight at a time: the worker it wakes passes the baton on if keys are
// still waiting. The caller notifies after letting go of the lock, so the
// woken worker does not find it taken.
bool Runtime::precisaAcordar() {
  if (procurando_ || acordando_ > 0 || dormindo_ == 0 || prontas_.empty()) return false;
  ++acordando_;
  return true;
}

void Runtime::procurar() const {
  const auto fim = std::chrono::steady_clock::now() + std::chrono::microseconds(kProcuraMicros);
  for (unsigned i = 1;; ++i) {
    if (haProntas_.load(std::memory_order_acquire)) return;
    pausa();
    if (i % 64 == 0 && std::chrono::steady_clock::now() >= fim) return;
  }
}

NoBanco::NoBanco() {
  if (noBancoDoTrabalhador == nullptr || dentroDoBanco) return;
  dentroDoBanco = true;
  contagem_ = noBancoDoTrabalhador;
  contagem_->fetch_add(1, std::memory_order_relaxed);
}

NoBanco::~NoBanco() {
  if (contagem_ == nullptr) return;
  contagem_->fetch_sub(1, std::memory_order_relaxed);
  dentroDoBanco = false;
}

void Runtime::trabalhar() {
  noBancoDoTrabalhador = &noBanco_;
  std::unique_lock lk(mu_, std::defer_lock);
  travar(lk);
  bool procurou = false;  // spun already since the last task, so sleep next
  for (;;) {
    while (prontas_.empty()) {
      if (parando_) return;
      if (!procurando_ && !procurou) {
        procurando_ = true;
        lk.unlock();
        procurar();
        travar(lk);
        procurando_ = false;
        procurou = true;
        continue;  // work that came meanwhile woke nobody: look again under the lock
      }
      ++dormindo_;
      temTrabalho_.wait(lk);
      --dormindo_;
      // A spurious wake-up may take another's count; that only means one
      // notify too many later, never a key left waiting.
      if (acordando_ > 0) --acordando_;
      procurou = false;
    }
    procurou = false;
    const Chave chave = prontas_.front();
    prontas_.pop_front();
    if (prontas_.empty()) haProntas_.store(false, std::memory_order_relaxed);
    Fila& fila = filas_.find(chave)->second;  // node-based: stays put across rehashes
    // From here on it runs: a copy that comes now is queued behind it.
    Entrada tarefa = std::move(fila.tarefas.front());
    fila.tarefas.pop_front();
    --esperando_;
    ++rodando_;
    const bool acordar = precisaAcordar();

    lk.unlock();
    if (acordar) temTrabalho_.notify_one();
    tarefa.tarefa(tarefa.recebido);
    tarefa.tarefa = nullptr;  // the task's captures go while the lock is free
    travar(lk);
    if (reciclados_.size() < kMaxReciclados && tarefa.recebido.bytes.capacity() > 0) {
      reciclados_.push_back(std::move(tarefa.recebido.bytes));
    }

    --rodando_;
    ++concluidas_;
    if (fila.tarefas.empty()) {
      fila.naVez = false;
    } else {
      prontas_.push_back(chave);
      haProntas_.store(true, std::memory_order_relaxed);
    }
    if (esperando_ == 0 && rodando_ == 0 && aguardando_ > 0) ocioso_.notify_all();
  }
}

std::uint64_t Runtime::Descartadas() const {
  std::lock_guard lk(mu_);
  return descartadas_;
}

std::uint64_t Runtime::Fundidas() const {
  std::lock_guard lk(mu_);
  return fundidas_;
}

Andamento Runtime::Progresso() const {
  std::lock_guard lk(mu_);
  // A task counts in noBanco_ only while it runs, so under the lock the
  // count never exceeds rodando_.
  return {esperando_, concluidas_, rodando_, noBanco_.load(std::memory_order_relaxed)};
}

void Runtime::AguardarOcioso() {
  std::unique_lock lk(mu_);
  ++aguardando_;
  ocioso_.wait(lk, [this] { return esperando_ == 0 && rodando_ == 0; });
  --aguardando_;
}

void Runtime::Parar() {
  {
    std::lock_guard lk(mu_);
    parando_ = true;
  }
  temTrabalho_.notify_all();
  for (auto& t : trabalhadores_) {
    if (t.joinable()) t.join();
  }
}

Runtime& RuntimeGlobal() {
  // Never destroyed: at exit, workers may still be inside a database call,
  // and joining them would hold the process up.
  static Runtime* const global = new Runtime();
  return *global;
}

}  // namespace telvora

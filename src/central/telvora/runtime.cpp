#include "telvora/runtime.h"

#include <system_error>

#include <fmt/format.h>

#include "telvora/logger.h"

namespace telvora {

Runtime::Runtime(int trabalhadores, std::size_t limiteEspera) : limiteEspera_(limiteEspera) {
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

bool Runtime::Submeter(Chave chave, Tarefa tarefa) {
  std::lock_guard lk(mu_);
  if (parando_ || esperando_ >= limiteEspera_) {
    ++descartadas_;
    return false;
  }
  Fila& fila = filas_[chave];
  fila.tarefas.push_back(std::move(tarefa));
  ++esperando_;
  if (!fila.naVez) {
    fila.naVez = true;
    prontas_.push_back(chave);
    acordarUm();
  }
  return true;
}

// One wake-up in flight at a time: the worker it wakes passes the baton on
// if keys are still waiting. Waking one per submitted datagram would cost
// the receive loop a system call per datagram whenever workers are idle.
void Runtime::acordarUm() {
  if (acordando_ == 0 && dormindo_ > 0 && !prontas_.empty()) {
    ++acordando_;
    temTrabalho_.notify_one();
  }
}

void Runtime::trabalhar() {
  std::unique_lock lk(mu_);
  for (;;) {
    while (prontas_.empty()) {
      if (parando_) return;
      ++dormindo_;
      temTrabalho_.wait(lk);
      --dormindo_;
      // A spurious wake-up may take another's count; that only means one
      // notify too many later, never a key left waiting.
      if (acordando_ > 0) --acordando_;
    }
    const Chave chave = prontas_.front();
    prontas_.pop_front();
    Fila& fila = filas_.find(chave)->second;  // node-based: stays put across rehashes
    Tarefa tarefa = std::move(fila.tarefas.front());
    fila.tarefas.pop_front();
    --esperando_;
    ++rodando_;
    acordarUm();

    lk.unlock();
    tarefa();
    tarefa = nullptr;  // the task's captures go while the lock is free
    lk.lock();

    --rodando_;
    if (fila.tarefas.empty()) {
      fila.naVez = false;
    } else {
      prontas_.push_back(chave);
    }
    if (esperando_ == 0 && rodando_ == 0) ocioso_.notify_all();
  }
}

std::uint64_t Runtime::Descartadas() const {
  std::lock_guard lk(mu_);
  return descartadas_;
}

void Runtime::AguardarOcioso() {
  std::unique_lock lk(mu_);
  ocioso_.wait(lk, [this] { return esperando_ == 0 && rodando_ == 0; });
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

#include "telvora/runtime.h"

#include <chrono>
#include <cstring>
#include <random>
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

// Unused entries are freed this often, and only then.
constexpr std::chrono::seconds kVarredura{1};

std::uint64_t misturar(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

inline void pausa() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

Runtime::Runtime(int trabalhadores, std::size_t limiteEspera, std::size_t limitePorChave, Relogio relogio)
    : remetentes_(kEnderecosPadrao + 1),
      indice_(2 * kEnderecosPadrao),
      semente_(std::random_device{}()),
      limiteEspera_(limiteEspera),
      limitePorChave_(limitePorChave),
      relogio_(relogio) {
  static_assert((kEnderecosPadrao & (kEnderecosPadrao - 1)) == 0, "the index is a power of two");
  livres_.reserve(kEnderecosPadrao);
  for (std::uint32_t i = kEnderecosPadrao; i-- > 0;) livres_.push_back(i);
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
  const auto agora = relogio_();
  std::unique_lock lk(mu_, std::defer_lock);
  travar(lk);
  if (agora >= proximaVarredura_) varrer(agora);
  bool novaChave = false;
  for (Pedido& p : pedidos) novaChave |= enfileirar(p, agora);
  if (!novaChave) return;
  haProntas_.store(true, std::memory_order_release);
  const bool acordar = precisaAcordar();
  lk.unlock();
  if (acordar) temTrabalho_.notify_one();
}

void Runtime::DesligarCotaPorEndereco() {
  std::lock_guard lk(mu_);
  porEndereco_ = false;
}

std::size_t Runtime::EnderecosAtivos() const {
  std::lock_guard lk(mu_);
  return ativos_;
}

std::uint32_t Runtime::hash(const Endereco::IP& ip) const {
  std::uint64_t a = 0, b = 0;
  std::memcpy(&a, ip.bytes.data(), 8);
  std::memcpy(&b, ip.bytes.data() + 8, 8);
  const std::uint64_t h = misturar(misturar(a ^ semente_) ^ b ^ (ip.v6 ? 1 : 0));
  return static_cast<std::uint32_t>(h & (indice_.size() - 1));
}

std::uint32_t Runtime::remetente(const Endereco& endereco, std::chrono::steady_clock::time_point agora) {
  std::uint32_t i = kEnderecosPadrao;  // the shared entry
  if (porEndereco_) {
    const Endereco::IP ip = endereco.ChaveIP();
    const std::size_t mascara = indice_.size() - 1;
    const std::uint32_t casa = hash(ip);
    std::size_t slot = casa;
    for (; indice_[slot] != 0; slot = (slot + 1) & mascara) {
      if (remetentes_[indice_[slot] - 1].ip == ip) break;
    }
    if (indice_[slot] != 0) {
      i = indice_[slot] - 1;
    } else if (!livres_.empty()) {
      i = livres_.back();
      livres_.pop_back();
      indice_[slot] = i + 1;
      remetentes_[i].ip = ip;
      remetentes_[i].casa = casa;
    }
  }
  Remetente& r = remetentes_[i];
  if (!r.ativo) {
    r.ativo = true;
    ++ativos_;
  }
  r.visto = agora;
  return i;
}

// Backward-shift deletion of linear probing: the entries after the freed
// slot that would no longer be found move into it.
void Runtime::tirarDoIndice(std::uint32_t i) {
  const std::size_t mascara = indice_.size() - 1;
  std::size_t vazio = remetentes_[i].casa;
  while (indice_[vazio] != i + 1) vazio = (vazio + 1) & mascara;
  for (std::size_t j = (vazio + 1) & mascara; indice_[j] != 0; j = (j + 1) & mascara) {
    const std::size_t casa = remetentes_[indice_[j] - 1].casa;
    // j's entry may move back to `vazio` unless its home lies after
    // `vazio`, up to j (cyclically).
    const bool entre = vazio <= j ? (casa > vazio && casa <= j) : (casa > vazio || casa <= j);
    if (entre) continue;
    indice_[vazio] = indice_[j];
    vazio = j;
  }
  indice_[vazio] = 0;
}

void Runtime::varrer(std::chrono::steady_clock::time_point agora) {
  proximaVarredura_ = agora + kVarredura;
  for (std::uint32_t i = 0; i < remetentes_.size(); ++i) {
    Remetente& r = remetentes_[i];
    if (!r.ativo || r.esperando > 0 || r.rodando > 0 || agora - r.visto < kAtividadeEndereco) continue;
    r.ativo = false;
    --ativos_;
    if (i == kEnderecosPadrao) continue;  // the shared entry is never in the index
    tirarDoIndice(i);
    livres_.push_back(i);
  }
}

bool Runtime::alemDaParte(const Remetente& r) const {
  if (!porEndereco_ || ativos_ < 2 || esperando_ < limiteEspera_ / 2) return false;
  return r.esperando >= std::max(kChavesPorUnidade * limitePorChave_, limiteEspera_ / ativos_);
}

void Runtime::porNaVez(Fila& fila) {
  const std::uint32_t i = fila.tarefas.front().remetente;
  Remetente& r = remetentes_[i];
  fila.proxima = nullptr;
  if (r.ultima != nullptr) {
    r.ultima->proxima = &fila;
  } else {
    r.primeira = &fila;
  }
  r.ultima = &fila;
  if (!r.naVez) porNaLinha(i);
}

void Runtime::porNaLinha(std::uint32_t i) {
  Remetente& r = remetentes_[i];
  r.naVez = true;
  r.proximo = kNenhum;
  if (ultimoPronto_ != kNenhum) {
    remetentes_[ultimoPronto_].proximo = i;
  } else {
    primeiroPronto_ = i;
  }
  ultimoPronto_ = i;
}

bool Runtime::enfileirar(Pedido& p, std::chrono::steady_clock::time_point agora) {
  Fila* const fila = &filas_[p.chave];
  const bool parado = parando_ || descartando_;
  if (p.fundivel && !parado) {
    for (Entrada& e : fila->tarefas) {
      if (!e.fundivel || e.resumo != p.resumo || e.recebido.bytes != p.recebido.bytes) continue;
      e.recebido.remetente = p.recebido.remetente;
      e.recebido.chegada = p.recebido.chegada;
      ++fundidas_;
      p.destino = Pedido::Destino::Fundido;
      return false;
    }
  }
  const std::uint32_t quem = remetente(p.recebido.remetente, agora);
  Remetente& r = remetentes_[quem];
  const bool foraDaCota = fila->tarefas.size() >= limitePorChave_;
  const bool foraDaCotaEndereco = !foraDaCota && alemDaParte(r);
  if (parado || foraDaCota || foraDaCotaEndereco || esperando_ >= limiteEspera_) {
    ++descartadas_;
    p.destino = parado               ? Pedido::Destino::Parado
                : foraDaCota         ? Pedido::Destino::ForaDaCota
                : foraDaCotaEndereco ? Pedido::Destino::ForaDaCotaEndereco
                                     : Pedido::Destino::Descartado;
    return false;
  }
  fila->tarefas.push_back(Entrada{std::move(p.tarefa), std::move(p.recebido), p.fundivel, p.resumo, quem});
  ++r.esperando;
  if (!reciclados_.empty()) {
    p.recebido.bytes = std::move(reciclados_.back());
    reciclados_.pop_back();
  }
  ++esperando_;
  p.destino = Pedido::Destino::Aceito;
  if (fila->naVez) return false;
  fila->naVez = true;
  porNaVez(*fila);
  return true;
}

// A spinning worker will see new work by itself; otherwise one wake-up in
// flight at a time: the worker it wakes passes the baton on if keys are
// still waiting. The caller notifies after letting go of the lock, so the
// woken worker does not find it taken.
bool Runtime::precisaAcordar() {
  if (procurando_ || acordando_ > 0 || dormindo_ == 0 || primeiroPronto_ == kNenhum) return false;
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
    while (primeiroPronto_ == kNenhum) {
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
    // The next sender in turn, its next key in turn; the sender goes to the
    // back of the line while it has more.
    const std::uint32_t quem = primeiroPronto_;
    Remetente& r = remetentes_[quem];
    primeiroPronto_ = r.proximo;
    if (primeiroPronto_ == kNenhum) ultimoPronto_ = kNenhum;
    r.naVez = false;
    Fila& fila = *r.primeira;  // filas_ is node-based: stays put across rehashes
    r.primeira = fila.proxima;
    if (r.primeira == nullptr) {
      r.ultima = nullptr;
    } else {
      porNaLinha(quem);
    }
    if (primeiroPronto_ == kNenhum) haProntas_.store(false, std::memory_order_relaxed);
    // From here on it runs: a copy that comes now is queued behind it.
    Entrada tarefa = std::move(fila.tarefas.front());
    fila.tarefas.pop_front();
    --remetentes_[tarefa.remetente].esperando;
    ++remetentes_[tarefa.remetente].rodando;
    --esperando_;
    ++rodando_;
    const bool descartar = descartando_;
    naoIniciadas_ += descartar;
    const bool acordar = precisaAcordar();

    lk.unlock();
    if (acordar) temTrabalho_.notify_one();
    if (!descartar) tarefa.tarefa(tarefa.recebido);
    tarefa.tarefa = nullptr;  // the task's captures go while the lock is free
    travar(lk);
    if (reciclados_.size() < kMaxReciclados && tarefa.recebido.bytes.capacity() > 0) {
      reciclados_.push_back(std::move(tarefa.recebido.bytes));
    }

    --rodando_;
    --remetentes_[tarefa.remetente].rodando;
    ++concluidas_;
    if (fila.tarefas.empty()) {
      fila.naVez = false;
    } else {
      porNaVez(fila);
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

Runtime::Encerramento Runtime::Encerrar(std::chrono::milliseconds prazo) {
  std::unique_lock lk(mu_);
  // Not parando_: the workers stay, asleep once the queue is dropped, as
  // the process ends under them.
  descartando_ = true;
  // The workers drop the queue as they would run it; sleeping ones wake
  // for it.
  lk.unlock();
  temTrabalho_.notify_all();
  lk.lock();
  ++aguardando_;
  ocioso_.wait_for(lk, prazo, [this] { return esperando_ == 0 && rodando_ == 0; });
  --aguardando_;
  // Still queued behind running ones past the bound: no worker will run them either.
  return {naoIniciadas_ + esperando_, rodando_};
}

Runtime& RuntimeGlobal() {
  // Never destroyed: at exit, workers may still be inside a database call,
  // and joining them would hold the process up.
  static Runtime* const global = new Runtime();
  return *global;
}

}  // namespace telvora

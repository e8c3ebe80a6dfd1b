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

Runtime::Runtime(int trabalhadores, std::size_t limiteEspera, std::size_t limitePorChave, Relogio relogio)
    : partes_(kTodas + 1),
      // Half the backlog over the 256 unit numbers: the other half is the rest.
      reserva_(limiteEspera / (2 * kUnidadesRT)),
      reservaLivre_(reserva_ * kUnidadesRT),
      limiteEspera_(limiteEspera),
      limitePorChave_(limitePorChave),
      relogio_(relogio) {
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
  reserva_ = 0;
  reservaLivre_ = 0;
}

std::optional<Endereco::IP> Runtime::CasaDe(std::uint8_t unidade) const {
  std::lock_guard lk(mu_);
  const Unidade& u = unidades_[unidade];
  if (!u.temCasa) return std::nullopt;
  return u.casa;
}

// A unit's datagrams from its home count against its own share; so do all
// of them while it has none. A candidate address is kept while it goes on
// sending (another address takes the candidacy only once it has been
// quiet for kLapsoCasa), so forged sources that come and go cannot push a
// steady unit out of it; once it has sent over kProvaCasa it becomes the
// home, if the unit has none or its home has been silent for kLapsoCasa.
std::uint16_t Runtime::classificar(std::uint8_t unidade, const Endereco::IP& ip, Momento agora) {
  if (!porEndereco_) return kTodas;
  Unidade& u = unidades_[unidade];
  const auto alheia = static_cast<std::uint16_t>(u.temCasa ? kUnidadesRT + unidade : unidade);
  if (u.temCasa && u.casa == ip) {
    u.casaVista = agora;
    return unidade;
  }
  if (u.temCandidata && u.candidata == ip) {
    if (agora - u.candidataVista >= kLapsoCasa) u.candidataDesde = agora;
    u.candidataVista = agora;
  } else if (!u.temCandidata || agora - u.candidataVista >= kLapsoCasa) {
    u.candidata = ip;
    u.temCandidata = true;
    u.candidataDesde = u.candidataVista = agora;
  } else {
    return alheia;
  }
  if (agora - u.candidataDesde < kProvaCasa || (u.temCasa && agora - u.casaVista < kLapsoCasa)) return alheia;
  u.casa = ip;
  u.temCasa = true;
  u.casaVista = agora;
  u.temCandidata = false;
  return unidade;
}

std::uint16_t Runtime::parteDoLado(const Fila& fila, int lado) const {
  if (!porEndereco_) return kTodas;
  return static_cast<std::uint16_t>(lado * kUnidadesRT + fila.unidade);
}

void Runtime::porNaVez(Fila& fila, int lado) {
  const std::uint16_t i = parteDoLado(fila, lado);
  Parte& r = partes_[i];
  fila.naVez[lado] = true;
  fila.proxima[lado] = nullptr;
  if (r.ultima != nullptr) {
    r.ultima->proxima[lado] = &fila;
  } else {
    r.primeira = &fila;
  }
  r.ultima = &fila;
  if (!r.naVez) porNaLinha(i);
}

void Runtime::porNaLinha(std::uint16_t i) {
  Parte& r = partes_[i];
  Linha& linha = r.nova ? novas_ : velhas_;
  r.naVez = true;
  r.proxima = kNenhuma;
  if (linha.ultima != kNenhuma) {
    partes_[linha.ultima].proxima = i;
  } else {
    linha.primeira = i;
  }
  linha.ultima = i;
}

bool Runtime::enfileirar(Pedido& p, Momento agora) {
  Fila* const fila = &filas_[p.chave];
  fila->unidade = static_cast<std::uint8_t>(p.chave);
  const std::uint16_t parte = classificar(fila->unidade, p.recebido.remetente.ChaveIP(), agora);
  const int lado = ladoDa(parte);
  const bool parado = parando_ || descartando_;
  if (p.fundivel && !parado) {
    for (auto& tarefas : fila->lados) {
      for (Entrada& e : tarefas) {
        if (!e.fundivel || e.resumo != p.resumo || e.recebido.bytes != p.recebido.bytes) continue;
        e.recebido.remetente = p.recebido.remetente;
        e.recebido.chegada = p.recebido.chegada;
        ++fundidas_;
        p.destino = Pedido::Destino::Fundido;
        return false;
      }
    }
  }
  std::deque<Entrada>& tarefas = fila->lados[lado];
  Parte& r = partes_[parte];
  // Within its reserved share, or else only from the rest: the room left
  // once every unit's untaken share is set aside.
  const bool naReserva = reservada(parte) && r.esperando < reserva_;
  using Destino = Pedido::Destino;
  Destino destino = Destino::Aceito;
  if (parado) {
    destino = Destino::Parado;
  } else if (tarefas.size() >= limitePorChave_) {
    destino = lado == 1 ? Destino::ForaDaCotaEndereco : Destino::ForaDaCota;
  } else if (esperando_ >= limiteEspera_) {
    destino = Destino::Descartado;
  } else if (!naReserva && limiteEspera_ - esperando_ <= reservaLivre_) {
    destino = lado == 1 ? Destino::ForaDaCotaEndereco : Destino::Descartado;
  }
  p.destino = destino;
  if (destino != Destino::Aceito) {
    ++descartadas_;
    return false;
  }
  if (r.esperando == 0 && r.rodando == 0) r.nova = true;
  tarefas.push_back(Entrada{std::move(p.tarefa), std::move(p.recebido), p.fundivel, p.resumo, parte});
  if (naReserva) --reservaLivre_;
  ++r.esperando;
  if (!reciclados_.empty()) {
    p.recebido.bytes = std::move(reciclados_.back());
    reciclados_.pop_back();
  }
  ++esperando_;
  // A key being run is put back in its lines when its task ends.
  if (fila->naVez[lado] || fila->rodando) return false;
  porNaVez(*fila, lado);
  return true;
}

// A spinning worker will see new work by itself; otherwise one wake-up in
// flight at a time: the worker it wakes passes the baton on if keys are
// still waiting. The caller notifies after letting go of the lock, so the
// woken worker does not find it taken.
bool Runtime::precisaAcordar() {
  if (procurando_ || acordando_ > 0 || dormindo_ == 0 || !haPronta()) return false;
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
    while (!haPronta()) {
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
    // The next party in turn (those that were idle first), its next key in
    // turn; the party goes to the back of the line while it has more.
    Linha& linha = novas_.primeira != kNenhuma ? novas_ : velhas_;
    const std::uint16_t quem = linha.primeira;
    Parte& r = partes_[quem];
    linha.primeira = r.proxima;
    if (linha.primeira == kNenhuma) linha.ultima = kNenhuma;
    r.naVez = false;
    r.nova = false;
    const int lado = ladoDa(quem);
    Fila& fila = *r.primeira;  // filas_ is node-based: stays put across rehashes
    r.primeira = fila.proxima[lado];
    if (r.primeira == nullptr) {
      r.ultima = nullptr;
    } else {
      porNaLinha(quem);
    }
    fila.naVez[lado] = false;
    haProntas_.store(haPronta(), std::memory_order_relaxed);
    // Its other side's task runs: this side goes back in line when it ends.
    if (fila.rodando) continue;
    // From here on it runs: a copy that comes now is queued behind it.
    std::deque<Entrada>& tarefas = fila.lados[lado];
    Entrada tarefa = std::move(tarefas.front());
    tarefas.pop_front();
    fila.rodando = true;
    Parte& dona = partes_[tarefa.parte];
    if (reservada(tarefa.parte) && dona.esperando <= reserva_) ++reservaLivre_;
    --dona.esperando;
    ++dona.rodando;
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
    --partes_[tarefa.parte].rodando;
    ++concluidas_;
    fila.rodando = false;
    for (int l = 0; l < 2; ++l) {
      if (fila.lados[l].empty() || fila.naVez[l]) continue;
      porNaVez(fila, l);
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

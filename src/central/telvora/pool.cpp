#include "telvora/pool.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <system_error>
#include <utility>

namespace telvora {

namespace {

// The connection this thread gave back last, and to which pool. Obter
// hands it to the same thread again when it is idle: the driver allocates
// and frees a few hundred blocks per statement on the connection's own
// structures, and on a connection that moves from thread to thread each of
// them is another thread's memory, which costs the C library's allocator
// its caches and its arenas' locks. Only an address, never followed: a
// connection closed since, or another one made at the same address, costs
// nothing but the preference.
struct UltimaDevolvida {
  const Pool* pool = nullptr;
  const Conexao* conexao = nullptr;
};
thread_local UltimaDevolvida ultimaDevolvida;

}  // namespace

Pool::Pool(std::string textoOdbc, std::optional<Erro> falha, std::optional<std::chrono::milliseconds> verificarApos,
           std::string notaDeLogin)
    : textoOdbc_(std::move(textoOdbc)),
      falha_(std::move(falha)),
      verificarApos_(verificarApos),
      notaDeLogin_(std::move(notaDeLogin)) {
  // The thread takes no signal: the pool opens before the process blocks
  // its stop requests for the one thread that waits for them, and a stop
  // request delivered here would end the process without its shutdown.
  sigset_t todos, antes;
  sigfillset(&todos);
  pthread_sigmask(SIG_BLOCK, &todos, &antes);
  try {
    aparador_ = std::thread([this] { aparar(); });
  } catch (const std::system_error&) {
    // Without it, Devolver closes what the limit leaves no room for.
  }
  pthread_sigmask(SIG_SETMASK, &antes, nullptr);
}

Pool::~Pool() { Fechar(); }

void Pool::DefinirLimites(int maxAbertas, int maxOciosas) {
  std::vector<std::unique_ptr<Conexao>> sobras;
  {
    std::lock_guard lock(mu_);
    maxAbertas_ = maxAbertas > 0 ? maxAbertas : 0;
    maxOciosas_ = maxOciosas > 0 ? static_cast<std::size_t>(maxOciosas) : 0;
    if (maxAbertas_ > 0) maxOciosas_ = std::min(maxOciosas_, static_cast<std::size_t>(maxAbertas_));
    while (ociosas_.size() > maxOciosas_) {
      sobras.push_back(std::move(ociosas_.back()));
      ociosas_.pop_back();
      --abertas_;
    }
  }
  livre_.notify_all();
}

bool Pool::Fechar() {
  std::vector<std::unique_ptr<Conexao>> ociosas;
  {
    std::lock_guard lock(mu_);
    if (fechado_) return false;
    fechado_ = true;
    ociosas.swap(ociosas_);
    abertas_ -= static_cast<int>(ociosas.size());
  }
  livre_.notify_all();
  sobras_.notify_all();
  if (aparador_.joinable()) aparador_.join();
  ociosas.clear();
  return true;
}

void Pool::aparar() {
  std::unique_lock lock(mu_);
  while (!fechado_) {
    if (ociosas_.size() <= maxOciosas_) {
      aparadorParado_ = true;
      sobras_.wait(lock);
      aparadorParado_ = false;
      continue;
    }
    const auto prazo = ociosas_.front()->devolvida + kFecharSobrasApos;
    if (std::chrono::steady_clock::now() < prazo) {
      sobras_.wait_until(lock, prazo);
      continue;
    }
    std::unique_ptr<Conexao> sobra = std::move(ociosas_.front());
    ociosas_.erase(ociosas_.begin());
    --abertas_;
    lock.unlock();
    livre_.notify_one();
    sobra.reset();  // the logout's round trip, outside the lock
    lock.lock();
  }
}

Banco::Estado Pool::LerEstado() {
  std::lock_guard lock(mu_);
  return Banco::Estado{abertas_, static_cast<int>(ociosas_.size()), esperando_, maxAbertas_};
}

Resultado<std::unique_ptr<Conexao>> Pool::Obter() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (fechado_) return Erro{"mssql: o pool de conexões está fechado"};
    if (!ociosas_.empty()) {
      auto escolhida = ociosas_.end() - 1;
      if (ultimaDevolvida.pool == this) {
        const auto minha = std::find_if(ociosas_.rbegin(), ociosas_.rend(),
                                        [](const auto& c) { return c.get() == ultimaDevolvida.conexao; });
        // Not when it needs its check and the last one back may not.
        if (minha != ociosas_.rend() && !precisaVerificar(**minha)) escolhida = std::next(minha).base();
      }
      auto c = std::move(*escolhida);
      ociosas_.erase(escolhida);  // the rest stay in the order they came back
      if (!precisaVerificar(*c)) return c;
      // The round trip runs unlocked; the connection keeps its place.
      const std::uint64_t perdas = perdas_;
      lock.unlock();
      const bool viva = c->Responde();
      if (viva) {
        c->vistaViva = perdas;
        return c;
      }
      c.reset();
      lock.lock();
      --abertas_;
      auto suspeitas = perderLink();
      lock.unlock();
      livre_.notify_all();
      suspeitas.clear();  // closed outside the lock
      lock.lock();
      continue;
    }
    if (maxAbertas_ == 0 || abertas_ < maxAbertas_) break;
    ++esperando_;
    livre_.wait(lock);
    --esperando_;
  }
  ++abertas_;  // a place taken while the login runs unlocked
  const std::uint64_t perdas = perdas_;
  lock.unlock();
  auto c = falha_ ? Resultado<std::unique_ptr<Conexao>>(*falha_) : Conexao::Abrir(textoOdbc_);
  if (!c) {
    if (!falha_ && !logou_) c = Erro{c.erro().texto + notaDeLogin_};
    lock.lock();
    --abertas_;
    lock.unlock();
    livre_.notify_one();
  } else {
    c.valor()->vistaViva = perdas;
    logou_ = true;
  }
  return c;
}

// An idle connection may have been closed by the server (a restart, an
// idle time-out, a failover) since it last answered: checked when it has
// been idle a while, or when a lost link has been seen since it was last
// shown alive. A connection back within the threshold skips the check,
// so under load, where every connection comes back within milliseconds,
// the check hardly ever runs.
bool Pool::precisaVerificar(const Conexao& c) const {
  if (!verificarApos_) return false;
  return c.vistaViva != perdas_ || std::chrono::steady_clock::now() - c.devolvida > *verificarApos_;
}

// The server may have closed the others as well, or the link to it gone
// silent: a check of each would cost, on a silent link, the whole deadline
// of a statement (kPrazoDoComando) one after another. The idle ones are
// closed instead (a close sends nothing) and new ones logged in as needed;
// those in use are checked when next handed out.
std::vector<std::unique_ptr<Conexao>> Pool::perderLink() {
  ++perdas_;
  abertas_ -= static_cast<int>(ociosas_.size());
  return std::exchange(ociosas_, {});
}

void Pool::Devolver(std::unique_ptr<Conexao> conexao) {
  std::vector<std::unique_ptr<Conexao>> suspeitas;
  bool acordarAparador = false;
  {
    std::lock_guard lock(mu_);
    if (conexao->perdida()) {
      --abertas_;
      suspeitas = perderLink();
    } else if (!fechado_ && (aparador_.joinable() || ociosas_.size() < std::max(maxOciosas_, esperando_))) {
      // Without the closing thread: within the limit, or past it as many
      // as there are requests waiting, each of which takes one at once.
      conexao->devolvida = std::chrono::steady_clock::now();
      ultimaDevolvida = {this, conexao.get()};
      ociosas_.push_back(std::move(conexao));
      acordarAparador = aparadorParado_ && ociosas_.size() > maxOciosas_;
    } else {
      --abertas_;
    }
  }
  if (suspeitas.empty()) {
    livre_.notify_one();
  } else {
    livre_.notify_all();  // places freed for as many logins
  }
  if (acordarAparador) sobras_.notify_one();
  conexao.reset();  // closes it, if it was not kept, outside the lock
  suspeitas.clear();
}

}  // namespace telvora

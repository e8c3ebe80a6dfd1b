// The status listener: an HTTP server (libmicrohttpd) on STATUS_ADDR that
// serves what paginas.h renders from the counters of metricas.h:
//   GET /metrics      the Prometheus text
//   GET /             the page
//   GET /status.json  the page's data
//   GET /estilo.css   the page's style sheet
//   GET /unidade/N    a unit's last hour (404 for a unit never seen)
// HEAD is answered as GET without the body; anything else is refused with
// 405, an unknown path with 404. Nothing of the settings is shown, requests
// and connections are bounded (a request head must be complete a few
// seconds after its connection was accepted, TLS handshake included, and
// one address holds few of the connections). With a web configuration
// (webconfig.h) it speaks only TLS, and/or asks every request, whatever its
// path, for a user's password (401 without the right one).
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "telvora/config.h"
#include "telvora/database.h"
#include "telvora/metricas.h"
#include "telvora/paginas.h"
#include "telvora/resultado.h"
#include "telvora/runtime.h"
#include "telvora/webconfig.h"

struct MHD_Daemon;

namespace telvora {

class ServidorStatus {
 public:
  // Where the data comes from; all outlive the server.
  struct Fontes {
    Metricas* metricas = nullptr;
    std::shared_ptr<Banco> banco;  // may be null (no database figures)
    Runtime* runtime = nullptr;    // may be null
  };

  // Listens on `endereco`: a name, on every address it resolves to (port 0:
  // any free port, the same on each, for tests), protected as `web` says
  // (null: plain HTTP, no password). Fails when no address could be had;
  // the error text says why (resolution, bind, TLS).
  static Resultado<std::unique_ptr<ServidorStatus>> Iniciar(const EnderecoStatus& endereco, Fontes fontes,
                                                            std::shared_ptr<const ConfigWeb> web = nullptr);

  // Stops listening; waits for the requests being answered.
  ~ServidorStatus();
  ServidorStatus(const ServidorStatus&) = delete;
  ServidorStatus& operator=(const ServidorStatus&) = delete;

  std::uint16_t Porta() const { return porta_; }
  // The addresses listened on, as text; none when every local address is.
  const std::vector<std::string>& Enderecos() const { return enderecos_; }
  // Why each of the other addresses of the name could not be had.
  const std::vector<std::string>& Falhas() const { return falhas_; }

  // A Vista of now (what each response renders).
  Vista Ler();
  // A unit's page data; nullopt for a unit never seen.
  std::optional<VistaUnidade> LerUnidade(int unidade);

  // What libmicrohttpd's callbacks share with the listener (defined and
  // used in status.cpp only).
  struct Escuta;

 private:
  explicit ServidorStatus(Fontes fontes);
  void amostrar();

  struct Amostra {
    std::int64_t quandoMs;
    std::array<std::uint64_t, kServicos> recebidos;
  };

  Fontes fontes_;
  std::shared_ptr<const ConfigWeb> web_;  // its key and certificates stay while the daemons run
  std::unique_ptr<Escuta> escuta_;
  std::vector<MHD_Daemon*> daemons_;  // one per address
  std::vector<std::string> enderecos_, falhas_;
  std::uint16_t porta_ = 0;

  // Once a second, the received counts, to tell the rate of the last minute.
  std::mutex mu_;
  std::condition_variable parar_;
  bool parando_ = false;
  std::deque<Amostra> amostras_;
  std::int64_t ultimoPassoMs_ = 0;  // the sampler's own
  std::thread amostrador_;
};

}  // namespace telvora

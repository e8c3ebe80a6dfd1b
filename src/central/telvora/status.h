// The status listener: an HTTP server (libmicrohttpd) on STATUS_ADDR that
// serves what paginas.h renders from the counters of metricas.h:
//   GET /metrics      the Prometheus text
//   GET /             the page
//   GET /status.json  the page's data
//   GET /estilo.css   the page's style sheet
//   GET /unidade/N    a unit's last hour (404 for a unit never seen)
// Anything but GET is refused with 405, an unknown path with 404. There is
// no authentication: nothing of the settings is shown, requests and
// connections are bounded, and the README says where to listen.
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

#include "telvora/config.h"
#include "telvora/database.h"
#include "telvora/metricas.h"
#include "telvora/paginas.h"
#include "telvora/resultado.h"
#include "telvora/runtime.h"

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

  // Listens on `endereco` (port 0: any free port, for tests). The error
  // text says why the address could not be had (resolution, bind).
  static Resultado<std::unique_ptr<ServidorStatus>> Iniciar(const EnderecoStatus& endereco, Fontes fontes);

  // Stops listening; waits for the requests being answered.
  ~ServidorStatus();
  ServidorStatus(const ServidorStatus&) = delete;
  ServidorStatus& operator=(const ServidorStatus&) = delete;

  std::uint16_t Porta() const { return porta_; }

  // A Vista of now (what each response renders).
  Vista Ler();
  // A unit's page data; nullopt for a unit never seen.
  std::optional<VistaUnidade> LerUnidade(int unidade);

 private:
  explicit ServidorStatus(Fontes fontes);
  void amostrar();

  struct Amostra {
    std::int64_t quandoMs;
    std::array<std::uint64_t, kServicos> recebidos;
  };

  Fontes fontes_;
  std::string mensagem_;  // libmicrohttpd's last message, while starting
  MHD_Daemon* daemon_ = nullptr;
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

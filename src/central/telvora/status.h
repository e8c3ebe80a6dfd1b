// The status listener: an HTTP server (libmicrohttpd) on STATUS_ADDR that
// shows the counters of metricas.h three ways:
//   GET /metrics      Prometheus text exposition, version 0.0.4
//   GET /             a page for a person (Portuguese), refreshing itself
//   GET /status.json  the page's data for scripts
//   GET /estilo.css   the page's style sheet (served from the binary: the
//                     page needs nothing from outside)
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
#include <string>
#include <thread>

#include "telvora/config.h"
#include "telvora/database.h"
#include "telvora/metricas.h"
#include "telvora/resultado.h"
#include "telvora/runtime.h"

struct MHD_Daemon;

namespace telvora {

// A unit is marked silent after this many of its keep-alive intervals
// without a datagram (the interval as last seen, else kSilencioSemIntervalo).
inline constexpr int kIntervalosSilencio = 3;
inline constexpr std::int64_t kSilencioSemIntervalo = 180;

// Everything a response shows, read at one moment.
struct Vista {
  Retrato retrato;
  Banco::Estado banco;
  std::size_t fila = 0;                                  // tasks waiting in the runtime's backlog
  std::array<double, kServicos> porSegundo{};            // datagrams received a second, last minute
  std::int64_t agora = 0;                                // unix seconds
  struct Processo {
    double inicio = 0;          // unix seconds
    double cpuSegundos = 0;
    std::uint64_t residente = 0;  // bytes
    std::uint64_t descritores = 0;
  } processo;
};

// The three renderings; pure functions of the Vista.
std::string TextoPrometheus(const Vista& p);
std::string TextoJson(const Vista& p);
std::string PaginaHtml(const Vista& p);

// Whether a seen unit is silent at `agora`.
bool Silenciosa(const EstadoUnidade& u, std::int64_t agora);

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
  std::thread amostrador_;
};

}  // namespace telvora

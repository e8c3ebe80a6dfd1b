// The unit simulator: a fleet of simulated roadside units that send
// keep-alive, event and sample datagrams to a receiving server at a set
// rate, wait for the acknowledgements on their own port 10024, send an
// unacknowledged event or sample again after a timeout as a real unit does,
// and count what happened.
//
// Every unit shares the simulator's one address; they are told apart, as by
// the server, by the unit number in byte 1. The unit's port 10024 is taken
// on the host that runs the server, so the simulator runs from another
// machine or network namespace (or binds another local address, --bind).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "datagramas.h"
#include "pendentes.h"
#include "telvora/resultado.h"

namespace telvora::sim {

struct Opcoes {
  bool ajuda = false;  // --help: print TextoAjuda() and do nothing else
  std::string servidor;  // name or IP address of the receiving server
  // Local address of the unit's port and of the sending socket; empty: any
  // address of the server's family.
  std::string bind;
  int unidades = 1;
  int primeiraUnidade = 0;  // the units are primeiraUnidade .. +unidades-1
  double taxa = 100;        // new datagrams per second, all units together
  // Above 0: no rate; each unit keeps up to `janela` of its events and
  // samples waiting for their acknowledgement and sends the next as soon
  // as one settles, as a unit sending a backlog does. `total` is shared
  // out evenly over the units.
  int janela = 0;
  // When the sending of new datagrams ends: after `duracao`, after `total`
  // datagrams, whichever comes first; 10 s when neither is given.
  std::optional<std::chrono::milliseconds> duracao;
  std::optional<std::uint64_t> total;
  // Shares of keep-alive, event, 4-lane sample and 8-lane sample datagrams.
  std::array<unsigned, 4> mistura{1, 1, 4, 4};
  std::vector<std::uint8_t> codigos{1};  // event codes, used in turn
  // The instant of each unit's first event and first sample; later ones
  // follow one second apart. None: the local time at start.
  std::optional<Instante> inicio;
  // The wait after the first keep-alive of every unit, so the server has
  // made each unit's tables before its first event or sample arrives.
  std::chrono::milliseconds aquecimento{1000};
  std::chrono::milliseconds prazo{2000};  // wait for an acknowledgement
  int tentativas = 3;                     // sends of one datagram at most
  double fracaoMalformada = 0;            // share of new datagrams malformed
  std::vector<Defeito> defeitos{Defeito::Curto, Defeito::Header, Defeito::CRC, Defeito::DataZero,
                                Defeito::Excessivo};
  // Keep the outcome of every event and sample in Resumo::desfechos;
  // --record sets it and names the file they go to.
  bool guardarDesfechos = false;
  std::string registro;
  bool json = false;
  bool silencioso = false;
  std::uint32_t semente = 1;
  // For a stand-in server on other ports: where the three kinds go, and
  // where acknowledgements are awaited.
  std::array<std::uint16_t, 3> portasServidor{kPortaKeepAlive, kPortaOcorrencia, kPortaAmostra};
  std::uint16_t portaLocal = kPortaUnidade;  // 0: any free port (PortaUnidade)
};

// argv[0] is the program name. An Erro names the offending option.
Resultado<Opcoes> LerOpcoes(int argc, const char* const* argv);
std::string TextoAjuda();

struct Resumo {
  int unidades = 0;
  double segundos = 0;       // from the first new datagram to the end of the run
  double segundosEnvio = 0;  // of which spent sending new datagrams
  // First sends, malformed ones and the opening keep-alive round included.
  std::uint64_t keepAlives = 0, ocorrencias = 0, amostras4 = 0, amostras8 = 0;
  std::uint64_t novos = 0;  // datagrams after the opening round
  std::uint64_t retransmissoes = 0;
  // Well-formed events and samples: each ends acknowledged, given up after
  // its last try, or abandoned when the run was cut short.
  std::uint64_t confirmados = 0, desistidos = 0, abandonados = 0;
  std::uint64_t malformados = 0, malformadosConfirmados = 0;
  // Acknowledgements that matched nothing waiting (answers to a
  // retransmission, late ones), and datagrams on the unit's port that are
  // no acknowledgement (wrong length or header, or from another port than
  // the kind's server port).
  std::uint64_t confirmacoesSemPar = 0, confirmacoesInvalidas = 0;
  std::uint64_t errosEnvio = 0;
  // Acknowledgement latency of the well-formed, over the whole run.
  std::chrono::microseconds p50{0}, p99{0}, maximo{0};
  // Every event and sample, with Opcoes::guardarDesfechos; in settling order.
  std::vector<Desfecho> desfechos;

  // Every well-formed event and sample was acknowledged.
  bool Completo() const { return desistidos == 0 && abandonados == 0; }
};

std::string TextoResumo(const Resumo& resumo);
std::string JsonResumo(const Resumo& resumo);  // one line, no line feed
// One tab-separated line of the outcome record, no line feed:
// outcome (acked, given-up), kind (event, sample), unit, instant
// text as the server stores it, lanes (sample) or code (event), sends,
// malformation or "-".
std::string LinhaDesfecho(const Desfecho& desfecho);

// The p-quantile (0 < p <= 1) by nearest rank; zero for no samples.
std::chrono::microseconds Percentil(std::vector<std::chrono::microseconds> amostras, double p);

class Simulador {
 public:
  // Resolves the server and opens the unit's port and the sending socket.
  // The sockets belong to the network namespace of the calling thread and
  // keep working from any thread afterwards.
  static Resultado<std::unique_ptr<Simulador>> Abrir(const Opcoes& opcoes);
  ~Simulador();
  Simulador(const Simulador&) = delete;
  Simulador& operator=(const Simulador&) = delete;

  // Runs the simulation on the calling thread and returns its figures,
  // once every event and sample sent is settled. Ends by itself: sending
  // stops at the duration or count, and what waits then is settled within
  // tentativas * prazo. `progresso` gets one line a second (nullptr: none).
  // Call once.
  Resumo Executar(std::FILE* progresso);

  // From any thread or a signal handler. The first call ends the sending
  // of new datagrams (those waiting still get their tries); the second
  // abandons what waits and ends the run at once.
  void Parar() { paradas_.fetch_add(1, std::memory_order_relaxed); }

  // The local port where acknowledgements are awaited.
  std::uint16_t PortaUnidade() const { return portaUnidade_; }

 private:
  class Execucao;
  Simulador(const Opcoes& opcoes, int fdUnidade, int fdEnvio, std::vector<std::uint8_t> destino,
            std::uint16_t portaUnidade);

  const Opcoes opcoes_;
  const int fdUnidade_;  // bound to the unit's port: acknowledgements arrive here
  const int fdEnvio_;    // every datagram leaves from here
  const std::vector<std::uint8_t> destino_;  // the server's sockaddr, port to be set
  const std::uint16_t portaUnidade_;
  std::atomic<int> paradas_{0};
  static_assert(std::atomic<int>::is_always_lock_free, "Parar is called from signal handlers");
};

}  // namespace telvora::sim

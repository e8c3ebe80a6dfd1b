// A flood of valid datagrams whose source addresses are forged: raw IPv4
// packets (IP_HDRINCL) from `origens` addresses in turn, each a UDP
// datagram towards the server, for the runs that show what a sender who
// can forge any source address inside the units' network can and cannot
// take from honest units. Nothing comes back to it: the acknowledgements
// go to addresses nobody holds.
//
// Abrir on the test thread (in the namespace to send from, with
// CAP_NET_RAW); Executar on a thread of its own; Parar from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "datagramas.h"
#include "enxurrada.h"
#include "telvora/resultado.h"

namespace telvora::carga {

class Forjada {
 public:
  struct Opcoes {
    std::string servidor;          // the server's IPv4 address
    std::string primeiraOrigem;    // the first forged source; the others follow it
    std::uint32_t origens = 1;     // how many sources, used in turn
    std::vector<std::uint8_t> unidades;  // unit numbers, used in turn
    // The first sample instant; each datagram of a unit the next second,
    // so that no two are alike (a copy would be merged, costing nothing).
    sim::Instante inicio;
  };

  static Resultado<std::unique_ptr<Forjada>> Abrir(const Opcoes& opcoes);
  ~Forjada();
  Forjada(const Forjada&) = delete;
  Forjada& operator=(const Forjada&) = delete;

  // Three keep-alives for each unit number, at once: the server makes the numbers' tables, so that the samples
  // that follow cost it what an honest unit's cost.
  Enxurrada::Contagem EnviarKeepAlives();
  // Distinct valid 8-lane samples, `porSegundo` a second, until Parar.
  Enxurrada::Contagem Executar(double porSegundo);
  void Parar() { parar_.store(true, std::memory_order_relaxed); }

 private:
  Forjada(int fd, Opcoes opcoes, std::uint32_t servidor, std::uint32_t primeira);
  // The next packet into `pacote`: IPv4 and UDP headers, then `dados`.
  void montar(std::vector<std::uint8_t>& pacote, std::uint16_t porta, const std::vector<std::uint8_t>& dados);
  Enxurrada::Contagem enviar(double porSegundo, std::uint64_t total, bool keepAlives);

  const int fd_;
  const Opcoes opcoes_;
  const std::uint32_t servidor_;  // network order
  const std::uint32_t primeira_;  // host order
  std::uint64_t enviados_ = 0;    // over both calls: the source and unit in turn
  std::atomic<bool> parar_{false};
};

}  // namespace telvora::carga

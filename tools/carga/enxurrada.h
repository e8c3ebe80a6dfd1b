// A flood of one datagram, sent again and again from one socket (sendmmsg
// in batches), as fast as one thread can or at a given rate, for the runs
// that show what a flood of invalid datagrams, or a replayed valid one,
// does to the server and its normal fleet.
//
// Abrir on the test thread; Executar on a thread of its own; Parar from
// any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "telvora/resultado.h"

namespace telvora::carga {

class Enxurrada {
 public:
  // A socket of the calling thread's network namespace, on any port of
  // its addresses, towards ip:porta.
  static Resultado<std::unique_ptr<Enxurrada>> Abrir(const std::string& ip, std::uint16_t porta,
                                                     std::vector<std::uint8_t> datagrama);
  ~Enxurrada();
  Enxurrada(const Enxurrada&) = delete;
  Enxurrada& operator=(const Enxurrada&) = delete;

  // Sends until Parar, `porSegundo` datagrams a second (0: as fast as it
  // can); the datagrams the kernel took, and the first send error other
  // than a full buffer (empty when none).
  struct Contagem {
    std::uint64_t enviados = 0;
    double segundos = 0;
    std::string erro;
  };
  Contagem Executar(double porSegundo = 0);
  void Parar() { parar_.store(true, std::memory_order_relaxed); }

 private:
  Enxurrada(int fd, std::vector<std::uint8_t> datagrama) : fd_(fd), datagrama_(std::move(datagrama)) {}

  const int fd_;
  const std::vector<std::uint8_t> datagrama_;
  std::atomic<bool> parar_{false};
};

}  // namespace telvora::carga

// Retransmission bookkeeping of the simulated units: the event and sample
// datagrams sent and not yet settled, keyed as their acknowledgement will
// name them (kind, unit, CRC bytes), with the deadline at which a unit sends
// one again. A datagram is settled when its acknowledgement arrives or when
// its last send went unanswered for one more deadline.
//
// Time is passed in, never read, so tests drive it. Not thread-safe: the
// simulator's one loop thread owns it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "datagramas.h"

namespace telvora::sim {

// What a datagram carries, for the outcome record: which unit, kind and
// instant; for a sample its number of lanes (lane bytes 0 .. faixas-1), for
// an event its code. `defeito` is set for a datagram sent malformed on
// purpose.
struct Item {
  Tipo tipo = Tipo::Amostra;
  std::uint8_t unidade = 0;
  Instante instante;
  int faixas = 0;
  int codigo = 0;
  std::optional<Defeito> defeito;
};

struct Desfecho {
  Item item;
  bool confirmado = false;
  int envios = 0;  // how many times it went out, the first send included
  // From the first send to the acknowledgement, retransmissions included:
  // how long the unit waited. Zero when not confirmed.
  std::chrono::microseconds latencia{0};
};

class Pendentes {
 public:
  using Tempo = std::chrono::steady_clock::time_point;
  using Reenvio = std::function<void(const Bytes& datagrama, std::uint16_t porta)>;

  // `prazo`: how long an acknowledgement is waited for after each send;
  // `envios`: how many times a datagram goes out at most (1: never again).
  Pendentes(std::chrono::microseconds prazo, int envios);

  // Whether a datagram waits under `chave`; a new one must not share it,
  // or its acknowledgement could not be told apart.
  bool Ocupada(Chave chave) const;

  // A datagram that has just gone out for the first time to `porta`.
  // A malformed one (item.defeito set) is never sent again: it only waits
  // one deadline for an acknowledgement that should not come.
  // Precondition: !Ocupada(chave).
  void Registrar(Chave chave, Bytes datagrama, std::uint16_t porta, Item item, Tempo agora);

  // An acknowledgement named `chave` arrived at `agora`. The datagram's
  // outcome, or nullopt when nothing waits under that key (the answer to a
  // retransmission of something already settled, or a stray datagram).
  std::optional<Desfecho> Confirmar(Chave chave, Tempo agora);

  // Every deadline reached by `agora`, earliest first: a datagram with sends
  // left is handed to `reenviar` and waits one more deadline; the others are
  // given up and returned.
  std::vector<Desfecho> Vencer(Tempo agora, const Reenvio& reenviar);

  // Gives up everything still waiting (the run is cut short).
  std::vector<Desfecho> Abandonar();

  // The earliest deadline, if anything waits. May lie before the real one
  // (an entry of a datagram settled meanwhile); waking early is harmless.
  std::optional<Tempo> ProximoPrazo() const;

  std::size_t Tamanho() const { return pendentes_.size(); }

 private:
  struct Pendente {
    Bytes datagrama;
    std::uint16_t porta = 0;
    Item item;
    Tempo primeiroEnvio;
    int envios = 1;
    std::uint64_t ultimoEnvio = 0;  // the number of its latest send
  };
  struct Prazo {
    Tempo quando;
    Chave chave;
    std::uint64_t envio;  // stale once the datagram was sent again or settled
  };

  Desfecho desistir(Pendente& p) const;

  const std::chrono::microseconds prazo_;
  const int maxEnvios_;
  std::unordered_map<Chave, Pendente> pendentes_;
  // One entry per send, in send order, which is deadline order since every
  // send waits the same time.
  std::deque<Prazo> prazos_;
  std::uint64_t contadorEnvios_ = 0;
};

}  // namespace telvora::sim

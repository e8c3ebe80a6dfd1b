// UDP sockets: the only code in the program that calls the kernel's socket
// API. A service opens one SocketUDP on its port, receives on it from one
// thread and lets any number of handling tasks send acknowledgements through
// it at the same time.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "telvora/crc.h"
#include "telvora/resultado.h"

struct sockaddr_storage;
struct mmsghdr;
struct iovec;
struct in6_addr;

namespace telvora {

// An IP address and port, as a plain value (copy it freely, keep it in a
// task). An IPv4 peer is always held as IPv4, also when a dual-stack socket
// reported it as ::ffff:a.b.c.d, so its text is dotted decimal.
class Endereco {
 public:
  Endereco() = default;

  // Parses an IPv4 dotted-decimal or IPv6 text (no port, no brackets).
  static Resultado<Endereco> DeTexto(std::string_view ip, std::uint16_t porta = 0);

  // "a.b.c.d" for IPv4, the compressed IPv6 form otherwise; never the port.
  std::string TextoIP() const;
  std::uint16_t Porta() const { return porta_; }
  bool IPv6() const { return v6_; }
  // The address's bytes in network order: IPv4 in the first four.
  const std::array<std::uint8_t, 16>& Octetos() const { return ip_; }

  // The IP alone, without the port and the scope: what tells one sender
  // from another (the runtime's share of the backlog per address).
  struct IP {
    std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
    bool v6 = false;
    bool operator==(const IP&) const = default;
  };
  IP ChaveIP() const { return {ip_, v6_}; }

  bool operator==(const Endereco&) const = default;

 private:
  friend class SocketUDP;
  bool v6_ = false;
  std::array<std::uint8_t, 16> ip_{};  // IPv4 in the first four bytes
  std::uint16_t porta_ = 0;
  std::uint32_t escopo_ = 0;  // IPv6 scope (interface) of a link-local peer
};

// Where and when a datagram arrived: the local address it was sent to and
// the interface it came in on, so that its reply leaves from that address,
// and the kernel's clock when it took the datagram in. A
// host with several addresses, or a floating service address, would
// otherwise answer from whichever address its routing table prefers, and a
// stateful firewall, a NAT or a careful unit drops such a reply. Unknown
// (the default) on a socket bound to one address, which answers from that
// address anyway.
class Chegada {
 public:
  Chegada() = default;
  bool Conhecida() const { return conhecida_; }
  // The local address (its port is not kept).
  const Endereco& Local() const { return local_; }
  std::uint32_t Interface() const { return interface_; }
  // The wall-clock time the kernel received the datagram, before it waited
  // in the socket's buffer and in the backlog: the age of what a unit sent,
  // whatever held the server up since. Unset (the epoch) on a socket whose
  // datagrams are never answered, or when the kernel gave none.
  std::chrono::system_clock::time_point Recebida() const { return recebida_; }
  // An arrival at `quando` at no known address (tests of what its age decides).
  static Chegada RecebidaEm(std::chrono::system_clock::time_point quando) {
    Chegada c;
    c.recebida_ = quando;
    return c;
  }

 private:
  friend class SocketUDP;
  bool conhecida_ = false;
  Endereco local_;
  std::uint32_t interface_ = 0;
  std::chrono::system_clock::time_point recebida_{};
};

class SocketUDP;
struct ControlePktinfo;

// The buffers of one batch receive (SocketUDP::ReceberLote): room for up to
// `capacidade` datagrams of at most `tamanhoBuffer` bytes each, made once
// and reused for every batch. Owned by the one receiving thread.
class LoteRecepcao {
 public:
  LoteRecepcao(std::size_t capacidade, std::size_t tamanhoBuffer);
  ~LoteRecepcao();
  LoteRecepcao(const LoteRecepcao&) = delete;
  LoteRecepcao& operator=(const LoteRecepcao&) = delete;

  // How many datagrams the last receive took, and each one's bytes (cut to
  // tamanhoBuffer, as Receber cuts) and sender; valid until the next receive.
  std::size_t Tamanho() const { return tamanho_; }
  std::span<const std::uint8_t> Datagrama(std::size_t i) const;
  const Endereco& Remetente(std::size_t i) const { return remetentes_[i]; }
  // Where it arrived; unknown on a socket bound to one address.
  const Chegada& ChegadaDe(std::size_t i) const { return chegadas_[i]; }

 private:
  friend class SocketUDP;
  const std::size_t capacidade_;
  const std::size_t tamanhoBuffer_;
  std::size_t tamanho_ = 0;
  std::vector<std::uint8_t> buffers_;  // capacidade_ slices of tamanhoBuffer_ bytes
  std::vector<Endereco> remetentes_;
  std::vector<Chegada> chegadas_;
  // The kernel's view of the same buffers, filled in once.
  std::unique_ptr<mmsghdr[]> mensagens_;
  std::unique_ptr<iovec[]> vetores_;
  std::unique_ptr<sockaddr_storage[]> enderecos_;
  std::unique_ptr<ControlePktinfo[]> controles_;  // each datagram's arrival and time, as the kernel tells them
};

// One bound UDP socket. Owned through a shared_ptr: the service's receive
// loop and every task that will still send an acknowledgement hold it; the
// descriptor closes when the last owner lets go.
//
// Thread-safety: one thread calls Receber; any number of threads call
// Enviar at the same time as it (the kernel serialises sends). Encerrar may
// be called from any thread.
class SocketUDP {
 public:
  // Binds `porta` on every local address: one IPv6 socket with IPV6_V6ONLY
  // off, so IPv4 peers arrive on it too; an IPv4 socket alone where the
  // host has no IPv6. Either way ReceberLote tells each datagram's
  // arrival (Chegada: where, for Responder, and when), unless `semResposta`
  // says nothing received there is ever answered (the kernel's work for it
  // is spared on every datagram). Asks for a receive buffer of a few MiB
  // (the kernel caps it at its own limit; a refusal is ignored). Port 0
  // lets the kernel choose (tests); Porta() tells which. With `local`,
  // binds that address only, in its own family (an IPv6 address takes no
  // IPv4 peers), and arrivals tell only their time.
  // The error's text fills the services' "Erro ao abrir socket: %v", e.g.
  // "listen udp :10024: bind: address already in use" or "listen udp
  // 10.1.2.3:10024: bind: cannot assign requested address".
  static Resultado<std::shared_ptr<SocketUDP>> Abrir(std::uint16_t porta, const std::optional<Endereco>& local = {},
                                                     bool semResposta = false);

  ~SocketUDP();
  SocketUDP(const SocketUDP&) = delete;
  SocketUDP& operator=(const SocketUDP&) = delete;

  // Waits for one datagram, copies at most buffer.size() bytes of it into
  // `buffer` (a longer datagram arrives cut) and returns how many, with the
  // sender in `remetente`. An Erro for a failed receive, and for every
  // receive once Encerrar was called.
  Resultado<std::size_t> Receber(std::span<std::uint8_t> buffer, Endereco& remetente);

  // Like Receber, for a whole batch in one system call: waits for the first
  // datagram, then takes, without waiting, as many more as are already
  // queued, up to the batch's capacity. Returns how many (at least one);
  // the same errors as Receber. A loop under load pays the system call once
  // a batch rather than once a datagram.
  Resultado<std::size_t> ReceberLote(LoteRecepcao& lote);
  // From now on a Receber that waits longer than `limite` fails (EAGAIN),
  // so that a receive loop goes round at least that often with no traffic.
  // Before it, Receber waits as long as it takes.
  Resultado<void> LimitarEspera(std::chrono::milliseconds limite);

  // From now on only datagrams from `destino` at `porta` are received,
  // and a send there that finds no socket on that port makes the next
  // Receber fail at once ("connection refused"). For a client of one
  // server (the standby's check); Enviar still takes any destination.
  Resultado<void> Conectar(const Endereco& destino, std::uint16_t porta);

  // Sends `dados` as one datagram to the IP of `destino` at `porta` (the
  // port of `destino` is not used). Succeeds once the kernel took it.
  Resultado<void> Enviar(std::span<const std::uint8_t> dados, const Endereco& destino,
                         std::uint16_t porta = kPortaConfirmacao);
  // The reply to a datagram that arrived at `chegada` from `remetente`: as
  // Enviar, but leaving from the local address the datagram was sent to.
  // The way out is the routing table's, as for the replies the kernel
  // makes itself (TCP's), so a host whose units arrive on one interface and
  // are routed on another answers as it did; only a link-local address,
  // which holds on one interface alone, leaves by the interface it arrived
  // at. Where the address cannot be a source (a broadcast or multicast
  // address, or one that has left this host since), the reply leaves as
  // Enviar sends it. An unknown `chegada` is Enviar.
  Resultado<void> Responder(std::span<const std::uint8_t> dados, const Endereco& remetente, const Chegada& chegada,
                            std::uint16_t porta = kPortaConfirmacao);

  // The local port the socket is bound to.
  std::uint16_t Porta() const { return porta_; }

  // Datagrams the kernel dropped for this socket since it was opened (its
  // receive buffer was full), the kernel's own count for the socket (32
  // bits wide, as the kernel keeps it); 0 when the kernel will not say.
  // One system call: not for the receive path.
  std::uint64_t DescartesDoKernel() const;

  // Wakes a Receber that is waiting and makes every later Receber and
  // Enviar fail. Production never calls it (the socket lives as long as the
  // process); tests use it to end a receive loop.
  void Encerrar();
  bool Encerrado() const { return encerrado_.load(std::memory_order_acquire); }

 private:
  SocketUDP(int fd, bool v6, std::uint16_t porta) : fd_(fd), v6_(v6), porta_(porta) {}
  static Endereco lerEndereco(const sockaddr_storage& ss);
  static Chegada lerChegada(const mmsghdr& mensagem);
  static in6_addr formaIPv6(const Endereco& e);
  Resultado<unsigned> formarDestino(const Endereco& destino, std::uint16_t porta, sockaddr_storage& ss) const;
  Resultado<void> enviar(std::span<const std::uint8_t> dados, const Endereco& destino, std::uint16_t porta,
                         const Chegada* origem);
  static Resultado<std::shared_ptr<SocketUDP>> abrirEm(std::uint16_t porta, const Endereco& local, bool semResposta);

  const int fd_;
  const bool v6_;  // dual-stack IPv6 socket (IPv4 peers are sent to as mapped)
  const std::uint16_t porta_;
  std::atomic<bool> encerrado_{false};
};

}  // namespace telvora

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

class SocketUDP;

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

 private:
  friend class SocketUDP;
  const std::size_t capacidade_;
  const std::size_t tamanhoBuffer_;
  std::size_t tamanho_ = 0;
  std::vector<std::uint8_t> buffers_;  // capacidade_ slices of tamanhoBuffer_ bytes
  std::vector<Endereco> remetentes_;
  // The kernel's view of the same buffers, filled in once.
  std::unique_ptr<mmsghdr[]> mensagens_;
  std::unique_ptr<iovec[]> vetores_;
  std::unique_ptr<sockaddr_storage[]> enderecos_;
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
  // host has no IPv6. Asks for a receive buffer of a few MiB (the kernel
  // caps it at its own limit; a refusal is ignored). Port 0 lets the kernel
  // choose (tests); Porta() tells which. With `local`, binds that address
  // only, in its own family (an IPv6 address takes no IPv4 peers).
  // The error's text fills the services' "Erro ao abrir socket: %v", e.g.
  // "listen udp :10024: bind: address already in use" or "listen udp
  // 10.1.2.3:10024: bind: cannot assign requested address".
  static Resultado<std::shared_ptr<SocketUDP>> Abrir(std::uint16_t porta, const std::optional<Endereco>& local = {});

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

  // Sends `dados` as one datagram to the IP of `destino` at `porta` (the
  // port of `destino` is not used). Succeeds once the kernel took it.
  Resultado<void> Enviar(std::span<const std::uint8_t> dados, const Endereco& destino,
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
  static Resultado<std::shared_ptr<SocketUDP>> abrirEm(std::uint16_t porta, const Endereco& local);

  const int fd_;
  const bool v6_;  // dual-stack IPv6 socket (IPv4 peers are sent to as mapped)
  const std::uint16_t porta_;
  std::atomic<bool> encerrado_{false};
};

}  // namespace telvora

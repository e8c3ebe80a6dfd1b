#include "telvora/udp.h"

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace telvora {

// Room for the control messages a datagram carries: in, the kernel's
// receive time and the arrival's pktinfo; out, the reply's source (the
// IPv6 form is the larger).
struct ControlePktinfo {
  alignas(cmsghdr) unsigned char bytes[CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(in6_pktinfo))];
};

namespace {

// Enough for the burst of a whole network catching up after an outage; the
// kernel silently caps it at net.core.rmem_max.
constexpr int kBufferRecepcaoKernel = 4 * 1024 * 1024;

// "address already in use": the system's text with a lower-case start, as
// it reads in the middle of a log line.
std::string textoErrno(int erro) {
  std::string t = std::error_code(erro, std::system_category()).message();
  if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z') t[0] = static_cast<char>(t[0] - 'A' + 'a');
  return t;
}

// `local` is the address's text ("" for every local address, "[...]" around IPv6).
Erro erroAbrir(std::string_view local, std::uint16_t porta, const char* passo, int erro) {
  return Erro{fmt::format("listen udp {}:{}: {}: {}", local, porta, passo, textoErrno(erro))};
}

// Errors of the IPv6 attempt that mean "this host has no IPv6", after which
// an IPv4 socket is the way; any other error (the port is taken) is final.
bool semIPv6(int erro) { return erro == EAFNOSUPPORT || erro == EPROTONOSUPPORT || erro == EADDRNOTAVAIL; }

std::uint16_t portaLocal(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

void pedirBufferRecepcao(int fd) {
  int tamanho = kBufferRecepcaoKernel;
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &tamanho, sizeof tamanho);
}

// Every datagram of a socket on every local address comes with the address
// it was sent to, for the reply. A refusal leaves the arrivals unknown, and
// the replies as the routing table makes them.
void pedirChegadas(int fd, bool v6) {
  int sim = 1;
  if (v6) {
    (void)setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &sim, sizeof sim);
  } else {
    (void)setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &sim, sizeof sim);
  }
}

// The kernel stamps each datagram as it takes it in; the stamp comes with
// it, so a task can tell how old the datagram is however long the socket's
// buffer or the backlog held it. A refusal leaves the arrivals untimed.
void pedirInstantes(int fd) {
  int sim = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &sim, sizeof sim);
}

bool enlaceLocal(const std::array<std::uint8_t, 16>& ip) { return ip[0] == 0xFE && (ip[1] & 0xC0) == 0x80; }

// `info` as the one control message of `m`, in `controle`.
template <typename Info>
void comControle(msghdr& m, ControlePktinfo& controle, int nivel, int tipo, const Info& info) {
  static_assert(CMSG_SPACE(sizeof(Info)) <= sizeof controle.bytes);
  m.msg_control = controle.bytes;
  m.msg_controllen = CMSG_SPACE(sizeof info);
  cmsghdr* h = CMSG_FIRSTHDR(&m);
  h->cmsg_level = nivel;
  h->cmsg_type = tipo;
  h->cmsg_len = CMSG_LEN(sizeof info);
  std::memcpy(CMSG_DATA(h), &info, sizeof info);
}

// The dual-stack attempt: a descriptor, or -1 with `erro` set.
int abrirIPv6(std::uint16_t porta, int& erro) {
  int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    erro = errno;
    return -1;
  }
  int nao = 0;
  if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &nao, sizeof nao) != 0) {
    // A socket that cannot take IPv4 peers would lose them all.
    erro = EAFNOSUPPORT;
    close(fd);
    return -1;
  }
  sockaddr_in6 local{};
  local.sin6_family = AF_INET6;
  local.sin6_addr = in6addr_any;
  local.sin6_port = htons(porta);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    erro = errno;
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

Resultado<Endereco> Endereco::DeTexto(std::string_view ip, std::uint16_t porta) {
  const std::string texto(ip);
  Endereco e;
  e.porta_ = porta;
  in_addr v4{};
  if (inet_pton(AF_INET, texto.c_str(), &v4) == 1) {
    std::memcpy(e.ip_.data(), &v4, 4);
    return e;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, texto.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      std::memcpy(e.ip_.data(), v6.s6_addr + 12, 4);
    } else {
      e.v6_ = true;
      std::memcpy(e.ip_.data(), v6.s6_addr, 16);
    }
    return e;
  }
  return Erro{fmt::format("endereco IP invalido: \"{}\"", texto)};
}

std::string Endereco::TextoIP() const {
  if (!v6_) {
    // By hand: inet_ntop formats through sprintf, which would be the
    // dearest step of a keep-alive or sample datagram on the receive loop.
    char t[16];
    char* p = t;
    for (std::size_t i = 0; i < 4; ++i) {
      if (i > 0) *p++ = '.';
      const unsigned b = ip_[i];
      if (b >= 100) *p++ = static_cast<char>('0' + b / 100);
      if (b >= 10) *p++ = static_cast<char>('0' + b / 10 % 10);
      *p++ = static_cast<char>('0' + b % 10);
    }
    return std::string(t, p);
  }
  char texto[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET6, ip_.data(), texto, sizeof texto) == nullptr) return {};
  return texto;
}

Resultado<std::shared_ptr<SocketUDP>> SocketUDP::Abrir(std::uint16_t porta, const std::optional<Endereco>& local,
                                                      bool semResposta) {
  if (local) return abrirEm(porta, *local, semResposta);
  int erro = 0;
  int fd = abrirIPv6(porta, erro);
  bool v6 = fd >= 0;
  if (fd < 0) {
    if (!semIPv6(erro)) return erroAbrir("", porta, "bind", erro);
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return erroAbrir("", porta, "socket", errno);
    sockaddr_in todos{};
    todos.sin_family = AF_INET;
    todos.sin_addr.s_addr = htonl(INADDR_ANY);
    todos.sin_port = htons(porta);
    if (bind(fd, reinterpret_cast<sockaddr*>(&todos), sizeof todos) != 0) {
      erro = errno;
      close(fd);
      return erroAbrir("", porta, "bind", erro);
    }
  }
  pedirBufferRecepcao(fd);
  if (!semResposta) {
    pedirChegadas(fd, v6);
    pedirInstantes(fd);
  }
  return std::shared_ptr<SocketUDP>(new SocketUDP(fd, v6, portaLocal(fd)));
}

// One address only: a socket of that address's family, so an IPv6 address
// takes only IPv6 peers and an IPv4 one only IPv4 peers.
Resultado<std::shared_ptr<SocketUDP>> SocketUDP::abrirEm(std::uint16_t porta, const Endereco& local,
                                                        bool semResposta) {
  const std::string texto = local.v6_ ? "[" + local.TextoIP() + "]" : local.TextoIP();
  const int fd = socket(local.v6_ ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return erroAbrir(texto, porta, "socket", errno);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (local.v6_) {
    int sim = 1;
    (void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &sim, sizeof sim);
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(porta);
    std::memcpy(s6->sin6_addr.s6_addr, local.ip_.data(), 16);
    len = sizeof(sockaddr_in6);
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(porta);
    std::memcpy(&s4->sin_addr, local.ip_.data(), 4);
    len = sizeof(sockaddr_in);
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    const int erro = errno;
    close(fd);
    return erroAbrir(texto, porta, "bind", erro);
  }
  pedirBufferRecepcao(fd);
  if (!semResposta) pedirInstantes(fd);
  return std::shared_ptr<SocketUDP>(new SocketUDP(fd, local.v6_, portaLocal(fd)));
}

SocketUDP::~SocketUDP() { close(fd_); }

Resultado<std::size_t> SocketUDP::Receber(std::span<std::uint8_t> buffer, Endereco& remetente) {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  const ssize_t n = recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
  const int erro = errno;
  if (Encerrado()) return Erro{"socket encerrado"};
  if (n < 0) return Erro{textoErrno(erro)};
  remetente = lerEndereco(ss);
  return static_cast<std::size_t>(n);
}

LoteRecepcao::LoteRecepcao(std::size_t capacidade, std::size_t tamanhoBuffer)
    : capacidade_(capacidade == 0 ? 1 : capacidade),
      tamanhoBuffer_(tamanhoBuffer),
      buffers_(capacidade_ * tamanhoBuffer_),
      remetentes_(capacidade_),
      chegadas_(capacidade_),
      mensagens_(new mmsghdr[capacidade_]),
      vetores_(new iovec[capacidade_]),
      enderecos_(new sockaddr_storage[capacidade_]),
      controles_(new ControlePktinfo[capacidade_]) {
  for (std::size_t i = 0; i < capacidade_; ++i) {
    vetores_[i] = iovec{buffers_.data() + i * tamanhoBuffer_, tamanhoBuffer_};
    mensagens_[i] = mmsghdr{};
    mensagens_[i].msg_hdr.msg_name = &enderecos_[i];
    mensagens_[i].msg_hdr.msg_iov = &vetores_[i];
    mensagens_[i].msg_hdr.msg_iovlen = 1;
    mensagens_[i].msg_hdr.msg_control = controles_[i].bytes;
  }
}

LoteRecepcao::~LoteRecepcao() = default;

std::span<const std::uint8_t> LoteRecepcao::Datagrama(std::size_t i) const {
  return {buffers_.data() + i * tamanhoBuffer_, mensagens_[i].msg_len};
}

Resultado<std::size_t> SocketUDP::ReceberLote(LoteRecepcao& lote) {
  lote.tamanho_ = 0;
  // The kernel shortens these to what it wrote: set again each time.
  for (std::size_t i = 0; i < lote.capacidade_; ++i) {
    lote.mensagens_[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    lote.mensagens_[i].msg_hdr.msg_controllen = sizeof(ControlePktinfo);
  }
  const int n = recvmmsg(fd_, lote.mensagens_.get(), static_cast<unsigned>(lote.capacidade_), MSG_WAITFORONE, nullptr);
  const int erro = errno;
  if (Encerrado()) return Erro{"socket encerrado"};
  if (n < 0) return Erro{textoErrno(erro)};
  lote.tamanho_ = static_cast<std::size_t>(n);
  for (std::size_t i = 0; i < lote.tamanho_; ++i) {
    lote.remetentes_[i] = lerEndereco(lote.enderecos_[i]);
    lote.chegadas_[i] = lerChegada(lote.mensagens_[i]);
  }
  return lote.tamanho_;
}

Resultado<void> SocketUDP::LimitarEspera(std::chrono::milliseconds limite) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(limite).count();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(micros / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(micros % 1000000);
  if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return Erro{textoErrno(errno)};
  return Ok();
}

// `destino` at `porta` in this socket's family; its length.
Resultado<unsigned> SocketUDP::formarDestino(const Endereco& destino, std::uint16_t porta,
                                              sockaddr_storage& ss) const {
  if (v6_) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(porta);
    s6->sin6_addr = formaIPv6(destino);
    if (destino.v6_) s6->sin6_scope_id = destino.escopo_;
    return socklen_t{sizeof(sockaddr_in6)};
  }
  if (destino.v6_) return Erro{"endereco IPv6 num socket so IPv4"};
  auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
  s4->sin_family = AF_INET;
  s4->sin_port = htons(porta);
  std::memcpy(&s4->sin_addr, destino.ip_.data(), 4);
  return socklen_t{sizeof(sockaddr_in)};
}

Resultado<void> SocketUDP::Conectar(const Endereco& destino, std::uint16_t porta) {
  sockaddr_storage ss{};
  auto formado = formarDestino(destino, porta, ss);
  if (!formado) return formado.erro();
  const socklen_t len = formado.valor();
  if (connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) return Erro{textoErrno(errno)};
  return Ok();
}

Resultado<void> SocketUDP::Enviar(std::span<const std::uint8_t> dados, const Endereco& destino, std::uint16_t porta) {
  return enviar(dados, destino, porta, nullptr);
}

Resultado<void> SocketUDP::Responder(std::span<const std::uint8_t> dados, const Endereco& remetente,
                                     const Chegada& chegada, std::uint16_t porta) {
  return enviar(dados, remetente, porta, chegada.conhecida_ ? &chegada : nullptr);
}

Resultado<void> SocketUDP::enviar(std::span<const std::uint8_t> dados, const Endereco& destino, std::uint16_t porta,
                                  const Chegada* origem) {
  if (Encerrado()) return Erro{"socket encerrado"};
  sockaddr_storage ss{};
  auto formado = formarDestino(destino, porta, ss);
  if (!formado) return formado.erro();
  const socklen_t len = formado.valor();
  iovec vetor{const_cast<std::uint8_t*>(dados.data()), dados.size()};
  msghdr m{};
  m.msg_name = &ss;
  m.msg_namelen = len;
  m.msg_iov = &vetor;
  m.msg_iovlen = 1;
  ControlePktinfo controle{};
  if (origem != nullptr && v6_) {
    in6_pktinfo info{};
    info.ipi6_addr = formaIPv6(origem->local_);
    if (origem->local_.v6_ && enlaceLocal(origem->local_.ip_)) info.ipi6_ifindex = origem->interface_;
    comControle(m, controle, IPPROTO_IPV6, IPV6_PKTINFO, info);
  } else if (origem != nullptr) {
    in_pktinfo info{};
    std::memcpy(&info.ipi_spec_dst, origem->local_.ip_.data(), 4);
    comControle(m, controle, IPPROTO_IP, IP_PKTINFO, info);
  }
  // MSG_NOSIGNAL: a send after Encerrar must not raise SIGPIPE.
  if (sendmsg(fd_, &m, MSG_NOSIGNAL) >= 0) return Ok();
  const int erro = errno;
  // The arrival address is no source (anymore): answer as before it was
  // known. What the kernel says then depends on the family and the kind of
  // address (a removed IPv4 source finds no route).
  if (origem != nullptr && (erro == EINVAL || erro == EADDRNOTAVAIL || erro == ENETUNREACH)) {
    m.msg_control = nullptr;
    m.msg_controllen = 0;
    if (sendmsg(fd_, &m, MSG_NOSIGNAL) >= 0) return Ok();
    return Erro{textoErrno(errno)};
  }
  return Erro{textoErrno(erro)};
}

// An IPv4 address travels on a dual-stack socket in its mapped form.
in6_addr SocketUDP::formaIPv6(const Endereco& e) {
  in6_addr a{};
  if (e.v6_) {
    std::memcpy(a.s6_addr, e.ip_.data(), 16);
  } else {
    a.s6_addr[10] = 0xFF;
    a.s6_addr[11] = 0xFF;
    std::memcpy(a.s6_addr + 12, e.ip_.data(), 4);
  }
  return a;
}

Chegada SocketUDP::lerChegada(const mmsghdr& mensagem) {
  Chegada c;
  // The two control messages asked for, read in place: a walk through
  // CMSG_NXTHDR costs a call per message.
  const msghdr& m = mensagem.msg_hdr;
  const auto* inicio = static_cast<const unsigned char*>(m.msg_control);
  const unsigned char* const fim = inicio + m.msg_controllen;
  for (const unsigned char* p = inicio; p + sizeof(cmsghdr) <= fim;) {
    cmsghdr h;
    std::memcpy(&h, p, sizeof h);
    if (h.cmsg_len < sizeof(cmsghdr) || p + h.cmsg_len > fim) break;
    const unsigned char* dados = CMSG_DATA(reinterpret_cast<const cmsghdr*>(p));
    if (h.cmsg_level == SOL_SOCKET && h.cmsg_type == SCM_TIMESTAMPNS && h.cmsg_len >= CMSG_LEN(sizeof(timespec))) {
      timespec t;
      std::memcpy(&t, dados, sizeof t);
      c.recebida_ = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
    } else if (h.cmsg_level == IPPROTO_IPV6 && h.cmsg_type == IPV6_PKTINFO &&
               h.cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
      in6_pktinfo info;
      std::memcpy(&info, dados, sizeof info);
      if (IN6_IS_ADDR_V4MAPPED(&info.ipi6_addr)) {
        std::memcpy(c.local_.ip_.data(), info.ipi6_addr.s6_addr + 12, 4);
      } else {
        c.local_.v6_ = true;
        std::memcpy(c.local_.ip_.data(), info.ipi6_addr.s6_addr, 16);
      }
      c.interface_ = info.ipi6_ifindex;
      c.conhecida_ = true;
    } else if (h.cmsg_level == IPPROTO_IP && h.cmsg_type == IP_PKTINFO && h.cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
      in_pktinfo info;
      std::memcpy(&info, dados, sizeof info);
      // The local address that answers, also for a broadcast arrival.
      std::memcpy(c.local_.ip_.data(), &info.ipi_spec_dst, 4);
      c.interface_ = static_cast<std::uint32_t>(info.ipi_ifindex);
      c.conhecida_ = true;
    }
    p += CMSG_ALIGN(h.cmsg_len);
  }
  return c;
}

Endereco SocketUDP::lerEndereco(const sockaddr_storage& ss) {
  Endereco e;
  if (ss.ss_family == AF_INET6) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    e.porta_ = ntohs(s6->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr)) {
      std::memcpy(e.ip_.data(), s6->sin6_addr.s6_addr + 12, 4);
    } else {
      e.v6_ = true;
      std::memcpy(e.ip_.data(), s6->sin6_addr.s6_addr, 16);
      e.escopo_ = s6->sin6_scope_id;
    }
  } else if (ss.ss_family == AF_INET) {
    const auto* s4 = reinterpret_cast<const sockaddr_in*>(&ss);
    e.porta_ = ntohs(s4->sin_port);
    std::memcpy(e.ip_.data(), &s4->sin_addr, 4);
  }
  return e;
}

// The same counter SO_RXQ_OVFL would hand over with every datagram, read
// here only when asked, so the receive call stays as it is. Asked of the
// socket itself rather than looked up in /proc/net, which a sandboxed
// service (ProcSubset=pid) does not see.
std::uint64_t SocketUDP::DescartesDoKernel() const {
  std::uint32_t memoria[SK_MEMINFO_VARS] = {};
  socklen_t tamanho = sizeof memoria;
  if (getsockopt(fd_, SOL_SOCKET, SO_MEMINFO, memoria, &tamanho) != 0 || tamanho <= SK_MEMINFO_DROPS * sizeof memoria[0])
    return 0;
  return memoria[SK_MEMINFO_DROPS];
}

void SocketUDP::Encerrar() {
  encerrado_.store(true, std::memory_order_release);
  // On Linux, shutting down even an unconnected UDP socket wakes a thread
  // blocked in recvfrom on it (which then returns 0); close would not.
  (void)shutdown(fd_, SHUT_RDWR);
}

}  // namespace telvora

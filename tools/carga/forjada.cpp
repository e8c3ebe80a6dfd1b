#include "forjada.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

namespace telvora::carga {

namespace {
constexpr std::size_t kLote = 64;
constexpr std::size_t kCabecalhos = sizeof(iphdr) + sizeof(udphdr);
// The source port of every forged datagram: any will do.
constexpr std::uint16_t kPortaOrigem = 40000;
}  // namespace

Resultado<std::unique_ptr<Forjada>> Forjada::Abrir(const Opcoes& opcoes) {
  in_addr servidor{}, primeira{};
  if (inet_pton(AF_INET, opcoes.servidor.c_str(), &servidor) != 1)
    return Erro{fmt::format("not an address: {}", opcoes.servidor)};
  if (inet_pton(AF_INET, opcoes.primeiraOrigem.c_str(), &primeira) != 1)
    return Erro{fmt::format("not an address: {}", opcoes.primeiraOrigem)};
  if (opcoes.unidades.empty() || opcoes.origens == 0) return Erro{"no units or no sources"};
  // IPPROTO_RAW: the packet carries its own IP header (IP_HDRINCL).
  const int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  if (fd < 0) return Erro{fmt::format("raw socket: {}", std::strerror(errno))};
  return std::unique_ptr<Forjada>(new Forjada(fd, opcoes, servidor.s_addr, ntohl(primeira.s_addr)));
}

Forjada::Forjada(int fd, Opcoes opcoes, std::uint32_t servidor, std::uint32_t primeira)
    : fd_(fd), opcoes_(std::move(opcoes)), servidor_(servidor), primeira_(primeira) {}

Forjada::~Forjada() { close(fd_); }

void Forjada::montar(std::vector<std::uint8_t>& pacote, std::uint16_t porta, const std::vector<std::uint8_t>& dados) {
  pacote.assign(kCabecalhos + dados.size(), 0);
  iphdr ip{};
  ip.version = 4;
  ip.ihl = 5;
  ip.ttl = 64;
  ip.protocol = IPPROTO_UDP;
  ip.saddr = htonl(primeira_ + static_cast<std::uint32_t>(enviados_ % opcoes_.origens));
  ip.daddr = servidor_;
  // The kernel fills in the length, the identification and the checksum;
  // UDP over IPv4 may go without one.
  udphdr udp{};
  udp.source = htons(kPortaOrigem);
  udp.dest = htons(porta);
  udp.len = htons(static_cast<std::uint16_t>(sizeof(udphdr) + dados.size()));
  std::memcpy(pacote.data(), &ip, sizeof ip);
  std::memcpy(pacote.data() + sizeof ip, &udp, sizeof udp);
  std::memcpy(pacote.data() + kCabecalhos, dados.data(), dados.size());
}

Enxurrada::Contagem Forjada::EnviarKeepAlives() { return enviar(0, 3 * opcoes_.unidades.size(), true); }

Enxurrada::Contagem Forjada::Executar(double porSegundo) { return enviar(porSegundo, UINT64_MAX, false); }

Enxurrada::Contagem Forjada::enviar(double porSegundo, std::uint64_t total, bool keepAlives) {
  sockaddr_in destino{};
  destino.sin_family = AF_INET;
  destino.sin_addr.s_addr = servidor_;
  std::array<std::vector<std::uint8_t>, kLote> pacotes;
  std::array<iovec, kLote> iov{};
  std::array<mmsghdr, kLote> mensagens{};
  std::vector<sim::Faixa> faixas(8);
  for (std::size_t i = 0; i < faixas.size(); ++i) faixas[i].byteFaixa = static_cast<std::uint8_t>(i);
  const std::int64_t base = sim::SegundosDe(opcoes_.inicio);
  Enxurrada::Contagem r;
  const auto inicio = std::chrono::steady_clock::now();
  while (!parar_.load(std::memory_order_relaxed) && r.enviados < total) {
    std::size_t lote = static_cast<std::size_t>(std::min<std::uint64_t>(kLote, total - r.enviados));
    if (porSegundo > 0) {
      // Behind the clock by what is due since the start, never ahead of it.
      const double devidos =
          porSegundo * std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
      const double faltam = devidos - static_cast<double>(r.enviados);
      if (faltam < 1) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      lote = static_cast<std::size_t>(std::min<double>(static_cast<double>(lote), faltam));
    }
    for (std::size_t i = 0; i < lote; ++i) {
      const std::uint8_t unidade = opcoes_.unidades[enviados_ % opcoes_.unidades.size()];
      const auto vez = static_cast<std::int64_t>(enviados_ / opcoes_.unidades.size());
      if (keepAlives) {
        montar(pacotes[i], sim::kPortaKeepAlive, sim::MontarKeepAlive(unidade, 1, 12, 5, 13, 80));
      } else {
        const sim::Instante instante = sim::InstanteDe(base + vez);
        montar(pacotes[i], sim::kPortaAmostra, sim::MontarAmostra(unidade, instante, instante, 60, faixas).valor());
      }
      ++enviados_;
      iov[i] = {pacotes[i].data(), pacotes[i].size()};
      mensagens[i].msg_hdr = {};
      mensagens[i].msg_hdr.msg_name = &destino;
      mensagens[i].msg_hdr.msg_namelen = sizeof destino;
      mensagens[i].msg_hdr.msg_iov = &iov[i];
      mensagens[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = sendmmsg(fd_, mensagens.data(), static_cast<unsigned>(lote), 0);
    if (n > 0) {
      r.enviados += static_cast<std::uint64_t>(n);
      // What the kernel did not take is not sent again: the next ones follow.
    } else if (n < 0 && errno != EINTR && errno != ENOBUFS && errno != EAGAIN && r.erro.empty()) {
      r.erro = std::strerror(errno);
    }
    if (n < static_cast<int>(lote) && porSegundo == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  r.segundos = std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
  return r;
}

}  // namespace telvora::carga

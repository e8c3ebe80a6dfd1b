/*
 * Moves exact byte counts over a TCP socket and, on top of that, cuts messages into packets and
 * joins them again. Both readers decode headers through lerCabecalho and then pull the payload
 * from the same Canal, so a call must consume whole packets for the next one to start at a header.
 * After a reader returns false the stream position is not restored, so reading cannot resume from
 * there.
 */
#include "canal.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace devdb {

CanalTcp::CanalTcp(int fd) : fd_(fd), buffer_(kBuffer) {}

// Drains the buffer first and receives only once it is empty, so the refill may overwrite it from
// the start. With 3 bytes buffered and n = 8, it copies 3, receives, say, 100, copies 5 and leaves
// 95 for the next call.
bool CanalTcp::Ler(std::uint8_t* destino, std::size_t n) {
  for (;;) {
    const std::size_t prontos = std::min(n, fim_ - inicio_);
    std::copy_n(buffer_.data() + inicio_, prontos, destino);
    inicio_ += prontos;
    destino += prontos;
    n -= prontos;
    if (n == 0) return true;
    ssize_t lidos = recv(fd_, buffer_.data(), buffer_.size(), 0);
    if (lidos < 0 && errno == EINTR) continue;
    if (lidos <= 0) return false;
    inicio_ = 0;
    fim_ = static_cast<std::size_t>(lidos);
  }
}

bool CanalTcp::Escrever(const std::uint8_t* origem, std::size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE; send may also
    // take only part of the bytes, hence the loop.
    ssize_t escritos = send(fd_, origem, n, MSG_NOSIGNAL);
    if (escritos < 0 && errno == EINTR) continue;
    if (escritos <= 0) return false;
    origem += escritos;
    n -= static_cast<std::size_t>(escritos);
  }
  return true;
}

namespace {
constexpr std::size_t kCabecalho = 8;
constexpr std::uint8_t kFimDeMensagem = 0x01;
}  // namespace

namespace {

struct Cabecalho {
  std::uint8_t tipo = 0;
  bool fimDeMensagem = false;
  std::size_t carga = 0;
};

bool lerCabecalho(Canal& canal, Cabecalho& c) {
  std::uint8_t bytes[kCabecalho];
  if (!canal.Ler(bytes, kCabecalho)) return false;
  std::size_t tamanho = (std::size_t{bytes[2]} << 8) | bytes[3];
  // Checked before the subtraction, which is unsigned and would wrap: bytes 0x01 0x2C give 300 and
  // a payload of 292.
  if (tamanho < kCabecalho) return false;
  c = {bytes[0], (bytes[1] & kFimDeMensagem) != 0, tamanho - kCabecalho};
  return true;
}

}  // namespace

bool LerPacote(Canal& canal, Pacote& pacote) {
  Cabecalho c;
  if (!lerCabecalho(canal, c)) return false;
  pacote.tipo = c.tipo;
  pacote.fimDeMensagem = c.fimDeMensagem;
  pacote.carga.resize(c.carga);
  return pacote.carga.empty() || canal.Ler(pacote.carga.data(), pacote.carga.size());
}

// Each packet's payload is read straight onto the end of the message,
// whose buffer the caller reuses from one message to the next.
bool LerMensagem(Canal& canal, Mensagem& mensagem, std::size_t limite) {
  mensagem.dados.clear();
  for (bool primeiro = true;; primeiro = false) {
    Cabecalho c;
    if (!lerCabecalho(canal, c)) return false;
    if (primeiro) mensagem.tipo = c.tipo;
    if (c.tipo != mensagem.tipo) return false;
    const std::size_t antes = mensagem.dados.size();
    // Tested before the resize, so the buffer never grows past the limit.
    if (antes + c.carga > limite) return false;
    mensagem.dados.resize(antes + c.carga);
    if (c.carga > 0 && !canal.Ler(mensagem.dados.data() + antes, c.carga)) return false;
    if (c.fimDeMensagem) return true;
  }
}

// tamanhoPacote must be above 8, or porPacote is zero or wraps, and at most 65535 for the length
// field to hold it. With 4096 and 10000 bytes of data, the packets carry 4088, 4088 and 1824.
bool EscreverMensagem(Canal& canal, std::uint8_t tipo, const std::vector<std::uint8_t>& dados,
                      std::size_t tamanhoPacote, std::uint16_t spid) {
  // Every packet of the message goes out in one write.
  const std::size_t porPacote = tamanhoPacote - kCabecalho;
  std::vector<std::uint8_t> pacotes;
  pacotes.reserve(dados.size() + (dados.size() / porPacote + 1) * kCabecalho);
  std::size_t posicao = 0;
  std::uint8_t numero = 1;
  // Runs once even for empty dados, giving a lone header marked as the end.
  do {
    std::size_t carga = std::min(porPacote, dados.size() - posicao);
    bool ultimo = posicao + carga == dados.size();
    std::size_t tamanho = carga + kCabecalho;
    pacotes.insert(pacotes.end(), {tipo, static_cast<std::uint8_t>(ultimo ? kFimDeMensagem : 0),
                                   static_cast<std::uint8_t>(tamanho >> 8), static_cast<std::uint8_t>(tamanho),
                                   static_cast<std::uint8_t>(spid >> 8), static_cast<std::uint8_t>(spid), numero++,
                                   0});
    pacotes.insert(pacotes.end(), dados.begin() + static_cast<std::ptrdiff_t>(posicao),
                   dados.begin() + static_cast<std::ptrdiff_t>(posicao + carga));
    posicao += carga;
  } while (posicao < dados.size());
  return canal.Escrever(pacotes.data(), pacotes.size());
}

}  // namespace devdb

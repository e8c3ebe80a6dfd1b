// The byte stream of one client connection, and TDS packet framing on top
// of it. The framing sees only a Canal, so an encrypting stream can take
// the place of the plain TCP one without touching the layers above.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace devdb {

class Canal {
 public:
  virtual ~Canal() = default;
  // Reads exactly `n` bytes; false at the end of the stream or on a failure.
  virtual bool Ler(std::uint8_t* destino, std::size_t n) = 0;
  // Writes all `n` bytes; false on a failure.
  virtual bool Escrever(const std::uint8_t* origem, std::size_t n) = 0;
};

// A connected TCP socket; does not own the descriptor. Reads go through a
// buffer, so that a message of several packets costs a receive or two
// rather than two for each packet; nothing else may read the socket.
class CanalTcp : public Canal {
 public:
  explicit CanalTcp(int fd);
  bool Ler(std::uint8_t* destino, std::size_t n) override;
  bool Escrever(const std::uint8_t* origem, std::size_t n) override;

 private:
  static constexpr std::size_t kBuffer = 64 * 1024;
  int fd_;
  std::vector<std::uint8_t> buffer_;
  std::size_t inicio_ = 0, fim_ = 0;  // the bytes received and not yet read
};

// TDS packet types (the first byte of every packet header).
namespace pacote {
constexpr std::uint8_t kLote = 0x01;       // SQL batch
constexpr std::uint8_t kRpc = 0x03;        // remote procedure call
constexpr std::uint8_t kResposta = 0x04;   // tabular result, the server's only type
constexpr std::uint8_t kAtencao = 0x06;    // cancel the request in progress
constexpr std::uint8_t kTransacao = 0x0E;  // transaction manager request
constexpr std::uint8_t kLogin7 = 0x10;
constexpr std::uint8_t kSspi = 0x11;       // a Windows login's later client tokens
constexpr std::uint8_t kPreLogin = 0x12;
}  // namespace pacote

// One message: the payloads of its packets up to the one marked end-of-message.
struct Mensagem {
  std::uint8_t tipo = 0;
  std::vector<std::uint8_t> dados;
};

// Packet header, 8 bytes:
//   0 type | 1 status (0x01 = end of message) | 2-3 length, big-endian, header
//   included | 4-5 SPID | 6 packet number | 7 window
// False at the end of the stream, on a failure, on a malformed header, on a
// packet type that changes inside a message, or past `limite` bytes.
bool LerMensagem(Canal& canal, Mensagem& mensagem, std::size_t limite);

// One packet, whatever message it belongs to (the TLS handshake travels in
// packets without regard to message ends). False as LerMensagem.
struct Pacote {
  std::uint8_t tipo = 0;
  bool fimDeMensagem = false;
  std::vector<std::uint8_t> carga;
};
bool LerPacote(Canal& canal, Pacote& pacote);
// Splits `dados` into packets of at most `tamanhoPacote` bytes.
bool EscreverMensagem(Canal& canal, std::uint8_t tipo, const std::vector<std::uint8_t>& dados,
                      std::size_t tamanhoPacote, std::uint16_t spid);

}  // namespace devdb

// TLS on the server's side of a connection (OpenSSL), the two ways SQL
// Server runs it. TDS 7.x: the handshake records travel inside PRELOGIN
// packets, and once it is done the TLS records go bare on the TCP stream,
// each carrying TDS packets inside. TDS 8.0 ("strict"): TLS from the
// connection's first byte, the handshake's records bare too, ALPN
// "tds/8.0", TLS 1.2 or 1.3; every TDS packet, PRELOGIN included, inside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "canal.h"

struct ssl_ctx_st;
struct ssl_st;
struct bio_st;

namespace devdb {

// The server's certificate chain and private key. Immutable once loaded;
// any number of connections make their sessions from it at once.
class CredencialTls {
 public:
  // nullptr, and a reason in erro, when a file cannot be read or the key
  // does not belong to the certificate.
  static std::unique_ptr<CredencialTls> Carregar(const std::string& certificado, const std::string& chavePrivada,
                                                 std::string& erro);
  ~CredencialTls();
  CredencialTls(const CredencialTls&) = delete;
  CredencialTls& operator=(const CredencialTls&) = delete;

 private:
  friend class CanalTls;
  CredencialTls(ssl_ctx_st* contexto, ssl_ctx_st* contexto8) : contexto_(contexto), contexto8_(contexto8) {}
  ssl_ctx_st* contexto_;   // TDS 7.x
  ssl_ctx_st* contexto8_;  // TDS 8.0
};

// One TLS session over a connection's byte stream. Negociar first; then
// Ler and Escrever carry plain bytes through it. Used by one thread; the
// credential and the stream below must outlive it.
class CanalTls : public Canal {
 public:
  enum class Forma { Tds7, Tds8 };
  CanalTls(const CredencialTls& credencial, Canal& base, Forma forma);
  ~CanalTls() override;
  CanalTls(const CanalTls&) = delete;
  CanalTls& operator=(const CanalTls&) = delete;

  // Runs the server's side of the handshake: inside PRELOGIN packets
  // (Tds7), or bare on the stream (Tds8). False when it fails (the reason
  // in falha()); the connection is then useless.
  bool Negociar();
  const std::string& falha() const { return falha_; }
  // The protocol ALPN settled on ("tds/8.0"), empty when the client named none.
  std::string alpn() const;

  bool Ler(std::uint8_t* destino, std::size_t n) override;
  bool Escrever(const std::uint8_t* origem, std::size_t n) override;

 private:
  bool enviarPendentes(bool emPacotes);  // what OpenSSL has written, to the stream
  bool receberRegistro();                // one bare TLS record from the stream
  void anotarFalha(const char* passo);

  Canal& base_;
  const Forma forma_;
  ssl_st* ssl_ = nullptr;
  bio_st* entrada_ = nullptr;  // owned by ssl_
  bio_st* saida_ = nullptr;    // owned by ssl_
  std::string falha_;
};

}  // namespace devdb

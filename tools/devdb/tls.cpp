#include "tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <vector>

namespace devdb {
namespace {

// SQL Server's packet size before the login settles one.
constexpr std::size_t kPacoteDoHandshake = 4096;
constexpr std::size_t kCabecalhoRegistro = 5;
constexpr std::size_t kMaiorRegistro = 16384 + 2048;  // the largest TLSCiphertext
// The most plaintext one TLS record holds; the cap also keeps lengths within the int that OpenSSL
// takes.
constexpr std::size_t kMaiorEscrita = 16384;

std::string errosOpenssl() {
  std::string texto;
  // Drains the thread's error queue, so a second call reports only newer errors.
  while (unsigned long e = ERR_get_error()) {
    char b[256];
    ERR_error_string_n(e, b, sizeof b);
    if (!texto.empty()) texto += "; ";
    texto += b;
  }
  return texto.empty() ? "no reason given" : texto;
}

constexpr unsigned char kAlpnTds8[] = {'t', 'd', 's', '/', '8', '.', '0'};

// TDS 8.0 names itself by ALPN. A client that offers other protocols and
// not this one is refused as SQL Server refuses it; one that offers none
// is let through, since nothing else could follow on this port.
int escolherAlpn(SSL*, const unsigned char** escolhido, unsigned char* tamanho, const unsigned char* oferta,
                 unsigned int tamanhoOferta, void*) {
  for (unsigned int i = 0; i < tamanhoOferta;) {
    const unsigned int n = oferta[i];
    if (i + 1 + n > tamanhoOferta) break;
    if (n == sizeof kAlpnTds8 && std::equal(kAlpnTds8, kAlpnTds8 + n, oferta + i + 1)) {
      *escolhido = oferta + i + 1;
      *tamanho = static_cast<unsigned char>(n);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + n;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// A context with the credential. `tds8`: TLS 1.2 and 1.3 with ALPN, as
// SQL Server 2022 serves TDS 8.0; else TLS 1.2 alone, as SQL Server goes no
// further under TDS 7.x (TLS 1.3 would also send session tickets after the
// handshake, which a client that drops TLS after the login would read as
// TDS packets).
SSL_CTX* novoContexto(const std::string& certificado, const std::string& chavePrivada, bool tds8,
                      std::string& erro) {
  SSL_CTX* contexto = SSL_CTX_new(TLS_server_method());
  if (!contexto) {
    erro = "TLS: " + errosOpenssl();
    return nullptr;
  }
  auto falhar = [&](const std::string& oQue) -> SSL_CTX* {
    erro = oQue + ": " + errosOpenssl();
    SSL_CTX_free(contexto);
    return nullptr;
  };
  SSL_CTX_set_min_proto_version(contexto, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(contexto, tds8 ? TLS1_3_VERSION : TLS1_2_VERSION);
  SSL_CTX_set_options(contexto, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_num_tickets(contexto, 0);
  SSL_CTX_set_session_cache_mode(contexto, SSL_SESS_CACHE_OFF);
  if (tds8) SSL_CTX_set_alpn_select_cb(contexto, escolherAlpn, nullptr);
  if (SSL_CTX_use_certificate_chain_file(contexto, certificado.c_str()) != 1)
    return falhar("certificate " + certificado);
  if (SSL_CTX_use_PrivateKey_file(contexto, chavePrivada.c_str(), SSL_FILETYPE_PEM) != 1)
    return falhar("private key " + chavePrivada);
  if (SSL_CTX_check_private_key(contexto) != 1)
    return falhar("private key " + chavePrivada + " does not belong to " + certificado);
  return contexto;
}

}  // namespace

std::unique_ptr<CredencialTls> CredencialTls::Carregar(const std::string& certificado,
                                                       const std::string& chavePrivada, std::string& erro) {
  ERR_clear_error();
  SSL_CTX* contexto = novoContexto(certificado, chavePrivada, false, erro);
  if (!contexto) return nullptr;
  SSL_CTX* contexto8 = novoContexto(certificado, chavePrivada, true, erro);
  if (!contexto8) {
    SSL_CTX_free(contexto);
    return nullptr;
  }
  return std::unique_ptr<CredencialTls>(new CredencialTls(contexto, contexto8));
}

CredencialTls::~CredencialTls() {
  SSL_CTX_free(contexto_);
  SSL_CTX_free(contexto8_);
}

CanalTls::CanalTls(const CredencialTls& credencial, Canal& base, Forma forma) : base_(base), forma_(forma) {
  ssl_ = SSL_new(forma == Forma::Tds8 ? credencial.contexto8_ : credencial.contexto_);
  entrada_ = BIO_new(BIO_s_mem());
  saida_ = BIO_new(BIO_s_mem());
  if (!ssl_ || !entrada_ || !saida_) {
    BIO_free(entrada_);
    BIO_free(saida_);
    SSL_free(ssl_);
    ssl_ = nullptr;
    entrada_ = saida_ = nullptr;
    return;
  }
  SSL_set_bio(ssl_, entrada_, saida_);
  SSL_set_accept_state(ssl_);
}

CanalTls::~CanalTls() { SSL_free(ssl_); }

void CanalTls::anotarFalha(const char* passo) { falha_ = std::string(passo) + ": " + errosOpenssl(); }

bool CanalTls::enviarPendentes(bool emPacotes) {
  const std::size_t pendentes = BIO_ctrl_pending(saida_);
  if (pendentes == 0) return true;
  std::vector<std::uint8_t> bytes(pendentes);
  const int lidos = BIO_read(saida_, bytes.data(), static_cast<int>(bytes.size()));
  if (lidos <= 0) return false;
  bytes.resize(static_cast<std::size_t>(lidos));
  if (emPacotes) return EscreverMensagem(base_, pacote::kPreLogin, bytes, kPacoteDoHandshake, 0);
  return base_.Escrever(bytes.data(), bytes.size());
}

bool CanalTls::receberRegistro() {
  std::uint8_t registro[kCabecalhoRegistro + kMaiorRegistro];
  if (!base_.Ler(registro, kCabecalhoRegistro)) return false;
  // The header is a type, two version bytes and a big-endian length: 17 03 03 01 00 announces 256
  // bytes. The length has to pass the check below before the body is read into the fixed buffer.
  const std::size_t tamanho = (std::size_t{registro[3]} << 8) | registro[4];
  if (tamanho > kMaiorRegistro) return false;
  if (!base_.Ler(registro + kCabecalhoRegistro, tamanho)) return false;
  return BIO_write(entrada_, registro, static_cast<int>(kCabecalhoRegistro + tamanho)) > 0;
}

bool CanalTls::Negociar() {
  if (!ssl_) {
    falha_ = "TLS session: " + errosOpenssl();
    return false;
  }
  const bool emPacotes = forma_ == Forma::Tds7;
  for (;;) {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_);
    if (r == 1) return enviarPendentes(emPacotes);
    if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) {
      anotarFalha("handshake");
      enviarPendentes(emPacotes);  // the alert that tells the client why
      return false;
    }
    if (!enviarPendentes(emPacotes)) {
      falha_ = "handshake: the connection failed while writing";
      return false;
    }
    if (!emPacotes) {
      if (!receberRegistro()) {
        falha_ = "handshake: the client left";
        return false;
      }
      continue;
    }
    Pacote p;
    if (!LerPacote(base_, p)) {
      falha_ = "handshake: the client left";
      return false;
    }
    if (p.tipo != pacote::kPreLogin) {
      falha_ = "handshake: a packet other than PRELOGIN";
      return false;
    }
    if (!p.carga.empty() && BIO_write(entrada_, p.carga.data(), static_cast<int>(p.carga.size())) <= 0) {
      anotarFalha("handshake");
      return false;
    }
  }
}

std::string CanalTls::alpn() const {
  const unsigned char* nome = nullptr;
  unsigned int tamanho = 0;
  SSL_get0_alpn_selected(ssl_, &nome, &tamanho);
  return nome ? std::string(reinterpret_cast<const char*>(nome), tamanho) : std::string();
}

bool CanalTls::Ler(std::uint8_t* destino, std::size_t n) {
  while (n > 0) {
    ERR_clear_error();
    // OpenSSL is asked first, because a record can hold more than an earlier call wanted and the
    // rest waits inside ssl_. Going straight to the stream could block although the bytes are
    // already here.
    const int r = SSL_read(ssl_, destino, static_cast<int>(std::min(n, kMaiorEscrita)));
    if (r > 0) {
      destino += r;
      n -= static_cast<std::size_t>(r);
      continue;
    }
    // A close_notify, an alert or a broken record end the connection.
    if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) return false;
    if (!receberRegistro()) return false;
  }
  return true;
}

bool CanalTls::Escrever(const std::uint8_t* origem, std::size_t n) {
  // 40000 bytes go out in pieces of 16384, 16384 and 7232, each sent before the next is encrypted.
  while (n > 0) {
    ERR_clear_error();
    // A memory sink takes everything: a write is whole or fails.
    const int r = SSL_write(ssl_, origem, static_cast<int>(std::min(n, kMaiorEscrita)));
    if (r <= 0) return false;
    origem += r;
    n -= static_cast<std::size_t>(r);
    if (!enviarPendentes(false)) return false;
  }
  return true;
}

}  // namespace devdb

#include "ntlm.h"

#include <nettle/hmac.h>
#include <nettle/md4.h>
#include <nettle/memops.h>

#include <algorithm>
#include <cstring>

#include "texto.h"

namespace devdb::ntlm {
namespace {

constexpr std::uint8_t kAssinatura[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
constexpr std::uint32_t kNegociacao = 1;
constexpr std::uint32_t kDesafioTipo = 2;
constexpr std::uint32_t kAutenticacao = 3;

// CHALLENGE: signature, type, target name field, flags, challenge,
// 8 reserved bytes, target information field; the payload follows.
constexpr std::size_t kCabecalhoDesafio = 48;
// AUTHENTICATE: signature, type, the LM, NT, domain, user, workstation and
// session key fields, flags. Version and MIC, when present, follow.
constexpr std::size_t kCabecalhoAutenticacao = 64;

// Target information pairs (AV_PAIR): id (2), length (2), value.
constexpr std::uint16_t kAvFim = 0;
constexpr std::uint16_t kAvComputador = 1;  // MsvAvNbComputerName
constexpr std::uint16_t kAvDominio = 2;     // MsvAvNbDomainName

// An NTLMv2 response: the 16-byte proof, then the blob: version 1 and 1, 6
// reserved bytes, timestamp (8), client challenge (8), 4 reserved bytes,
// the target information, at least its end pair.
constexpr std::size_t kProva = 16;
constexpr std::size_t kMenorBlob = 28 + 4;
constexpr std::size_t kRespostaV1 = 24;

std::uint32_t ler32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
std::uint16_t ler16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

void poe16(std::vector<std::uint8_t>& b, std::size_t em, std::uint16_t v) {
  b[em] = static_cast<std::uint8_t>(v);
  b[em + 1] = static_cast<std::uint8_t>(v >> 8);
}
void poe32(std::vector<std::uint8_t>& b, std::size_t em, std::uint32_t v) {
  poe16(b, em, static_cast<std::uint16_t>(v));
  poe16(b, em + 2, static_cast<std::uint16_t>(v >> 16));
}

// The signature and the message type.
bool ehDoTipo(const std::vector<std::uint8_t>& m, std::uint32_t tipo, std::size_t cabecalho) {
  return m.size() >= cabecalho && std::equal(std::begin(kAssinatura), std::end(kAssinatura), m.begin()) &&
         ler32(m.data() + 8) == tipo;
}

// The bytes a field at `em` names, when they lie inside the message.
std::optional<std::vector<std::uint8_t>> campo(const std::vector<std::uint8_t>& m, std::size_t em) {
  const std::size_t tamanho = ler16(m.data() + em);
  const std::size_t inicio = ler32(m.data() + em + 4);
  if (inicio > m.size() || tamanho > m.size() - inicio) return std::nullopt;
  return std::vector<std::uint8_t>(m.begin() + static_cast<std::ptrdiff_t>(inicio),
                                   m.begin() + static_cast<std::ptrdiff_t>(inicio + tamanho));
}

std::vector<std::uint8_t> utf16(std::string_view texto) {
  std::vector<std::uint8_t> b;
  AcrescentarUtf16(b, texto);
  return b;
}

// Appends `dados` to the payload and points the field at `em` at them.
void acrescentarCampo(std::vector<std::uint8_t>& m, std::size_t em, const std::vector<std::uint8_t>& dados) {
  poe16(m, em, static_cast<std::uint16_t>(dados.size()));
  poe16(m, em + 2, static_cast<std::uint16_t>(dados.size()));
  poe32(m, em + 4, static_cast<std::uint32_t>(m.size()));
  m.insert(m.end(), dados.begin(), dados.end());
}

void acrescentarPar(std::vector<std::uint8_t>& b, std::uint16_t id, const std::vector<std::uint8_t>& valor) {
  b.insert(b.end(), {static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8),
                     static_cast<std::uint8_t>(valor.size()), static_cast<std::uint8_t>(valor.size() >> 8)});
  b.insert(b.end(), valor.begin(), valor.end());
}

}  // namespace

std::optional<std::uint32_t> LerNegociacao(const std::vector<std::uint8_t>& mensagem) {
  // Signature, type, flags; the optional domain and workstation fields are not needed.
  if (!ehDoTipo(mensagem, kNegociacao, 16)) return std::nullopt;
  return ler32(mensagem.data() + 12);
}

std::vector<std::uint8_t> MensagemDeDesafio(std::uint32_t flagsDoCliente, const Desafio& desafio,
                                            std::string_view dominio, std::string_view computador) {
  using namespace bandeira;
  // What Windows answers: Unicode when offered, the domain as target and
  // its information, and of the client's wishes only what the server grants too.
  std::uint32_t flags = kPedirAlvo | kNtlm | kAlvoDominio | kInfoDoAlvo;
  flags |= (flagsDoCliente & kUnicode) ? kUnicode : kOem;
  flags |= flagsDoCliente & (kSempreAssinar | kSessaoEstendida | k128 | k56);

  std::vector<std::uint8_t> m(kCabecalhoDesafio, 0);
  std::copy(std::begin(kAssinatura), std::end(kAssinatura), m.begin());
  poe32(m, 8, kDesafioTipo);
  poe32(m, 20, flags);
  std::copy(desafio.begin(), desafio.end(), m.begin() + 24);
  const std::vector<std::uint8_t> alvo =
      (flags & kUnicode) ? utf16(dominio) : std::vector<std::uint8_t>(dominio.begin(), dominio.end());
  acrescentarCampo(m, 12, alvo);
  std::vector<std::uint8_t> info;
  acrescentarPar(info, kAvDominio, utf16(dominio));
  acrescentarPar(info, kAvComputador, utf16(computador));
  acrescentarPar(info, kAvFim, {});
  acrescentarCampo(m, 40, info);
  return m;
}

std::optional<Autenticacao> LerAutenticacao(const std::vector<std::uint8_t>& mensagem) {
  if (!ehDoTipo(mensagem, kAutenticacao, kCabecalhoAutenticacao)) return std::nullopt;
  const bool unicode = ler32(mensagem.data() + 60) & bandeira::kUnicode;
  auto lm = campo(mensagem, 12), nt = campo(mensagem, 20), dominio = campo(mensagem, 28),
       usuario = campo(mensagem, 36), estacao = campo(mensagem, 44);
  if (!lm || !nt || !dominio || !usuario || !estacao) return std::nullopt;
  auto texto = [unicode](const std::vector<std::uint8_t>& b) {
    return unicode ? DeUtf16(b.data(), b.size()) : DeLatin1(b.data(), b.size());
  };
  Autenticacao a;
  a.dominio = texto(*dominio);
  a.usuario = texto(*usuario);
  a.estacao = texto(*estacao);
  a.respostaLm = std::move(*lm);
  a.respostaNt = std::move(*nt);
  return a;
}

Hash HashNt(std::string_view senha) {
  const auto b = utf16(senha);
  md4_ctx ctx;
  md4_init(&ctx);
  md4_update(&ctx, b.size(), b.data());
  Hash h;
  md4_digest(&ctx, h.size(), h.data());
  return h;
}

Hash HashNtV2(const Hash& hashNt, std::string_view usuario, std::string_view dominio) {
  const auto b = utf16(Maiusculas(usuario) + std::string(dominio));
  hmac_md5_ctx ctx;
  hmac_md5_set_key(&ctx, hashNt.size(), hashNt.data());
  hmac_md5_update(&ctx, b.size(), b.data());
  Hash h;
  hmac_md5_digest(&ctx, h.size(), h.data());
  return h;
}

bool RespostaV2Confere(const Autenticacao& a, const Desafio& desafio, std::string_view senha) {
  const auto& r = a.respostaNt;
  // 24 bytes is NTLMv1 (or its NTLM2 session form): refused like any other
  // answer that is not NTLMv2.
  if (r.size() == kRespostaV1 || r.size() < kProva + kMenorBlob || a.usuario.empty()) return false;
  const std::uint8_t* blob = r.data() + kProva;
  if (blob[0] != 1 || blob[1] != 1) return false;
  const Hash chave = HashNtV2(HashNt(senha), a.usuario, a.dominio);
  hmac_md5_ctx ctx;
  hmac_md5_set_key(&ctx, chave.size(), chave.data());
  hmac_md5_update(&ctx, desafio.size(), desafio.data());
  hmac_md5_update(&ctx, r.size() - kProva, blob);
  Hash prova;
  hmac_md5_digest(&ctx, prova.size(), prova.data());
  return memeql_sec(prova.data(), r.data(), kProva) != 0;
}

}  // namespace devdb::ntlm

// The NTLMSSP messages of a Windows (integrated) login, as the server side
// of the exchange reads and writes them, and the NTLMv2 check of the
// client's answer against a domain account's password. The client's
// NEGOTIATE travels in LOGIN7's SSPI field, the server's CHALLENGE in an
// SSPI token, the client's AUTHENTICATE in an SSPI message (type 0x11).
//
// Every message starts with "NTLMSSP\0" and a 4-byte type (1, 2, 3); its
// texts and responses lie in a payload after a fixed header, each named by
// a field of 8 bytes: length (2), maximum length (2), offset from the start
// of the message (4), all little-endian.
//
// Parsers take untrusted bytes and check every length before reading. The
// hashes come from nettle (MD4 and HMAC-MD5).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace devdb::ntlm {

using Desafio = std::array<std::uint8_t, 8>;  // the server's challenge
using Hash = std::array<std::uint8_t, 16>;

// NegotiateFlags bits devdb reads or sets.
namespace bandeira {
constexpr std::uint32_t kUnicode = 0x00000001;
constexpr std::uint32_t kOem = 0x00000002;
constexpr std::uint32_t kPedirAlvo = 0x00000004;        // REQUEST_TARGET
constexpr std::uint32_t kNtlm = 0x00000200;
constexpr std::uint32_t kSempreAssinar = 0x00008000;    // ALWAYS_SIGN
constexpr std::uint32_t kAlvoDominio = 0x00010000;      // TARGET_TYPE_DOMAIN
constexpr std::uint32_t kSessaoEstendida = 0x00080000;  // EXTENDED_SESSIONSECURITY
constexpr std::uint32_t kInfoDoAlvo = 0x00800000;       // TARGET_INFO
constexpr std::uint32_t k128 = 0x20000000;
constexpr std::uint32_t k56 = 0x80000000;
}  // namespace bandeira

// The client's flags from its NEGOTIATE message; nullopt when the bytes are
// not one.
std::optional<std::uint32_t> LerNegociacao(const std::vector<std::uint8_t>& mensagem);

// The CHALLENGE answering a NEGOTIATE with `flagsDoCliente`: the domain as
// target name, the server's challenge, and the target information (NetBIOS
// domain and computer names) that an NTLMv2 client puts into its answer.
std::vector<std::uint8_t> MensagemDeDesafio(std::uint32_t flagsDoCliente, const Desafio& desafio,
                                            std::string_view dominio, std::string_view computador);

struct Autenticacao {
  std::string dominio, usuario, estacao;  // UTF-8
  std::vector<std::uint8_t> respostaLm, respostaNt;
};
// The AUTHENTICATE message; nullopt when the bytes are not one.
std::optional<Autenticacao> LerAutenticacao(const std::vector<std::uint8_t>& mensagem);

// MD4 of the password's UTF-16LE form.
Hash HashNt(std::string_view senha);
// HMAC-MD5 keyed by the NT hash over UTF-16LE(upper-case user + domain);
// upper case of ASCII letters only.
Hash HashNtV2(const Hash& hashNt, std::string_view usuario, std::string_view dominio);

// True only when the NT response is an NTLMv2 one (a 16-byte proof and a
// blob of version 1) whose proof is HMAC-MD5(v2 hash, challenge + blob) for
// `senha` and the user and domain the client named. An NTLMv1 response
// (24 bytes, with or without the NTLM2 session form), an LM-only answer or
// an anonymous one is false whatever the password.
bool RespostaV2Confere(const Autenticacao& autenticacao, const Desafio& desafio, std::string_view senha);

}  // namespace devdb::ntlm

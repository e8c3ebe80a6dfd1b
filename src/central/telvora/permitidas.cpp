#include "telvora/permitidas.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace telvora {

namespace {

std::uint32_t v4De(const std::array<std::uint8_t, 16>& o) {
  return (std::uint32_t{o[0]} << 24) | (std::uint32_t{o[1]} << 16) | (std::uint32_t{o[2]} << 8) | o[3];
}

std::array<std::uint64_t, 2> v6De(const std::array<std::uint8_t, 16>& o) {
  std::array<std::uint64_t, 2> m{};
  for (std::size_t i = 0; i < 16; ++i) m[i / 8] = (m[i / 8] << 8) | o[i];
  return m;
}

// The leading `bits` of 32 (IPv4) or of each half of 128 (IPv6) set.
std::uint32_t mascara4(int bits) { return bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits); }
std::uint64_t mascara64(int bits) {
  if (bits <= 0) return 0;
  if (bits >= 64) return ~std::uint64_t{0};
  return ~std::uint64_t{0} << (64 - bits);
}

bool branco(char c) { return c == ' ' || c == '\t'; }

std::string_view aparado(std::string_view t) {
  while (!t.empty() && branco(t.front())) t.remove_prefix(1);
  while (!t.empty() && branco(t.back())) t.remove_suffix(1);
  return t;
}

}  // namespace

bool RedesPermitidas::Permite(const Endereco& remetente) const {
  if (!remetente.IPv6()) {
    const std::uint32_t ip = v4De(remetente.Octetos());
    for (const V4& p : v4_)
      if ((ip & p.mascara) == p.rede) return true;
    return false;
  }
  const auto ip = v6De(remetente.Octetos());
  for (const V6& p : v6_)
    if ((ip[0] & p.mascara[0]) == p.rede[0] && (ip[1] & p.mascara[1]) == p.rede[1]) return true;
  return false;
}

std::string RedesPermitidas::Texto() const { return fmt::format("{}", fmt::join(textos_, ", ")); }

Resultado<RedesPermitidas> LerRedesPermitidas(std::string_view texto) {
  const auto falha = [&](const std::string& motivo) {
    return Erro{fmt::format("UDP_ALLOW invalido (\"{}\"): {}; use prefixos IPv4 ou IPv6 separados por virgula, "
                            "como 10.20.0.0/16,fd00::/8",
                            texto, motivo)};
  };
  RedesPermitidas redes;
  if (aparado(texto).empty()) return redes;
  for (std::size_t inicio = 0; inicio <= texto.size();) {
    const std::size_t virgula = std::min(texto.find(',', inicio), texto.size());
    const std::string_view item = aparado(texto.substr(inicio, virgula - inicio));
    inicio = virgula + 1;
    if (item.empty()) return falha("item vazio entre virgulas");
    const std::size_t barra = item.find('/');
    const std::string_view ip = item.substr(0, barra);
    auto endereco = Endereco::DeTexto(ip);
    if (!endereco) return falha(fmt::format("\"{}\" nao e um endereco IP", ip));
    const bool v6 = endereco.valor().IPv6();
    // A mapped IPv4 prefix counts its length over 128 bits.
    const bool escritoV6 = ip.find(':') != std::string_view::npos;
    const int largura = escritoV6 ? 128 : 32;
    int bits = largura;
    if (barra != std::string_view::npos) {
      const std::string_view n = item.substr(barra + 1);
      // Digits alone: from_chars also takes a sign, and "-0" would be /0.
      const bool digitos = !n.empty() && n.find_first_not_of("0123456789") == std::string_view::npos;
      const auto [fim, ec] = std::from_chars(n.data(), n.data() + n.size(), bits);
      if (!digitos || ec != std::errc() || fim != n.data() + n.size() || bits > largura)
        return falha(fmt::format("em \"{}\" o tamanho do prefixo deve ser um numero de 0 a {}", item, largura));
    }
    if (escritoV6 && !v6) {
      if (bits < 96) return falha(fmt::format("em \"{}\" um prefixo IPv4 mapeado tem de 96 a 128 bits", item));
      bits -= 96;
    }
    const auto& o = endereco.valor().Octetos();
    if (!v6) {
      const RedesPermitidas::V4 p{v4De(o) & mascara4(bits), mascara4(bits)};
      redes.v4_.push_back(p);
      redes.textos_.push_back(fmt::format("{}.{}.{}.{}/{}", p.rede >> 24, (p.rede >> 16) & 0xFF,
                                          (p.rede >> 8) & 0xFF, p.rede & 0xFF, bits));
    } else {
      const std::array<std::uint64_t, 2> mascara{mascara64(bits), mascara64(bits - 64)};
      const auto ipV6 = v6De(o);
      const RedesPermitidas::V6 p{{ipV6[0] & mascara[0], ipV6[1] & mascara[1]}, mascara};
      redes.v6_.push_back(p);
      std::uint8_t bytes[16];
      char textoRede[INET6_ADDRSTRLEN] = {};
      for (std::size_t i = 0; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(p.rede[i / 8] >> (56 - 8 * (i % 8)));
      inet_ntop(AF_INET6, bytes, textoRede, sizeof textoRede);
      redes.textos_.push_back(fmt::format("{}/{}", textoRede, bits));
    }
  }
  return redes;
}

}  // namespace telvora

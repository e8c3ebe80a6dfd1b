#include "telvora/permitidas.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace telvora {

namespace {

std::uint32_t v4De(const std::array<std::uint8_t, 16>& o) {
  return (std::uint32_t{o[0]} << 24) | (std::uint32_t{o[1]} << 16) | (std::uint32_t{o[2]} << 8) | o[3];
}

RedesPermitidas::U128 v6De(const std::array<std::uint8_t, 16>& o) {
  RedesPermitidas::U128 v = 0;
  for (std::uint8_t b : o) v = (v << 8) | b;
  return v;
}

// The addresses a prefix of `bits` leading bits covers, as [rede, rede | sufixo].
template <typename T>
T sufixo(int bits) {
  constexpr int largura = 8 * sizeof(T);
  return bits >= largura ? T{0} : ~T{0} >> bits;
}

template <typename T>
using Faixas = std::vector<std::pair<T, T>>;

// Sorted, and the ranges that overlap or touch joined into one.
template <typename T>
void juntar(Faixas<T>& faixas, std::vector<T>& inicios, std::vector<T>& fins) {
  std::sort(faixas.begin(), faixas.end());
  for (const auto& [inicio, fim] : faixas) {
    // inicio > fins.back() makes inicio - 1 safe.
    if (!fins.empty() && (inicio <= fins.back() || inicio - 1 == fins.back())) {
      fins.back() = std::max(fins.back(), fim);
      continue;
    }
    inicios.push_back(inicio);
    fins.push_back(fim);
  }
  inicios.shrink_to_fit();
  fins.shrink_to_fit();
}

// The last of the `n` ranges starting at or before `ip`, found without a
// branch that depends on the address, then whether it reaches `ip`.
template <typename T>
bool dentro(const T* inicios, const T* fins, std::size_t n, T ip) {
  if (n == 0) return false;
  const T* base = inicios;
  while (n > 1) {
    const std::size_t metade = n / 2;
    base = base[metade] <= ip ? base + metade : base;
    n -= metade;
  }
  return *base <= ip && ip <= fins[base - inicios];
}

bool branco(char c) { return c == ' ' || c == '\t'; }

std::string_view aparado(std::string_view t) {
  while (!t.empty() && branco(t.front())) t.remove_prefix(1);
  while (!t.empty() && branco(t.back())) t.remove_suffix(1);
  return t;
}

}  // namespace

bool RedesPermitidas::Permite(const Endereco& remetente) const {
  if (remetente.IPv6()) return dentro(inicios6_.data(), fins6_.data(), inicios6_.size(), v6De(remetente.Octetos()));
  const std::uint32_t ip = v4De(remetente.Octetos());
  if (blocos4_.empty()) return dentro(inicios4_.data(), fins4_.data(), inicios4_.size(), ip);
  // The ranges that meet the address's /16: from the first that reaches
  // into it to the one that reaches into the next, if any.
  const std::size_t bloco = ip >> 16;
  const std::size_t de = blocos4_[bloco];
  const std::size_t ate = std::min<std::size_t>(blocos4_[bloco + 1] + 1, inicios4_.size());
  return de < ate && dentro(inicios4_.data() + de, fins4_.data() + de, ate - de, ip);
}

void RedesPermitidas::indexar() {
  if (inicios4_.size() <= kSemIndice) return;
  blocos4_.resize(kBlocos + 1);
  std::size_t j = 0;
  for (std::size_t b = 0; b < kBlocos; ++b) {
    while (j < fins4_.size() && fins4_[j] < (b << 16)) ++j;
    blocos4_[b] = static_cast<std::uint32_t>(j);
  }
  blocos4_[kBlocos] = static_cast<std::uint32_t>(fins4_.size());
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
  Faixas<std::uint32_t> faixas4;
  Faixas<RedesPermitidas::U128> faixas6;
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
      const std::uint32_t resto = sufixo<std::uint32_t>(bits);
      const std::uint32_t rede = v4De(o) & ~resto;
      faixas4.emplace_back(rede, rede | resto);
      redes.textos_.push_back(fmt::format("{}.{}.{}.{}/{}", rede >> 24, (rede >> 16) & 0xFF, (rede >> 8) & 0xFF,
                                          rede & 0xFF, bits));
    } else {
      const auto resto = sufixo<RedesPermitidas::U128>(bits);
      const auto rede = v6De(o) & ~resto;
      faixas6.emplace_back(rede, rede | resto);
      std::uint8_t bytes[16];
      char textoRede[INET6_ADDRSTRLEN] = {};
      for (std::size_t i = 0; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(rede >> (120 - 8 * i));
      inet_ntop(AF_INET6, bytes, textoRede, sizeof textoRede);
      redes.textos_.push_back(fmt::format("{}/{}", textoRede, bits));
    }
  }
  juntar(faixas4, redes.inicios4_, redes.fins4_);
  juntar(faixas6, redes.inicios6_, redes.fins6_);
  redes.indexar();
  return redes;
}

}  // namespace telvora

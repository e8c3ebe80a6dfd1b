// UDP_ALLOW: the networks that may send to the three services. Anything
// else is dropped by the receive loop before it is read at all, so a
// stranger who reaches the ports costs neither a check nor a log line.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "telvora/resultado.h"
#include "telvora/udp.h"

namespace telvora {

// A set of IPv4 and IPv6 prefixes. Empty (the default): every sender.
//
// Only membership matters, so the prefixes are kept as the disjoint
// address ranges they cover together, sorted, and a look-up is a binary
// search that allocates nothing. A stranger's flood meets it on every
// datagram, between receives that have pushed the list out of the cache,
// so what a long list would cost is the cache lines the search touches:
// past a few IPv4 ranges an index by the address's /16 leads straight to
// the one or two ranges that can hold it, two lines for 100 000 prefixes
// as for ten. IPv6 lists, a few networks in practice, are searched whole.
class RedesPermitidas {
 public:
  RedesPermitidas() = default;
  __extension__ using U128 = unsigned __int128;  // an IPv6 address, first byte highest

  bool Vazia() const { return inicios4_.empty() && inicios6_.empty(); }
  // Whether `remetente` lies in one of the prefixes. An IPv4 sender that
  // reached a dual-stack socket as ::ffff:a.b.c.d is IPv4 here (Endereco
  // holds it so) and meets the IPv4 prefixes.
  bool Permite(const Endereco& remetente) const;
  // The prefixes as read, host bits cleared, in their order:
  // "10.20.0.0/16, fd00::/8".
  std::string Texto() const;

 private:
  friend Resultado<RedesPermitidas> LerRedesPermitidas(std::string_view texto);
  // The ranges [inicios[i], fins[i]], both ends included, sorted, neither
  // overlapping nor touching; starts and ends apart, so the search walks
  // the starts alone.
  std::vector<std::uint32_t> inicios4_, fins4_;
  std::vector<U128> inicios6_, fins6_;
  // Past kSemIndice IPv4 ranges, for each /16 b the first range that
  // reaches into it, blocos4_[b]; blocos4_[kBlocos] is the count. Empty
  // below: the ranges fit in a cache line or two.
  static constexpr std::size_t kSemIndice = 8;
  static constexpr std::size_t kBlocos = std::size_t{1} << 16;
  std::vector<std::uint32_t> blocos4_;
  void indexar();
  std::vector<std::string> textos_;
};

// Reads UDP_ALLOW's value: prefixes "address/length" separated by commas,
// blanks around each allowed; a bare address is a /32 or /128. Host bits
// set below the length are cleared (10.20.5.1/16 is 10.20.0.0/16); an
// IPv4-mapped prefix (::ffff:10.0.0.0/104) is the IPv4 one (10.0.0.0/8).
// An empty text or one of blanks alone gives the empty set. The error fills
// the start's fatal line and says what is wrong:
// "UDP_ALLOW invalido (\"...\"): ...; use prefixos IPv4 ou IPv6 separados
// por virgula, como 10.20.0.0/16,fd00::/8".
Resultado<RedesPermitidas> LerRedesPermitidas(std::string_view texto);

}  // namespace telvora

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
class RedesPermitidas {
 public:
  RedesPermitidas() = default;

  bool Vazia() const { return v4_.empty() && v6_.empty(); }
  // Whether `remetente` lies in one of the prefixes. An IPv4 sender that
  // reached a dual-stack socket as ::ffff:a.b.c.d is IPv4 here (Endereco
  // holds it so) and meets the IPv4 prefixes.
  bool Permite(const Endereco& remetente) const;
  // The prefixes as read, host bits cleared, in their order:
  // "10.20.0.0/16, fd00::/8".
  std::string Texto() const;

 private:
  friend Resultado<RedesPermitidas> LerRedesPermitidas(std::string_view texto);
  struct V4 {
    std::uint32_t rede, mascara;
  };
  struct V6 {
    std::array<std::uint64_t, 2> rede, mascara;
  };
  std::vector<V4> v4_;
  std::vector<V6> v6_;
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

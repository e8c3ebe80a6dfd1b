// UDP_ALLOW lists of any length for the benchmarks: the honest network
// 10.20.0.0/16 last (where a prefix-by-prefix look-up finds it last), after
// n - 1 others drawn at random over the IPv4 space outside 127.0.0.0/8
// (the benchmarks' senders) and 10.20.0.0/16, /20 to /32 long.
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include <fmt/format.h>

namespace telvora::bench {

inline constexpr const char* kRedeHonesta = "10.20.0.0/16";

inline std::string ListaDePrefixos(std::int64_t n) {
  std::mt19937 sorte(36);
  std::string texto;
  for (std::int64_t i = 1; i < n; ++i) {
    std::uint32_t ip = 0;
    do {
      ip = static_cast<std::uint32_t>(sorte());
    } while ((ip >> 24) == 127 || (ip >> 16) == ((10u << 8) | 20u));
    const int bits = std::uniform_int_distribution<int>(20, 32)(sorte);
    texto += fmt::format("{}.{}.{}.{}/{},", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF, bits);
  }
  return texto + kRedeHonesta;
}

}  // namespace telvora::bench

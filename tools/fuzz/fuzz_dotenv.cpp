// Feeds arbitrary bytes to the .env parser: it must never crash, hang or read
// out of bounds, and a key it accepts can never hold a separator or a line
// feed (those end a key).
#include <cstddef>
#include <cstdint>
#include <string>

#include "telvora/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  const std::string texto(reinterpret_cast<const char*>(dados), tamanho);
  auto vars = telvora::LerDotEnv(texto);
  if (!vars) return 0;
  for (const auto& [chave, valor] : vars.valor()) {
    if (chave.find_first_of("=:\n") != std::string::npos) __builtin_trap();
  }
  return 0;
}

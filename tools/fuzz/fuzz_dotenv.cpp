// Feeds arbitrary bytes to the .env parser: it must never crash, hang or read
// out of bounds, and a key it accepts can never hold a separator or a line
// feed (those end a key). Every value it gives is also read as UDP_ALLOW's
// would be: a list that reads must read again from its own text to the same
// prefixes, each of which lets its own network address in.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "telvora/config.h"
#include "telvora/permitidas.h"

namespace {

void lerComoPermitidas(const std::string& valor) {
  auto redes = telvora::LerRedesPermitidas(valor);
  if (!redes) return;
  const std::string texto = redes.valor().Texto();
  auto outra = telvora::LerRedesPermitidas(texto);
  if (!outra || outra.valor().Texto() != texto) __builtin_trap();
  for (std::size_t inicio = 0; inicio < texto.size();) {
    const std::size_t fim = std::min(texto.find(", ", inicio), texto.size());
    const std::string prefixo = texto.substr(inicio, fim - inicio);
    auto rede = telvora::Endereco::DeTexto(prefixo.substr(0, prefixo.find('/')));
    if (!rede || !redes.valor().Permite(rede.valor())) __builtin_trap();
    inicio = fim + 2;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  const std::string texto(reinterpret_cast<const char*>(dados), tamanho);
  auto vars = telvora::LerDotEnv(texto);
  if (!vars) return 0;
  for (const auto& [chave, valor] : vars.valor()) {
    if (chave.find_first_of("=:\n") != std::string::npos) __builtin_trap();
    lerComoPermitidas(valor);
  }
  return 0;
}

// Feeds arbitrary bytes to the web configuration's reader, as a file's
// text, and to the password check, as an Authorization header: nothing may
// crash, hang or read out of bounds, a file that reads names only what the
// format allows, and no header but the one right password passes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <strings.h>

#include "telvora/webconfig.h"

using namespace telvora;

namespace {

// "ana:certa" under bcrypt at the lowest cost, so each check is quick.
constexpr const char* kHash = "$2b$04$abcdefghijklmnopqrstuusGQA4FAZO4k6BFcJtRFCdy63NYuK5ii";
constexpr std::string_view kToken = "YW5hOmNlcnRh";  // base64 of "ana:certa", of no other bytes

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  const std::string texto(reinterpret_cast<const char*>(dados), tamanho);
  // No file is named that exists: a text that gets as far as TLS fails on
  // its files, one with passwords alone may read.
  auto web = InterpretarConfigWeb(texto, "/nao-existe");
  if (web) {
    if (web.valor().tls) __builtin_trap();
    if (web.valor().usuarios.empty()) __builtin_trap();
    for (const auto& [usuario, hash] : web.valor().usuarios)
      if (usuario.empty() || usuario.find(':') != std::string::npos || hash.size() != 60) __builtin_trap();
  }
  static Senhas senhas({{"ana", kHash}});
  const std::string cabecalho = texto.substr(0, texto.find('\0'));
  if (senhas.Autoriza(cabecalho.c_str())) {
    // Passed: the scheme, in any letter case, and the one token, blanks
    // around it allowed.
    std::string_view v = cabecalho;
    if (v.size() < 6 || strncasecmp(v.data(), "basic ", 6) != 0) __builtin_trap();
    v.remove_prefix(6);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
    if (v != kToken) __builtin_trap();
  }
  return 0;
}

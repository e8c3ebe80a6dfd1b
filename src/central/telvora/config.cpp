// Placeholder until the .env loader lands.
#include "telvora/config.h"

#include <cstdlib>

namespace telvora {

Resultado<std::map<std::string, std::string>> LerDotEnv(const std::string&) {
  return Erro{"not yet"};
}

Resultado<Config> CarregarConfig() {
  auto ler = [](const char* n) { const char* v = std::getenv(n); return std::string(v ? v : ""); };
  Config c{ler("DB_SERVER"), ler("DB_DATABASE"), ler("DB_USERNAME"), ler("DB_PASSWORD"), false,
           ler("DB_ENCRYPT"), ler("DB_TRUST_SERVER_CERTIFICATE")};
  if (c.Server.empty() || c.Database.empty() || c.Username.empty())
    return Erro{"variaveis de ambiente de banco de dados (DB_SERVER, DB_DATABASE, etc) estao vazias ou ausentes"};
  return c;
}

}  // namespace telvora

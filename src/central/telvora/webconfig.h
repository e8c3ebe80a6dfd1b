// The status listener's protection, in the web-configuration file that
// Prometheus's exporters read (STATUS_WEB_CONFIG): TLS (certificate, key,
// minimum version, client certificates) and HTTP basic authentication with
// bcrypt hashes. Only what a status page needs is taken; every other key of
// that format is refused by name, so that a setting the operator relies on
// for security is never dropped without a word.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "telvora/resultado.h"

namespace telvora {

// client_auth_type, in the names of the format.
enum class CertificadoCliente {
  NoClientCert,
  RequestClientCert,
  RequireAnyClientCert,
  VerifyClientCertIfGiven,
  RequireAndVerifyClientCert,
};

struct ConfigWeb {
  struct Tls {
    std::string certificado;  // PEM of cert_file
    std::string chave;        // PEM of key_file
    std::string ca;           // PEM of client_ca_file; empty when not given
    CertificadoCliente cliente = CertificadoCliente::NoClientCert;
    bool tls13 = false;  // min_version TLS13 (the default is TLS12)
  };
  std::optional<Tls> tls;
  std::map<std::string, std::string> usuarios;  // basic_auth_users: user to bcrypt hash

  // What --check says of it: no name of a file's content, no hash.
  std::string Resumo() const;
};

// Reads the file and the files it names (relative names are relative to
// the file's own folder), once: a change needs a restart. The error says
// which file and what is wrong, never a secret.
Resultado<ConfigWeb> LerConfigWeb(const std::string& caminho);

// The same on the file's text; `pasta` is where relative names are looked for.
Resultado<ConfigWeb> InterpretarConfigWeb(const std::string& texto, const std::string& pasta);

// Checks Authorization headers against basic_auth_users. Safe for any
// number of threads. A bcrypt check takes tens of milliseconds, so a user's
// last password that passed is kept as a keyed hash (the key made at random
// at start, so the kept value is of no use outside the process) and the same
// header again is accepted without bcrypt; a failed check keeps nothing.
class Senhas {
 public:
  explicit Senhas(std::map<std::string, std::string> usuarios);
  Senhas(const Senhas&) = delete;
  Senhas& operator=(const Senhas&) = delete;

  // Whether the value of an Authorization header (nullptr: none) names a
  // user with the right password.
  bool Autoriza(const char* authorization);
  // How many checks ran bcrypt (for the tests and the figures).
  std::uint64_t Verificacoes() const;

 private:
  using Resumo = std::array<std::uint8_t, 32>;
  Resumo resumir(std::string_view usuario, std::string_view senha) const;

  const std::map<std::string, std::string> usuarios_;
  std::array<std::uint8_t, 32> chave_{};
  bool lembrar_ = false;  // whether chave_ was drawn
  mutable std::mutex mu_;  // what follows
  std::unordered_map<std::string, Resumo> aceitas_;
  std::uint64_t verificacoes_ = 0;
};

}  // namespace telvora

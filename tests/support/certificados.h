// Certificates for the tests of the status listener's TLS, made at test
// time with openssl: a CA, a server certificate it signed (for 127.0.0.1,
// 10.213.0.1 and localhost), a client certificate it signed, and a client
// certificate of another CA, which the listener must refuse.
#pragma once

#include <string>

namespace telvora::teste {

struct Certificados {
  std::string pasta;  // everything below is a file in it
  std::string ca, servidor, chaveServidor;
  std::string cliente, chaveCliente;        // signed by ca
  std::string estranho, chaveEstranho;      // signed by another CA
  std::string erro;  // empty when all was made; else openssl's words
};

// Makes them in `pasta` (which must exist).
Certificados FazerCertificados(const std::string& pasta);

// A bcrypt hash of `senha` (libxcrypt, cost 5: the tests check many).
std::string HashBcrypt(const std::string& senha);

}  // namespace telvora::teste

#include "support/certificados.h"

#include <crypt.h>

#include <fstream>
#include <memory>

#include <fmt/format.h>

#include "support/http.h"

namespace telvora::teste {

Certificados FazerCertificados(const std::string& pasta) {
  Certificados c;
  c.pasta = pasta;
  c.ca = pasta + "/ca.pem";
  c.servidor = pasta + "/servidor.pem";
  c.chaveServidor = pasta + "/servidor.key";
  c.cliente = pasta + "/cliente.pem";
  c.chaveCliente = pasta + "/cliente.key";
  c.estranho = pasta + "/estranho.pem";
  c.chaveEstranho = pasta + "/estranho.key";
  std::ofstream(pasta + "/servidor.ext") << "subjectAltName=IP:127.0.0.1,IP:10.213.0.1,DNS:localhost\n"
                                            "extendedKeyUsage=serverAuth\n";
  std::ofstream(pasta + "/cliente.ext") << "extendedKeyUsage=clientAuth\n";
  // EC keys: quick to make, as many tests make their own.
  const std::string script = fmt::format(
      "set -e; cd '{}'\n"
      "chave() {{ openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out \"$1\" 2>/dev/null; }}\n"
      "chave ca.key; openssl req -x509 -new -key ca.key -out ca.pem -days 2 -subj /CN=telvora-teste-ca\n"
      "chave outra-ca.key; openssl req -x509 -new -key outra-ca.key -out outra-ca.pem -days 2 -subj /CN=outra-ca\n"
      "assinar() {{ chave \"$1.key\"; openssl req -new -key \"$1.key\" -out \"$1.csr\" -subj \"/CN=$1\";"
      " openssl x509 -req -in \"$1.csr\" -CA \"$2.pem\" -CAkey \"$2.key\" -set_serial \"$3\" -days 2"
      " -extfile \"$4\" -out \"$1.pem\" 2>&1; }}\n"
      "assinar servidor ca 1 servidor.ext\n"
      "assinar cliente ca 2 cliente.ext\n"
      "assinar estranho outra-ca 3 cliente.ext\n",
      pasta);
  std::string saida;
  if (Executar({"sh", "-c", script}, saida) != 0) c.erro = saida.empty() ? "openssl failed" : saida;
  return c;
}

std::string HashBcrypt(const std::string& senha) {
  char sal[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", 5, nullptr, 0, sal, sizeof sal)) return "";
  auto dados = std::make_unique<crypt_data>();
  const char* r = crypt_r(senha.c_str(), sal, dados.get());
  return r ? r : "";
}

}  // namespace telvora::teste

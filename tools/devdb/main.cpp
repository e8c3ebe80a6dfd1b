// devdb: the local development database. Serves the in-memory SQL Server
// stand-in until SIGINT or SIGTERM; the data goes with the process.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "devdb/devdb.h"

namespace {

void uso() {
  std::fprintf(stderr,
               "usage: devdb [--port N] [--address A] [--user U] [--password P] [--database D]\n"
               "             [--encryption not-supported|off|on|required|strict --cert PEM --key PEM]\n"
               "             [--without-tds8]\n"
               "             [--instance NAME] [--windows-account DOMAIN\\name [--windows-password P]]\n"
               "             [--language NAME [--ignore-client-language]]\n"
               "             [--collation NAME] [--deny RIGHT]... [--silence-after N]\n"
               "The password may come from DEVDB_PASSWORD instead of --password, the Windows\n"
               "account's from DEVDB_WINDOWS_PASSWORD instead of --windows-password.\n"
               "With a certificate, TDS 8.0 (TLS from the first byte, ALPN tds/8.0) is served\n"
               "beside the older forms; strict serves it alone. --without-tds8 answers a TLS\n"
               "first byte as a server before TDS 8.0 does: with silence.\n"
               "--instance also answers the SQL Server Browser on UDP 1434 of the address.\n"
               "--language is the login's default language (us_english, british, brazilian, ...),\n"
               "which sessions take when the client names none in its login; with\n"
               "--ignore-client-language every session starts in it.\n"
               "--deny takes away one right of the login: 'CREATE TABLE', 'ALTER ON SCHEMA::dbo',\n"
               "'SELECT ON RK3_Status' (INSERT, UPDATE likewise) or 'VIEW SERVER STATE'.\n"
               "--silence-after N: each connection answers its login and N requests, then nothing.\n");
}

}  // namespace

int main(int argc, char** argv) {
  devdb::Opcoes opcoes;
  opcoes.porta = 1433;
  opcoes.requisicoesGuardadas = 0;  // the request log is for in-process tests; nothing reads it here
  // No password is built in: it has to be given.
  opcoes.senha.clear();
  opcoes.contaDeDominio = {"", "", ""};
  if (const char* senha = std::getenv("DEVDB_WINDOWS_PASSWORD")) opcoes.contaDeDominio.senha = senha;
  std::string instancia;
  if (const char* senha = std::getenv("DEVDB_PASSWORD")) opcoes.senha = senha;
  for (int i = 1; i < argc; ++i) {
    std::string opcao = argv[i];
    if (opcao == "--help" || opcao == "-h") {
      uso();
      return 0;
    }
    if (opcao == "--ignore-client-language") {
      opcoes.idiomaDoCliente = false;
      continue;
    }
    if (opcao == "--without-tds8") {
      opcoes.tds8 = false;
      continue;
    }
    if (i + 1 >= argc) {
      uso();
      return 2;
    }
    std::string valor = argv[++i];
    if (opcao == "--port") {
      char* fim = nullptr;
      long porta = std::strtol(valor.c_str(), &fim, 10);
      if (valor.empty() || *fim != '\0' || porta < 0 || porta > 65535) {
        std::fprintf(stderr, "devdb: not a port: %s\n", valor.c_str());
        return 2;
      }
      opcoes.porta = static_cast<std::uint16_t>(porta);
    } else if (opcao == "--address") {
      opcoes.endereco = valor;
    } else if (opcao == "--user") {
      opcoes.usuario = valor;
    } else if (opcao == "--password") {
      opcoes.senha = valor;
    } else if (opcao == "--database") {
      opcoes.banco = valor;
    } else if (opcao == "--collation") {
      opcoes.colacao = valor;
    } else if (opcao == "--deny") {
      opcoes.negados.push_back(valor);
    } else if (opcao == "--silence-after") {
      char* fim = nullptr;
      long n = std::strtol(valor.c_str(), &fim, 10);
      if (valor.empty() || *fim != '\0' || n < 0 || n > 1000000) {
        std::fprintf(stderr, "devdb: not a count of requests: %s\n", valor.c_str());
        return 2;
      }
      opcoes.silenciarApos = static_cast<int>(n);
    } else if (opcao == "--encryption") {
      static const std::pair<const char*, devdb::Criptografia> kNiveis[] = {
          {"not-supported", devdb::Criptografia::NaoSuportada},
          {"off", devdb::Criptografia::Desligada},
          {"on", devdb::Criptografia::Ligada},
          {"required", devdb::Criptografia::Exigida},
          {"strict", devdb::Criptografia::Estrita}};
      auto it = std::find_if(std::begin(kNiveis), std::end(kNiveis), [&](const auto& n) { return valor == n.first; });
      if (it == std::end(kNiveis)) {
        std::fprintf(stderr, "devdb: not an encryption level: %s\n", valor.c_str());
        return 2;
      }
      opcoes.criptografia = it->second;
    } else if (opcao == "--cert") {
      opcoes.certificado = valor;
    } else if (opcao == "--key") {
      opcoes.chavePrivada = valor;
    } else if (opcao == "--windows-account") {
      const auto barra = valor.find('\\');
      if (barra == 0 || barra == std::string::npos || barra + 1 == valor.size()) {
        std::fprintf(stderr, "devdb: not DOMAIN\\name: %s\n", valor.c_str());
        return 2;
      }
      opcoes.contaDeDominio.dominio = valor.substr(0, barra);
      opcoes.contaDeDominio.usuario = valor.substr(barra + 1);
    } else if (opcao == "--windows-password") {
      opcoes.contaDeDominio.senha = valor;
    } else if (opcao == "--instance") {
      instancia = valor;
    } else if (opcao == "--language") {
      opcoes.idioma = valor;
    } else {
      uso();
      return 2;
    }
  }
  if (opcoes.senha.empty()) {
    std::fprintf(stderr, "devdb: no password: set DEVDB_PASSWORD or pass --password\n");
    return 2;
  }
  if (!opcoes.contaDeDominio.dominio.empty() && opcoes.contaDeDominio.senha.empty()) {
    std::fprintf(stderr, "devdb: no password for the Windows account: set DEVDB_WINDOWS_PASSWORD\n");
    return 2;
  }

  // Blocked before any thread starts, so only sigwait below sees them.
  sigset_t sinais;
  sigemptyset(&sinais);
  sigaddset(&sinais, SIGINT);
  sigaddset(&sinais, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sinais, nullptr);

  devdb::Servidor servidor(opcoes);
  std::string erro;
  if (!servidor.Iniciar(&erro)) {
    std::fprintf(stderr, "devdb: %s\n", erro.c_str());
    return 1;
  }
  devdb::Navegador navegador;
  if (!instancia.empty()) {
    navegador.Anunciar(instancia, servidor.Porta());
    if (!navegador.Iniciar(opcoes.endereco, 1434, &erro)) {
      std::fprintf(stderr, "devdb: SQL Server Browser: %s\n", erro.c_str());
      return 1;
    }
  }
  std::printf("devdb: listening on %s:%u, database %s, user %s\n", opcoes.endereco.c_str(),
              static_cast<unsigned>(servidor.Porta()), opcoes.banco.c_str(), opcoes.usuario.c_str());
  if (!instancia.empty())
    std::printf("devdb: instance %s announced on UDP %s:1434\n", instancia.c_str(), opcoes.endereco.c_str());
  std::fflush(stdout);
  int sinal = 0;
  sigwait(&sinais, &sinal);
  return 0;
}

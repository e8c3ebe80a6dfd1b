// The connection description: the text InicializarBanco builds from Config,
// what it means to the ODBC driver (FreeTDS through unixODBC), and the
// driver's settings file that carries it. The description functions are pure:
// no I/O, no shared state, safe from any thread.
//
// The description is "server=..;user id=..;password=..;database=..;
// encrypt=..;TrustServerCertificate=..". A value goes in as it stands unless
// it holds ';' or '}' or starts with '{': then it is enclosed in braces with
// each '}' doubled, so no value can add a setting of its own. Unbraced
// values lose the blanks around them.
//
// How each setting reaches the driver. FreeTDS takes the certificate
// settings only from a freetds.conf section, never from the ODBC connection
// string, so every setting without a secret goes into a section of a
// generated freetds.conf (SecaoFreetds) and the connection string names that
// section and carries only the login (TextoOdbc).
//
//   DB_SERVER  host            host = host, port = 1433
//              host,port       host = host, port = port (1..65535, decimal)
//              host\inst       host = host, instance = inst (port from the
//                              SQL Server Browser, UDP 1434 of host)
//              host\inst,port  host = host, port = port (Browser not asked)
//              ".", "(local)" or empty host: localhost
//   DB_USERNAME  UID; "domain\name" makes FreeTDS log in with NTLM
//   DB_PASSWORD  PWD; DB_DATABASE  DATABASE
//   DB_ENCRYPT (any letter case; empty counts as "true")
//     true yes 1 t mandatory  encryption = require: the prelogin asks for
//                             encryption, a server that cannot encrypt is
//                             refused, the whole connection runs over TLS
//     false no 0 f optional   encryption = request: the prelogin says
//                             "encryption off", so TLS covers the login and
//                             the rest only when the server demands it
//     disable                 encryption = off: the prelogin says "not
//                             supported", no TLS at all
//     strict                  encryption = strict, tds version = 8.0: TLS
//                             from the first byte (TDS 8.0), the
//                             certificate always validated. Only a driver
//                             that reports 1.4 or later can (DriverAtende);
//                             with an older one the ping fails saying so
//                             rather than connecting with weaker protection
//   DB_TRUST_SERVER_CERTIFICATE (empty counts as "false"; with strict the
//   certificate is validated whatever it says)
//     true True TRUE t T 1     no "ca file": FreeTDS accepts any certificate
//     false False FALSE f F 0  ca file = system, check certificate hostname
//                              = yes: the chain must lead to a root the
//                              machine trusts and name the host
//   always: tds version = 7.4 (8.0 under strict), client charset = UTF-8,
//   use utf-16 = yes (texts beyond the BMP survive), initial block size =
//   16383 (the TDS packet size), connect timeout = kPrazoDoComando (under the
//   ODBC driver it bounds each wait of the login, the TLS handshake's
//   included: a server without TDS 8.0 that never answers a strict
//   client's first TLS record fails the login then, rather than holding it
//   for ever).
//
// Any other value, a bad port, or a value the driver cannot be handed
// safely, is a fault of the description: InterpretarConexao returns it, and
// the pool reports it at the ping.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "telvora/config.h"
#include "telvora/resultado.h"

namespace telvora {

// The description of Config's database settings, in the key order above.
std::string DescricaoConexao(const Config& config);

// A description decoded into what the driver needs.
struct Destino {
  std::string host;          // never empty
  std::optional<int> porta;  // absent only when the Browser gives the port
  std::string instancia;     // set only when the Browser is asked
  std::string usuario;
  std::string senha;  // a secret: never logged, never written to a file
  std::string banco;
  std::string criptografia;  // FreeTDS "encryption": "off", "request", "require" or "strict"
  bool validarCertificado = true;

  bool operator==(const Destino&) const = default;
};

// Reads a description. The error says which setting is wrong and why; it
// never holds the password.
Resultado<Destino> InterpretarConexao(std::string_view descricao);

// The FreeTDS ODBC driver library, named by its path so that no driver
// registration in odbcinst.ini is needed.
const char* BibliotecaDoDriver();

// Whether the driver, by the version it reports (SQL_DRIVER_VER,
// "01.05.0005"), can connect as the destination asks: strict needs FreeTDS
// 1.4 or later. The error names the version found and what to install.
Resultado<void> DriverAtende(const Destino& destino, std::string_view versaoDoDriver);
// "01.05.0005" as people write it ("1.5.5"); another form as it came.
std::string VersaoLegivel(std::string_view versaoDoDriver);

// What a failed start should add to the driver's words, which under strict
// seldom say why: that the server must speak TDS 8.0 and show a
// certificate valid for the host. Empty for the other settings.
std::string NotaDeFalha(const Destino& destino);

// The body of the freetds.conf section for the destination (no secret in it).
std::string SecaoFreetds(const Destino& destino);

// The ODBC connection string that logs in through the named section. Fails
// when the user id, password or database holds a character sequence that the
// driver manager and the driver would split differently (a '}' together with
// a ';', or a '}' in a value that starts with '{').
Resultado<std::string> TextoOdbc(const Destino& destino, std::string_view secao);

// The generated freetds.conf: one section per open pool, never a secret. It
// lives in a private folder "telvora-<pid>-XXXXXX" (0700) under TMPDIR, or
// /tmp, as a 0600 file replaced whole by rename, so a connecting thread never
// reads half of it; it goes with its folder when the last section is
// removed. Creating the folder first removes those of processes that no
// longer exist (a killed process could not), when they hold nothing but
// these files. The first registration sets FREETDSCONF in the process
// environment: call it before other threads read the environment. Safe
// from any thread.
//
// Registers the section body, returning the section's name for SERVERNAME.
Resultado<std::string> RegistrarSecaoFreetds(const std::string& corpo);
// Removes a registered section; harmless for a name not registered.
void RemoverSecaoFreetds(const std::string& nome);

}  // namespace telvora

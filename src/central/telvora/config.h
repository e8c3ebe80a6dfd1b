// The configuration record and its loading from ".env" and the environment.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "telvora/permitidas.h"
#include "telvora/resultado.h"
#include "telvora/udp.h"
#include "telvora/webconfig.h"

namespace telvora {

// Where the status listener (status.h) listens.
struct EnderecoStatus {
  std::string host;  // an IPv4 or IPv6 text, or a host name; empty: every local address
  std::uint16_t porta = 0;
  bool operator==(const EnderecoStatus&) const = default;
};

// Filled once at start-up, then only read (shared by every thread).
struct Config {
  std::string Server;                  // DB_SERVER
  std::string Database;                // DB_DATABASE
  std::string Username;                // DB_USERNAME
  std::string Password;                // DB_PASSWORD, or the credential db_password; may be empty
  bool Debug = false;                  // DEBUG: "true" or "1", any letter case
  std::string Encrypt;                 // DB_ENCRYPT; empty when absent
  std::string TrustServerCertificate;  // DB_TRUST_SERVER_CERTIFICATE; empty when absent
  std::optional<EnderecoStatus> StatusAddr;  // STATUS_ADDR; none when absent or empty: no listener
  std::optional<Endereco> UdpAddr;           // UDP_ADDR; none when absent or empty: every local address
  RedesPermitidas UdpAllow;                  // UDP_ALLOW; empty when absent or empty: every sender
  // STATUS_WEB_CONFIG, read with the files it names; null when absent or
  // empty: plain HTTP, no password. Shared, so that the key is not copied
  // with each copy of the record.
  std::shared_ptr<const ConfigWeb> StatusWeb;
};

// Loads ".env" from the working directory into the environment (variables
// the process already has win, even when empty), then reads the record.
// Logs the WARNING line when ".env" cannot be loaded. Fails only when
// DB_SERVER, DB_DATABASE or DB_USERNAME is empty or absent, or when
// STATUS_ADDR or UDP_ADDR is set to something that is no address, or
// UDP_ALLOW to something that is no list of prefixes, or when
// STATUS_WEB_CONFIG names a file that cannot be read or is malformed, or
// the credential db_password cannot be read. With DB_PASSWORD empty or
// absent, the password is the credential db_password that the service
// manager passes ($CREDENTIALS_DIRECTORY/db_password, one final line feed
// dropped) when there is one; it is never put into the environment. Must
// run before any other thread exists: it changes the process environment.
Resultado<Config> CarregarConfig();

// Whether the settings name a database server: loads ".env" as
// CarregarConfig does (silently) and reads DB_SERVER the same way. The
// service manager asks this before each start, so that "not configured yet"
// follows the grammar of ".env" the server itself reads. Changes the process
// environment, as CarregarConfig does.
bool BancoConfigurado();

// "host:port", ":port" or "[IPv6]:port"; the port from 1 to 65535. The
// error says what is wrong and what is expected.
Resultado<EnderecoStatus> LerEnderecoStatus(std::string_view texto);

// An IPv4 or IPv6 address without port or brackets (the services' ports
// are fixed). The error says what is wrong and what is expected.
Resultado<Endereco> LerEnderecoUDP(std::string_view texto);

// Parses the text of a ".env" file into keys and values (a key that occurs
// twice keeps its last value). CR LF counts as LF. A "$NAME" reference sees
// only the statements before it in the same text, never the environment. A
// final statement without a separator sets nothing. Any malformed statement
// fails the whole text; the error names the line, never a value.
Resultado<std::map<std::string, std::string>> LerDotEnv(const std::string& texto);

// A whole file's bytes; the error is "open PATH: why" or "read PATH: why".
Resultado<std::string> LerArquivo(const std::string& caminho);

// Reads ".env" of the working directory and parses it, as CarregarConfig
// does, without applying it. The error says why the file would not be
// applied: it cannot be opened or read ("open .env: ...", "read .env:
// ...") or a statement is malformed (its line).
Resultado<std::map<std::string, std::string>> LerArquivoDotEnv();

}  // namespace telvora

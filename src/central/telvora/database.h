// The SQL Server pool and the operations the services use on it. This is the
// only unit that talks ODBC; everything else sees statements, arguments,
// rows and error texts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "telvora/config.h"
#include "telvora/resultado.h"

namespace telvora {

// Positional statement arguments: the statement names them @p1, @p2, ...
// Integers go to the server as bigint, texts as nvarchar.
using Argumento = std::variant<std::int64_t, std::string>;
using Argumentos = std::vector<Argumento>;

// The rows of a query, already read from the server (the connection went
// back to the pool when the query returned). Not thread-safe; owned by the
// task that ran the query.
class Linhas {
 public:
  // Advances to the next row: true while there is one; false at the end, or
  // where reading the rows from the server failed part-way.
  bool Proxima();
  // Reads the current row into the destinations. An error concerns this
  // row alone: a NULL, a value that does not convert, or a column count
  // other than the number of destinations.
  Resultado<void> Ler(std::int64_t& a);
  Resultado<void> Ler(std::int64_t& a, std::string& b, std::string& c);
  // Harmless after the end.
  void Fechar();

  // Filled by the database unit.
  struct Celula {
    bool nula = true;
    std::string texto;  // the value as text (UTF-8)
  };
  std::vector<std::vector<Celula>> linhas;
  std::size_t colunas = 0;

 private:
  std::size_t proxima_ = 0;  // index of the row Proxima() returns next
  bool fechada_ = false;
};

// A pool of SQL Server connections, safe for any number of threads. A
// request that finds every allowed connection busy waits, without a time
// limit, for one to come back.
class Banco {
 public:
  virtual ~Banco() = default;

  virtual void DefinirLimites(int maxAbertas, int maxOciosas) = 0;
  // Success once one connection has logged in and answers.
  virtual Resultado<void> Ping() = 0;
  // Runs a statement; the count of rows touched is not reported.
  virtual Resultado<void> Executar(std::string_view sql, const Argumentos& args = {}) = 0;
  virtual Resultado<Linhas> Consultar(std::string_view sql, const Argumentos& args = {}) = 0;
  // The first column of the first row as an integer; nullopt when the query
  // returned no row (an outcome of its own, not an error).
  virtual Resultado<std::optional<std::int64_t>> ConsultarUmaLinha(
      std::string_view sql, const Argumentos& args = {}) = 0;
  // Closes every connection; later operations fail.
  virtual void Fechar() = 0;
};

// Opens the ODBC pool for a connection string; no connection is made yet.
Resultado<std::shared_ptr<Banco>> AbrirBanco(const std::string& conexao);

// Builds the connection description from the configuration, opens the pool
// with 60 open / 25 idle connections and pings it.
Resultado<std::shared_ptr<Banco>> InicializarBanco(const Config& config);

// Create the unit's per-unit tables when they are missing.
Resultado<void> CriarTabelaAmostra(Banco& db, int unidade);
Resultado<void> CriarTabelaOcorrencia(Banco& db, int unidade);

}  // namespace telvora

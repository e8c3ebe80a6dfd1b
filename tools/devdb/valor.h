// Values and column types of the engine, and SQL Server's conversion rules
// for the few types devdb knows. Plain values: no locking, no ownership.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace devdb {

// An error as SQL Server reports it in an ERROR token.
struct ErroSql {
  int numero = 0;
  int estado = 1;
  int classe = 16;
  std::string mensagem;
};

enum class Tipo { Int, BigInt, VarChar, NVarChar, Text, NText, DateTime, UniqueIdentifier };

constexpr int kTamanhoMax = -1;  // varchar(max), nvarchar(max)

struct TipoColuna {
  Tipo tipo = Tipo::Int;
  int tamanho = 0;  // characters, for varchar(n)/nvarchar(n); kTamanhoMax for (max)
};
bool EhTexto(Tipo tipo);
std::string NomeTipo(const TipoColuna& tipo);  // "int", "varchar(50)", "nvarchar(max)", ...

// SQL Server's datetime: days since 1900-01-01 and 1/300 s since midnight.
struct DataHora {
  std::int32_t dias = 0;
  std::uint32_t ticks = 0;
  auto operator<=>(const DataHora&) const = default;
};

// A uniqueidentifier in its wire byte order (the first three groups little-endian).
using Guid = std::array<std::uint8_t, 16>;

// NULL, an integer, a text (UTF-8), a datetime or a uniqueidentifier.
using Valor = std::variant<std::monostate, std::int64_t, std::string, DataHora, Guid>;
inline bool EhNulo(const Valor& v) { return std::holds_alternative<std::monostate>(v); }

// Text to datetime the way SQL Server reads it under a year-month-day
// language: 'YYYY-MM-DD[( |T)HH:MM[:SS[.fff]]]', 'YYYYMMDD[ HH:MM...]',
// '/' or '.' for '-', one- or two-digit fields, an empty text as
// 1900-01-01. nullopt where SQL Server answers error 241.
std::optional<DataHora> LerDataHora(std::string_view texto);
std::string EscreverDataHora(DataHora valor);  // "YYYY-MM-DD HH:MM:SS.mmm"
std::optional<Guid> LerGuid(std::string_view texto);
std::string EscreverGuid(const Guid& valor);    // upper case, as SQL Server prints it

// The value as text: integers in decimal, datetimes and uniqueidentifiers as
// above; nullopt for NULL.
std::optional<std::string> TextoDeValor(const Valor& valor);

// Where a value goes, for the texts of conversion errors.
struct Destino {
  std::string_view tabela;  // "telvora.dbo.RK3_Status"
  std::string_view coluna;
};

// Converts a value (a literal or a parameter) to a column's type. With a
// destino, a text too long for the column is error 2628; without (a
// comparison), it is kept whole. nullopt on success.
std::optional<ErroSql> Converter(const Valor& valor, const TipoColuna& tipo, Valor& saida,
                                 const Destino* destino);

// Equality of two non-NULL values of the same column type, with the
// collation's rules for texts (letter case and trailing spaces ignored).
bool Iguais(const Valor& a, const Valor& b);
// A byte string equal for exactly the values Iguais() finds equal (NULLs
// all equal), to index unique keys.
std::string ChaveDeIndice(const Valor& valor);

}  // namespace devdb

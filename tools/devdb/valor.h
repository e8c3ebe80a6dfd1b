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
const char* NomeTipo(Tipo tipo);               // without the length: "int", "varchar", ...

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

// The order in which a session reads the day, month and year of a date
// text: its language's, or what SET DATEFORMAT gave it.
enum class OrdemData { MDY, DMY, YMD, YDM, MYD, DYM };
// "dmy" and the like, in any letter case.
std::optional<OrdemData> LerOrdemData(std::string_view texto);
const char* NomeOrdemData(OrdemData ordem);  // "dmy", as sys.syslanguages writes it

// Text to datetime the way SQL Server reads it under a date order:
// 'YYYY-MM-DD[ HH:MM[:SS[.fff]]]' with '/' or '.' for '-' and one- or
// two-digit fields, whose middle and last fields are month and day, or day
// and month when the order puts the day before the month (dmy, ydm, dym:
// so '2024-04-03' is 4 March under British); the same order-free forms as
// SQL Server: 'YYYYMMDD[ HH:MM...]' and ISO 8601 'YYYY-MM-DDTHH:MM[:SS[.fff]]'
// (two-digit fields); an empty text as 1900-01-01. Error 241 when the text
// has none of these forms or its time is out of range, 242 when a date part
// is (a month of 13, a 30 February, a year before 1753).
std::optional<ErroSql> LerDataHora(std::string_view texto, OrdemData ordem, DataHora& saida);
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

// Converts a value (a literal or a parameter) to a column's type, texts to
// datetime under the session's date order. With a destino, a text too long
// for the column is error 2628; without (a comparison), it is kept whole.
// nullopt on success.
std::optional<ErroSql> Converter(const Valor& valor, const TipoColuna& tipo, Valor& saida,
                                 const Destino* destino, OrdemData ordem);

// Equality of two non-NULL values of the same column type, with the
// collation's rules for texts (letter case and trailing spaces ignored).
bool Iguais(const Valor& a, const Valor& b);
// A byte string equal for exactly the values Iguais() finds equal (NULLs
// all equal), to index unique keys.
std::string ChaveDeIndice(const Valor& valor);

}  // namespace devdb

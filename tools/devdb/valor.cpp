/*
 * Converts SQL values between types, and parses and prints datetime and uniqueidentifier texts.
 * Converter is the centre: it passes NULL through, picks a branch by target type and leaves
 * parsing to paraInteiro, LerDataHora or LerGuid, then either returns an SQL error or stores the
 * result in saida. A datetime is a day count from 1900-01-01 plus a count of 1/300 s ticks within
 * the day. ChaveDeIndice and Iguais treat texts by one rule, ignoring ASCII case and trailing
 * blanks, and have to change together.
 */
#include "valor.h"

#include <fmt/format.h>

#include <cctype>
#include <limits>
#include <utility>

#include "texto.h"

namespace devdb {
namespace {

constexpr std::uint32_t kTicksPorDia = 300u * 86400u;

// Days from 1970-01-01 of a proleptic Gregorian date.
std::int64_t diasDesdeEpoca(std::int64_t a, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day falls at the end. For 1970-01-01 that gives 1969: era 4, year 369 of the era, day 306 of
  // the year, and 584388 + 135080 - 719468 = 0.
  a -= m <= 2;
  // Division truncates toward zero, so a negative year is shifted first to round down, which keeps
  // ano within 0 to 399.
  const std::int64_t era = (a >= 0 ? a : a - 399) / 400;
  const unsigned ano = static_cast<unsigned>(a - era * 400);
  // (153 * x + 2) / 5 is the number of days before month x, with March as 0: April gives 31 and
  // May 61.
  const unsigned diaDoAno = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned diaDaEra = ano * 365 + ano / 4 - ano / 100 + diaDoAno;
  return era * 146097 + static_cast<std::int64_t>(diaDaEra) - 719468;
}

// The inverse of diasDesdeEpoca, on the same March-based years: 0 gives 1970-01-01.
void dataDeDias(std::int64_t z, std::int64_t& a, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned diaDaEra = static_cast<unsigned>(z - era * 146097);
  // The corrections take out leap days before the division by 365, so the last day of a leap year
  // does not spill into the next. Day 1460 of an era, a 29 February, gives 1459 / 365 = 3 and not
  // 4.
  const unsigned ano = (diaDaEra - diaDaEra / 1460 + diaDaEra / 36524 - diaDaEra / 146096) / 365;
  const unsigned diaDoAno = diaDaEra - (365 * ano + ano / 4 - ano / 100);
  const unsigned mp = (5 * diaDoAno + 2) / 153;
  d = diaDoAno - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  a = static_cast<std::int64_t>(ano) + era * 400 + (m <= 2);
}

// -25567: the step between day 0 of the two functions above and day 0 of DataHora.
const std::int64_t kDia1900 = diasDesdeEpoca(1900, 1, 1);

bool bissexto(std::int64_t a) { return (a % 4 == 0 && a % 100 != 0) || a % 400 == 0; }

// m must be 1 to 12, as it indexes the table; LerDataHora checks it before the call.
unsigned diasNoMes(std::int64_t a, unsigned m) {
  static constexpr unsigned kDias[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && bissexto(a) ? 29 : kDias[m - 1];
}

// A cursor over the text being read as a date.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  bool fim() const { return i >= s.size(); }
  // At the end this gives a NUL, which is neither a digit nor a separator, so the reading loops
  // stop without a bounds check of their own.
  char atual() const { return fim() ? '\0' : s[i]; }
  bool aceitar(char c) {
    if (atual() != c) return false;
    ++i;
    return true;
  }
  // Reads between `minimo` and `maximo` digits; false if fewer are there.
  bool digitos(int minimo, int maximo, std::int64_t& valor, int* lidos = nullptr) {
    // Stops at maximo even when more digits follow; in LerDataHora the leftover digit then makes
    // the next step fail.
    int n = 0;
    valor = 0;
    while (n < maximo && std::isdigit(static_cast<unsigned char>(atual()))) {
      valor = valor * 10 + (s[i++] - '0');
      ++n;
    }
    if (lidos) *lidos = n;
    return n >= minimo;
  }
};

std::string_view aparado(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

ErroSql erroConversaoData() {
  return {241, 1, 16, "Conversion failed when converting date and/or time from character string."};
}

// Texts arrive as nvarchar parameters; a varchar literal would name varchar.
ErroSql erroForaDoIntervalo() {
  return {242, 3, 16,
          "The conversion of a nvarchar data type to a datetime data type resulted in an out-of-range value."};
}

ErroSql choqueDeTipos(const Valor& valor, const std::string& destino) {
  // Indexed by valor.index(), so the order must follow the variant's alternatives. The first entry
  // stands for NULL, which Converter returns before a clash can arise.
  static constexpr const char* kOrigem[] = {"", "bigint", "nvarchar", "datetime", "uniqueidentifier"};
  return {206, 2, 16, fmt::format("Operand type clash: {} is incompatible with {}", kOrigem[valor.index()], destino)};
}

// Takes integers and texts; a datetime or uniqueidentifier is a type clash. saida is written only
// on success.
std::optional<ErroSql> paraInteiro(const Valor& valor, Tipo tipo, std::int64_t& saida) {
  const bool int32 = tipo == Tipo::Int;
  const char* nome = int32 ? "int" : "bigint";
  if (auto* n = std::get_if<std::int64_t>(&valor)) {
    if (int32 && (*n < std::numeric_limits<std::int32_t>::min() ||
                  *n > std::numeric_limits<std::int32_t>::max()))
      return ErroSql{8115, 2, 16,
                     fmt::format("Arithmetic overflow error converting expression to data type {}.", nome)};
    saida = *n;
    return std::nullopt;
  }
  if (auto* t = std::get_if<std::string>(&valor)) {
    std::string_view s = aparado(*t);
    bool negativo = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
      negativo = s[0] == '-';
      s.remove_prefix(1);
    }
    bool valido = !s.empty();
    bool estouro = false;
    std::uint64_t n = 0;
    for (char c : s) {
      if (!std::isdigit(static_cast<unsigned char>(c))) {
        valido = false;
        break;
      }
      // Tested before multiplying, since unsigned arithmetic would wrap unnoticed. The loop goes
      // on after an overflow, so a later non-digit is still reported as a failed conversion (245)
      // and not as an overflow (248).
      if (n > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) estouro = true;
      n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (!valido)
      return ErroSql{245, 1, 16,
                     fmt::format("Conversion failed when converting the nvarchar value '{}' to data type {}.",
                                 *t, nome)};
    // The negative side reaches one further: -2147483648 fits an int, 2147483648 does not.
    const std::uint64_t limite = int32 ? (negativo ? 2147483648ull : 2147483647ull)
                                       : (negativo ? 9223372036854775808ull : 9223372036854775807ull);
    if (estouro || n > limite)
      return ErroSql{248, 1, 16,
                     fmt::format("The conversion of the nvarchar value '{}' overflowed an {} column.", *t,
                                 nome)};
    // Negating while still unsigned avoids signed overflow for 9223372036854775808, which has no
    // positive int64 form.
    saida = negativo ? static_cast<std::int64_t>(0 - n) : static_cast<std::int64_t>(n);
    return std::nullopt;
  }
  return choqueDeTipos(valor, nome);
}

}  // namespace

bool EhTexto(Tipo tipo) {
  return tipo == Tipo::VarChar || tipo == Tipo::NVarChar || tipo == Tipo::Text || tipo == Tipo::NText;
}

const char* NomeTipo(Tipo tipo) {
  switch (tipo) {
    case Tipo::Int: return "int";
    case Tipo::BigInt: return "bigint";
    case Tipo::VarChar: return "varchar";
    case Tipo::NVarChar: return "nvarchar";
    case Tipo::Text: return "text";
    case Tipo::NText: return "ntext";
    case Tipo::DateTime: return "datetime";
    case Tipo::UniqueIdentifier: return "uniqueidentifier";
  }
  return "?";
}

std::string NomeTipo(const TipoColuna& tipo) {
  const char* nome = NomeTipo(tipo.tipo);
  if (tipo.tipo != Tipo::VarChar && tipo.tipo != Tipo::NVarChar) return nome;
  return tipo.tamanho == kTamanhoMax ? fmt::format("{}(max)", nome) : fmt::format("{}({})", nome, tipo.tamanho);
}

namespace {
// One table serves both directions, so parsing and printing cannot disagree on a name.
constexpr std::pair<const char*, OrdemData> kOrdens[] = {
    {"mdy", OrdemData::MDY}, {"dmy", OrdemData::DMY}, {"ymd", OrdemData::YMD},
    {"ydm", OrdemData::YDM}, {"myd", OrdemData::MYD}, {"dym", OrdemData::DYM}};
}  // namespace

std::optional<OrdemData> LerOrdemData(std::string_view texto) {
  for (const auto& [nome, ordem] : kOrdens)
    if (IguaisSemCaixa(nome, texto)) return ordem;
  return std::nullopt;
}

const char* NomeOrdemData(OrdemData ordem) {
  for (const auto& [nome, o] : kOrdens)
    if (o == ordem) return nome;
  return "";
}

// Reads YYYYMMDD, or a four-digit year and two more parts, then an optional time. Malformed text
// gives error 241; a well-formed date outside the calendar or the datetime range gives 242. saida
// changes only on success.
std::optional<ErroSql> LerDataHora(std::string_view texto, OrdemData ordem, DataHora& saida) {
  Cursor c{aparado(texto)};
  if (c.fim()) {
    // An empty or blank text is midnight of 1900-01-01.
    saida = DataHora{0, 0};
    return std::nullopt;
  }
  std::int64_t ano = 0, mes = 0, dia = 0, hora = 0, minuto = 0, segundo = 0, milis = 0;
  int lidos = 0;
  bool iso = false;
  if (!c.digitos(4, 8, ano, &lidos)) return erroConversaoData();
  if (lidos == 8) {  // YYYYMMDD
    // 20240315 splits into 15, 3 and 2024; the year is cut last because the other two are taken
    // from it.
    dia = ano % 100;
    mes = ano / 100 % 100;
    ano /= 10000;
  } else if (lidos == 4) {
    char separador = c.atual();
    if (separador != '-' && separador != '/' && separador != '.') return erroConversaoData();
    ++c.i;
    std::int64_t meio = 0, ultimo = 0;
    int lidosMeio = 0, lidosUltimo = 0;
    if (!c.digitos(1, 2, meio, &lidosMeio) || !c.aceitar(separador) || !c.digitos(1, 2, ultimo, &lidosUltimo))
      return erroConversaoData();
    // ISO 8601 is read year, month, day under every order; the 'T' tells it apart.
    iso = separador == '-' && lidosMeio == 2 && lidosUltimo == 2 && c.atual() == 'T';
    // The year comes first in the text whatever ordem says; only day and month can swap. Under
    // dmy, 2024-03-04 is 3 April, while 2024-03-04T00:00 is 4 March.
    const bool diaAntes = ordem == OrdemData::DMY || ordem == OrdemData::YDM || ordem == OrdemData::DYM;
    mes = diaAntes && !iso ? ultimo : meio;
    dia = diaAntes && !iso ? meio : ultimo;
  } else {
    return erroConversaoData();
  }
  if (!c.fim()) {
    if (iso) {
      ++c.i;
      if (!c.digitos(2, 2, hora) || !c.aceitar(':') || !c.digitos(2, 2, minuto)) return erroConversaoData();
    } else {
      if (!c.aceitar(' ')) return erroConversaoData();
      while (c.aceitar(' ')) {
      }
      if (!c.digitos(1, 2, hora) || !c.aceitar(':') || !c.digitos(1, 2, minuto)) return erroConversaoData();
    }
    if (c.aceitar(':')) {
      if (!c.digitos(iso ? 2 : 1, 2, segundo)) return erroConversaoData();
      if (c.aceitar('.')) {
        if (!c.digitos(1, 3, milis, &lidos)) return erroConversaoData();
        // Pads to milliseconds: .5 is 500 and .05 is 50. A fourth digit stays unread and fails the
        // end check.
        for (; lidos < 3; ++lidos) milis *= 10;
      }
    }
    if (!c.fim()) return erroConversaoData();
  }
  // An impossible time counts as a failed conversion, not as an out-of-range value.
  if (hora > 23 || minuto > 59 || segundo > 59) return erroConversaoData();
  if (ano < 1753 || mes < 1 || mes > 12 || dia < 1 || dia > diasNoMes(ano, static_cast<unsigned>(mes)))
    return erroForaDoIntervalo();
  std::int64_t dias = diasDesdeEpoca(ano, static_cast<unsigned>(mes), static_cast<unsigned>(dia)) - kDia1900;
  // datetime keeps 1/300 s: milliseconds round to .000, .003 or .007.
  std::int64_t ticks = (hora * 3600 + minuto * 60 + segundo) * 300 + (milis * 300 + 500) / 1000;
  // 23:59:59.999 rounds up to 300 ticks in its last second, which fills the day, so it becomes
  // midnight of the next. On 9999-12-31 that passes the end of the range.
  if (ticks >= kTicksPorDia) {
    ticks -= kTicksPorDia;
    ++dias;
    if (dias > diasDesdeEpoca(9999, 12, 31) - kDia1900) return erroForaDoIntervalo();
  }
  saida = DataHora{static_cast<std::int32_t>(dias), static_cast<std::uint32_t>(ticks)};
  return std::nullopt;
}

std::string EscreverDataHora(DataHora valor) {
  std::int64_t ano = 0;
  unsigned mes = 0, dia = 0;
  dataDeDias(valor.dias + kDia1900, ano, mes, dia);
  std::uint32_t segundos = valor.ticks / 300;
  // Remainders of 1 and 2 ticks print as 003 and 007. The largest, 299, gives 997, so rounding
  // never reaches 1000.
  std::uint32_t milis = (valor.ticks % 300 * 1000 + 150) / 300;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", ano, mes, dia, segundos / 3600,
                     segundos / 60 % 60, segundos % 60, milis);
}

std::optional<Guid> LerGuid(std::string_view texto) {
  std::string_view s = aparado(texto);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  if (s.size() != 36) return std::nullopt;
  // Text order of the bytes: the first three groups are stored little-endian.
  static constexpr int kOrdem[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  Guid g{};
  int byte = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i++] != '-') return std::nullopt;
      continue;
    }
    auto hex = [](char c) {
      return std::isxdigit(static_cast<unsigned char>(c))
                 ? (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(c) - 'A' + 10)
                 : -1;
    };
    // The groups have 8, 4, 4, 4 and 12 digits, all even, so a pair never straddles a dash or the
    // end.
    int alto = hex(s[i]), baixo = hex(s[i + 1]);
    if (alto < 0 || baixo < 0) return std::nullopt;
    // The text 00112233-4455 is stored as 33 22 11 00 55 44; EscreverGuid reads the same positions
    // back.
    g[kOrdem[byte++]] = static_cast<std::uint8_t>(alto * 16 + baixo);
    i += 2;
  }
  return g;
}

std::string EscreverGuid(const Guid& g) {
  return fmt::format("{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-"
                     "{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                     g[3], g[2], g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12],
                     g[13], g[14], g[15]);
}

std::optional<std::string> TextoDeValor(const Valor& valor) {
  struct Visitante {
    std::optional<std::string> operator()(std::monostate) const { return std::nullopt; }
    std::optional<std::string> operator()(std::int64_t n) const { return std::to_string(n); }
    std::optional<std::string> operator()(const std::string& t) const { return t; }
    std::optional<std::string> operator()(DataHora d) const { return EscreverDataHora(d); }
    std::optional<std::string> operator()(const Guid& g) const { return EscreverGuid(g); }
  };
  return std::visit(Visitante{}, valor);
}

// On an error saida keeps its old value. ordem matters only for a text going to datetime.
std::optional<ErroSql> Converter(const Valor& valor, const TipoColuna& tipo, Valor& saida,
                                 const Destino* destino, OrdemData ordem) {
  if (EhNulo(valor)) {
    saida = std::monostate{};
    return std::nullopt;
  }
  switch (tipo.tipo) {
    case Tipo::Int:
    case Tipo::BigInt: {
      std::int64_t n = 0;
      if (auto erro = paraInteiro(valor, tipo.tipo, n)) return erro;
      saida = n;
      return std::nullopt;
    }
    case Tipo::VarChar:
    case Tipo::NVarChar:
    case Tipo::Text:
    case Tipo::NText: {
      // TextoDeValor gives nullopt only for NULL, which has already returned above.
      std::string texto = *TextoDeValor(valor);
      // The length is enforced only when destino names a column, and it counts UTF-16 units, not
      // bytes.
      if (destino && tipo.tamanho != kTamanhoMax && (tipo.tipo == Tipo::VarChar || tipo.tipo == Tipo::NVarChar) &&
          UnidadesUtf16(texto) > static_cast<std::size_t>(tipo.tamanho)) {
        // Trailing blanks beyond the length are dropped silently, anything else refused.
        std::size_t corte = texto.size();
        // For nvarchar(3), "abc  " is cut to "abc", while "ab cd" is refused because its last
        // character is not a blank.
        while (corte > 0 && texto[corte - 1] == ' ' && UnidadesUtf16(texto.substr(0, corte)) > static_cast<std::size_t>(tipo.tamanho))
          --corte;
        if (UnidadesUtf16(texto.substr(0, corte)) > static_cast<std::size_t>(tipo.tamanho))
          return ErroSql{2628, 1, 16,
                         fmt::format("String or binary data would be truncated in table '{}', column "
                                     "'{}'. Truncated value: '{}'.",
                                     destino->tabela, destino->coluna, texto.substr(0, static_cast<std::size_t>(tipo.tamanho)))};
        texto.resize(corte);
      }
      saida = std::move(texto);
      return std::nullopt;
    }
    case Tipo::DateTime: {
      if (std::holds_alternative<DataHora>(valor)) {
        saida = valor;
        return std::nullopt;
      }
      if (auto* t = std::get_if<std::string>(&valor)) {
        DataHora d;
        if (auto erro = LerDataHora(*t, ordem, d)) return erro;
        saida = d;
        return std::nullopt;
      }
      // The bounds are 1753-01-01 and 9999-12-31, the same range LerDataHora accepts.
      if (auto* n = std::get_if<std::int64_t>(&valor)) {
        // An integer counts days from 1900-01-01.
        if (*n < -53690 || *n > 2958463)
          return ErroSql{8115, 2, 16, "Arithmetic overflow error converting expression to data type datetime."};
        saida = DataHora{static_cast<std::int32_t>(*n), 0};
        return std::nullopt;
      }
      // A uniqueidentifier ends up here and is reported below as a type clash.
      break;
    }
    case Tipo::UniqueIdentifier: {
      if (std::holds_alternative<Guid>(valor)) {
        saida = valor;
        return std::nullopt;
      }
      if (auto* t = std::get_if<std::string>(&valor)) {
        auto g = LerGuid(*t);
        if (!g)
          return ErroSql{8169, 2, 16,
                         "Conversion failed when converting from a character string to uniqueidentifier."};
        saida = *g;
        return std::nullopt;
      }
      break;
    }
  }
  return choqueDeTipos(valor, NomeTipo(tipo));
}

namespace {

std::string_view semBrancosFinais(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

template <typename T>
void acrescentarBytes(std::string& chave, const T& valor) {
  // Copies the value as it lies in memory, so the keys serve equality and not numeric order. T
  // must hold no padding bytes, or equal values could get different keys; a DataHora is therefore
  // appended field by field.
  chave.append(reinterpret_cast<const char*>(&valor), sizeof valor);
}

}  // namespace

// A type letter, then the value's bytes: fixed sizes for everything but
// texts, which are folded as the collation compares them.
std::string ChaveDeIndice(const Valor& valor) {
  struct Visitante {
    // Every NULL gets this one key, while Iguais finds NULL equal to nothing, not even to another
    // NULL.
    std::string operator()(std::monostate) const { return "N"; }
    std::string operator()(std::int64_t n) const {
      std::string chave = "I";
      acrescentarBytes(chave, n);
      return chave;
    }
    // The leading letter keeps the text "1" apart from the integer 1.
    std::string operator()(const std::string& t) const { return "T" + Maiusculas(semBrancosFinais(t)); }
    std::string operator()(DataHora d) const {
      std::string chave = "D";
      acrescentarBytes(chave, d.dias);
      acrescentarBytes(chave, d.ticks);
      return chave;
    }
    std::string operator()(const Guid& g) const {
      std::string chave = "G";
      acrescentarBytes(chave, g);
      return chave;
    }
  };
  return std::visit(Visitante{}, valor);
}

// What ChaveDeIndice would say, without building the two keys: WHERE
// compares every row this way.
bool Iguais(const Valor& a, const Valor& b) {
  // Nothing is converted here, so values of different types are unequal: the integer 1 does not
  // match the text "1".
  if (EhNulo(a) || EhNulo(b) || a.index() != b.index()) return false;
  if (const auto* t = std::get_if<std::string>(&a))
    return IguaisSemCaixa(semBrancosFinais(*t), semBrancosFinais(std::get<std::string>(b)));
  return a == b;
}

}  // namespace devdb

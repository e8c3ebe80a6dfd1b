/*
 * Builds the three kinds of datagram, seals each with its CRC, can damage one on purpose, and
 * derives the 32-bit key that pairs a datagram with its acknowledgement. The builders fill the
 * layout first and call Selar last, because the CRC is computed over bytes already in place;
 * Marcar and the header and date defects reseal for the same reason. Sealing, damaging and keying
 * all take the CRC offsets from LugarDoCRC. Instants pass between text, fields and seconds through
 * whole-day arithmetic.
 */
#include "datagramas.h"

#include <fmt/format.h>

#include <charconv>

#include "telvora/crc.h"

namespace telvora::sim {

namespace {

constexpr std::int64_t kSegundosDia = 86400;

// Days between 1970-01-01 and the given civil date (proleptic Gregorian),
// after H. Hinnant's days_from_civil.
std::int64_t diasDesdeEpoca(int ano, int mes, int dia) {
  // The year is counted from March, so 29 February falls on its last day and needs no special
  // case. For 2000-01-01, a is 1999, era 4, anoDaEra 399, diaDoAno 306 and diaDaEra 146037, which
  // gives 10957.
  const int a = ano - (mes <= 2 ? 1 : 0);
  const int era = (a >= 0 ? a : a - 399) / 400;
  const int anoDaEra = a - era * 400;
  const int diaDoAno = (153 * (mes + (mes > 2 ? -3 : 9)) + 2) / 5 + dia - 1;
  const int diaDaEra = anoDaEra * 365 + anoDaEra / 4 - anoDaEra / 100 + diaDoAno;
  return static_cast<std::int64_t>(era) * 146097 + diaDaEra - 719468;
}

const std::int64_t kDias2000 = diasDesdeEpoca(2000, 1, 1);

bool bissexto(int ano) { return (ano % 4 == 0 && ano % 100 != 0) || ano % 400 == 0; }

int diasNoMes(int ano, int mes) {
  static constexpr int kDias[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return mes == 2 && bissexto(ano) ? 29 : kDias[mes - 1];
}

void escreverU16(Bytes& d, std::size_t pos, std::uint16_t v) {
  d[pos] = static_cast<std::uint8_t>(v >> 8);
  d[pos + 1] = static_cast<std::uint8_t>(v & 0xFF);
}

void escreverInstante(Bytes& d, std::size_t pos, const Instante& i) {
  d[pos] = static_cast<std::uint8_t>(i.dia);
  d[pos + 1] = static_cast<std::uint8_t>(i.mes);
  d[pos + 2] = static_cast<std::uint8_t>(i.ano);
  d[pos + 3] = static_cast<std::uint8_t>(i.hora);
  d[pos + 4] = static_cast<std::uint8_t>(i.minuto);
  d[pos + 5] = static_cast<std::uint8_t>(i.segundo);
}

std::uint8_t headerDe(Tipo tipo) {
  switch (tipo) {
    case Tipo::KeepAlive:
      return kHeaderKeepAlive;
    case Tipo::Ocorrencia:
      return kHeaderOcorrencia;
    case Tipo::Amostra:
      break;
  }
  return kHeaderAmostra;
}

std::size_t tamanhoDe(Tipo tipo, int faixas) {
  switch (tipo) {
    case Tipo::KeepAlive:
      return kTamanhoKeepAlive;
    case Tipo::Ocorrencia:
      return kTamanhoOcorrencia;
    case Tipo::Amostra:
      break;
  }
  return faixas == 8 ? kTamanhoAmostra8 : kTamanhoAmostra4;
}

// Reads an unsigned decimal field of exactly `largura` digits.
bool lerCampo(std::string_view texto, std::size_t pos, std::size_t largura, int& valor) {
  if (pos + largura > texto.size()) return false;
  const char* inicio = texto.data() + pos;
  // from_chars may stop early, as at the blank in "5 ", so the end is compared too. It also takes
  // a minus sign for an int: "-5" fills two characters and is refused by the sign test.
  const auto [fim, erro] = std::from_chars(inicio, inicio + largura, valor);
  return erro == std::errc() && fim == inicio + largura && valor >= 0;
}

}  // namespace

Instante InstanteDe(std::int64_t segundos) {
  std::int64_t dias = segundos / kSegundosDia;
  std::int64_t resto = segundos % kSegundosDia;
  // Division truncates toward zero, so a negative count is moved to the day before: -1 becomes day
  // -1, second 86399.
  if (resto < 0) {
    resto += kSegundosDia;
    --dias;
  }
  // civil_from_days, the inverse of diasDesdeEpoca.
  const std::int64_t z = dias + kDias2000 + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t diaDaEra = z - era * 146097;
  // Takes the leap days out before dividing by 365. For segundos 0, diaDaEra is 146037: (146037 -
  // 100 + 3 - 0) / 365 gives year 399 of the era, and the lines below reach diaDoAno 306, mp 10
  // and so 1 January 2000.
  const std::int64_t anoDaEra = (diaDaEra - diaDaEra / 1460 + diaDaEra / 36524 - diaDaEra / 146096) / 365;
  const std::int64_t diaDoAno = diaDaEra - (365 * anoDaEra + anoDaEra / 4 - anoDaEra / 100);
  const std::int64_t mp = (5 * diaDoAno + 2) / 153;
  const int dia = static_cast<int>(diaDoAno - (153 * mp + 2) / 5 + 1);
  const int mes = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const int ano = static_cast<int>(anoDaEra + era * 400 + (mes <= 2 ? 1 : 0));
  Instante i;
  i.dia = dia;
  i.mes = mes;
  i.ano = ano - 2000;
  i.hora = static_cast<int>(resto / 3600);
  i.minuto = static_cast<int>(resto / 60 % 60);
  i.segundo = static_cast<int>(resto % 60);
  return i;
}

std::int64_t SegundosDe(const Instante& i) {
  return (diasDesdeEpoca(2000 + i.ano, i.mes, i.dia) - kDias2000) * kSegundosDia + i.hora * 3600 +
         i.minuto * 60 + i.segundo;
}

Resultado<Instante> LerInstante(std::string_view texto) {
  // YYYY-MM-DD HH:MM:SS, 19 characters.
  int ano = 0;
  Instante i;
  const bool forma = texto.size() == 19 && texto[4] == '-' && texto[7] == '-' && texto[10] == ' ' &&
                     texto[13] == ':' && texto[16] == ':' && lerCampo(texto, 0, 4, ano) &&
                     lerCampo(texto, 5, 2, i.mes) && lerCampo(texto, 8, 2, i.dia) &&
                     lerCampo(texto, 11, 2, i.hora) && lerCampo(texto, 14, 2, i.minuto) &&
                     lerCampo(texto, 17, 2, i.segundo);
  if (!forma) return Erro{fmt::format("instant '{}': expected YYYY-MM-DD HH:MM:SS", texto)};
  // The month is checked before diasNoMes uses it as an index. Hours, minutes and seconds need no
  // lower bound, as lerCampo refuses negative values.
  if (ano < 2000 || ano > 2099 || i.mes < 1 || i.mes > 12 || i.dia < 1 || i.dia > diasNoMes(ano, i.mes) ||
      i.hora > 23 || i.minuto > 59 || i.segundo > 59) {
    return Erro{fmt::format("instant '{}': not a date and time of 2000 to 2099", texto)};
  }
  i.ano = ano - 2000;
  return i;
}

std::string TextoInstante(const Instante& i) {
  return fmt::format("20{:02d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", i.ano, i.mes, i.dia, i.hora, i.minuto,
                     i.segundo);
}

LugarCRC LugarDoCRC(Tipo tipo, int faixas) {
  switch (tipo) {
    case Tipo::KeepAlive:
      return {7, 7};
    case Tipo::Ocorrencia:
      return {11, 11};
    case Tipo::Amostra:
      break;
  }
  // The 8-lane class covers only its first 404 bytes, not all 416 before
  // its CRC bytes.
  return faixas == 8 ? LugarCRC{404, 416} : LugarCRC{384, 384};
}

// Writes in place and never grows the buffer, which must already hold posicao + 2 bytes.
void Selar(Bytes& d, Tipo tipo, int faixas) {
  const LugarCRC lugar = LugarDoCRC(tipo, faixas);
  escreverU16(d, lugar.posicao, CalcularCRC(std::span(d).first(lugar.coberto)));
}

void Marcar(Bytes& d, Tipo tipo, int faixas, std::uint16_t marca) {
  escreverU16(d, 2, marca);
  Selar(d, tipo, faixas);
}

Bytes MontarKeepAlive(std::uint8_t unidade, std::uint8_t versao, std::uint8_t fonte1, std::uint8_t fonte2,
                      std::uint8_t bateria1, std::uint8_t bateria2) {
  Bytes d = {kHeaderKeepAlive, unidade, versao, fonte1, fonte2, bateria1, bateria2, 0, 0};
  Selar(d, Tipo::KeepAlive, 0);
  return d;
}

Bytes MontarOcorrencia(std::uint8_t unidade, std::uint8_t codigo, const Instante& instante, std::uint16_t marca) {
  Bytes d(kTamanhoOcorrencia, 0);
  d[0] = kHeaderOcorrencia;
  d[1] = unidade;
  escreverU16(d, 2, marca);
  d[4] = codigo;
  escreverInstante(d, 5, instante);
  Selar(d, Tipo::Ocorrencia, 0);
  return d;
}

Resultado<Bytes> MontarAmostra(std::uint8_t unidade, const Instante& envio, const Instante& amostra,
                               std::uint8_t periodo, std::span<const Faixa> faixas, std::uint16_t marca) {
  if (faixas.size() != 4 && faixas.size() != 8) {
    return Erro{fmt::format("sample of {} lanes: only 4 or 8", faixas.size())};
  }
  const int n = static_cast<int>(faixas.size());
  // Starting from zeros gives the bytes no field claims, such as 10 to 13, a fixed value; the CRC
  // covers those too.
  Bytes d(tamanhoDe(Tipo::Amostra, n), 0);
  d[0] = kHeaderAmostra;
  d[1] = unidade;
  escreverU16(d, 2, marca);
  escreverInstante(d, 4, envio);
  escreverInstante(d, 14, amostra);
  d[20] = periodo;
  for (int j = 0; j < n; ++j) {
    const Faixa& f = faixas[static_cast<std::size_t>(j)];
    // Lane 0 starts at 21, lane 3 at 168, lane 7 at 364. With 8 lanes the CRC stops before byte
    // 404, so the low byte of the last lane's velocidades[9] and its fields from velocMedia on do
    // not affect it.
    const std::size_t base = 21 + kTamanhoRegistroFaixa * static_cast<std::size_t>(j);
    d[base] = f.byteFaixa;
    for (std::size_t k = 0; k < 10; ++k) {
      escreverU16(d, base + 1 + 2 * k, f.categorias[k]);
      escreverU16(d, base + 21 + 2 * k, f.velocidades[k]);
    }
    escreverU16(d, base + 41, f.velocMedia);
    escreverU16(d, base + 43, f.comprMedio);
    escreverU16(d, base + 45, f.gapMedio);
    escreverU16(d, base + 47, f.ocupMedia);
  }
  Selar(d, Tipo::Amostra, n);
  return d;
}

bool Aplicavel(Defeito defeito, Tipo tipo) { return defeito != Defeito::DataZero || tipo != Tipo::KeepAlive; }

void Estragar(Bytes& d, Tipo tipo, int faixas, Defeito defeito) {
  // Without this return, a keep-alive would take the sample branch of DataZero and be written past
  // its 9 bytes.
  if (!Aplicavel(defeito, tipo)) return;
  switch (defeito) {
    case Defeito::Curto:
      // Cuts off the low CRC byte, so ChaveDoDatagrama must not be given the result.
      d.resize(tamanhoDe(tipo, faixas) - 1);
      return;
    case Defeito::Header:
      // Inverting all bits gives 0xD1, 0xC1 or 0xB1, none of them one of the three headers.
      d[0] = static_cast<std::uint8_t>(headerDe(tipo) ^ 0xFF);
      Selar(d, tipo, faixas);
      return;
    case Defeito::CRC: {
      const std::size_t baixo = LugarDoCRC(tipo, faixas).posicao + 1;
      d[baixo] = static_cast<std::uint8_t>(d[baixo] ^ 0xFF);
      return;
    }
    case Defeito::DataZero:
      if (tipo == Tipo::Ocorrencia) {
        d[5] = d[6] = 0;
      } else {
        d[4] = d[5] = d[14] = d[15] = 0;
      }
      Selar(d, tipo, faixas);
      return;
    case Defeito::Excessivo:
      // Only adds bytes at the end, so the CRC keeps its offset: a 386-byte sample gains 714 bytes
      // of 0xA5.
      d.resize(kTamanhoExcessivo, 0xA5);
      return;
  }
}

std::string_view NomeDefeito(Defeito defeito) {
  switch (defeito) {
    case Defeito::Curto:
      return "short";
    case Defeito::Header:
      return "header";
    case Defeito::CRC:
      return "crc";
    case Defeito::DataZero:
      return "zero-date";
    case Defeito::Excessivo:
      break;
  }
  return "oversized";
}

std::optional<Defeito> DefeitoDeNome(std::string_view nome) {
  // A new defect must also join this list, or its name will not be found.
  for (Defeito d : {Defeito::Curto, Defeito::Header, Defeito::CRC, Defeito::DataZero, Defeito::Excessivo}) {
    if (NomeDefeito(d) == nome) return d;
  }
  return std::nullopt;
}

Chave MontarChave(std::uint8_t header, std::uint8_t unidade, std::uint8_t crcAlto, std::uint8_t crcBaixo) {
  // The casts come before the shifts, which would otherwise work on a signed int. Header 0x3E,
  // unit 5 and CRC 0x1234 give 0x3E051234.
  return static_cast<Chave>(header) << 24 | static_cast<Chave>(unidade) << 16 | static_cast<Chave>(crcAlto) << 8 |
         crcBaixo;
}

Chave ChaveDoDatagrama(std::span<const std::uint8_t> d, Tipo tipo, int faixas) {
  // Reads the CRC as it stands rather than computing it, so a datagram damaged by Defeito::CRC is
  // keyed by its wrong bytes.
  const std::size_t pos = LugarDoCRC(tipo, faixas).posicao;
  return MontarChave(d[0], d[1], d[pos], d[pos + 1]);
}

std::optional<Chave> ChaveDaConfirmacao(std::span<const std::uint8_t> r) {
  // The size is tested first, since an empty span has no r[0].
  if (r.size() != kTamanhoConfirmacao || (r[0] != kHeaderOcorrencia && r[0] != kHeaderAmostra)) {
    return std::nullopt;
  }
  return MontarChave(r[0], r[1], r[2], r[3]);
}

}  // namespace telvora::sim

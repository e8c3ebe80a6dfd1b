/*
 * Checks, decodes and acknowledges the binary datagrams of the units. A caller first passes the
 * received bytes to VerificarDatagrama, which picks the CRC layout for the kind and length and
 * compares the checksum; the size class it returns is what DecodificarAmostra takes as its lane
 * count. The decoders repeat the length test, so their fixed offsets stay inside the span, but
 * they leave header and CRC alone. The CRC bytes kept in the verdict are in the form
 * MontarConfirmacao takes. The only shared data is a constant table.
 */
#include "telvora/crc.h"

#include <fmt/format.h>

namespace telvora {

namespace {

// Slicing-by-16: tabela[0] is the classic byte table; tabela[k][b] is the
// CRC of byte b followed by k zero bytes, so sixteen bytes fold in one step
// of independent look-ups instead of a chain of sixteen. The chain from one
// step to the next (one look-up and a few XORs) is what bounds the speed, so
// sixteen bytes a step run nearly twice as fast as eight; the receive loop
// feels it on every 404-byte sample. The tables take 8 KiB.
using TabelasCRC = std::array<std::array<std::uint16_t, 256>, 16>;

// Row 0 comes from shifting each byte value bit by bit, for example 0x80 shifts down to 1 in seven
// steps and the eighth gives 0xA001. The later rows are built from it.
constexpr TabelasCRC montarTabelas() {
  TabelasCRC t{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t crc = static_cast<std::uint16_t>(i);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : static_cast<std::uint16_t>(crc >> 1);
    }
    t[0][i] = crc;
  }
  for (std::size_t k = 1; k < t.size(); ++k) {
    for (unsigned i = 0; i < 256; ++i) {
      // Feeds one more zero byte into the entry of the row before, so rows must be filled in
      // ascending order. For example t[1][0x80] = 0xA0 ^ t[0][0x01] = 0xA0 ^ 0xC0C1 = 0xC061.
      t[k][i] = static_cast<std::uint16_t>((t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF]);
    }
  }
  return t;
}

constexpr TabelasCRC kTabelasCRC = montarTabelas();

// Bytes 0x01 0x2C give 300. The caller must ensure that pos + 1 is inside the span.
std::int64_t lerU16(std::span<const std::uint8_t> d, std::size_t pos) {
  return static_cast<std::int64_t>(d[pos]) * 256 + d[pos + 1];
}

// Where each kind keeps its CRC: the covered prefix and the offset of the
// high byte (the low byte follows it).
struct LayoutCRC {
  std::size_t coberto;
  std::size_t posicao;
};

constexpr LayoutCRC kCRCKeepAlive{7, 7};
constexpr LayoutCRC kCRCOcorrencia{11, 11};
constexpr LayoutCRC kCRCAmostra4{384, 384};
// Here the CRC does not directly follow the covered prefix, which is why the two offsets are
// stored separately.
constexpr LayoutCRC kCRCAmostra8{404, 416};

Erro erroCurto(const char* tipo, std::size_t tamanho, std::size_t minimo) {
  return Erro{fmt::format("datagrama de {} curto: {} bytes, minimo {}", tipo, tamanho, minimo)};
}

}  // namespace

std::uint16_t CalcularCRC(std::span<const std::uint8_t> dados) {
  const auto& t = kTabelasCRC;
  std::uint16_t crc = 0xFFFF;
  std::size_t i = 0;
  // Written as i + 16 because size() - 16 would wrap around on short input. 404 bytes make 25
  // blocks and leave 4 bytes for the loop below; an empty span returns 0xFFFF.
  for (; i + 16 <= dados.size(); i += 16) {
    const std::uint8_t* b = dados.data() + i;
    // The running CRC is 16 bits wide, so it mixes into the first two bytes alone. Byte b[0] has
    // fifteen bytes after it in the block, hence table 15.
    const unsigned x = crc ^ (b[0] | (b[1] << 8));
    crc = static_cast<std::uint16_t>(t[15][x & 0xFF] ^ t[14][x >> 8] ^ t[13][b[2]] ^ t[12][b[3]] ^ t[11][b[4]] ^
                                     t[10][b[5]] ^ t[9][b[6]] ^ t[8][b[7]] ^ t[7][b[8]] ^ t[6][b[9]] ^
                                     t[5][b[10]] ^ t[4][b[11]] ^ t[3][b[12]] ^ t[2][b[13]] ^ t[1][b[14]] ^
                                     t[0][b[15]]);
  }
  for (; i < dados.size(); ++i) crc = static_cast<std::uint16_t>((crc >> 8) ^ t[0][(crc ^ dados[i]) & 0xFF]);
  return crc;
}

Verificacao VerificarDatagrama(TipoDatagrama tipo, std::span<const std::uint8_t> datagrama) {
  Verificacao v;
  std::size_t minimo = 0;
  LayoutCRC layout{};
  switch (tipo) {
    case TipoDatagrama::KeepAlive:
      minimo = kTamanhoKeepAlive;
      layout = kCRCKeepAlive;
      break;
    case TipoDatagrama::Ocorrencia:
      minimo = kTamanhoOcorrencia;
      layout = kCRCOcorrencia;
      break;
    case TipoDatagrama::Amostra:
      minimo = kTamanhoAmostra4;
      break;
  }
  // The length test must come first, since it guards the read of byte 0. The default verdict
  // already says CurtoOuHeader.
  if (datagrama.size() < minimo || datagrama[0] != HeaderDe(tipo)) return v;
  if (tipo == TipoDatagrama::Amostra) {
    // A length of 417 still counts as four lanes. The class is set before the CRC test, so it is
    // also filled in when that fails.
    const bool oito = datagrama.size() >= kTamanhoAmostra8;
    v.faixas = oito ? 8 : 4;
    layout = oito ? kCRCAmostra8 : kCRCAmostra4;
  }

  const std::uint16_t calculado = CalcularCRC(datagrama.first(layout.coberto));
  v.crcAlto = datagrama[layout.posicao];
  v.crcBaixo = datagrama[layout.posicao + 1];
  v.calcAlto = ByteAlto(calculado);
  v.calcBaixo = ByteBaixo(calculado);
  v.validade = (v.crcAlto == v.calcAlto && v.crcBaixo == v.calcBaixo) ? Validade::Ok : Validade::CRCInvalido;
  return v;
}

std::string TextoInstante(std::span<const std::uint8_t, 6> b) {
  return fmt::format("20{:02d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", b[2], b[1], b[0], b[3], b[4], b[5]);
}

Resultado<CamposKeepAlive> DecodificarKeepAlive(std::span<const std::uint8_t> d) {
  if (d.size() < kTamanhoKeepAlive) return erroCurto("keep-alive", d.size(), kTamanhoKeepAlive);
  CamposKeepAlive c;
  c.unidade = d[1];
  c.versao = d[2];
  c.fonte = fmt::format("{},{}", d[3], d[4]);
  c.bateria = fmt::format("{},{}", d[5], d[6]);
  return c;
}

Resultado<CamposOcorrencia> DecodificarOcorrencia(std::span<const std::uint8_t> d) {
  if (d.size() < kTamanhoOcorrencia) return erroCurto("ocorrencia", d.size(), kTamanhoOcorrencia);
  CamposOcorrencia c;
  c.unidade = d[1];
  c.codigo = d[4];
  // The fixed-size subspan has no run-time length test of its own and relies on the check above.
  c.instante = TextoInstante(d.subspan<5, 6>());
  c.crc = static_cast<std::uint16_t>(lerU16(d, 11));
  return c;
}

Resultado<CamposAmostra> DecodificarAmostra(std::span<const std::uint8_t> d, int faixas) {
  if (faixas != 4 && faixas != 8) return Erro{fmt::format("classe de amostra invalida: {} faixas", faixas)};
  const std::size_t minimo = faixas == 8 ? kTamanhoAmostra8 : kTamanhoAmostra4;
  if (d.size() < minimo) return erroCurto("amostra", d.size(), minimo);

  CamposAmostra c;
  c.unidade = d[1];
  c.instanteEnvio = TextoInstante(d.subspan<4, 6>());
  c.instanteAmostra = TextoInstante(d.subspan<14, 6>());
  // A zero day or month is reported through this flag and does not fail the decoding.
  c.dataValida = d[4] != 0 && d[5] != 0 && d[14] != 0 && d[15] != 0;
  c.faixas.reserve(static_cast<std::size_t>(faixas));
  for (int j = 0; j < faixas; ++j) {
    // For j = 7 the record starts at 364 and ends before 413, within the 418 bytes required above.
    const auto r = d.subspan(21 + kTamanhoFaixa * static_cast<std::size_t>(j), kTamanhoFaixa);
    DadosFaixa f;
    // The lane number comes from the record, not from j, so repeated or unordered lanes pass
    // through unchanged.
    f.IDFaixa = static_cast<std::int64_t>(r[0]) + 1;
    f.TempoAm = d[20];
    for (std::size_t k = 0; k < 10; ++k) {
      f.Categorias[k] = lerU16(r, 1 + 2 * k);
      f.Veloc[k] = lerU16(r, 21 + 2 * k);
    }
    f.VelocMedia = lerU16(r, 41);
    f.ComprMedio = lerU16(r, 43);
    f.GapMedio = lerU16(r, 45);
    f.OcupMedia = lerU16(r, 47);
    c.faixas.push_back(f);
  }
  return c;
}

std::array<std::uint8_t, kTamanhoConfirmacao> MontarConfirmacao(std::uint8_t header, std::uint8_t unidade,
                                                               std::uint8_t crcAlto, std::uint8_t crcBaixo) {
  return {header, unidade, crcAlto, crcBaixo};
}

}  // namespace telvora

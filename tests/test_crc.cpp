// The datagram protocol: CRC against published values, the validity test of
// each kind as tables of changes to one valid frame, and the decoders.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "telvora/crc.h"

using namespace telvora;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The characters alone, with no terminating zero that would enter the CRC.
Bytes texto(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The bit-by-bit definition, to hold the table-driven code to it.
std::uint16_t crcBitABit(const Bytes& d) {
  // The start value is also the result for no bytes at all, as nothing is applied to the CRC at
  // the end.
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t b : d) {
    crc ^= b;
    // Works from the lowest bit up: a 1 shifted out brings in the polynomial. For a first byte of
    // 0x01 the register goes from 0xFFFF to 0xFFFE; the first shift drops a 0 and gives 0x7FFF,
    // the second drops a 1 and gives 0x3FFF ^ 0xA001 = 0x9FFE.
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

// Writes the CRC of the first `coberto` bytes at `pos`, high byte first.
void selar(Bytes& d, std::size_t coberto, std::size_t pos) {
  // The covered part and the position are separate because the CRC of a sample of 8 lanes does not
  // follow directly on the bytes it covers. Both bytes at pos must already exist. A CRC of 0x4B37
  // is stored as 4B 37.
  const std::uint16_t crc = CalcularCRC(std::span(d).first(coberto));
  d[pos] = static_cast<std::uint8_t>(crc >> 8);
  d[pos + 1] = static_cast<std::uint8_t>(crc & 0xFF);
}

// Unit 42, version 7, source 12,5 and battery 13,80; the CRC in bytes 7 and 8 covers the seven
// before it.
Bytes keepAlive() {
  Bytes d = {kHeaderKeepAlive, 42, 7, 12, 5, 13, 80, 0, 0};
  selar(d, 7, 7);
  return d;
}

// Unit 17, code 9, 2024-03-09 14:05:00. Bytes 2 and 3 hold nothing that the decoding test looks
// for, but they are covered by the CRC like the rest of the first eleven.
Bytes ocorrencia() {
  Bytes d = {kHeaderOcorrencia, 17, 0xAA, 0xBB, 9, 9, 3, 24, 14, 5, 0, 0, 0};
  selar(d, 11, 11);
  return d;
}

// Does not seal the frame again. The decoders do not look at the CRC, so their tests can change a
// field and decode directly.
void escreverU16(Bytes& d, std::size_t pos, std::uint16_t v) {
  d[pos] = static_cast<std::uint8_t>(v >> 8);
  d[pos + 1] = static_cast<std::uint8_t>(v & 0xFF);
}

// A sample frame whose every 16-bit lane field has a distinct value above
// 255, so a field read from the wrong offset or in the wrong byte order shows.
std::uint16_t valorCampo(int faixa, int campo) { return static_cast<std::uint16_t>(0x0100 * (faixa + 1) + 7 * campo + 3); }

// Expects 4 or 8. Bytes that are not set below keep the filler 0x5A, which is not zero, so reading
// one of them by mistake shows up in a field.
Bytes amostra(int faixas) {
  Bytes d(faixas == 8 ? kTamanhoAmostra8 : kTamanhoAmostra4, 0x5A);
  d[0] = kHeaderAmostra;
  d[1] = 200;
  const std::uint8_t envio[6] = {9, 3, 24, 14, 5, 0};
  const std::uint8_t inst[6] = {31, 12, 99, 23, 59, 58};
  for (int i = 0; i < 6; ++i) {
    // Day, month, year, hour, minute, second: the sending time in bytes 4 to 9 and the time of the
    // sample in bytes 14 to 19. The two differ in every position, so a mix-up shows.
    d[4 + i] = envio[i];
    d[14 + i] = inst[i];
  }
  // One value for the whole datagram; the decoder repeats it in each lane.
  d[20] = 60;
  for (int j = 0; j < faixas; ++j) {
    // A record is one lane byte and 24 fields of two bytes, 49 in all. The fourth runs from 168 to
    // 216, the eighth from 364 to 412.
    const std::size_t r = 21 + 49 * static_cast<std::size_t>(j);
    // The decoded lane is this byte plus one. The 255 in the first record has to become 256, which
    // does not fit in a byte.
    d[r] = static_cast<std::uint8_t>(j == 0 ? 255 : j);
    for (int campo = 0; campo < 24; ++campo) escreverU16(d, r + 1 + 2 * campo, valorCampo(j, campo));
  }
  // Sealed last, after every covered byte has its final value. With 8 lanes the CRC covers 404
  // bytes and sits at 416, leaving bytes 404 to 415 unprotected; with 4 lanes it directly follows
  // the 384 bytes it covers.
  if (faixas == 8) {
    selar(d, 404, 416);
  } else {
    selar(d, 384, 384);
  }
  return d;
}

}  // namespace

TEST(CalcularCRC, ValoresPublicados) {
  // The usual check text for this CRC, which Modbus also uses.
  EXPECT_EQ(CalcularCRC(texto("123456789")), 0x4B37);
  EXPECT_EQ(CalcularCRC({}), 0xFFFF);
  // Modbus RTU requests as published with their CRC (there sent low byte first).
  EXPECT_EQ(CalcularCRC(Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}), 0xCDC5);
  // Published on the wire as 84 0A, so the value is 0x0A84.
  EXPECT_EQ(CalcularCRC(Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x01}), 0x0A84);
}

TEST(CalcularCRC, IgualADefinicaoBitABit) {
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 gerador(1234);
  // 384 and 404 are the lengths that the CRC of a sample covers.
  std::vector<std::size_t> tamanhos = {384, 404, 1024};
  for (std::size_t n = 0; n <= 40; ++n) tamanhos.push_back(n);  // every remainder of the 8-byte steps
  for (std::size_t tamanho : tamanhos) {
    Bytes d(tamanho);
    for (auto& b : d) b = static_cast<std::uint8_t>(gerador());
    EXPECT_EQ(CalcularCRC(d), crcBitABit(d)) << tamanho << " bytes";
  }
}

TEST(CalcularCRC, ViajaByteAltoPrimeiro) {
  // Sealed with the bit-by-bit definition, not with the code under test.
  Bytes d = {kHeaderKeepAlive, 1, 2, 3, 4, 5, 6, 0, 0};
  const std::uint16_t crc = crcBitABit(Bytes(d.begin(), d.begin() + 7));
  // With two equal bytes the swap below would change nothing and the last check would fail for no
  // reason.
  ASSERT_NE(crc >> 8, crc & 0xFF);
  d[7] = static_cast<std::uint8_t>(crc >> 8);
  d[8] = static_cast<std::uint8_t>(crc & 0xFF);
  EXPECT_TRUE(VerificarDatagrama(TipoDatagrama::KeepAlive, d).ok());
  std::swap(d[7], d[8]);
  EXPECT_EQ(VerificarDatagrama(TipoDatagrama::KeepAlive, d).validade, Validade::CRCInvalido);
}

// One row: a change to the valid frame of a kind and the verdict it must get.
struct Caso {
  const char* nome;
  // Applied to a fresh copy of the frame; it may change the length as well as the bytes.
  std::function<void(Bytes&)> mudar;
  Validade esperada;
  int faixas = 0;  // samples: the size class reported once length and header pass
};

// Takes a function rather than a frame so that no row sees the change made by the one before. The
// checks are EXPECT, so one wrong row does not hide the others, and each failure names its row.
void aplicarTabela(TipoDatagrama tipo, const std::function<Bytes()>& valido, const std::vector<Caso>& casos) {
  for (const Caso& c : casos) {
    Bytes d = valido();
    c.mudar(d);
    const Verificacao v = VerificarDatagrama(tipo, d);
    EXPECT_EQ(v.validade, c.esperada) << c.nome;
    EXPECT_EQ(v.faixas, c.faixas) << c.nome;
  }
}

// For lengths below that of the frame; a larger n would append zeros instead.
auto truncar(std::size_t n) {
  return [n](Bytes& d) { d.resize(n); };
}
auto estender(std::size_t n) {
  return [n](Bytes& d) { d.resize(d.size() + n, 0xEE); };
}
// Flipping a bit is sure to change the byte, whatever it holds, whereas definir could write the
// value that is already there.
auto inverter(std::size_t pos) {
  return [pos](Bytes& d) { d[pos] ^= 0x01; };
}
auto definir(std::size_t pos, std::uint8_t v) {
  return [pos, v](Bytes& d) { d[pos] = v; };
}
// The CRC bytes swapped to the low-byte-first order of Modbus RTU.
auto crcInvertido(std::size_t pos) {
  // Has an effect only if the two bytes differ, which the tests assert before running their
  // tables.
  return [pos](Bytes& d) { std::swap(d[pos], d[pos + 1]); };
}
// For the row that shows the frame to be valid before anything is done to it.
auto nada() {
  return [](Bytes&) {};
}

TEST(VerificarDatagrama, KeepAlive) {
  ASSERT_NE(keepAlive()[7], keepAlive()[8]);  // so that swapping them matters
  // A changed first byte also breaks the CRC, so the CurtoOuHeader verdict on that row shows that
  // the header is judged before the CRC. Extra bytes at the end do no harm: the CRC is looked for
  // at its fixed place, not at the end of the datagram.
  aplicarTabela(TipoDatagrama::KeepAlive, keepAlive,
                {
                    {"9 bytes", nada(), Validade::Ok},
                    {"8 bytes", truncar(8), Validade::CurtoOuHeader},
                    {"vazio", truncar(0), Validade::CurtoOuHeader},
                    {"header de ocorrencia", definir(0, kHeaderOcorrencia), Validade::CurtoOuHeader},
                    {"bytes depois do CRC", estender(100), Validade::Ok},
                    {"byte de fonte alterado", inverter(3), Validade::CRCInvalido},
                    {"unidade alterada", inverter(1), Validade::CRCInvalido},
                    {"CRC alto alterado", inverter(7), Validade::CRCInvalido},
                    {"CRC baixo alterado", inverter(8), Validade::CRCInvalido},
                    {"CRC byte baixo primeiro", crcInvertido(7), Validade::CRCInvalido},
                });
}

TEST(VerificarDatagrama, Ocorrencia) {
  ASSERT_NE(ocorrencia()[11], ocorrencia()[12]);
  // The CRC protects bytes that no field uses too, and byte 10, the seconds, is the last one it
  // covers.
  aplicarTabela(TipoDatagrama::Ocorrencia, ocorrencia,
                {
                    {"13 bytes", nada(), Validade::Ok},
                    {"12 bytes", truncar(12), Validade::CurtoOuHeader},
                    {"header de keep-alive", definir(0, kHeaderKeepAlive), Validade::CurtoOuHeader},
                    {"bytes depois do CRC", estender(1), Validade::Ok},
                    {"byte 2, nao lido mas coberto", inverter(2), Validade::CRCInvalido},
                    {"segundo do instante", inverter(10), Validade::CRCInvalido},
                    {"CRC byte baixo primeiro", crcInvertido(11), Validade::CRCInvalido},
                });
}

TEST(VerificarDatagrama, AmostraQuatroFaixas) {
  // Fixes the number of lanes, since the table calls its frame function without arguments.
  const auto quatro = [] { return amostra(4); };
  ASSERT_NE(amostra(4)[384], amostra(4)[385]);
  // The lane count is 0 when length or header is refused, but stays 4 when only the CRC is wrong.
  // Byte 216 is 21 + 49 * 3 + 48, the end of the fourth record, and 383 is the last byte covered.
  aplicarTabela(TipoDatagrama::Amostra, quatro,
                {
                    {"386 bytes", nada(), Validade::Ok, 4},
                    {"385 bytes", truncar(385), Validade::CurtoOuHeader, 0},
                    {"header de ocorrencia", definir(0, kHeaderOcorrencia), Validade::CurtoOuHeader, 0},
                    // 417 bytes is still the 4-lane class; bytes 386..416 are not read.
                    {"417 bytes", estender(31), Validade::Ok, 4},
                    {"byte 383, coberto e nao lido", inverter(383), Validade::CRCInvalido, 4},
                    {"ultimo byte da quarta faixa", inverter(216), Validade::CRCInvalido, 4},
                    {"CRC byte baixo primeiro", crcInvertido(384), Validade::CRCInvalido, 4},
                });
}

TEST(VerificarDatagrama, AmostraOitoFaixas) {
  const auto oito = [] { return amostra(8); };
  ASSERT_NE(amostra(8)[416], amostra(8)[417]);
  // Length alone chooses the class: 418 bytes or more are read as 8 lanes, and from 386 to 417 as
  // 4.
  std::vector<Caso> casos = {
      {"418 bytes", nada(), Validade::Ok, 8},
      {"bytes depois do CRC", estender(600), Validade::Ok, 8},
      {"byte 403, o ultimo coberto", inverter(403), Validade::CRCInvalido, 8},
      {"CRC byte baixo primeiro", crcInvertido(416), Validade::CRCInvalido, 8},
      {"CRC alto alterado", inverter(416), Validade::CRCInvalido, 8},
      {"header errado", definir(0, 0x4F), Validade::CurtoOuHeader, 0},
      // One byte short of the 8-lane class: read as 4-lane, whose CRC at 384
      // does not match.
      {"417 bytes", truncar(417), Validade::CRCInvalido, 4},
  };
  // Bytes 404..415 are outside the check.
  for (std::size_t pos = 404; pos <= 415; ++pos) casos.push_back({"byte fora do CRC", definir(pos, 0xC3), Validade::Ok, 8});
  // The value 0xC3 in the rows added by the loop differs from what amostra puts in those twelve
  // bytes, so each row really changes one. The verdict must stay Ok although bytes 404 to 412
  // belong to the eighth record.
  aplicarTabela(TipoDatagrama::Amostra, oito, casos);
}

TEST(VerificarDatagrama, InformaOsBytesRecebidosECalculados) {
  Bytes d = amostra(8);
  const std::uint16_t crc = CalcularCRC(std::span(d).first(404));
  // Outside the 404 covered bytes, so the calculated CRC stays the one taken above.
  d[416] = 1;
  d[417] = 2;
  const Verificacao v = VerificarDatagrama(TipoDatagrama::Amostra, d);
  EXPECT_EQ(v.validade, Validade::CRCInvalido);
  EXPECT_EQ(v.crcAlto, 1);
  EXPECT_EQ(v.crcBaixo, 2);
  EXPECT_EQ(v.calcAlto, crc >> 8);
  EXPECT_EQ(v.calcBaixo, crc & 0xFF);

  // Both pairs are filled in for a valid datagram too, where they are equal.
  const Verificacao ok = VerificarDatagrama(TipoDatagrama::KeepAlive, keepAlive());
  EXPECT_EQ(ok.crcAlto, keepAlive()[7]);
  EXPECT_EQ(ok.crcBaixo, keepAlive()[8]);
  EXPECT_EQ(ok.calcAlto, ok.crcAlto);
  EXPECT_EQ(ok.calcBaixo, ok.crcBaixo);
}

// The year is the text 20 followed by the byte with at least two digits, not a sum: 24 gives 2024,
// but 100 gives 20100 and 255 gives 20255. Values that are no real date are written out all the
// same, since this function has no failure to report.
TEST(TextoInstante, Formatos) {
  struct {
    std::array<std::uint8_t, 6> bytes;  // day, month, year, hour, minute, second
    const char* esperado;
  } casos[] = {
      {{9, 3, 24, 14, 5, 0}, "2024-03-09 14:05:00"},
      {{1, 1, 0, 0, 0, 0}, "2000-01-01 00:00:00"},
      {{1, 1, 100, 0, 0, 0}, "20100-01-01 00:00:00"},
      {{255, 255, 255, 255, 255, 255}, "20255-255-255 255:255:255"},
      {{0, 0, 0, 0, 0, 0}, "2000-00-00 00:00:00"},
  };
  for (const auto& c : casos) EXPECT_EQ(TextoInstante(c.bytes), c.esperado);
}

TEST(DecodificarKeepAlive, Campos) {
  auto c = DecodificarKeepAlive(keepAlive());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.valor().unidade, 42);
  EXPECT_EQ(c.valor().versao, 7);
  // Two bytes are written as plain decimals with a comma between them, without padding: 12 and 5
  // give 12,5, and two zeros give 0,0.
  EXPECT_EQ(c.valor().fonte, "12,5");     // bytes 3, 4
  EXPECT_EQ(c.valor().bateria, "13,80");  // bytes 5, 6

  Bytes zeros = {kHeaderKeepAlive, 255, 0, 0, 0, 0, 0, 0, 0};
  auto z = DecodificarKeepAlive(zeros);
  ASSERT_TRUE(z.ok());
  EXPECT_EQ(z.valor().unidade, 255);
  EXPECT_EQ(z.valor().fonte, "0,0");
  EXPECT_EQ(z.valor().bateria, "0,0");

  // The right header but one byte too few, so length alone is the reason to refuse.
  EXPECT_FALSE(DecodificarKeepAlive(Bytes(8, kHeaderKeepAlive)).ok());
}

TEST(DecodificarOcorrencia, Campos) {
  const Bytes d = ocorrencia();
  auto c = DecodificarOcorrencia(d);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.valor().unidade, 17);
  EXPECT_EQ(c.valor().codigo, 9);
  EXPECT_EQ(c.valor().instante, "2024-03-09 14:05:00");
  // Joined from the received bytes, high byte first; ByteAlto and ByteBaixo must take it apart
  // into the same two bytes.
  EXPECT_EQ(c.valor().crc, d[11] * 256 + d[12]);
  EXPECT_EQ(ByteAlto(c.valor().crc), d[11]);
  EXPECT_EQ(ByteBaixo(c.valor().crc), d[12]);

  EXPECT_FALSE(DecodificarOcorrencia(Bytes(12, kHeaderOcorrencia)).ok());
}

// The expected fields come from valorCampo, the formula that filled the frame. Its values within a
// lane span 161 and lanes are 256 apart, so no two fields of a frame share a value and a wrong
// offset cannot pass.
TEST(DecodificarAmostra, TodasAsFaixasECampos) {
  for (int faixas : {4, 8}) {
    const Bytes d = amostra(faixas);
    auto r = DecodificarAmostra(d, faixas);
    ASSERT_TRUE(r.ok()) << faixas;
    const CamposAmostra& c = r.valor();
    EXPECT_EQ(c.unidade, 200);
    EXPECT_EQ(c.instanteEnvio, "2024-03-09 14:05:00");
    EXPECT_EQ(c.instanteAmostra, "2099-12-31 23:59:58");
    EXPECT_TRUE(c.dataValida);
    ASSERT_EQ(c.faixas.size(), static_cast<std::size_t>(faixas));
    for (int j = 0; j < faixas; ++j) {
      const DadosFaixa& f = c.faixas[static_cast<std::size_t>(j)];
      SCOPED_TRACE(testing::Message() << faixas << " faixas, registro " << j);
      EXPECT_EQ(f.IDFaixa, j == 0 ? 256 : j + 1);  // lane byte 255 is lane 256
      EXPECT_EQ(f.TempoAm, 60);
      // Ten categories come first, then ten speeds: field k and field 10 + k of the record.
      for (int k = 0; k < 10; ++k) {
        EXPECT_EQ(f.Categorias[static_cast<std::size_t>(k)], valorCampo(j, k));
        EXPECT_EQ(f.Veloc[static_cast<std::size_t>(k)], valorCampo(j, 10 + k));
      }
      EXPECT_EQ(f.VelocMedia, valorCampo(j, 20));
      EXPECT_EQ(f.ComprMedio, valorCampo(j, 21));
      EXPECT_EQ(f.GapMedio, valorCampo(j, 22));
      EXPECT_EQ(f.OcupMedia, valorCampo(j, 23));
    }
  }
}

TEST(DecodificarAmostra, ValoresExtremosSemSinal) {
  // The frame is not sealed again after these changes, which the decoder does not mind.
  Bytes d = amostra(4);
  d[21] = 0;                       // lane byte 0 is lane 1
  escreverU16(d, 21 + 1, 0xFFFF);  // first category
  // Field 23 starts at 1 + 2 * 23 = 47 in its record. 0x8000 is the smallest value that a signed
  // 16-bit read would turn negative.
  escreverU16(d, 21 + 47, 0x8000);  // occupancy
  auto r = DecodificarAmostra(d, 4);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.valor().faixas[0].IDFaixa, 1);
  EXPECT_EQ(r.valor().faixas[0].Categorias[0], 65535);
  EXPECT_EQ(r.valor().faixas[0].OcupMedia, 32768);
}

// A zero day or month in either of the two times clears dataValida, but the decoding still
// succeeds and it is left to the caller to act on the flag.
TEST(DecodificarAmostra, TesteDeData) {
  struct {
    std::size_t pos;
    bool valida;
  } casos[] = {
      {4, false},  {5, false},  {14, false}, {15, false},  // days and months
      {6, true},   {7, true},   {16, true},  {19, true},   // years, hours, seconds may be 0
  };
  for (const auto& c : casos) {
    Bytes d = amostra(4);
    d[c.pos] = 0;
    auto r = DecodificarAmostra(d, 4);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.valor().dataValida, c.valida) << "byte " << c.pos;
  }
}

TEST(DecodificarAmostra, RecusaClasseOuTamanhoErrados) {
  EXPECT_FALSE(DecodificarAmostra(amostra(4), 8).ok());  // 386 bytes cannot hold 8 lanes
  EXPECT_FALSE(DecodificarAmostra(Bytes(385, kHeaderAmostra), 4).ok());
  // The datagram is long enough for five lanes; it is the lane count, neither 4 nor 8, that is
  // refused.
  EXPECT_FALSE(DecodificarAmostra(amostra(8), 5).ok());
  EXPECT_TRUE(DecodificarAmostra(amostra(8), 4).ok());  // a longer datagram reads its first four records
}

// Four bytes: header, unit, then the CRC with its high byte first, in the order in which it
// arrived.
TEST(MontarConfirmacao, OrdemDosBytes) {
  const auto c = MontarConfirmacao(kHeaderAmostra, 200, 0x4B, 0x37);
  EXPECT_EQ(c, (std::array<std::uint8_t, 4>{0x4E, 200, 0x4B, 0x37}));
}

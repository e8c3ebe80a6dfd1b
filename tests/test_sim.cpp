// The unit simulator: its datagrams against the byte layouts and against
// the server's own validity test and decoders (two code paths that must
// agree), its malformations, instants, retransmission bookkeeping, command
// line, and whole runs against a stand-in server on loopback.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "datagramas.h"
#include "pendentes.h"
#include "simulador.h"
#include "telvora/crc.h"
#include "telvora/udp.h"

namespace telvora::sim {
namespace {

using namespace std::chrono_literals;

// The wire order for 16-bit values in these tests is high byte first: 0xAABB splits into 0xAA from
// `alto` and 0xBB from `baixo`.
std::uint8_t alto(std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); }
std::uint8_t baixo(std::uint16_t v) { return static_cast<std::uint8_t>(v & 0xFF); }

// CRC of the first `coberto` bytes only, so the stored CRC never enters its own sum. `coberto`
// must not exceed the size of `d`: `first` on a span has no defined result beyond it.
std::uint16_t crcDe(const Bytes& d, std::size_t coberto) { return CalcularCRC(std::span(d).first(coberto)); }

// The inverse of `alto` and `baixo`: the byte at `pos` is the high one, so 0x12 0x34 reads as
// 0x1234. Nothing checks the bounds, hence the tests assert the size of `d` before they read from
// it.
std::uint16_t lerU16(const Bytes& d, std::size_t pos) { return static_cast<std::uint16_t>(d[pos] << 8 | d[pos + 1]); }

// The fields go day, month, two-digit year, hour, minute, second, the same order as the six bytes
// in a datagram. The two instants differ in day, minute and second, so a swap of the sending and
// the sample instant shows.
const Instante kInstante{9, 3, 24, 14, 5, 0};     // 2024-03-09 14:05:00
const Instante kEnvio{10, 3, 24, 14, 6, 30};      // 2024-03-10 14:06:30

// Lanes whose every 16-bit field has a distinct value above 255, so a
// field written at the wrong offset or in the wrong byte order shows.
std::vector<Faixa> faixasDistintas(int n) {
  // Any count is allowed here, also the ones `MontarAmostra` must refuse, such as 0 or 9.
  std::vector<Faixa> faixas(static_cast<std::size_t>(n));
  for (int j = 0; j < n; ++j) {
    Faixa& f = faixas[static_cast<std::size_t>(j)];
    // Lane j puts j + 1 in the high byte and 3 + 7 * campo in the low one. Field numbers end at
    // 23, so the low part ends at 164 and never carries into the next lane's range: lane 0 runs
    // from 0x0103 to 0x01A4, lane 1 starts at 0x0203.
    const auto v = [j](int campo) { return static_cast<std::uint16_t>(0x0100 * (j + 1) + 7 * campo + 3); };
    // Lane 7 gets the largest byte instead of its index, so that the decoded lane number, byte
    // plus one, has to reach 256 without wrapping to 0.
    f.byteFaixa = static_cast<std::uint8_t>(j == 7 ? 255 : j);
    for (int k = 0; k < 10; ++k) {
      f.categorias[static_cast<std::size_t>(k)] = v(k);
      // Field numbers 10 to 19 are the speeds, after 0 to 9 for the categories; 20 to 23 below are
      // the four means.
      f.velocidades[static_cast<std::size_t>(k)] = v(10 + k);
    }
    f.velocMedia = v(20);
    f.comprMedio = v(21);
    f.gapMedio = v(22);
    f.ocupMedia = v(23);
  }
  return faixas;
}

TEST(DatagramaSimulado, KeepAliveSegueOLayout) {
  // Each reading travels as two separate bytes, the part before the comma and the part after it.
  // The decoder joins them as plain numbers, without padding: 12 and 5 become "12,5", not "12,05".
  const Bytes d = MontarKeepAlive(42, 7, 12, 5, 13, 80);
  ASSERT_EQ(d.size(), 9u);
  // The CRC is computed over the datagram under test, but the literal bytes compared below pin
  // what it covers, so a wrong byte cannot hide behind a matching CRC.
  const std::uint16_t crc = crcDe(d, 7);
  EXPECT_EQ(d, (Bytes{0x2E, 42, 7, 12, 5, 13, 80, alto(crc), baixo(crc)}));

  // The server's own test recomputes the CRC on its side. It is an ASSERT because the decoder is
  // only meant for datagrams that passed it.
  ASSERT_TRUE(VerificarDatagrama(TipoDatagrama::KeepAlive, d).ok());
  const auto campos = DecodificarKeepAlive(d);
  ASSERT_TRUE(campos.ok());
  EXPECT_EQ(campos.valor().unidade, 42);
  EXPECT_EQ(campos.valor().versao, 7);
  EXPECT_EQ(campos.valor().fonte, "12,5");
  EXPECT_EQ(campos.valor().bateria, "13,80");
}

TEST(DatagramaSimulado, OcorrenciaSegueOLayout) {
  // The mark comes last in the call but sits at offsets 2 and 3, ahead of the code. In the
  // expected bytes the first 9 is the code and the second the day of `kInstante`.
  const Bytes d = MontarOcorrencia(17, 9, kInstante, 0xAABB);
  ASSERT_EQ(d.size(), 13u);
  const std::uint16_t crc = crcDe(d, 11);
  EXPECT_EQ(d, (Bytes{0x3E, 17, 0xAA, 0xBB, 9, 9, 3, 24, 14, 5, 0, alto(crc), baixo(crc)}));

  ASSERT_TRUE(VerificarDatagrama(TipoDatagrama::Ocorrencia, d).ok());
  const auto campos = DecodificarOcorrencia(d);
  ASSERT_TRUE(campos.ok());
  EXPECT_EQ(campos.valor().unidade, 17);
  EXPECT_EQ(campos.valor().codigo, 9);
  EXPECT_EQ(campos.valor().instante, "2024-03-09 14:05:00");
  // The decoder returns the CRC as one 16-bit number, so this also fixes the order in which it
  // joins the two bytes.
  EXPECT_EQ(campos.valor().crc, crc);
}

// The parameter is the lane count, 4 or 8, which decides the size of the datagram and the place
// and coverage of its CRC.
class AmostraSimulada : public ::testing::TestWithParam<int> {};

TEST_P(AmostraSimulada, SegueOLayout) {
  const int n = GetParam();
  const auto faixas = faixasDistintas(n);
  // The sending instant goes before the sample instant, as in the datagram; 60 is the one period
  // byte, which the decoder later reports for each lane as `TempoAm`.
  const auto montada = MontarAmostra(200, kEnvio, kInstante, 60, faixas, 0x1234);
  ASSERT_TRUE(montada.ok()) << montada.erro().texto;
  const Bytes& d = montada.valor();

  // The fixed part, offset by offset.
  ASSERT_EQ(d.size(), n == 8 ? 418u : 386u);
  EXPECT_EQ(d[0], 0x4E);
  EXPECT_EQ(d[1], 200);
  EXPECT_EQ(lerU16(d, 2), 0x1234);
  EXPECT_EQ(Bytes(d.begin() + 4, d.begin() + 10), (Bytes{10, 3, 24, 14, 6, 30}));
  // The parentheses matter: `Bytes(4, 0)` is four zero bytes, while braces would make the two
  // bytes 4 and 0.
  EXPECT_EQ(Bytes(d.begin() + 10, d.begin() + 14), Bytes(4, 0));
  EXPECT_EQ(Bytes(d.begin() + 14, d.begin() + 20), (Bytes{9, 3, 24, 14, 5, 0}));
  EXPECT_EQ(d[20], 60);
  // Each lane record at 21 + 49 j.
  for (int j = 0; j < n; ++j) {
    // A record is 1 lane byte, 20 bytes of categories, 20 of speeds and 8 of means, 49 in all.
    // Four records end before offset 217 and eight before 413, so both layouts have a gap before
    // the CRC at 384 or 416.
    const std::size_t base = 21 + 49 * static_cast<std::size_t>(j);
    const Faixa& f = faixas[static_cast<std::size_t>(j)];
    SCOPED_TRACE(j);
    EXPECT_EQ(d[base], f.byteFaixa);
    for (std::size_t k = 0; k < 10; ++k) {
      // Each entry takes two bytes, so the categories fill base + 1 to base + 20 and the speeds
      // base + 21 to base + 40.
      EXPECT_EQ(lerU16(d, base + 1 + 2 * k), f.categorias[k]);
      EXPECT_EQ(lerU16(d, base + 21 + 2 * k), f.velocidades[k]);
    }
    EXPECT_EQ(lerU16(d, base + 41), f.velocMedia);
    EXPECT_EQ(lerU16(d, base + 43), f.comprMedio);
    EXPECT_EQ(lerU16(d, base + 45), f.gapMedio);
    EXPECT_EQ(lerU16(d, base + 47), f.ocupMedia);
  }
  // The CRC: over the first 384 bytes at 384 (4 lanes), over the first 404
  // only at 416 (8 lanes).
  const std::size_t coberto = n == 8 ? 404 : 384;
  // With 8 lanes, lane 7 starts at 364, so coverage that stops at 404 leaves out the low byte of
  // its last speed and its four means. A change there does not change the CRC; the field checks
  // above are what catch it.
  const std::size_t posicao = n == 8 ? 416 : 384;
  EXPECT_EQ(lerU16(d, posicao), crcDe(d, coberto));

  // And the server reads back what was meant.
  const Verificacao v = VerificarDatagrama(TipoDatagrama::Amostra, d);
  ASSERT_TRUE(v.ok());
  // The lane count is a result of the validity test, and the decoder has to be told it: the two
  // calls belong together in this order.
  EXPECT_EQ(v.faixas, n);
  const auto campos = DecodificarAmostra(d, n);
  ASSERT_TRUE(campos.ok());
  EXPECT_EQ(campos.valor().unidade, 200);
  EXPECT_EQ(campos.valor().instanteEnvio, "2024-03-10 14:06:30");
  EXPECT_EQ(campos.valor().instanteAmostra, "2024-03-09 14:05:00");
  EXPECT_TRUE(campos.valor().dataValida);
  ASSERT_EQ(campos.valor().faixas.size(), static_cast<std::size_t>(n));
  for (int j = 0; j < n; ++j) {
    const DadosFaixa& lido = campos.valor().faixas[static_cast<std::size_t>(j)];
    const Faixa& f = faixas[static_cast<std::size_t>(j)];
    // Lanes are numbered from the byte plus one: byte 0 is lane 1, and the 255 given to the eighth
    // lane is 256.
    EXPECT_EQ(lido.IDFaixa, f.byteFaixa + 1);
    EXPECT_EQ(lido.TempoAm, 60);
    for (std::size_t k = 0; k < 10; ++k) {
      EXPECT_EQ(lido.Categorias[k], f.categorias[k]);
      EXPECT_EQ(lido.Veloc[k], f.velocidades[k]);
    }
    EXPECT_EQ(lido.VelocMedia, f.velocMedia);
    EXPECT_EQ(lido.ComprMedio, f.comprMedio);
    EXPECT_EQ(lido.GapMedio, f.gapMedio);
    EXPECT_EQ(lido.OcupMedia, f.ocupMedia);
  }
}

// The generator names the instances "4Faixas" and "8Faixas". googletest accepts only letters,
// digits and underscores in such names, and they must differ.
INSTANTIATE_TEST_SUITE_P(QuatroEOito, AmostraSimulada, ::testing::Values(4, 8),
                         [](const auto& info) { return std::to_string(info.param) + "Faixas"; });

TEST(DatagramaSimulado, AmostraSoDeQuatroOuOitoFaixas) {
  // The empty list, the neighbours of 4 on both sides and the one just above 8: the builder must
  // return an error rather than pad or cut the lanes.
  for (int n : {0, 3, 5, 9}) {
    EXPECT_FALSE(MontarAmostra(1, kEnvio, kInstante, 60, faixasDistintas(n)).ok()) << n;
  }
}

TEST(DatagramaSimulado, MarcaMudaOCRCSemMudarOQueOServidorLe) {
  Bytes d = MontarOcorrencia(5, 3, kInstante);
  // The key is taken before the mark changes, while the datagram still has the mark it was built
  // with.
  const Chave antes = ChaveDoDatagrama(d, Tipo::Ocorrencia, 0);
  // The last argument is the new mark, the third the lane count, 0 for an event. `Marcar` has to
  // write the CRC anew as well, or the validity test below would fail.
  Marcar(d, Tipo::Ocorrencia, 0, 1);
  // An acknowledgement names a datagram only by header, unit and CRC. Two datagrams of one unit
  // with the same CRC would share a key, and the mark is what tells them apart.
  EXPECT_NE(ChaveDoDatagrama(d, Tipo::Ocorrencia, 0), antes);
  ASSERT_TRUE(VerificarDatagrama(TipoDatagrama::Ocorrencia, d).ok());
  EXPECT_EQ(DecodificarOcorrencia(d).valor().instante, "2024-03-09 14:05:00");
}

// The acknowledgement the server builds for a datagram carries the key the
// simulator files that datagram under.
TEST(DatagramaSimulado, ChaveCasaComAConfirmacaoDoServidor) {
  struct Caso {
    Bytes d;
    Tipo tipo;
    TipoDatagrama tipoServidor;
    // Needed for the key because the CRC of a sample sits at 384 or 416 depending on the lanes; 0
    // for events, which have a single layout.
    int faixas;
  };
  const std::vector<Caso> casos = {
      {MontarOcorrencia(77, 1, kInstante, 0x0102), Tipo::Ocorrencia, TipoDatagrama::Ocorrencia, 0},
      {MontarAmostra(78, kEnvio, kInstante, 60, faixasDistintas(4)).valor(), Tipo::Amostra,
       TipoDatagrama::Amostra, 4},
      {MontarAmostra(79, kEnvio, kInstante, 60, faixasDistintas(8)).valor(), Tipo::Amostra,
       TipoDatagrama::Amostra, 8},
  };
  for (const Caso& c : casos) {
    const Verificacao v = VerificarDatagrama(c.tipoServidor, c.d);
    ASSERT_TRUE(v.ok());
    // The CRC bytes come from the server's verification, not from the simulator, so a disagreement
    // over where the CRC lies would give two different keys here.
    const auto confirmacao = MontarConfirmacao(c.d[0], c.d[1], v.crcAlto, v.crcBaixo);
    const auto chave = ChaveDaConfirmacao(confirmacao);
    ASSERT_TRUE(chave.has_value());
    EXPECT_EQ(*chave, ChaveDoDatagrama(c.d, c.tipo, c.faixas));
  }
}

TEST(DatagramaSimulado, SoQuatroBytesDeOcorrenciaOuAmostraSaoConfirmacao) {
  EXPECT_TRUE(ChaveDaConfirmacao(Bytes{0x3E, 1, 2, 3}).has_value());
  EXPECT_TRUE(ChaveDaConfirmacao(Bytes{0x4E, 1, 2, 3}).has_value());
  // A keep-alive is not acknowledged, so its header is no valid start for an acknowledgement even
  // at the right length.
  EXPECT_FALSE(ChaveDaConfirmacao(Bytes{0x2E, 1, 2, 3}).has_value());
  EXPECT_FALSE(ChaveDaConfirmacao(Bytes{0x3E, 1, 2}).has_value());
  EXPECT_FALSE(ChaveDaConfirmacao(Bytes{0x4E, 1, 2, 3, 4}).has_value());
  // The header is part of the key: an event and a sample from one unit with equal CRC bytes stay
  // distinct.
  EXPECT_NE(*ChaveDaConfirmacao(Bytes{0x3E, 1, 2, 3}), *ChaveDaConfirmacao(Bytes{0x4E, 1, 2, 3}));
}

// What the server's validity test makes of each malformation, the datagram
// cut to the receive buffer of its port as the socket delivers it.
TEST(DatagramaSimulado, DefeitosContraOTesteDoServidor) {
  struct Caso {
    Tipo tipo;
    int faixas;
    Defeito defeito;
    // The verdict after the cut to the port's buffer, which can differ from a verdict on the whole
    // datagram.
    Validade esperado;
  };
  const std::vector<Caso> casos = {
      {Tipo::KeepAlive, 0, Defeito::Curto, Validade::CurtoOuHeader},
      {Tipo::KeepAlive, 0, Defeito::Header, Validade::CurtoOuHeader},
      {Tipo::KeepAlive, 0, Defeito::CRC, Validade::CRCInvalido},
      {Tipo::KeepAlive, 0, Defeito::Excessivo, Validade::Ok},
      {Tipo::Ocorrencia, 0, Defeito::Curto, Validade::CurtoOuHeader},
      {Tipo::Ocorrencia, 0, Defeito::Header, Validade::CurtoOuHeader},
      {Tipo::Ocorrencia, 0, Defeito::CRC, Validade::CRCInvalido},
      {Tipo::Ocorrencia, 0, Defeito::DataZero, Validade::Ok},
      {Tipo::Ocorrencia, 0, Defeito::Excessivo, Validade::Ok},
      {Tipo::Amostra, 4, Defeito::Curto, Validade::CurtoOuHeader},
      {Tipo::Amostra, 4, Defeito::Header, Validade::CurtoOuHeader},
      {Tipo::Amostra, 4, Defeito::CRC, Validade::CRCInvalido},
      {Tipo::Amostra, 4, Defeito::DataZero, Validade::Ok},
      // Padded past 418 bytes, a 4-lane datagram falls into the 8-lane
      // class, whose CRC bytes are then padding.
      {Tipo::Amostra, 4, Defeito::Excessivo, Validade::CRCInvalido},
      // 417 bytes are the 4-lane class, whose CRC bytes at 384 are lane data.
      {Tipo::Amostra, 8, Defeito::Curto, Validade::CRCInvalido},
      {Tipo::Amostra, 8, Defeito::Header, Validade::CurtoOuHeader},
      {Tipo::Amostra, 8, Defeito::CRC, Validade::CRCInvalido},
      {Tipo::Amostra, 8, Defeito::DataZero, Validade::Ok},
      {Tipo::Amostra, 8, Defeito::Excessivo, Validade::Ok},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.tipo) << "/" << c.faixas << " "
                                      << NomeDefeito(c.defeito));
    Bytes d;
    // The starting values are those of a sample, so its case in the switch only has to build the
    // bytes.
    TipoDatagrama tipoServidor = TipoDatagrama::Amostra;
    std::size_t buffer = kBufferAmostra;
    switch (c.tipo) {
      case Tipo::KeepAlive:
        d = MontarKeepAlive(3, 1, 12, 5, 13, 80);
        tipoServidor = TipoDatagrama::KeepAlive;
        buffer = kBufferKeepAlive;
        break;
      case Tipo::Ocorrencia:
        d = MontarOcorrencia(3, 1, kInstante);
        tipoServidor = TipoDatagrama::Ocorrencia;
        buffer = kBufferOcorrencia;
        break;
      case Tipo::Amostra:
        d = MontarAmostra(3, kEnvio, kInstante, 60, faixasDistintas(c.faixas)).valor();
        break;
    }
    // Kept from before the damage, since the expected size below is relative to it.
    const std::size_t tamanho = d.size();
    Estragar(d, c.tipo, c.faixas, c.defeito);
    switch (c.defeito) {
      case Defeito::Curto:
        // One byte less is enough to leave the size class: 418 becomes 417 and counts as a 4-lane
        // sample, 386 becomes 385 and is too short for either.
        EXPECT_EQ(d.size(), tamanho - 1);
        break;
      case Defeito::Excessivo:
        // Longer than the sample buffer whatever the type, so a sample is sure to be cut below.
        EXPECT_GT(d.size(), kBufferAmostra);
        break;
      default:
        // The wrong header, the wrong CRC and the zero date alter bytes in place and must keep the
        // length, or they would test the size rule instead.
        EXPECT_EQ(d.size(), tamanho);
    }
    // UDP hands over at most what the buffer holds and drops the rest of the datagram. The extra
    // bytes are lost here the same way, which lets an oversized datagram pass where its CRC is
    // still found in place.
    if (d.size() > buffer) d.resize(buffer);
    EXPECT_EQ(VerificarDatagrama(tipoServidor, d).validade, c.esperado);
  }
}

TEST(DatagramaSimulado, DataZeroZeraDiaEMesDeCadaInstante) {
  Bytes ocorrencia = MontarOcorrencia(3, 1, kInstante);
  Estragar(ocorrencia, Tipo::Ocorrencia, 0, Defeito::DataZero);
  // Only day and month are zeroed; the year and the time of day survive.
  EXPECT_EQ(DecodificarOcorrencia(ocorrencia).valor().instante, "2024-00-00 14:05:00");

  Bytes amostra = MontarAmostra(3, kEnvio, kInstante, 60, faixasDistintas(4)).valor();
  Estragar(amostra, Tipo::Amostra, 4, Defeito::DataZero);
  const auto campos = DecodificarAmostra(amostra, 4);
  ASSERT_TRUE(campos.ok());
  // The decoding itself succeeds and the validity test accepts such a datagram, as the table above
  // has it. This flag is what reports the bad date, while both texts still carry the zeros.
  EXPECT_FALSE(campos.valor().dataValida);
  EXPECT_EQ(campos.valor().instanteEnvio, "2024-00-00 14:06:30");
  EXPECT_EQ(campos.valor().instanteAmostra, "2024-00-00 14:05:00");

  // A keep-alive carries no instant: the defect does not apply to it.
  Bytes keepAlive = MontarKeepAlive(3, 1, 12, 5, 13, 80);
  const Bytes antes = keepAlive;
  EXPECT_FALSE(Aplicavel(Defeito::DataZero, Tipo::KeepAlive));
  // Calling `Estragar` with a defect that does not apply must leave the bytes, CRC included,
  // untouched.
  Estragar(keepAlive, Tipo::KeepAlive, 0, Defeito::DataZero);
  EXPECT_EQ(keepAlive, antes);
}

TEST(DatagramaSimulado, NomesDosDefeitos) {
  // The list is written by hand: a new `Defeito` has to be added here to be covered. An unknown
  // name gives an empty optional, which compares unequal to any defect.
  for (Defeito d : {Defeito::Curto, Defeito::Header, Defeito::CRC, Defeito::DataZero, Defeito::Excessivo}) {
    EXPECT_EQ(DefeitoDeNome(NomeDefeito(d)), d);
  }
  EXPECT_FALSE(DefeitoDeNome("long").has_value());
}

TEST(InstanteSimulado, CalendarioSemFuso) {
  struct Caso {
    // Seconds since 2000-01-01 00:00:00, with no time zone or daylight saving. For example (366 +
    // 59) * 86400 passes the 366 days of 2000 and the 31 + 28 of January and February, and lands
    // on 2001-03-01.
    std::int64_t segundos;
    const char* texto;
  };
  const std::vector<Caso> casos = {
      {0, "2000-01-01 00:00:00"},
      {59, "2000-01-01 00:00:59"},
      {86399, "2000-01-01 23:59:59"},
      {31 * 86400, "2000-02-01 00:00:00"},
      {59 * 86400, "2000-02-29 00:00:00"},  // 2000 is a leap year
      {60 * 86400, "2000-03-01 00:00:00"},
      {366 * 86400, "2001-01-01 00:00:00"},
      {(366 + 58) * 86400 + 86399, "2001-02-28 23:59:59"},
      {(366 + 59) * 86400, "2001-03-01 00:00:00"},  // 2001 is not
  };
  for (const Caso& c : casos) {
    EXPECT_EQ(TextoInstante(InstanteDe(c.segundos)), c.texto) << c.segundos;
    const auto lido = LerInstante(c.texto);
    ASSERT_TRUE(lido.ok()) << c.texto;
    EXPECT_EQ(SegundosDe(lido.valor()), c.segundos) << c.texto;
  }
  // Round trips across the whole century, one step a little over a day.
  for (std::int64_t s = 0; s < 100LL * 365 * 86400; s += 86400 + 3607) {
    // A step is 90007 s, one day plus 1 h 0 min 7 s, so the time of day moves along with the date.
    // The 36500 days of the loop stop 25 short of the full century; the last second of 2099 has
    // its own check below. ASSERT stops at the first mismatch instead of reporting thousands.
    ASSERT_EQ(SegundosDe(InstanteDe(s)), s);
  }
  EXPECT_EQ(TextoInstante(InstanteDe(SegundosDe(LerInstante("2099-12-31 23:59:59").valor()))),
            "2099-12-31 23:59:59");
  EXPECT_EQ(TextoInstante(InstanteDe(SegundosDe(LerInstante("2024-02-29 23:59:59").valor()) + 1)),
            "2024-03-01 00:00:00");
}

TEST(InstanteSimulado, TextosRecusados) {
  // Missing parts, wrong separators, years outside 2000 to 2099, days the month does not have, and
  // fields one past their range. The last three need strict digits and length: a lenient number
  // parser would take "0x" as 0, "+024" as 24, or ignore the trailing space.
  for (const char* texto : {"", "2024-03-09", "2024-03-09 14:05", "2024/03/09 14:05:00", "2024-03-09T14:05:00",
                            "1999-12-31 23:59:59", "2100-01-01 00:00:00", "2023-02-29 00:00:00",
                            "2024-13-01 00:00:00", "2024-04-31 00:00:00", "2024-01-00 00:00:00",
                            "2024-01-01 24:00:00", "2024-01-01 00:60:00", "2024-01-01 00:00:60",
                            "2024-01-01 00:00:0x", "+024-01-01 00:00:00", "2024-01-01 00:00:00 "}) {
    EXPECT_FALSE(LerInstante(texto).ok()) << texto;
  }
}

// ---------------------------------------------------------------------------
// Retransmission bookkeeping, driven by a hand-held clock.

class PendentesTeste : public ::testing::Test {
 protected:
  using Tempo = Pendentes::Tempo;

  // An 8-lane sample of the given unit. With a defect set the item counts as malformed, which
  // changes what happens at its deadline.
  Item item(int unidade, std::optional<Defeito> defeito = std::nullopt) {
    Item i;
    i.tipo = Tipo::Amostra;
    i.unidade = static_cast<std::uint8_t>(unidade);
    i.faixas = 8;
    i.defeito = defeito;
    return i;
  }
  // Runs the deadlines up to t0 + `ms` and returns who was given up.
  std::vector<Desfecho> vencer(int ms) {
    // `Vencer` reports in two ways: each retransmission goes through the callback, which only
    // records it here, and the items given up come back as the result.
    return pendentes.Vencer(t0 + std::chrono::milliseconds(ms), [this](const Bytes& d, std::uint16_t porta) {
      reenvios.emplace_back(d, porta);
    });
  }

  // A fixed point the tests add milliseconds to. No test here sleeps or reads a real clock, so the
  // deadlines are exact.
  const Tempo t0 = Tempo() + std::chrono::hours(1);
  // A 100 ms deadline and 3 sends in total. The first one, made by whoever registers the datagram,
  // counts, so at most two retransmissions follow.
  Pendentes pendentes{100ms, 3};
  std::vector<std::pair<Bytes, std::uint16_t>> reenvios;
};

TEST_F(PendentesTeste, ReenviaAposOPrazoAteDesistir) {
  // Sends fall at 0, 100 and 200 ms and the item is given up at 300 ms. The checks on either side
  // of each deadline show that it is inclusive: nothing at 99, a retransmission at exactly 100.
  pendentes.Registrar(1, Bytes{1, 2, 3}, 10026, item(7), t0);
  EXPECT_TRUE(pendentes.Ocupada(1));
  EXPECT_EQ(pendentes.ProximoPrazo(), t0 + 100ms);

  EXPECT_TRUE(vencer(99).empty());
  EXPECT_TRUE(reenvios.empty());
  EXPECT_TRUE(vencer(100).empty());
  ASSERT_EQ(reenvios.size(), 1u);
  EXPECT_EQ(reenvios[0], (std::pair<Bytes, std::uint16_t>{Bytes{1, 2, 3}, 10026}));
  // The next deadline counts from the retransmission.
  EXPECT_TRUE(vencer(199).empty());
  EXPECT_EQ(reenvios.size(), 1u);
  EXPECT_TRUE(vencer(200).empty());
  EXPECT_EQ(reenvios.size(), 2u);

  // Third send unanswered: given up, not sent a fourth time.
  const auto desistidos = vencer(300);
  EXPECT_EQ(reenvios.size(), 2u);
  ASSERT_EQ(desistidos.size(), 1u);
  EXPECT_FALSE(desistidos[0].confirmado);
  EXPECT_EQ(desistidos[0].envios, 3);
  EXPECT_EQ(desistidos[0].item.unidade, 7);
  // Giving up frees the key, so a later datagram can be filed under it, and with nothing pending
  // there is no next deadline to wait for.
  EXPECT_FALSE(pendentes.Ocupada(1));
  EXPECT_EQ(pendentes.Tamanho(), 0u);
  EXPECT_FALSE(pendentes.ProximoPrazo().has_value());
}

TEST_F(PendentesTeste, ConfirmacaoEncerraEMedeDesdeOPrimeiroEnvio) {
  pendentes.Registrar(1, Bytes{1}, 10025, item(1), t0);
  // Registered 10 ms later, its deadline is 110 ms, so the run up to 100 ms touches only key 1.
  pendentes.Registrar(2, Bytes{2}, 10026, item(2), t0 + 10ms);
  (void)vencer(100);  // the first goes out again
  ASSERT_EQ(reenvios.size(), 1u);

  const auto d = pendentes.Confirmar(1, t0 + 130ms);
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(d->confirmado);
  EXPECT_EQ(d->envios, 2);
  // Measured from the first send at 0 ms, not from the retransmission at 100 ms, which would give
  // 30 ms.
  EXPECT_EQ(d->latencia, 130ms);
  EXPECT_EQ(d->item.unidade, 1);
  // Its retransmission's acknowledgement, or any repeat, matches nothing.
  EXPECT_FALSE(pendentes.Confirmar(1, t0 + 140ms).has_value());

  const auto d2 = pendentes.Confirmar(2, t0 + 50ms);
  ASSERT_TRUE(d2.has_value());
  EXPECT_EQ(d2->envios, 1);
  // 50 ms minus its own registration at 10 ms. That this call passes an earlier time than the one
  // before does not matter, since only the two instants of the key count.
  EXPECT_EQ(d2->latencia, 40ms);

  // Nothing settled is sent again or given up later.
  EXPECT_TRUE(vencer(1000).empty());
  EXPECT_EQ(reenvios.size(), 1u);
}

TEST_F(PendentesTeste, ChaveReusadaNaoHerdaOPrazoAntigo) {
  pendentes.Registrar(5, Bytes{1}, 10026, item(1), t0);
  // Settled before its deadline, and the same key is taken again at the same instant. A deadline
  // entry left over from the first use must not fire for the second.
  ASSERT_TRUE(pendentes.Confirmar(5, t0 + 90ms).has_value());
  pendentes.Registrar(5, Bytes{2}, 10026, item(2), t0 + 90ms);
  // The first registration's deadline at 100 ms no longer applies.
  EXPECT_TRUE(vencer(150).empty());
  EXPECT_TRUE(reenvios.empty());
  // The second registration is due at 90 + 100 = 190 ms, and the bytes sent then must be its own.
  EXPECT_TRUE(vencer(190).empty());
  ASSERT_EQ(reenvios.size(), 1u);
  EXPECT_EQ(reenvios[0].first, Bytes{2});
}

TEST_F(PendentesTeste, MalformadoNuncaEReenviado) {
  pendentes.Registrar(9, Bytes{9}, 10025, item(3, Defeito::CRC), t0);
  // A malformed datagram gets its single send and one full deadline for a possible answer, then it
  // is given up, although the limit of 3 would allow two more sends.
  const auto desistidos = vencer(100);
  EXPECT_TRUE(reenvios.empty());
  ASSERT_EQ(desistidos.size(), 1u);
  EXPECT_EQ(desistidos[0].envios, 1);
  EXPECT_EQ(desistidos[0].item.defeito, Defeito::CRC);
}

TEST_F(PendentesTeste, AbandonarEncerraTudo) {
  for (Chave c = 1; c <= 5; ++c) pendentes.Registrar(c, Bytes{1}, 10026, item(1), t0);
  // Every pending item comes back as an unconfirmed outcome, without waiting for deadlines and
  // without a last send. The later run shows that no deadline survived.
  const auto abandonados = pendentes.Abandonar();
  EXPECT_EQ(abandonados.size(), 5u);
  for (const Desfecho& d : abandonados) EXPECT_FALSE(d.confirmado);
  EXPECT_EQ(pendentes.Tamanho(), 0u);
  EXPECT_TRUE(vencer(1000).empty());
  EXPECT_TRUE(reenvios.empty());
}

TEST(PercentilSimulado, PosicaoMaisProxima) {
  std::vector<std::chrono::microseconds> v;
  // Filled from 100 down to 1, so `Percentil` has to put the values in order itself.
  for (int i = 100; i >= 1; --i) v.emplace_back(i);
  EXPECT_EQ(Percentil(v, 0.50).count(), 50);
  EXPECT_EQ(Percentil(v, 0.99).count(), 99);
  EXPECT_EQ(Percentil(v, 1.0).count(), 100);
  // The rank is rounded up: 0.001 * 100 is 0.1, which becomes the first value, never a rank of
  // zero. Likewise 0.99 of a single value is that value.
  EXPECT_EQ(Percentil(v, 0.001).count(), 1);
  EXPECT_EQ(Percentil({std::chrono::microseconds(7)}, 0.99).count(), 7);
  // No samples give 0 rather than an access to an empty list, as in a run where nothing was
  // acknowledged.
  EXPECT_EQ(Percentil({}, 0.5).count(), 0);
}

// ---------------------------------------------------------------------------
// The command line.

Resultado<Opcoes> ler(std::vector<const char*> args) {
  // Stands in for the program name in argv[0]. Unlike a real argv the array has no closing null
  // pointer, so `LerOpcoes` must go by the count.
  args.insert(args.begin(), "telvora-sim");
  return LerOpcoes(static_cast<int>(args.size()), args.data());
}

TEST(OpcoesSimulador, ValoresLidos) {
  // Both spellings are used on purpose of coverage: the value as the next argument and after an
  // equals sign, as in "--units=256".
  const auto o = ler({"--host", "10.0.0.1", "--units=256", "--rate", "2500.5", "--count", "1000", "--mix",
                      "0,1,2,3", "--codes", "4,200", "--start", "2024-03-09 14:05:00", "--warmup", "0", "--timeout",
                      "150", "--tries", "5", "--malformed", "0.25", "--modes", "crc,zero-date", "--record", "r.tsv",
                      "--json", "--quiet", "--seed", "9", "--bind", "10.0.0.2", "--server-ports", "1,2,3",
                      "--unit-port", "4", "--window", "8"});
  ASSERT_TRUE(o.ok()) << o.erro().texto;
  const Opcoes& v = o.valor();
  EXPECT_EQ(v.servidor, "10.0.0.1");
  EXPECT_EQ(v.bind, "10.0.0.2");
  EXPECT_EQ(v.unidades, 256);
  EXPECT_DOUBLE_EQ(v.taxa, 2500.5);
  EXPECT_EQ(v.total, 1000u);
  EXPECT_FALSE(v.duracao.has_value());  // a count alone sets no duration
  // Four weights, the first for keep-alives: a mix that starts with 0 leaves only datagrams that
  // wait for an acknowledgement, which later tests use.
  EXPECT_EQ(v.mistura, (std::array<unsigned, 4>{0, 1, 2, 3}));
  EXPECT_EQ(v.codigos, (std::vector<std::uint8_t>{4, 200}));
  EXPECT_EQ(v.inicio, kInstante);
  EXPECT_EQ(v.aquecimento, 0ms);
  EXPECT_EQ(v.prazo, 150ms);
  EXPECT_EQ(v.tentativas, 5);
  EXPECT_DOUBLE_EQ(v.fracaoMalformada, 0.25);
  EXPECT_EQ(v.defeitos, (std::vector<Defeito>{Defeito::CRC, Defeito::DataZero}));
  EXPECT_EQ(v.registro, "r.tsv");
  // No option in the list names this flag; asking for a record file is expected to turn it on.
  EXPECT_TRUE(v.guardarDesfechos);
  EXPECT_TRUE(v.json);
  EXPECT_TRUE(v.silencioso);
  EXPECT_EQ(v.semente, 9u);
  EXPECT_EQ(v.portasServidor, (std::array<std::uint16_t, 3>{1, 2, 3}));
  EXPECT_EQ(v.portaLocal, 4);
  EXPECT_EQ(v.janela, 8);
}

TEST(OpcoesSimulador, PadroesSemContagemDuramDezSegundos) {
  const auto o = ler({"--host", "servidor"});
  ASSERT_TRUE(o.ok());
  // With neither a count nor a duration given the run still has an end.
  EXPECT_EQ(o.valor().duracao, std::chrono::milliseconds(10000));
  EXPECT_FALSE(o.valor().total.has_value());
  EXPECT_EQ(o.valor().portaLocal, 10024);
  EXPECT_EQ(o.valor().janela, 0);  // paced by --rate
  EXPECT_EQ(o.valor().portasServidor, (std::array<std::uint16_t, 3>{10024, 10025, 10026}));
  // Help must be accepted without --host, although an empty command line is refused for lack of
  // it.
  EXPECT_TRUE(ler({"--help"}).valor().ajuda);
}

TEST(OpcoesSimulador, Recusadas) {
  // Apart from the first and last, each case has a valid --host, so the refusal comes from the
  // option after it. Unit numbers end at 255, hence two units from 255 fail. Four zero weights
  // leave nothing to draw, and a window of 0 is refused even though 0 is the internal value for no
  // window.
  const std::vector<std::vector<const char*>> casos = {
      {},                                                  // no --host
      {"--host", "h", "--units", "0"},                     // 1..256
      {"--host", "h", "--units", "257"},
      {"--host", "h", "--units", "2", "--first-unit", "255"},  // past unit 255
      {"--host", "h", "--rate", "0"},
      {"--host", "h", "--rate", "fast"},
      {"--host", "h", "--count", "-1"},
      {"--host", "h", "--mix", "1,1,1"},
      {"--host", "h", "--mix", "0,0,0,0"},
      {"--host", "h", "--codes", "256"},
      {"--host", "h", "--codes", ""},
      {"--host", "h", "--start", "2024-02-30 00:00:00"},
      {"--host", "h", "--tries", "0"},
      {"--host", "h", "--timeout", "0"},
      {"--host", "h", "--malformed", "1.5"},
      {"--host", "h", "--modes", "crc,long"},
      {"--host", "h", "--server-ports", "1,2"},
      {"--host", "h", "--unit-port", "70000"},
      {"--host", "h", "--window", "0"},
      {"--host", "h", "--frobnicate"},
      {"--host"},  // value missing
  };
  for (const auto& c : casos) {
    std::string linha;
    for (const char* a : c) linha += std::string(a) + " ";
    EXPECT_FALSE(ler(c).ok()) << linha;
  }
}

// ---------------------------------------------------------------------------
// Whole runs against a stand-in server on loopback that checks every
// datagram with the server's validity test and acknowledges as the real
// one does: events and samples that pass, from the port they arrived on,
// to the unit's port. Its policy per unit says what it answers.

class ServidorFalso {
 public:
  // A unit without an entry in the map is treated as `Sempre`. `SoNaRetransmissao` leaves the
  // first copy of a datagram unanswered and answers the copies after it.
  enum class Politica { Sempre, SoNaRetransmissao, Nunca };

  explicit ServidorFalso(std::map<int, Politica> politicas) : politicas_(std::move(politicas)) {
    for (auto& s : sockets_) {
      // Port 0 lets the system pick a free port, so parallel test runs do not collide. A
      // constructor cannot use ASSERT, so a failure leaves the pointer empty and the test has to
      // check `Pronto`.
      auto aberto = SocketUDP::Abrir(0);
      EXPECT_TRUE(aberto.ok()) << aberto.erro().texto;
      if (aberto.ok()) s = aberto.valor();
    }
  }
  // Needed when a test leaves early on a failed ASSERT: destroying a thread that was not joined
  // ends the process. After an explicit `Parar` the thread list is already empty and nothing is
  // joined twice.
  ~ServidorFalso() { Parar(); }

  bool Pronto() const { return sockets_[0] && sockets_[1] && sockets_[2]; }
  // Only valid once `Pronto` is true, as the pointers are dereferenced. The order is keep-alive,
  // event, sample, the same as in `Iniciar`.
  std::array<std::uint16_t, 3> Portas() const {
    return {sockets_[0]->Porta(), sockets_[1]->Porta(), sockets_[2]->Porta()};
  }

  void Iniciar(std::uint16_t portaUnidade) {
    // Set before any thread starts, so the threads can read it without the mutex.
    portaUnidade_ = portaUnidade;
    const TipoDatagrama tipos[] = {TipoDatagrama::KeepAlive, TipoDatagrama::Ocorrencia, TipoDatagrama::Amostra};
    for (std::size_t i = 0; i < 3; ++i) {
      // The index and the type are captured by value because `tipos` and the loop variable are
      // gone while the threads still run.
      threads_.emplace_back([this, i, tipo = tipos[i]] { receber(*sockets_[i], tipo); });
    }
  }
  void Parar() {
    // All sockets are closed before the first join: a thread blocked in `Receber` only returns
    // once its own socket is shut down. The joins also make the threads' last writes visible, so
    // the results can be read afterwards without the mutex.
    for (auto& s : sockets_) {
      if (s) s->Encerrar();
    }
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  // Read after Parar.
  std::map<TipoDatagrama, int> validos, invalidos;
  // Acknowledgements sent, counted again when a retransmission is answered again.
  std::map<TipoDatagrama, int> confirmados;
  std::set<std::tuple<int, int, std::string>> instantes;  // (port kind, unit, instant), valid ones
  int repetidos = 0;  // valid datagrams seen before (retransmissions)
  // Per unit, the most events and samples seen and not yet acknowledged at
  // once: what the unit had waiting, since it learns of an acknowledgement
  // only after it was sent.
  std::map<int, int> maisEmEspera;

 private:
  void receber(SocketUDP& s, TipoDatagrama tipo) {
    std::array<std::uint8_t, 1024> buffer{};
    for (;;) {
      Endereco de;
      auto n = s.Receber(buffer, de);
      if (!n) {
        // A failed read ends the thread only if the socket was closed by `Parar`; any other error
        // is skipped and the loop goes on.
        if (s.Encerrado()) return;
        continue;
      }
      const std::span<const std::uint8_t> d(buffer.data(), n.valor());
      const Verificacao v = VerificarDatagrama(tipo, d);
      // The three threads share the counters and sets, so the lock lasts until the end of this
      // round. Receiving and checking stay outside it.
      std::lock_guard trava(mutex_);
      if (!v.ok()) {
        ++invalidos[tipo];
        continue;
      }
      ++validos[tipo];
      // A keep-alive is counted but never answered, so it enters neither the waiting count nor the
      // instants.
      if (tipo == TipoDatagrama::KeepAlive) continue;
      // `d` only views the buffer, which the next read overwrites; the sets need bytes of their
      // own.
      const Bytes copia(d.begin(), d.end());
      // A retransmission is recognised by identical bytes. This relies on two new datagrams never
      // being equal, which their differing instants and marks have to ensure.
      const bool repetido = !vistos_.insert(copia).second;
      if (repetido) ++repetidos;
      // Only a first copy raises the number waiting; a retransmission is the same datagram still
      // waiting. The increment comes before the comparison, so the first datagram already gives a
      // maximum of 1.
      if (!repetido) maisEmEspera[d[1]] = std::max(maisEmEspera[d[1]], ++emEspera_[d[1]]);
      std::string instante;
      if (tipo == TipoDatagrama::Ocorrencia) {
        instante = DecodificarOcorrencia(d).valor().instante;
      } else {
        instante = DecodificarAmostra(d, v.faixas).valor().instanteAmostra;
      }
      instantes.emplace(static_cast<int>(tipo), d[1], instante);
      const auto politica = politicas_.contains(d[1]) ? politicas_.at(d[1]) : Politica::Sempre;
      if (politica == Politica::Nunca || (politica == Politica::SoNaRetransmissao && !repetido)) continue;
      const auto confirmacao = MontarConfirmacao(d[0], d[1], v.crcAlto, v.crcBaixo);
      (void)s.Enviar(confirmacao, de, portaUnidade_);
      ++confirmados[tipo];
      // Counted down only for the first acknowledgement of each datagram. If a late retransmission
      // were answered and counted again, the number waiting would fall too low and hide a breach
      // of the window.
      if (confirmadosUmaVez_.insert(copia).second) --emEspera_[d[1]];
    }
  }

  // Never changed after construction, which is why the threads may share it.
  const std::map<int, Politica> politicas_;
  std::array<std::shared_ptr<SocketUDP>, 3> sockets_;
  std::vector<std::thread> threads_;
  std::uint16_t portaUnidade_ = 0;
  // Guards the two sets and the waiting count below as well as the public counters and maps.
  std::mutex mutex_;
  std::set<Bytes> vistos_;
  std::set<Bytes> confirmadosUmaVez_;
  std::map<int, int> emEspera_;
};

Opcoes opcoesLocais(const ServidorFalso& servidor) {
  Opcoes o;
  o.servidor = "127.0.0.1";
  o.bind = "127.0.0.1";
  o.portasServidor = servidor.Portas();
  // 0 lets the system choose the unit port; the number is known only after opening, through
  // `PortaUnidade`.
  o.portaLocal = 0;
  o.inicio = kInstante;
  o.aquecimento = 0ms;
  // Roomy for a sanitizer build on a busy machine: an acknowledgement that
  // is merely slow must not look like a lost one.
  o.prazo = 400ms;
  o.tentativas = 3;
  o.taxa = 2000;
  o.guardarDesfechos = true;
  return o;
}

// A whole run of `o` against `servidor`, which is stopped afterwards.
Resumo rodarContra(ServidorFalso& servidor, const Opcoes& o) {
  // The order is fixed: opening binds the unit port, the server needs that number before it can
  // answer, and only then may the run start sending. Stopping the server last lets the caller read
  // its counters.
  auto sim = Simulador::Abrir(o);
  EXPECT_TRUE(sim.ok()) << sim.erro().texto;
  if (!sim.ok()) return {};
  servidor.Iniciar(sim.valor()->PortaUnidade());
  Resumo r = sim.valor()->Executar(nullptr);
  servidor.Parar();
  return r;
}

TEST(SimuladorContraServidorFalso, ConfirmaReenviaEDesiste) {
  using P = ServidorFalso::Politica;
  // Unit 10 has no entry and is answered at once. Of the two others, 11 is answered from the
  // second copy on and 12 never.
  ServidorFalso servidor({{11, P::SoNaRetransmissao}, {12, P::Nunca}});
  ASSERT_TRUE(servidor.Pronto());
  Opcoes o = opcoesLocais(servidor);
  o.unidades = 3;
  o.primeiraUnidade = 10;
  o.total = 90;
  const Resumo r = rodarContra(servidor, o);

  // Each unit introduces itself, then the 90 new datagrams go round the
  // three units in turn.
  EXPECT_EQ(r.novos, 90u);
  // The 90 new datagrams plus one opening keep-alive from each of the 3 units.
  EXPECT_EQ(r.keepAlives + r.ocorrencias + r.amostras4 + r.amostras8, 93u);
  EXPECT_EQ(servidor.validos[TipoDatagrama::KeepAlive], static_cast<int>(r.keepAlives));
  EXPECT_TRUE(servidor.invalidos.empty());
  EXPECT_GT(r.ocorrencias, 0u);
  EXPECT_GT(r.amostras4, 0u);
  EXPECT_GT(r.amostras8, 0u);

  std::map<int, int> porUnidade;  // acknowledged kinds per unit
  std::map<int, int> desistidosPorUnidade;
  for (const Desfecho& d : r.desfechos) {
    EXPECT_FALSE(d.item.defeito.has_value());
    if (d.confirmado) {
      ++porUnidade[d.item.unidade];
      // The 1 for unit 10 holds only while its answer arrives within the 400 ms deadline.
      EXPECT_EQ(d.envios, d.item.unidade == 11 ? 2 : 1);
    } else {
      ++desistidosPorUnidade[d.item.unidade];
      EXPECT_EQ(d.envios, 3);
    }
  }
  const std::uint64_t confirmaveis = r.ocorrencias + r.amostras4 + r.amostras8;
  // One outcome for each datagram that awaits an acknowledgement, however often it was sent;
  // keep-alives have none.
  EXPECT_EQ(r.desfechos.size(), confirmaveis);
  EXPECT_EQ(r.confirmados + r.desistidos, confirmaveis);
  EXPECT_EQ(r.abandonados, 0u);
  EXPECT_EQ(r.desistidos, static_cast<std::uint64_t>(desistidosPorUnidade[12]));
  // The lookup of key 12 above creates the entry if it was missing, so a size of 1 says that no
  // other unit was given up.
  EXPECT_EQ(desistidosPorUnidade.size(), 1u);  // only unit 12 goes unanswered
  EXPECT_GT(porUnidade[10], 0);
  EXPECT_GT(porUnidade[11], 0);
  // `count` rather than `[]`, which would insert unit 12 and find zero.
  EXPECT_EQ(porUnidade.count(12), 0u);
  // Unit 11: one retransmission each; unit 12: two each.
  EXPECT_EQ(r.retransmissoes, static_cast<std::uint64_t>(porUnidade[11] + 2 * desistidosPorUnidade[12]));
  // The server's count of repeated bytes must match the simulator's own: a retransmission is the
  // same datagram, not a rebuilt one.
  EXPECT_EQ(servidor.repetidos, static_cast<int>(r.retransmissoes));
  EXPECT_EQ(r.confirmacoesSemPar, 0u);
  EXPECT_EQ(r.confirmacoesInvalidas, 0u);
  // Unit 12's datagrams were given up, so the run does not count as complete.
  EXPECT_FALSE(r.Completo());
  EXPECT_GT(r.p99.count(), 0);
  EXPECT_LE(r.p50, r.p99);
  EXPECT_LE(r.p99, r.maximo);

  // Instants: per unit and kind, one second apart from the start, so no
  // new datagram repeats an earlier one.
  std::map<std::pair<int, int>, std::set<std::string>> porTipo;
  for (const auto& [tipo, unidade, instante] : servidor.instantes) porTipo[{tipo, unidade}].insert(instante);
  for (const Desfecho& d : r.desfechos) {
    const int tipo = static_cast<int>(d.item.tipo == Tipo::Ocorrencia ? TipoDatagrama::Ocorrencia
                                                                       : TipoDatagrama::Amostra);
    const auto& conjunto = porTipo[std::pair<int, int>(tipo, d.item.unidade)];
    EXPECT_TRUE(conjunto.contains(TextoInstante(d.item.instante)));
  }
  std::size_t distintos = 0;
  for (const auto& [chave, conjunto] : porTipo) {
    distintos += conjunto.size();
    EXPECT_TRUE(conjunto.contains("2024-03-09 14:05:00"));
    // The texts sort in time order, so the last of the set is the latest instant. With n distinct
    // seconds from 14:05:00 on, it must be the start plus n - 1: ten instants end at 14:05:09. A
    // later end would mean a gap.
    EXPECT_EQ(*conjunto.rbegin(),
              TextoInstante(InstanteDe(SegundosDe(kInstante) + static_cast<std::int64_t>(conjunto.size()) - 1)));
  }
  // As many different instants as datagrams, so none was used twice within a unit and kind.
  EXPECT_EQ(distintos, confirmaveis);
}

// A window holds each unit to that many unanswered datagrams, however
// high the rate; without one the rate alone decides. Unit 1 is answered
// only on a retransmission, so its first sends stay unanswered for a
// whole timeout.
TEST(SimuladorContraServidorFalso, JanelaLimitaOQueCadaUnidadeTemEmEspera) {
  struct Caso {
    int janela;
    // With window 5 exactly 5 wait at once. Without a window all 30 of unit 1 go out well before
    // the first 150 ms deadline, and none is answered until it is sent again.
    int maisEmEsperaDaUnidade1;
  };
  // 61 datagrams over two units: 31 for unit 0, 30 for unit 1.
  for (const Caso c : {Caso{5, 5}, Caso{0, 30}}) {
    SCOPED_TRACE(c.janela);
    using P = ServidorFalso::Politica;
    ServidorFalso servidor({{1, P::SoNaRetransmissao}});
    ASSERT_TRUE(servidor.Pronto());
    Opcoes o = opcoesLocais(servidor);
    o.unidades = 2;
    o.total = 61;
    o.mistura = {0, 1, 1, 1};  // every new datagram waits for its answer
    o.taxa = 1e6;              // all at once, unless a window holds them back
    o.janela = c.janela;
    o.prazo = 150ms;
    o.tentativas = 10;  // nothing given up, even on a slow machine
    const Resumo r = rodarContra(servidor, o);

    EXPECT_EQ(r.novos, 61u);
    EXPECT_TRUE(r.Completo()) << TextoResumo(r);
    std::map<int, int> porUnidade;
    for (const Desfecho& d : r.desfechos) {
      ++porUnidade[d.item.unidade];
      if (d.item.unidade == 1) {
        EXPECT_GE(d.envios, 2);
      }
    }
    // The datagrams take turns from unit 0, so the odd one of the 61 falls to it.
    EXPECT_EQ(porUnidade, (std::map<int, int>{{0, 31}, {1, 30}}));
    // Each of unit 1's 30 needs at least one more send; a slow machine may add others, hence no
    // exact number.
    EXPECT_GE(r.retransmissoes, 30u);
    EXPECT_EQ(servidor.maisEmEspera[1], c.maisEmEsperaDaUnidade1);
    if (c.janela > 0) {
      // Unit 0 is answered at once, so how many of its datagrams overlap depends on timing; only
      // the bounds are certain.
      EXPECT_LE(servidor.maisEmEspera[0], c.janela);
      EXPECT_GE(servidor.maisEmEspera[0], 1);
    }
  }
}

TEST(SimuladorContraServidorFalso, MalformadosNaoSaoReenviados) {
  ServidorFalso servidor({});
  ASSERT_TRUE(servidor.Pronto());
  Opcoes o = opcoesLocais(servidor);
  o.unidades = 2;
  o.total = 200;
  // Applies to all new datagrams, not to the keep-alives that open the run.
  o.fracaoMalformada = 1;
  const Resumo r = rodarContra(servidor, o);

  EXPECT_EQ(r.malformados, 200u);
  EXPECT_EQ(r.retransmissoes, 0u);
  // Malformed datagrams are tallied apart and enter neither number, whether the server answered
  // them or not. That is also why the run still counts as complete.
  EXPECT_EQ(r.confirmados + r.desistidos, 0u);
  EXPECT_TRUE(r.Completo());
  // Exactly the accepted malformations (zero dates, oversized 8-lane
  // samples and events) were acknowledged, each under the key it was
  // filed with.
  int aceitos = 0;
  std::map<Defeito, int> porDefeito;
  for (const Desfecho& d : r.desfechos) {
    ASSERT_TRUE(d.item.defeito.has_value());
    ++porDefeito[*d.item.defeito];
    // The same verdicts as in the table of defects above: an oversized 4-lane sample lands in the
    // 8-lane class and fails its CRC, while an event or an 8-lane sample still has its CRC in
    // place. Keep-alives never appear here, having no outcome.
    const bool aceito = *d.item.defeito == Defeito::DataZero ||
                        (*d.item.defeito == Defeito::Excessivo && (d.item.tipo == Tipo::Ocorrencia || d.item.faixas == 8));
    EXPECT_EQ(d.confirmado, aceito) << NomeDefeito(*d.item.defeito) << " " << d.item.faixas;
    aceitos += aceito ? 1 : 0;
  }
  EXPECT_EQ(porDefeito.size(), 5u);  // every mode drawn
  EXPECT_EQ(static_cast<int>(r.malformadosConfirmados), aceitos);
  // Nothing is retransmitted in this run, so each accepted datagram is answered once and the two
  // sides can be compared directly.
  EXPECT_EQ(servidor.confirmados[TipoDatagrama::Ocorrencia] + servidor.confirmados[TipoDatagrama::Amostra],
            aceitos);
  // Only the opening keep-alives and the oversized keep-alives pass there.
  EXPECT_GT(servidor.invalidos[TipoDatagrama::KeepAlive], 0);
  EXPECT_GT(servidor.invalidos[TipoDatagrama::Ocorrencia], 0);
  EXPECT_GT(servidor.invalidos[TipoDatagrama::Amostra], 0);
}

TEST(SimuladorContraServidorFalso, PararDuasVezesAbandonaOQueEspera) {
  ServidorFalso servidor({{0, ServidorFalso::Politica::Nunca}});
  ASSERT_TRUE(servidor.Pronto());
  Opcoes o = opcoesLocais(servidor);
  o.prazo = 60000ms;  // nothing would settle on its own for minutes
  o.total.reset();
  o.duracao = 60000ms;
  o.taxa = 200;
  auto sim = Simulador::Abrir(o);
  ASSERT_TRUE(sim.ok()) << sim.erro().texto;
  servidor.Iniciar(sim.valor()->PortaUnidade());
  Simulador& s = *sim.valor();
  // `Executar` blocks this thread, so the stop has to come from another. By 300 ms, at 200 a
  // second, some 60 datagrams have been due. The two calls in a row must end the run without
  // waiting for the 60 s deadlines.
  std::thread parador([&s] {
    std::this_thread::sleep_for(300ms);
    s.Parar();
    s.Parar();
  });
  const auto antes = std::chrono::steady_clock::now();
  const Resumo r = s.Executar(nullptr);
  // `Executar` may return before the second call to `Parar` is made, so the thread is joined while
  // the simulator it refers to still exists.
  parador.join();
  servidor.Parar();
  // Half of the 60 s that the duration or a deadline would take, so only the calls to `Parar` can
  // explain a return within it.
  EXPECT_LT(std::chrono::steady_clock::now() - antes, 30s);
  EXPECT_GT(r.novos, 0u);
  EXPECT_GT(r.abandonados, 0u);
  EXPECT_EQ(r.confirmados, 0u);
  EXPECT_FALSE(r.Completo());
}

// ---------------------------------------------------------------------------
// The executable: exit status, JSON line, outcome record.

int rodar(const std::string& comando, std::string& saida) {
  // The command runs through the shell and only its standard output is read; error messages arrive
  // only if the command adds 2>&1. The text is appended to `saida`, which the caller clears
  // between runs.
  FILE* p = ::popen(comando.c_str(), "r");
  if (p == nullptr) return -1;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) saida.append(buffer, n);
  const int status = ::pclose(p);
  // A program killed by a signal has no exit status and gives -1, which no regular exit, 0 to 255,
  // can be mistaken for.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ExecutavelSimulador, AjudaEOpcaoRuim) {
  std::string saida;
  EXPECT_EQ(rodar(std::string(TELVORA_SIM_BINARY) + " --help", saida), 0);
  EXPECT_NE(saida.find("Usage: telvora-sim --host ADDR"), std::string::npos);
  saida.clear();
  // 300 is above the limit of 256 units. The name of the option must appear in the message, so the
  // user sees which one was refused.
  EXPECT_EQ(rodar(std::string(TELVORA_SIM_BINARY) + " --host 127.0.0.1 --units 300 2>&1", saida), 1);
  EXPECT_NE(saida.find("--units"), std::string::npos) << saida;
}

TEST(ExecutavelSimulador, JsonERegistro) {
  ServidorFalso servidor({});
  ASSERT_TRUE(servidor.Pronto());
  // The binary binds the unit port itself: find a free one to tell it.
  auto livre = SocketUDP::Abrir(0);
  ASSERT_TRUE(livre.ok());
  const std::uint16_t portaUnidade = livre.valor()->Porta();
  // Dropping the last pointer closes the socket and frees the port, which the program could not
  // bind while it was held here.
  livre.valor().reset();
  servidor.Iniciar(portaUnidade);

  const std::string registro = ::testing::TempDir() + "/telvora-sim-registro.tsv";
  const auto portas = servidor.Portas();
  // The keep-alive weight is 0, so all 40 new datagrams need an acknowledgement and the counts
  // below are exact. The start instant is quoted because it holds a space and the shell would
  // split it.
  const std::string comando =
      fmt::format("{} --host 127.0.0.1 --bind 127.0.0.1 --server-ports {},{},{} --unit-port {} --units 4 "
                  "--count 40 --rate 1000 --mix 0,1,1,1 --warmup 0 --timeout 400 --start '2024-03-09 14:05:00' "
                  "--record {} --json --quiet",
                  TELVORA_SIM_BINARY, portas[0], portas[1], portas[2], portaUnidade, registro);
  std::string saida;
  const int status = rodar(comando, saida);
  servidor.Parar();
  EXPECT_EQ(status, 0) << saida;
  EXPECT_NE(saida.find("\"units\":4,"), std::string::npos) << saida;
  // The comma is part of the text searched for, so 400 would not pass for 40.
  EXPECT_NE(saida.find("\"new\":40,"), std::string::npos) << saida;
  EXPECT_NE(saida.find("\"acked\":40,"), std::string::npos) << saida;
  EXPECT_NE(saida.find("\"given_up\":0,"), std::string::npos) << saida;
  // With --json and --quiet the output is a single line, which a script can parse as it stands.
  EXPECT_EQ(std::count(saida.begin(), saida.end(), '\n'), 1);

  std::ifstream arquivo(registro);
  std::string linha;
  int linhas = 0;
  std::set<std::string> vistas;
  while (std::getline(arquivo, linha)) {
    ++linhas;
    // `rfind` from position 0 finds the text only at the very start, so this tests the first
    // column of the record.
    EXPECT_EQ(linha.rfind("acked\t", 0), 0u) << linha;
    // Two equal lines would mean that one outcome was written twice.
    EXPECT_TRUE(vistas.insert(linha).second) << linha;
  }
  EXPECT_EQ(linhas, 40);
  // Unit 0's first event or sample carries the start instant.
  EXPECT_TRUE(std::any_of(vistas.begin(), vistas.end(), [](const std::string& l) {
    // The tabs on both sides pin whole columns: the unit is exactly 0, not a number ending in 0,
    // and the instant follows right after it.
    return l.find("\t0\t2024-03-09 14:05:00\t") != std::string::npos;
  }));
  std::remove(registro.c_str());
}

}  // namespace
}  // namespace telvora::sim

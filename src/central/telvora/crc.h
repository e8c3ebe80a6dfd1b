// The datagram protocol spoken with the units: byte layouts, the CRC that
// protects them, the validity test of each kind, the decoders, the text of
// an instant and the acknowledgement bytes. Pure functions over byte spans:
// no I/O, no state, safe from any thread.
//
// Wire conventions: offsets count from 0; one-byte fields are unsigned;
// 16-bit fields are big-endian (high byte at the lower offset); byte 0 names
// the kind, byte 1 is the unit number. The CRC (CRC-16/MODBUS) travels HIGH
// byte first, the reverse of Modbus RTU. A datagram may be longer than its
// layout: the extra bytes are accepted and never read.
//
// Keep-alive, to port 10024, 9 bytes or more:
//   +----+------+--------+-------+-------+-------+-------+-------+-------+
//   | 0  |  1   |   2    |   3   |   4   |   5   |   6   |   7   |   8   |
//   |0x2E| unit | version|supply1|supply2| batt1 | batt2 | CRC hi| CRC lo|
//   +----+------+--------+-------+-------+-------+-------+-------+-------+
//   CRC over bytes 0..6 (7 bytes).
//
// Event, to port 10025, 13 bytes or more:
//   +----+------+-----+------+-----+-----+----+----+-----+-----+-------+-------+
//   | 0  |  1   | 2-3 |  4   |  5  |  6  | 7  | 8  |  9  | 10  |  11   |  12   |
//   |0x3E| unit | --  | code | day | mon | yr | hr | min | sec | CRC hi| CRC lo|
//   +----+------+-----+------+-----+-----+----+----+-----+-----+-------+-------+
//   CRC over bytes 0..10 (11 bytes).
//
// Sample, to port 10026; the length alone gives the size class:
//   0      0x4E
//   1      unit
//   2-3    not read
//   4-9    send instant: day, month, year, hour, minute, second
//   10-13  not read
//   14-19  sample instant: day, month, year, hour, minute, second
//   20     sample period, shared by every lane
//   21..   L lane records of 49 bytes, record j at 21 + 49*j
//   4-lane class, 386..417 bytes: records end at 216; 217..383 not read
//     but covered; CRC hi, lo at 384, 385; CRC over bytes 0..383 (384).
//   8-lane class, 418 bytes or more: records end at 412; 413..415 not
//     read; CRC hi, lo at 416, 417; CRC over bytes 0..403 (404) only, so
//     bytes 404..415 (the tail of the eighth record and 413..415) are
//     outside the check.
//
// Lane record (49 bytes, offsets inside the record, 16-bit fields big-endian):
//   0            lane byte; lane number = lane byte + 1 (0 -> 1, 255 -> 256)
//   1 + 2k       category value k, k = 0..9
//   21 + 2k      speed value k, k = 0..9
//   41 mean speed, 43 mean length, 45 mean gap, 47 mean occupancy
//
// Acknowledgement, from the server to the unit's port 10024, 4 bytes:
//   header of the acknowledged datagram (0x3E or 0x4E), its unit number,
//   its CRC high byte, its CRC low byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "telvora/resultado.h"

namespace telvora {

inline constexpr std::uint8_t kHeaderKeepAlive = 0x2E;   // '.'
inline constexpr std::uint8_t kHeaderOcorrencia = 0x3E;  // '>'
inline constexpr std::uint8_t kHeaderAmostra = 0x4E;     // 'N'

inline constexpr std::uint16_t kPortaKeepAlive = 10024;
inline constexpr std::uint16_t kPortaOcorrencia = 10025;
inline constexpr std::uint16_t kPortaAmostra = 10026;
// Where every acknowledgement goes, whatever the datagram's source port.
inline constexpr std::uint16_t kPortaConfirmacao = 10024;

// The fixed receive buffer of each port.
inline constexpr std::size_t kBufferKeepAlive = 256;
inline constexpr std::size_t kBufferOcorrencia = 512;
inline constexpr std::size_t kBufferAmostra = 1024;

// Layout lengths, which are also the smallest accepted lengths.
inline constexpr std::size_t kTamanhoKeepAlive = 9;
inline constexpr std::size_t kTamanhoOcorrencia = 13;
inline constexpr std::size_t kTamanhoAmostra4 = 386;
inline constexpr std::size_t kTamanhoAmostra8 = 418;
inline constexpr std::size_t kTamanhoConfirmacao = 4;

inline constexpr std::size_t kTamanhoFaixa = 49;

// CRC-16/MODBUS (poly 0xA001 reflected, init 0xFFFF, no final XOR) over
// every byte of `dados`. "123456789" gives 0x4B37.
std::uint16_t CalcularCRC(std::span<const std::uint8_t> dados);

inline constexpr std::uint8_t ByteAlto(std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); }
inline constexpr std::uint8_t ByteBaixo(std::uint16_t v) { return static_cast<std::uint8_t>(v & 0xFF); }

enum class TipoDatagrama { KeepAlive, Ocorrencia, Amostra };

// Byte 0 of every datagram of the kind.
constexpr std::uint8_t HeaderDe(TipoDatagrama tipo) {
  switch (tipo) {
    case TipoDatagrama::KeepAlive: return kHeaderKeepAlive;
    case TipoDatagrama::Ocorrencia: return kHeaderOcorrencia;
    case TipoDatagrama::Amostra: return kHeaderAmostra;
  }
  return 0;
}

enum class Validade {
  Ok,
  CurtoOuHeader,  // shorter than the kind's layout, or byte 0 is not its header
  CRCInvalido,    // the CRC bytes differ from the CRC of the covered bytes
};

// The verdict of VerificarDatagrama.
struct Verificacao {
  Validade validade = Validade::CurtoOuHeader;
  // For Ok and CRCInvalido: the two CRC bytes as they stood in the datagram
  // (high first) and the two bytes of the CRC computed over the covered
  // range. Equal pairs when Ok. Zero for CurtoOuHeader.
  std::uint8_t crcAlto = 0, crcBaixo = 0;
  std::uint8_t calcAlto = 0, calcBaixo = 0;
  // Samples only, once length and header passed: 4 or 8 (the size class).
  // 0 for the other kinds and for CurtoOuHeader.
  int faixas = 0;

  bool ok() const { return validade == Validade::Ok; }
};

// The validity test of a received datagram of the given kind: length and
// header byte, then (samples) the size class, then the CRC over the covered
// bytes against the two CRC bytes, high byte first. `datagrama` is exactly
// the received bytes.
Verificacao VerificarDatagrama(TipoDatagrama tipo, std::span<const std::uint8_t> datagrama);

// "20%02d-%02d-%02d %02d:%02d:%02d" from the six instant bytes in wire order
// (day, month, year, hour, minute, second), printed year first. No range
// test: year 0 gives 2000, year 100 gives 20100.
std::string TextoInstante(std::span<const std::uint8_t, 6> bytes);

// The decoders read only a datagram that is at least as long as its layout
// (an Erro otherwise); they do not look at the header byte or the CRC, which
// is VerificarDatagrama's job. Call them on datagrams that passed it.

struct CamposKeepAlive {
  int unidade = 0;
  int versao = 0;
  std::string fonte;    // "%d,%d" of bytes 3, 4
  std::string bateria;  // "%d,%d" of bytes 5, 6
};
Resultado<CamposKeepAlive> DecodificarKeepAlive(std::span<const std::uint8_t> datagrama);

struct CamposOcorrencia {
  int unidade = 0;
  int codigo = 0;
  std::string instante;   // bytes 5..10 as TextoInstante
  std::uint16_t crc = 0;  // the CRC bytes 11, 12 as one value
};
Resultado<CamposOcorrencia> DecodificarOcorrencia(std::span<const std::uint8_t> datagrama);

// One lane record, values as the unit sent them (no scale, no range).
struct DadosFaixa {
  std::int64_t IDFaixa = 0;  // lane byte + 1, 1..256
  std::int64_t TempoAm = 0;  // datagram byte 20, the same in every record
  std::array<std::int64_t, 10> Categorias{};
  std::array<std::int64_t, 10> Veloc{};
  std::int64_t VelocMedia = 0;
  std::int64_t ComprMedio = 0;
  std::int64_t GapMedio = 0;
  std::int64_t OcupMedia = 0;
};

struct CamposAmostra {
  int unidade = 0;
  std::string instanteEnvio;    // bytes 4..9
  std::string instanteAmostra;  // bytes 14..19
  // The date test: the day and month bytes of both instants (4, 5, 14, 15)
  // are all non-zero. Nothing else of the instants is tested.
  bool dataValida = false;
  std::vector<DadosFaixa> faixas;  // `faixas` records, in datagram order
};
// `faixas` is the size class from VerificarDatagrama (4 or 8); an Erro for
// any other value or when the datagram is shorter than that class's layout.
Resultado<CamposAmostra> DecodificarAmostra(std::span<const std::uint8_t> datagrama, int faixas);

// The four bytes that acknowledge a datagram: its header, its unit number,
// its two CRC bytes in the order they stood in it.
std::array<std::uint8_t, kTamanhoConfirmacao> MontarConfirmacao(std::uint8_t header, std::uint8_t unidade,
                                                               std::uint8_t crcAlto, std::uint8_t crcBaixo);

}  // namespace telvora

// What a simulated unit puts on the wire, built byte by byte from the
// protocol's layouts, and the acknowledgements it gets back.
//
// This code path is deliberately separate from the server's: only the CRC
// function is shared, and every offset, header byte and size class is
// written out here again. A misread offset on either side then shows up as a
// disagreement between the two instead of being mirrored by both.
//
// Wire facts used here (offsets from 0, 16-bit fields big-endian, CRC-16
// sent high byte first):
//   keep-alive  9 bytes  0x2E unit version supply1 supply2 batt1 batt2 CRC(0..6)@7
//   event      13 bytes  0x3E unit -- -- code day mon yr hr min sec CRC(0..10)@11
//   sample    386 bytes  0x4E unit -- -- send instant@4 -- x4 sample instant@14
//                        period@20, 4 lane records of 49 bytes at 21, CRC(0..383)@384
//             418 bytes  the same with 8 lane records, CRC(0..403)@416
//   acknowledgement 4 bytes: header (0x3E/0x4E), unit, CRC high, CRC low.
// Bytes 2 and 3 of events and samples are not read by the server but are
// covered by the CRC; the simulator writes a tag there when two datagrams
// waiting for acknowledgement would otherwise carry the same CRC.
//
// Pure functions over values: no I/O, no state, safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "telvora/resultado.h"

namespace telvora::sim {

using Bytes = std::vector<std::uint8_t>;

enum class Tipo { KeepAlive, Ocorrencia, Amostra };

inline constexpr std::uint8_t kHeaderKeepAlive = 0x2E;
inline constexpr std::uint8_t kHeaderOcorrencia = 0x3E;
inline constexpr std::uint8_t kHeaderAmostra = 0x4E;

inline constexpr std::uint16_t kPortaKeepAlive = 10024;
inline constexpr std::uint16_t kPortaOcorrencia = 10025;
inline constexpr std::uint16_t kPortaAmostra = 10026;
// The unit's own port, where every acknowledgement arrives.
inline constexpr std::uint16_t kPortaUnidade = 10024;

inline constexpr std::size_t kTamanhoKeepAlive = 9;
inline constexpr std::size_t kTamanhoOcorrencia = 13;
inline constexpr std::size_t kTamanhoAmostra4 = 386;
inline constexpr std::size_t kTamanhoAmostra8 = 418;
inline constexpr std::size_t kTamanhoRegistroFaixa = 49;
inline constexpr std::size_t kTamanhoConfirmacao = 4;
// Longer than the server's largest receive buffer (1024 bytes, port 10026),
// so an oversized datagram reaches every port cut to that port's buffer.
inline constexpr std::size_t kTamanhoExcessivo = 1100;

// A unit's wall-clock instant as it travels: six bytes in the order day,
// month, year within the century, hour, minute, second.
struct Instante {
  int dia = 1, mes = 1, ano = 0, hora = 0, minuto = 0, segundo = 0;
  bool operator==(const Instante&) const = default;
};

// Calendar arithmetic without time zones, over the years 2000 to 2099 that
// the year byte can name. SegundosDe counts from 2000-01-01 00:00:00.
Instante InstanteDe(std::int64_t segundosDesde2000);
std::int64_t SegundosDe(const Instante& instante);
// Reads "YYYY-MM-DD HH:MM:SS" (year 2000 to 2099, a real date and time).
Resultado<Instante> LerInstante(std::string_view texto);
// "20YY-MM-DD HH:MM:SS", the text the server stores for these six bytes.
std::string TextoInstante(const Instante& instante);

// One lane record of a sample datagram. `byteFaixa` is the lane byte as
// sent: the server stores it as lane number byteFaixa + 1.
struct Faixa {
  std::uint8_t byteFaixa = 0;
  std::array<std::uint16_t, 10> categorias{};
  std::array<std::uint16_t, 10> velocidades{};
  std::uint16_t velocMedia = 0, comprMedio = 0, gapMedio = 0, ocupMedia = 0;
};

// Valid datagrams, CRC sealed. `marca` fills the unread bytes 2 and 3 of
// the acknowledged kinds (high byte first; in a keep-alive those bytes are
// the version and the first supply number). MontarAmostra takes 4 or 8
// lanes, and the size class follows from their number.
Bytes MontarKeepAlive(std::uint8_t unidade, std::uint8_t versao, std::uint8_t fonte1,
                      std::uint8_t fonte2, std::uint8_t bateria1, std::uint8_t bateria2);
Bytes MontarOcorrencia(std::uint8_t unidade, std::uint8_t codigo, const Instante& instante,
                       std::uint16_t marca = 0);
Resultado<Bytes> MontarAmostra(std::uint8_t unidade, const Instante& envio, const Instante& amostra,
                               std::uint8_t periodo, std::span<const Faixa> faixas,
                               std::uint16_t marca = 0);

// Where a datagram keeps its CRC: the covered prefix and the offset of the
// high byte. `faixas` (4 or 8) matters for samples only.
struct LugarCRC {
  std::size_t coberto;
  std::size_t posicao;
};
LugarCRC LugarDoCRC(Tipo tipo, int faixas);

// Rewrites the CRC bytes from the covered bytes (after a change to them).
void Selar(Bytes& datagrama, Tipo tipo, int faixas);
// Events and samples: rewrites the unread bytes 2 and 3 and reseals.
void Marcar(Bytes& datagrama, Tipo tipo, int faixas, std::uint16_t marca);

// The ways a datagram can be wrong on purpose, to exercise the server's
// checks:
//   Curto       one byte shorter than the layout
//   Header      byte 0 replaced, CRC resealed (only the header is wrong)
//   CRC         the low CRC byte inverted
//   DataZero    day and month of every instant set to 0, CRC resealed
//               (events and samples only: keep-alives carry no instant)
//   Excessivo   padded to kTamanhoExcessivo bytes, longer than any receive
//               buffer of the server; the layout itself stays valid
enum class Defeito { Curto, Header, CRC, DataZero, Excessivo };

bool Aplicavel(Defeito defeito, Tipo tipo);
// `datagrama` is a valid datagram of `tipo`; a defect that is not
// applicable leaves it unchanged.
void Estragar(Bytes& datagrama, Tipo tipo, int faixas, Defeito defeito);

// The option word of each defect ("short", "header", "crc", "zero-date",
// "oversized") and back.
std::string_view NomeDefeito(Defeito defeito);
std::optional<Defeito> DefeitoDeNome(std::string_view nome);

// What an acknowledgement names: the header byte, the unit number and the
// two CRC bytes of the datagram it acknowledges, packed in that order.
using Chave = std::uint32_t;
Chave MontarChave(std::uint8_t header, std::uint8_t unidade, std::uint8_t crcAlto,
                  std::uint8_t crcBaixo);
// The key under which an acknowledgement of this datagram would arrive:
// its header, unit and the CRC bytes standing at the layout's place.
// `datagrama` holds at least the layout.
Chave ChaveDoDatagrama(std::span<const std::uint8_t> datagrama, Tipo tipo, int faixas);
// The key of a received acknowledgement: exactly 4 bytes whose header is
// the event's or the sample's; nullopt for anything else.
std::optional<Chave> ChaveDaConfirmacao(std::span<const std::uint8_t> recebido);

}  // namespace telvora::sim

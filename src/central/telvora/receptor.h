// The receive loop the three services share: open the port, log the start
// line, then receive, check, and hand each valid datagram to a handling task
// on the runtime. The loop does nothing else per datagram: it never waits for
// a task and never touches the database.
//
// A service does:
//   auto socket = AbrirReceptor(def);
//   if (!socket) return;                      // the ERROR line is logged
//   ReceberDatagramas(def, socket, RuntimeGlobal(), entregar);  // never returns
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "telvora/crc.h"
#include "telvora/logger.h"
#include "telvora/metricas.h"
#include "telvora/permitidas.h"
#include "telvora/runtime.h"
#include "telvora/udp.h"

namespace telvora {

// What makes one service's loop.
struct DefinicaoReceptor {
  TipoDatagrama tipo = TipoDatagrama::KeepAlive;
  std::uint16_t porta = 0;     // kPortaKeepAlive ... (0 in tests: any free port)
  std::string modulo;          // the service's module tag, e.g. "KeepAlive"
  std::string mensagemInicio;  // e.g. "Monitorando KeepAlive na porta 10024..."
  std::size_t tamanhoBuffer = 0;  // kBufferKeepAlive ...
  // Where the loop counts what it reads and drops (its Recepcao(tipo), which
  // this loop alone writes) and registers its socket. Null: nothing is
  // counted (tests, benchmarks). The services pass &MetricasGlobal().
  Metricas* metricas = nullptr;
  // The one address to bind (UDP_ADDR); none: every local address.
  std::optional<Endereco> endereco{};
  // The senders whose datagrams are read (UDP_ALLOW); empty: every one.
  RedesPermitidas permitidas{};
  // The limit on the loop's lines for invalid datagrams, per reason.
  RegraLimite limite = kRegraLimite;
  // The least time between two lines on senders outside `permitidas`.
  std::chrono::milliseconds avisoForaDaLista = std::chrono::seconds(10);
};

// Called on the receive thread for each datagram that passed the validity
// test of the service's kind. `datagrama` is exactly the received bytes, but
// it views the loop's buffer and is overwritten by the next receive: the
// returned task must own copies of what else it needs (decoded fields, the
// socket's shared_ptr). The loop hands it a copy of the bytes, the sender
// and where the datagram arrived (the newest copy's, when retransmissions
// were merged into it) when it runs.
// `verificacao` holds the CRC bytes and, for samples, the size class. An
// empty task hands nothing over.
using Entregador = std::function<TarefaRecebido(std::span<const std::uint8_t> datagrama,
                                                const Verificacao& verificacao, const Endereco& remetente)>;

// The key under which a service's tasks for one unit run one after another.
Chave ChaveTarefa(TipoDatagrama tipo, std::uint8_t unidade);

// The longest a unit waits for the acknowledgement of one datagram, from
// its first send to giving it up: 3 sends 2 s apart, the units' (and the
// simulator's) defaults. A copy that arrived longer ago than that has no
// sender waiting for it any more.
inline constexpr std::chrono::seconds kJanelaReenvio{6};

// Whether the datagram that arrived at `chegada` may still be
// acknowledged at `agora`: it arrived (by the kernel's clock) within
// kJanelaReenvio. An acknowledgement names only the unit and the CRC, so a
// late one answers whatever the unit sends now with the same CRC, maybe a
// newer datagram the server never got; a stale datagram is stored (it may
// be the only copy) but not acknowledged. A datagram of unknown time, or
// one from the future (the clock was set back), is still due.
bool ConfirmacaoDevida(const Chegada& chegada,
                       std::chrono::system_clock::time_point agora = std::chrono::system_clock::now());

// Datagrams taken by one receive at most.
inline constexpr std::size_t kLoteRecepcao = 32;

// Opens the service's port on def.endereco, or on every local address. On failure logs ERROR
// "Erro ao abrir socket: %v" under def.modulo and returns nullptr; on
// success logs def.mensagemInicio at INFO and returns the socket, which it
// registers with def.metricas, if set, and whose receives give up after a
// second. Either way the service's phase on PainelGlobal() says so.
std::shared_ptr<SocketUDP> AbrirReceptor(const DefinicaoReceptor& def);

// The loop, on the calling thread. It receives in batches (as many
// datagrams as are queued, up to kLoteRecepcao, in one system call) and
// hands each batch's tasks over in one Runtime::SubmeterLote. Every turn
// counts on the service's SinalServico of PainelGlobal(). Per datagram:
//   - a failed receive (also a second without traffic): nothing, receive
//     again at once; a datagram longer than def.tamanhoBuffer arrives cut
//     to it;
//   - a sender outside def.permitidas, when set: dropped unread, counted
//     (descartadosForaDaLista), and told in one WARNING under def.modulo
//     at most every def.avisoForaDaLista (10 s), the first at once, the
//     last at most a second after its interval: "%d datagramas de remetentes
//     fora de UDP_ALLOW descartados (o ultimo de %s)", the drops since the
//     last such line and the newest sender's IP;
//   - VerificarDatagrama fails: the datagram is dropped after the kind's
//     WARNING, if any, under def.modulo ("%s" is the sender's IP):
//       KeepAlive  short/header "Pacote inválido ou header incorreto de %s"
//                  CRC          "CRC Inválido recebido de %s. Descartado."
//       Ocorrencia short/header silent; CRC "CRC Inválido de %s"
//       Amostra    short/header silent;
//                  CRC "CRC Inválido de %s. Esperado: [%d,%d] | Calc: [%d,%d]"
//     under the limit on repeated lines (def.limite, each reason a kind of
//     its own); the counters count every datagram all the same;
//   - valid: entregar() makes the task, which is submitted under
//     ChaveTarefa(def.tipo, byte 1). An event or sample byte-identical to
//     one still waiting under that key is merged into it (see
//     Runtime::Pedido): not queued, answered by the waiting one at this
//     copy's sender. Keep-alives are never merged. When the runtime's
//     backlog is full the datagram is dropped unacknowledged and a WARNING
//     "Fila de processamento cheia: %d datagramas descartados sem
//     confirmacao" under def.modulo reports the drops since the last such
//     line, at most once a second. When the unit's key holds its share of
//     the backlog already, the same, in a line of that unit's, at most once
//     a second for each unit: "Parte da fila do RK %d cheia: %d datagramas
//     descartados sem confirmacao". When the datagram is not from
//     the unit's home address and the room for such datagrams is full
//     (see kProvaCasa), at most once a second for each address: "Parte da fila do endereco %s cheia: %d datagramas
//     descartados sem confirmacao" (past 64 addresses at once, the rest in
//     one line: "Parte da fila de outros enderecos cheia: ..."), and the
//     address and count go to def.metricas' list of addresses dropped.
// Returns only after socket->Encerrar() (tests); production never stops it.
void ReceberDatagramas(const DefinicaoReceptor& def, const std::shared_ptr<SocketUDP>& socket,
                       Runtime& runtime, const Entregador& entregar);

}  // namespace telvora

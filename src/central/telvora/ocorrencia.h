// The event service on UDP port 10025: each valid event datagram whose code
// has a description is stored once per unit and instant in the unit's event
// table, with the instant stamped on the unit's row of RK3_Status, and the
// unit gets its acknowledgement at port 10024 once the event is settled.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "telvora/database.h"
#include "telvora/udp.h"

namespace telvora {

// Event code to description.
using Descricoes = std::unordered_map<std::int64_t, std::string>;

// Reads RK3_DescrOcorr whole. A query that fails is an error, not an empty
// table: taken as empty, every event would be discarded, and acknowledged,
// for the life of the process. Rows that do not read as (integer, text,
// text) are skipped, so a table of another shape loads without a
// description; the last row of a code wins.
Resultado<Descricoes> CarregarDescricoes(Banco& db);

// Loads the event descriptions from RK3_DescrOcorr, retrying every 5 seconds
// while the query fails (each failure logged as ERROR "Falha ao carregar
// descricoes de RK3_DescrOcorr: %v" under "Ocorrencia"); the port stays
// closed meanwhile, so units keep their events and send them again. Then
// opens port 10025 and runs the receive loop on the calling thread for the
// life of the process. Returns only when the port cannot be opened, after
// logging "Erro ao abrir socket: %v".
//
// An event is settled, and acknowledged, when it was stored, was found
// stored already at its instant, or was discarded because its code has no
// description; but never once it arrived longer ago than the units'
// resend window (ConfirmacaoDevida), when the unit no longer waits for it. A failed duplicate look-up or a failed INSERT leaves it
// unacknowledged, so the unit sends it again.
//
// The port is opened on `endereco` only, when given, and reads only
// senders of `permitidas` when set.
//
// The handling tasks run on RuntimeGlobal(), the tasks of one unit one after
// another; they share `db` and keep it alive. The descriptions are filled
// before the port opens and only read afterwards.
void ServicoOcorrencia(std::shared_ptr<Banco> db, std::optional<Endereco> endereco, RedesPermitidas permitidas);

}  // namespace telvora

// The keep-alive service on UDP port 10024: each valid keep-alive datagram
// refreshes the unit's row of RK3_Status (inserting it at first contact)
// and makes sure the unit's sample and event tables exist. It never sends
// anything back to a unit.
#pragma once

#include <memory>
#include <optional>

#include "telvora/database.h"
#include "telvora/permitidas.h"
#include "telvora/udp.h"

namespace telvora {

// Opens port 10024 (on `endereco` only, when given) and runs the receive
// loop, reading only senders of `permitidas` when set, on the calling
// thread for the life of the process. Returns only when the port cannot
// be opened, after logging "Erro ao abrir socket: %v" under "KeepAlive".
// The handling tasks run on RuntimeGlobal() and share `db`, which they
// keep alive; the tasks of one unit run one after another.
void ServicoKeepAlive(std::shared_ptr<Banco> db, std::optional<Endereco> endereco, RedesPermitidas permitidas);

}  // namespace telvora

// The sample service on UDP port 10026: each valid sample datagram carries
// the traffic values of 4 or 8 lanes for one sampling instant of one unit.
// The lanes not yet in the unit's sample table are written with one
// multi-row INSERT, the instant is stamped on the unit's row of RK3_Status,
// and the unit gets its acknowledgement at port 10024 once every lane of the
// datagram is in the table.
#pragma once

#include <memory>
#include <string>

#include "telvora/config.h"
#include "telvora/database.h"

namespace telvora {

// Opens port 10026 and runs the receive loop on the calling thread for the
// life of the process. Returns only when the port cannot be opened, after
// logging "Erro ao abrir socket: %v" under "Amostra".
//
// A datagram is acknowledged when every lane it carries is stored (found by
// the look-up or written by its INSERT), and when its date is refused (a
// zero day or month can never be stored, so the unit must stop sending it).
// Never once it arrived longer ago than the units' resend window
// (ConfirmacaoDevida): it is stored all the same.
// A failed look-up or a failed INSERT leaves it unacknowledged: the unit
// sends it again, and the next look-up finds what is stored by then.
//
// The handling tasks run on RuntimeGlobal(), the tasks of one unit one after
// another, so two copies of a datagram never race each other; they share
// `db` and the socket and keep both alive. Of `config` only UdpAddr (where
// the port is opened) and Debug are read
// (it adds the datagram's bytes to the line of a refused date).
void ServicoAmostra(std::shared_ptr<Banco> db, Config config);

// The INSERT of `novas` new lanes (1 to 8) into unit `unidade`'s table, its
// placeholders numbered on across the lanes, 29 a lane.
std::string MontarInsercaoAmostra(int unidade, int novas);

}  // namespace telvora

// The pre-flight checks of a site (telvora --check): the settings read
// exactly as the server reads them, then what the running server depends
// on, one verdict each. Nothing is changed: the database sees only
// read-only queries, and each port is held only for the moment of its test.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "telvora/config.h"
#include "telvora/database.h"

namespace telvora {

// ok: as the server needs it. Aviso: the server runs, but something will
// surprise the operator. Falha: the server cannot start, or part of it
// cannot do its work.
enum class Veredito { Ok, Aviso, Falha };

struct Constatacao {
  Veredito veredito = Veredito::Ok;
  std::string item;     // "configuracao", "conexao", "RK3_Status", ...
  std::string detalhe;  // in Portuguese: what was found, and for a failure what to do
};

// "ok    item: detalhe", "AVISO item: detalhe", "FALHA item: detalhe".
std::string TextoDaConstatacao(const Constatacao& c);

using Relato = std::function<void(const Constatacao&)>;

// The checks of the database the settings name, on an open pool: the
// connection's facts, both base tables and their columns, the
// descriptions, the login's rights, the collation and the per-unit tables.
// Each finding goes to `relatar` as soon as it is known.
void VerificarBanco(Banco& db, const Config& config, const Relato& relatar);

// Whether UDP ports 10024 to 10026 (on UDP_ADDR, or every local address),
// and the status listener's address when set, can be had here: each bound
// and released at once.
void VerificarPortas(const Config& config, const Relato& relatar);

// The whole check, from the settings of the working directory and the
// environment, each finding printed on standard output as one line, then a
// summary. Exit status: 0 when nothing failed (warnings allowed), 1
// otherwise. Changes the process environment, as CarregarConfig does.
int VerificarSite();

}  // namespace telvora

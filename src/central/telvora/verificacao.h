// The pre-flight checks of a site (telvora --check): the settings read
// exactly as the server reads them, then what the running server depends
// on, one verdict each. Nothing is changed: the database sees only
// read-only queries, and each port is held only for the moment of its test.
#pragma once

namespace telvora {

// The whole check, from the settings of the working directory and the
// environment, each finding printed on standard output as one line, then a
// summary. Exit status: 0 when nothing failed (warnings allowed), 1
// otherwise. Changes the process environment, as CarregarConfig does.
int VerificarSite();

}  // namespace telvora

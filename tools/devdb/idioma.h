// The languages a session can be in, as sys.syslanguages lists them: each
// brings the order in which texts are read as dates (SET DATEFORMAT
// changes it alone, SET LANGUAGE both).
#pragma once

#include <string_view>

#include "valor.h"

namespace devdb {

struct Idioma {
  std::string_view nome;   // @@LANGUAGE, the login's ENVCHANGE
  std::string_view alias;  // the English name SET LANGUAGE also takes
  OrdemData ordem;
};

// By name or alias in any ASCII letter case ("brazilian", "British",
// "us_english"); nullptr for a language devdb does not know.
const Idioma* AcharIdioma(std::string_view nomeOuAlias);
// us_english, the language of a login nobody gave another.
const Idioma& IdiomaPadrao();

}  // namespace devdb

#include "idioma.h"

#include "texto.h"

namespace devdb {
namespace {

// A few rows of sys.syslanguages: the Western European ones a site is
// likely to run under, year-first Japanese and Swedish, and us_english.
constexpr Idioma kIdiomas[] = {
    {"us_english", "English", OrdemData::MDY},
    {"Deutsch", "German", OrdemData::DMY},
    {"Français", "French", OrdemData::DMY},
    {"日本語", "Japanese", OrdemData::YMD},
    {"Español", "Spanish", OrdemData::DMY},
    {"Italiano", "Italian", OrdemData::DMY},
    {"Nederlands", "Dutch", OrdemData::DMY},
    {"Português", "Portuguese", OrdemData::DMY},
    {"Svenska", "Swedish", OrdemData::YMD},
    {"British", "British English", OrdemData::DMY},
    {"Português (Brasil)", "Brazilian", OrdemData::DMY},
};

}  // namespace

const Idioma* AcharIdioma(std::string_view nomeOuAlias) {
  for (const auto& i : kIdiomas)
    if (IguaisSemCaixa(i.nome, nomeOuAlias) || IguaisSemCaixa(i.alias, nomeOuAlias)) return &i;
  return nullptr;
}

const Idioma& IdiomaPadrao() { return kIdiomas[0]; }

}  // namespace devdb

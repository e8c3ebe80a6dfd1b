// The T-SQL subset devdb runs, parsed into commands. Parsing needs no
// tables: names are resolved when a command runs (see motor.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "valor.h"

namespace devdb {

// A possibly qualified name (db.schema.table); only the last part names the table.
struct Nome {
  std::vector<std::string> partes;
  std::string chave;  // the last part in upper case: how the catalogue knows the table
  const std::string& ultima() const { return partes.back(); }
  std::string escrito() const;  // as written, for error texts
};

struct Expressao {
  enum class Tipo { Literal, Parametro, Coluna, Global, Funcao } tipo = Tipo::Literal;
  Valor literal;      // Literal
  std::string nome;   // "@p1", a column name, "@@SPID", a function's name
  std::string chave;  // Parametro, Funcao: the name in upper case (Parametros::Achar, Catalogo::Funcao)
  std::vector<Expressao> argumentos;  // Funcao
};

// One `a = b` of a WHERE clause; the clause is their conjunction.
struct Igualdade {
  Expressao esquerda, direita;
};

struct DefinicaoColuna {
  std::string nome;
  TipoColuna tipo;
  bool nulo = true;
  enum class Padrao { Nenhum, Literal, NovoIdSequencial, NovoId } padrao = Padrao::Nenhum;
  Valor valorPadrao;
};

struct DefinicaoChave {
  std::string nome;  // empty: the server names it
  bool primaria = false;
  std::vector<std::string> colunas;
};

struct CriarTabela {
  Nome nome;
  std::vector<DefinicaoColuna> colunas;
  std::vector<DefinicaoChave> chaves;
};

struct ApagarTabela {
  Nome nome;
  bool seExistir = false;
};

// INSERT ... SELECT <values> WHERE NOT EXISTS (SELECT 1 FROM <the same
// table> WITH (UPDLOCK, HOLDLOCK) WHERE ...): the row goes in only while
// no row meets the condition. SQL Server makes that one atomic step only
// with both hints (the range stays locked from the test to the insert, and
// a second such statement waits at the test); without them two sessions
// can both find nothing, so devdb refuses the form without them rather
// than run it more safely than the server would.
struct SeAusente {
  Nome tabela;
  std::vector<Igualdade> onde;
};

struct Inserir {
  Nome tabela;
  std::vector<std::string> colunas;  // empty: every column in order
  std::vector<std::vector<Expressao>> linhas;
  std::optional<SeAusente> seAusente;  // the SELECT form: one row, under this condition
};

struct ItemSelecao {
  bool todas = false;  // `*`
  Expressao expressao;
  std::string alias;
};

struct Selecionar {
  std::optional<std::int64_t> topo;
  std::vector<ItemSelecao> itens;
  std::optional<Nome> tabela;
  std::vector<Igualdade> onde;
};

struct Atualizar {
  Nome tabela;
  std::vector<std::pair<std::string, Expressao>> atribuicoes;
  std::vector<Igualdade> onde;
};

// SET LANGUAGE name and SET DATEFORMAT order change the session; any other
// SET <option> ... is accepted with no effect.
struct Definir {
  enum class Opcao { Outra, Idioma, FormatoData } opcao = Opcao::Outra;
  std::string valor;  // the language's name or alias, or the date order, as written
};

struct Comando;

// IF [NOT] EXISTS (SELECT * FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_NAME = '...') <command>
struct SeExiste {
  bool negado = false;
  std::string tabela;
  std::shared_ptr<const Comando> corpo;
};

struct Comando {
  std::variant<CriarTabela, ApagarTabela, Inserir, Selecionar, Atualizar, Definir, SeExiste> v;
};

// Parses a batch into its commands. nullopt on success, else SQL Server's
// error (102 and 105 for malformed text, 50000 for T-SQL outside the subset).
std::optional<ErroSql> Analisar(std::string_view sql, std::vector<Comando>& comandos);
// The 50000 for T-SQL outside the subset, near the text `perto`.
ErroSql ErroForaDoSubconjunto(std::string_view perto);

}  // namespace devdb

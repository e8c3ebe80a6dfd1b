// What the catalogue answers besides the tables: the views an
// administrator's tool reads (INFORMATION_SCHEMA.COLUMNS and .TABLES,
// sys.databases, sys.syslanguages, sys.dm_exec_connections), the few built-in functions
// beside them (DB_NAME, SCHEMA_NAME, HAS_PERMS_BY_NAME), and the rights the
// login lacks, which statements are refused for as SQL Server refuses them.
// Thread-safe: the rights and the collation are fixed at construction; the
// sessions' facts are kept under a lock of their own.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devdb/devdb.h"
#include "sql.h"
#include "valor.h"

namespace devdb {

// A view's content, built when a statement reads it.
struct Visao {
  std::vector<DefinicaoColuna> colunas;
  std::vector<std::vector<Valor>> linhas;
};

// One table as the views show it.
struct TabelaDoCatalogo {
  std::string nome;
  std::vector<DefinicaoColuna> colunas;
};

// What a connection negotiated, for sys.dm_exec_connections.
struct FatosDaSessao {
  Protecao protecao = Protecao::Nenhuma;
  std::uint32_t versaoTds = 0;
  bool windows = false;
};

// A right a statement needs.
enum class Direito { CriarTabela, Selecionar, Inserir, Atualizar };

class Catalogo {
 public:
  Catalogo(std::string banco, std::string colacao, std::vector<std::string> negados);

  // Sessions are known from their login on; session 0 (Servidor::Executar)
  // is the administrator's own and has every right.
  void AbrirSessao(int sessao, FatosDaSessao fatos);
  void FecharSessao(int sessao);

  // Whether `nome` is in a catalogue schema (INFORMATION_SCHEMA, sys).
  bool EhVisao(const Nome& nome) const;
  // The content of the view `nome` names ("INFORMATION_SCHEMA.COLUMNS",
  // "sys.databases", ...) as `sessao` sees it. nullopt on success; 208 for
  // a view devdb does not have, 297 for one the login may not see.
  std::optional<ErroSql> LerVisao(const Nome& nome, const std::vector<TabelaDoCatalogo>& tabelas, int sessao,
                                  Visao& saida) const;

  // A built-in function (`nome` in upper case) of already evaluated
  // arguments. nullopt on success; the error for T-SQL outside the subset
  // for a function devdb does not have (or a call with other arguments).
  std::optional<ErroSql> Funcao(const std::string& nome, const std::vector<Valor>& argumentos,
                                const std::vector<TabelaDoCatalogo>& tabelas, Valor& saida) const;

  // The refusal of a statement that needs `direito` (on `tabela`, for the
  // table rights) in `sessao`, as SQL Server words it; nullopt when allowed.
  std::optional<ErroSql> Recusa(Direito direito, std::string_view tabela, int sessao) const;

 private:
  bool negado(std::string_view direito) const;

  const std::string banco_;
  const std::string colacao_;
  const std::vector<std::string> negados_;  // upper case, blanks as written

  mutable std::mutex mutex_;  // guards sessoes_
  std::map<int, FatosDaSessao> sessoes_;
};

}  // namespace devdb

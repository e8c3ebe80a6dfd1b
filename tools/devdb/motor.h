// The in-memory database: tables, and the execution of parsed batches with
// SQL Server's semantics for the subset in sql.h. Thread-safe: each batch
// runs whole under one lock, so every statement is atomic and a multi-row
// INSERT is all or nothing.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "devdb/devdb.h"
#include "sql.h"
#include "valor.h"

namespace devdb {

struct ColunaResultado {
  std::string nome;
  TipoColuna tipo;
  bool nulo = true;
};

// What one statement produced: a result set, a count of rows, or neither.
struct ResultadoComando {
  bool conjunto = false;
  std::vector<ColunaResultado> colunas;
  std::vector<std::vector<Valor>> linhas;
  std::optional<std::int64_t> contagem;  // rows returned or touched (DONE_COUNT)
  std::uint16_t comando = 0;             // DONE's CurCmd
};

// The results of the statements that ran; with an error, the batch stopped there.
struct SaidaLote {
  std::vector<ResultadoComando> resultados;
  std::optional<ErroSql> erro;
};

// Statement parameters by name ("@p1"; compared without regard to case).
using Parametros = std::vector<std::pair<std::string, Valor>>;

class Motor {
 public:
  explicit Motor(std::string banco);

  // `sessao` answers @@SPID.
  SaidaLote Executar(std::string_view sql, const Parametros& parametros, int sessao);
  std::optional<Tabela> Ler(std::string_view nome) const;
  void CriarTabelasBase();
  const std::string& banco() const { return banco_; }

 private:
  struct Chave {
    std::string nome;
    bool primaria = false;
    std::vector<std::size_t> colunas;
    std::unordered_set<std::string> indice;
  };
  struct TabelaInterna {
    std::string nome;
    std::vector<DefinicaoColuna> colunas;
    std::vector<Chave> chaves;
    std::vector<std::vector<Valor>> linhas;
  };
  struct Contexto;

  std::optional<ErroSql> executar(const Comando& comando, Contexto& ctx);
  std::optional<ErroSql> criar(const CriarTabela& c, Contexto& ctx);
  std::optional<ErroSql> apagar(const ApagarTabela& a, Contexto& ctx);
  std::optional<ErroSql> inserir(const Inserir& ins, Contexto& ctx);
  std::optional<ErroSql> selecionar(const Selecionar& s, Contexto& ctx);
  std::optional<ErroSql> atualizar(const Atualizar& a, Contexto& ctx);

  TabelaInterna* tabela(const Nome& nome);
  std::optional<ErroSql> filtrar(const TabelaInterna& t, const std::vector<Igualdade>& onde, Contexto& ctx,
                                 std::vector<std::size_t>& linhas);
  std::optional<ErroSql> valorDe(const Expressao& e, Contexto& ctx, Valor& saida);
  std::string nomeCompleto(const std::string& tabela) const;
  std::string chaveDaLinha(const Chave& k, const std::vector<Valor>& linha) const;
  ErroSql chaveDuplicada(const Chave& k, const TabelaInterna& t, const std::vector<Valor>& linha) const;
  bool objetoExiste(std::string_view nome) const;
  Guid novoGuid(bool sequencial);

  const std::string banco_;
  mutable std::mutex mutex_;
  std::map<std::string, TabelaInterna> tabelas_;  // by upper-case name
  std::mt19937_64 aleatorio_;
  Guid baseSequencial_{};
  std::uint64_t sequencia_ = 0;
  std::uint64_t nomesGerados_ = 0;
};

}  // namespace devdb

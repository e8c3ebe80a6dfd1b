// The in-memory database: tables, and the execution of parsed batches with
// SQL Server's semantics for the subset in sql.h. Thread-safe: each
// statement runs whole under its table's lock, so it is atomic and a
// multi-row INSERT is all or nothing, while statements on other tables run
// beside it; creating and dropping tables takes the catalogue's lock. A
// batch is not atomic as a whole, as on SQL Server without a transaction.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "catalogo.h"
#include "devdb/devdb.h"
#include "idioma.h"
#include "linhas.h"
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
  const Idioma* novoIdioma = nullptr;    // SET LANGUAGE: the answer announces it
};

// What a connection's statements see of it and what SET changes on it.
struct Sessao {
  int spid;  // @@SPID
  const Idioma* idioma;
  OrdemData ordem;  // the language's, until SET DATEFORMAT
  explicit Sessao(int spid_, const Idioma& idioma_ = IdiomaPadrao())
      : spid(spid_), idioma(&idioma_), ordem(idioma_.ordem) {}
};

// The results of the statements that ran; with an error, the batch stopped there.
struct SaidaLote {
  std::vector<ResultadoComando> resultados;
  std::optional<ErroSql> erro;
};

// Statement parameters by name ("@p1"), compared without regard to letter
// case. Each name is folded and hashed once, when it is added, so finding
// one is a single probe however many a statement has. An open-addressing
// table of positions over one vector: a request binds hundreds of these,
// and a node each would cost an allocation each.
class Parametros {
 public:
  void Reservar(std::size_t n);
  void Limpar();  // empty, keeping the room reserved
  // False, and nothing added, when the name is there already: the first
  // value given for a name is the one statements see.
  bool Acrescentar(std::string_view nome, Valor valor);
  // `chave`: the name already in upper case (Expressao::chave).
  const Valor* Achar(std::string_view chave) const;
  bool Tem(std::string_view nome) const;  // the name in any letter case

 private:
  // The slot of `chave`: where it is, or the empty one where it would go.
  std::size_t posicao(std::string_view chave) const;

  std::vector<std::pair<std::string, Valor>> itens_;  // upper-case name, value; in order added
  std::vector<std::uint32_t> tabela_;  // a power of two long; 0 empty, else an index into itens_ plus 1
};

class Motor {
 public:
  // `colacao` and `negados` as Opcoes gives them.
  Motor(std::string banco, std::string colacao, std::vector<std::string> negados);

  // Runs a batch on a connection's session, which SET LANGUAGE and SET
  // DATEFORMAT change for the batches after.
  SaidaLote Executar(std::string_view sql, const Parametros& parametros, Sessao& sessao);
  std::optional<Tabela> Ler(std::string_view nome) const;
  void CriarTabelasBase();
  const std::string& banco() const { return banco_; }
  // The connections' facts for the catalogue views.
  Catalogo& catalogo() { return sistema_; }

 private:
  struct Chave {
    std::string nome;
    bool primaria = false;
    std::vector<std::size_t> colunas;
    Indice indice;  // by chaveDaLinha
  };
  // Its name, columns and key definitions are fixed when it is created;
  // `mutex` guards the rows and the indices.
  struct TabelaInterna {
    std::mutex mutex;
    std::string nome;
    std::vector<DefinicaoColuna> colunas;
    std::vector<Chave> chaves;
    Linhas linhas;
    // By column, the rows of each value (by ChaveDeIndice), so that WHERE
    // col = value reads these instead of every row; built the first time a
    // WHERE compares the column, kept up to date from then on.
    std::vector<std::unique_ptr<Indice>> indices;
  };
  struct Contexto;
  // A batch as parsed once, shared by every request with the same text.
  struct Analise {
    std::string texto;  // what analises_ knows it by
    std::vector<Comando> comandos;
    std::optional<ErroSql> erro;
  };

  std::shared_ptr<const Analise> analisar(std::string_view sql);
  std::optional<ErroSql> executar(const Comando& comando, Contexto& ctx);
  // The caller holds catalogo_ exclusively.
  std::optional<ErroSql> criar(const CriarTabela& c, Contexto& ctx);
  std::optional<ErroSql> apagar(const ApagarTabela& a, Contexto& ctx);
  // The caller holds the table's mutex (when there is a table).
  std::optional<ErroSql> inserir(TabelaInterna& t, const Inserir& ins, Contexto& ctx);
  std::optional<ErroSql> selecionar(TabelaInterna* t, const Selecionar& s, Contexto& ctx);
  std::optional<ErroSql> atualizar(TabelaInterna& t, const Atualizar& a, Contexto& ctx);

  std::shared_ptr<TabelaInterna> tabela(const std::string& chave) const;
  std::optional<ErroSql> filtrar(TabelaInterna& t, const std::vector<Igualdade>& onde, Contexto& ctx,
                                 std::vector<std::size_t>& linhas);
  std::optional<ErroSql> valorDe(const Expressao& e, Contexto& ctx, Valor& saida);
  std::string nomeCompleto(const std::string& tabela) const;
  static Indice& indiceDe(TabelaInterna& t, std::size_t coluna);
  // Whether a row holds `chave`: of the key k, or of the column's index.
  static Indice::Tem temChave(const TabelaInterna& t, const Chave& k, const std::string& chave);
  static Indice::Tem temValor(const TabelaInterna& t, std::size_t coluna, const std::string& chave);
  static std::string chaveDaLinha(const Chave& k, const std::vector<Valor>& linha);
  ErroSql chaveDuplicada(const Chave& k, const TabelaInterna& t, const std::vector<Valor>& linha) const;
  bool objetoExiste(std::string_view nome) const;
  // Every table's name and columns, for the catalogue's views and functions.
  std::vector<TabelaDoCatalogo> tabelasDoCatalogo() const;
  std::optional<ErroSql> selecionarVisao(const Selecionar& s, Contexto& ctx);
  Guid novoGuid(bool sequencial);

  const std::string banco_;
  Catalogo sistema_;

  mutable std::shared_mutex catalogo_;  // guards the two members below
  // By upper-case name. A statement keeps its table alive while it runs,
  // even when a DROP takes it out of the catalogue meanwhile.
  std::unordered_map<std::string, std::shared_ptr<TabelaInterna>> tabelas_;
  std::uint64_t nomesGerados_ = 0;

  std::shared_mutex analisesMutex_;  // guards analises_
  // By statement text, the key viewing the Analise's own copy.
  std::unordered_map<std::string_view, std::shared_ptr<const Analise>> analises_;

  std::mutex guidsMutex_;  // guards the three members below
  std::mt19937_64 aleatorio_;
  Guid baseSequencial_{};
  std::uint64_t sequencia_ = 0;
};

}  // namespace devdb

#include "motor.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "esquema.h"
#include "texto.h"

namespace devdb {
namespace {

// These go into ResultadoComando::comando and tell which kind of statement a result and its row
// count belong to. Only SELECT, INSERT and UPDATE set it here.
constexpr std::uint16_t kCmdSelect = 0xC1;
constexpr std::uint16_t kCmdInsert = 0xC3;
constexpr std::uint16_t kCmdUpdate = 0xC5;

// The fields are number, state, severity and message, in that order. Numbers and wording follow
// SQL Server, since clients decide by the number what to do.
ErroSql objetoInvalido(const Nome& nome) {
  return {208, 1, 16, fmt::format("Invalid object name '{}'.", nome.escrito())};
}

ErroSql colunaInvalida(std::string_view nome) {
  return {207, 1, 16, fmt::format("Invalid column name '{}'.", nome)};
}

// Serves both the column list of an INSERT and the SET of an UPDATE, as the message says.
ErroSql colunaRepetida(std::string_view nome) {
  return {264, 1, 16,
          fmt::format("The column name '{}' is specified more than once in the SET clause or column list "
                      "of an INSERT. A column cannot be assigned more than one value in the same clause. "
                      "Modify the clause to make sure that a column is updated only once. If this clause "
                      "updates or inserts columns in a view, column aliasing can conceal the duplication "
                      "in the updated columns.",
                      nome)};
}

// Gives the position that keys, indexes and rows use to refer to a column. Letter case does not
// count, so a table cannot have both "Id" and "ID": criar refuses the second.
std::optional<std::size_t> indiceDaColuna(const std::vector<DefinicaoColuna>& colunas, std::string_view nome) {
  for (std::size_t i = 0; i < colunas.size(); ++i)
    if (IguaisSemCaixa(colunas[i].nome, nome)) return i;
  return std::nullopt;
}

// The type a constant shows in a result set.
TipoColuna tipoDeConstante(const Valor& v) {
  // 2147483647 still shows as Int, 2147483648 as BigInt.
  if (auto* n = std::get_if<std::int64_t>(&v))
    return {*n >= std::numeric_limits<std::int32_t>::min() && *n <= std::numeric_limits<std::int32_t>::max()
                ? Tipo::Int
                : Tipo::BigInt,
            0};
  if (auto* t = std::get_if<std::string>(&v)) {
    // The length counts UTF-16 units, not bytes, as NVarChar does. An empty text still gets length
    // 1, 4000 units give 4000, and 4001 give the max type.
    std::size_t unidades = UnidadesUtf16(*t);
    return {Tipo::NVarChar, unidades > 4000 ? kTamanhoMax : std::max(1, static_cast<int>(unidades))};
  }
  if (std::holds_alternative<DataHora>(v)) return {Tipo::DateTime, 0};
  if (std::holds_alternative<Guid>(v)) return {Tipo::UniqueIdentifier, 0};
  // What is left, NULL included, has no type of its own to show and goes out as Int.
  return {Tipo::Int, 0};
}

// Past this many statement texts the cache starts again from empty: a
// client that never repeats a text must not grow it without end.
constexpr std::size_t kMaximoAnalises = 4096;

}  // namespace

// Makes room for n parameters. The table size stays a power of two, which the mask in posicao
// relies on, and at least twice n: 20 parameters give 64 slots, since 32 is below 40. It never
// shrinks.
void Parametros::Reservar(std::size_t n) {
  itens_.reserve(n);
  std::size_t tamanho = 16;
  while (tamanho < 2 * n) tamanho *= 2;
  if (tamanho <= tabela_.size()) return;
  // A slot holds the item's position plus one, leaving 0 to mean empty. A new size moves every
  // key, so all items are placed again.
  tabela_.assign(tamanho, 0);
  for (std::size_t i = 0; i < itens_.size(); ++i)
    tabela_[posicao(itens_[i].first)] = static_cast<std::uint32_t>(i + 1);
}

// Keeps the memory of both vectors, so the object can be filled again without allocating. The
// slots must be zeroed with the items, or they would point past the end.
void Parametros::Limpar() {
  itens_.clear();
  std::fill(tabela_.begin(), tabela_.end(), 0);
}

// Walks from the hash slot to the next ones until it meets the key or an empty slot, wrapping at
// the end. It needs a table that is not empty and has at least one free slot; otherwise the mask
// is wrong or the walk does not end.
std::size_t Parametros::posicao(std::string_view chave) const {
  const std::size_t mascara = tabela_.size() - 1;
  for (std::size_t p = std::hash<std::string_view>{}(chave) & mascara;; p = (p + 1) & mascara)
    if (tabela_[p] == 0 || itens_[tabela_[p] - 1].first == chave) return p;
}

// Returns false and keeps the first value when the name is already there in any letter case. The
// ninth item in 16 slots asks for room for 18, and so the table grows to 64.
bool Parametros::Acrescentar(std::string_view nome, Valor valor) {
  // At most half full, so that probes stay short and one slot is always empty.
  if (2 * (itens_.size() + 1) > tabela_.size()) Reservar(2 * (itens_.size() + 1));
  std::string chave = Maiusculas(nome);
  // Must come after the growth above, which moves the slots.
  const std::size_t p = posicao(chave);
  if (tabela_[p] != 0) return false;
  itens_.emplace_back(std::move(chave), std::move(valor));
  tabela_[p] = static_cast<std::uint32_t>(itens_.size());
  return true;
}

// The key has to be in capitals already, as Acrescentar stores it; Tem does that conversion for
// its callers. The pointer lasts until the parameters are next changed.
const Valor* Parametros::Achar(std::string_view chave) const {
  if (tabela_.empty()) return nullptr;
  const std::uint32_t i = tabela_[posicao(chave)];
  return i == 0 ? nullptr : &itens_[i - 1].second;
}

bool Parametros::Tem(std::string_view nome) const { return Achar(Maiusculas(nome)) != nullptr; }

// What the statements of one Executar call share. It holds references only, so it must not outlive
// that call.
struct Motor::Contexto {
  const Parametros& parametros;
  Sessao& sessao;
  SaidaLote& saida;
};

Motor::Motor(std::string banco, std::string colacao, std::vector<std::string> negados)
    : banco_(std::move(banco)), sistema_(banco_, std::move(colacao), std::move(negados)),
      aleatorio_(std::random_device{}()) {
  // Random bytes that stay the same for this engine's life. novoGuid lays its counter over the
  // last six bytes, and these ten set one engine's sequential ids apart from another's.
  for (std::size_t i = 0; i < 10; ++i) baseSequencial_[i] = static_cast<std::uint8_t>(aleatorio_());
}

// Goes through Executar like a client's batch, in a session that lasts only for this call.
void Motor::CriarTabelasBase() {
  Sessao sessao(0);
  for (const char* sql : {kEsquemaStatus, kEsquemaDescrOcorr}) Executar(sql, {}, sessao);
}

// A text that does not parse runs nothing at all. An error while running stops the batch there,
// but the results and changes of the statements before it remain, since nothing is rolled back.
SaidaLote Motor::Executar(std::string_view sql, const Parametros& parametros, Sessao& sessao) {
  SaidaLote saida;
  const auto analise = analisar(sql);
  if (analise->erro) {
    saida.erro = analise->erro;
    return saida;
  }
  Contexto ctx{parametros, sessao, saida};
  for (const auto& c : analise->comandos) {
    if (auto erro = executar(c, ctx)) {
      saida.erro = std::move(erro);
      break;
    }
  }
  return saida;
}

// Returns a shared pointer so that a batch still running keeps its statements when another thread
// empties the cache. Parse errors are stored as well, so a bad text is parsed once while it stays
// cached.
std::shared_ptr<const Motor::Analise> Motor::analisar(std::string_view sql) {
  {
    std::shared_lock trava(analisesMutex_);
    if (auto it = analises_.find(sql); it != analises_.end()) return it->second;
  }
  // Parsing needs no tables, so it runs outside every lock; two threads
  // that parse the same new text both keep the first one stored.
  auto nova = std::make_shared<Analise>();
  nova->texto = sql;
  nova->erro = Analisar(sql, nova->comandos);
  std::lock_guard trava(analisesMutex_);
  if (analises_.size() >= kMaximoAnalises) analises_.clear();
  // try_emplace leaves an entry that is already there alone, so the thread that comes second gets
  // the first one's analysis and drops its own.
  return analises_.try_emplace(nova->texto, nova).first->second;
}

std::optional<Tabela> Motor::Ler(std::string_view nome) const {
  auto t = tabela(Maiusculas(nome));
  if (!t) return std::nullopt;
  std::lock_guard trava(t->mutex);
  Tabela saida;
  for (const auto& c : t->colunas) saida.colunas.push_back(c.nome);
  t->linhas.ParaCada([&](std::size_t, const std::vector<Valor>& linha) {
    auto& texto = saida.linhas.emplace_back();
    for (const auto& v : linha) texto.push_back(TextoDeValor(v));
  });
  return saida;
}

std::optional<ErroSql> Motor::executar(const Comando& comando, Contexto& ctx) {
  struct Visitante {
    Motor& m;
    Contexto& ctx;
    std::optional<ErroSql> operator()(const CriarTabela& c) {
      if (auto recusa = m.sistema_.Recusa(Direito::CriarTabela, c.nome.ultima(), ctx.sessao.spid)) return recusa;
      std::unique_lock trava(m.catalogo_);
      return m.criar(c, ctx);
    }
    std::optional<ErroSql> operator()(const ApagarTabela& a) {
      std::unique_lock trava(m.catalogo_);
      return m.apagar(a, ctx);
    }
    std::optional<ErroSql> operator()(const Inserir& i) {
      auto t = m.tabela(i.tabela.chave);
      if (!t) return objetoInvalido(i.tabela);
      if (auto recusa = m.sistema_.Recusa(Direito::Inserir, t->nome, ctx.sessao.spid)) return recusa;
      // The test and the insert under the one lock of the one table, as
      // the locking hints make them one step on SQL Server.
      if (i.seAusente && i.seAusente->tabela.chave != i.tabela.chave)
        return ErroForaDoSubconjunto("NOT EXISTS on another table");
      std::lock_guard trava(t->mutex);
      return m.inserir(*t, i, ctx);
    }
    std::optional<ErroSql> operator()(const Selecionar& s) {
      if (!s.tabela) return m.selecionar(nullptr, s, ctx);
      if (m.sistema_.EhVisao(*s.tabela)) return m.selecionarVisao(s, ctx);
      auto t = m.tabela(s.tabela->chave);
      if (!t) return objetoInvalido(*s.tabela);
      if (auto recusa = m.sistema_.Recusa(Direito::Selecionar, t->nome, ctx.sessao.spid)) return recusa;
      std::lock_guard trava(t->mutex);
      return m.selecionar(t.get(), s, ctx);
    }
    std::optional<ErroSql> operator()(const Atualizar& a) {
      auto t = m.tabela(a.tabela.chave);
      if (!t) return objetoInvalido(a.tabela);
      if (auto recusa = m.sistema_.Recusa(Direito::Atualizar, t->nome, ctx.sessao.spid)) return recusa;
      std::lock_guard trava(t->mutex);
      return m.atualizar(*t, a, ctx);
    }
    std::optional<ErroSql> operator()(const Definir& d) {
      auto& resultado = ctx.saida.resultados.emplace_back();
      if (d.opcao == Definir::Opcao::Idioma) {
        const Idioma* idioma = AcharIdioma(d.valor);
        if (!idioma)
          return ErroSql{2732, 1, 16,
                         fmt::format("SET LANGUAGE failed because '{}' is not an official language name or a "
                                     "language alias on this SQL Server.",
                                     d.valor)};
        // A language brings its own date order, undoing an earlier SET DATEFORMAT.
        ctx.sessao.idioma = idioma;
        ctx.sessao.ordem = idioma->ordem;
        resultado.novoIdioma = idioma;
      } else if (d.opcao == Definir::Opcao::FormatoData) {
        const auto ordem = LerOrdemData(d.valor);
        if (!ordem) return ErroSql{2741, 1, 16, fmt::format("SET DATEFORMAT date order '{}' is invalid.", d.valor)};
        ctx.sessao.ordem = *ordem;
      }
      return std::nullopt;
    }
    std::optional<ErroSql> operator()(const SeExiste& s) {
      const std::string chave = Maiusculas(s.tabela);
      // The right to create is asked whether or not the table is there.
      if (const auto* criar = std::get_if<CriarTabela>(&s.corpo->v))
        if (auto recusa = m.sistema_.Recusa(Direito::CriarTabela, criar->nome.ultima(), ctx.sessao.spid))
          return recusa;
      // The test and the statement under it are two steps, as on SQL
      // Server, which holds no lock from one to the other: two clients
      // creating one table can both find it missing, and the later CREATE
      // fails with 2714.
      if ((m.tabela(chave) != nullptr) != s.negado) return m.executar(*s.corpo, ctx);
      ctx.saida.resultados.emplace_back();
      return std::nullopt;
    }
  };
  return std::visit(Visitante{*this, ctx}, comando.v);
}

// The catalogue lock is released on return, and the shared pointer keeps the table alive if
// another session drops it meanwhile. The key must be in capitals.
std::shared_ptr<Motor::TabelaInterna> Motor::tabela(const std::string& chave) const {
  std::shared_lock trava(catalogo_);
  auto it = tabelas_.find(chave);
  return it == tabelas_.end() ? nullptr : it->second;
}

std::string Motor::nomeCompleto(const std::string& tabela) const { return banco_ + ".dbo." + tabela; }

// Takes the catalogue lock for a moment only, and may do so while the caller holds a table's
// mutex. Code that holds the catalogue must therefore not wait for a table's mutex, or two threads
// could block each other.
std::vector<TabelaDoCatalogo> Motor::tabelasDoCatalogo() const {
  std::vector<std::shared_ptr<TabelaInterna>> todas;
  {
    std::shared_lock trava(catalogo_);
    for (const auto& [_, t] : tabelas_) todas.push_back(t);
  }
  // A table's name and columns never change once created.
  std::vector<TabelaDoCatalogo> saida;
  for (const auto& t : todas) saida.push_back({t->nome, t->colunas});
  // Sorted so that catalogue views and functions do not depend on the order of the map.
  std::sort(saida.begin(), saida.end(), [](const auto& a, const auto& b) { return a.nome < b.nome; });
  return saida;
}

// A view is read like a table made for the statement alone, so WHERE, TOP
// and the column list work on it as on any table.
std::optional<ErroSql> Motor::selecionarVisao(const Selecionar& s, Contexto& ctx) {
  Visao visao;
  if (auto erro = sistema_.LerVisao(*s.tabela, tabelasDoCatalogo(), ctx.sessao.spid, visao)) return erro;
  TabelaInterna t;
  t.nome = s.tabela->ultima();
  t.colunas = std::move(visao.colunas);
  t.linhas.ManterEmMemoria();
  if (auto erro = t.linhas.Acrescentar(visao.linhas)) return erro;
  t.indices.resize(t.colunas.size());
  return selecionar(&t, s, ctx);
}

// Table and constraint names share one set of names, so both are searched. It takes no lock: the
// caller must hold the catalogue.
bool Motor::objetoExiste(std::string_view nome) const {
  if (tabelas_.count(Maiusculas(nome))) return true;
  for (const auto& [_, t] : tabelas_)
    for (const auto& k : t->chaves)
      if (IguaisSemCaixa(k.nome, nome)) return true;
  return false;
}

Guid Motor::novoGuid(bool sequencial) {
  std::lock_guard trava(guidsMutex_);
  Guid g{};
  if (sequencial) {
    // SQL Server orders uniqueidentifiers by their last six bytes first.
    g = baseSequencial_;
    // The counter goes into bytes 10 to 15 with the highest byte first, so later ids sort after
    // earlier ones: 258 puts 1 in byte 14 and 2 in byte 15. The mutex also covers the random
    // generator, which threads cannot share without it.
    std::uint64_t n = ++sequencia_;
    for (int i = 15; i >= 10; --i, n >>= 8) g[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n);
  } else {
    for (auto& b : g) b = static_cast<std::uint8_t>(aleatorio_());
  }
  return g;
}

std::string Motor::chaveDaLinha(const Chave& k, const std::vector<Valor>& linha) {
  std::string chave;
  for (std::size_t c : k.colunas) {
    std::string parte = ChaveDeIndice(linha[c]);
    chave += std::to_string(parte.size()) + ":" + parte;
  }
  return chave;
}

Indice::Tem Motor::temChave(const TabelaInterna& t, const Chave& k, const std::string& chave) {
  return [&t, &k, &chave](std::uint32_t linha) { return chaveDaLinha(k, t.linhas.Linha(linha)) == chave; };
}

Indice::Tem Motor::temValor(const TabelaInterna& t, std::size_t coluna, const std::string& chave) {
  return [&t, coluna, &chave](std::uint32_t linha) { return ChaveDeIndice(t.linhas.Celula(linha, coluna)) == chave; };
}

// Shows the key's columns in the key's order, with NULL written as <NULL>.
ErroSql Motor::chaveDuplicada(const Chave& k, const TabelaInterna& t, const std::vector<Valor>& linha) const {
  std::string valores;
  for (std::size_t c : k.colunas) {
    if (!valores.empty()) valores += ", ";
    valores += TextoDeValor(linha[c]).value_or("<NULL>");
  }
  return {2627, 1, 14,
          fmt::format("Violation of {} constraint '{}'. Cannot insert duplicate key in object 'dbo.{}'. The "
                      "duplicate key value is ({}).",
                      k.primaria ? "PRIMARY KEY" : "UNIQUE KEY", k.nome, t.nome, valores)};
}

// Works out an expression that needs no row. Column names are therefore refused here; selecionar
// and filtrar deal with the ones they allow before calling it.
std::optional<ErroSql> Motor::valorDe(const Expressao& e, Contexto& ctx, Valor& saida) {
  switch (e.tipo) {
    case Expressao::Tipo::Literal:
      saida = e.literal;
      return std::nullopt;
    case Expressao::Tipo::Parametro:
      if (const Valor* valor = ctx.parametros.Achar(e.chave)) {
        saida = *valor;
        return std::nullopt;
      }
      return ErroSql{137, 2, 15, fmt::format("Must declare the scalar variable \"{}\".", e.nome)};
    case Expressao::Tipo::Global: {
      std::string nome = Maiusculas(e.nome);
      if (nome == "@@SPID") {
        saida = std::int64_t{ctx.sessao.spid};
      } else if (nome == "@@LANGUAGE") {
        saida = std::string(ctx.sessao.idioma->nome);
      } else if (nome == "@@VERSION") {
        saida = std::string("devdb, a SQL Server stand-in for tests (TDS 7.4)");
      } else if (nome == "@@SERVERNAME") {
        saida = std::string("devdb");
      } else if (nome == "@@TRANCOUNT") {
        // No transaction is ever open, so the count is 0.
        saida = std::int64_t{0};
      } else {
        return ErroForaDoSubconjunto(e.nome);
      }
      return std::nullopt;
    }
    case Expressao::Tipo::Funcao: {
      std::vector<Valor> argumentos(e.argumentos.size());
      // Arguments are worked out left to right and may be calls themselves; the first error ends
      // the whole expression.
      for (std::size_t i = 0; i < e.argumentos.size(); ++i)
        if (auto erro = valorDe(e.argumentos[i], ctx, argumentos[i])) return erro;
      return sistema_.Funcao(e.chave, argumentos, tabelasDoCatalogo(), saida);
    }
    case Expressao::Tipo::Coluna:
      return ErroSql{128, 1, 15,
                     fmt::format("The name \"{}\" is not permitted in this context. Valid expressions are "
                                 "constants, constant expressions, and (in some contexts) variables. Column "
                                 "names are not permitted.",
                                 e.nome)};
  }
  return std::nullopt;
}

std::optional<ErroSql> Motor::filtrar(TabelaInterna& t, const std::vector<Igualdade>& onde,
                                      Contexto& ctx, std::vector<std::size_t>& linhas) {
  struct Teste {
    std::size_t coluna;
    Valor valor;
  };
  std::vector<Teste> testes;
  bool algumNulo = false;
  for (const auto& ig : onde) {
    bool colunaEsquerda = ig.esquerda.tipo == Expressao::Tipo::Coluna;
    bool colunaDireita = ig.direita.tipo == Expressao::Tipo::Coluna;
    if (colunaEsquerda == colunaDireita)
      return ErroSql{50000, 1, 16,
                     "devdb runs only a subset of T-SQL; a WHERE condition must compare one column with a value."};
    const Expressao& coluna = colunaEsquerda ? ig.esquerda : ig.direita;
    const Expressao& valor = colunaEsquerda ? ig.direita : ig.esquerda;
    auto indice = indiceDaColuna(t.colunas, coluna.nome);
    if (!indice) return colunaInvalida(coluna.nome);
    const TipoColuna& tipo = t.colunas[*indice].tipo;
    if (tipo.tipo == Tipo::Text || tipo.tipo == Tipo::NText)
      return ErroSql{402, 1, 16,
                     fmt::format("The data types {} and nvarchar are incompatible in the equal to operator.",
                                 NomeTipo(tipo))};
    Valor bruto, convertido;
    if (auto erro = valorDe(valor, ctx, bruto)) return erro;
    if (auto erro = Converter(bruto, tipo, convertido, nullptr, ctx.sessao.ordem)) return erro;
    algumNulo = algumNulo || EhNulo(convertido);
    testes.push_back({*indice, std::move(convertido)});
  }
  linhas.clear();
  if (algumNulo) return std::nullopt;  // `= NULL` is never true
  auto passa = [&](std::size_t i) {
    // Only the other conditions: the index found the first one's rows.
    if (testes.size() == 1) return true;
    const auto linha = t.linhas.Linha(i);
    return std::all_of(testes.begin(), testes.end(),
                       [&](const Teste& teste) { return Iguais(linha[teste.coluna], teste.valor); });
  };
  if (testes.empty()) {
    for (std::size_t i = 0; i < t.linhas.Tamanho(); ++i) linhas.push_back(i);
    return std::nullopt;
  }
  // The first condition picks the candidates from its column's index; all
  // of them are checked on each candidate.
  const Indice& indice = indiceDe(t, testes.front().coluna);
  const std::string chave = ChaveDeIndice(testes.front().valor);
  for (std::uint32_t i : indice.Procurar(Resumo(chave), temValor(t, testes.front().coluna, chave)))
    if (passa(i)) linhas.push_back(i);
  return std::nullopt;
}

Indice& Motor::indiceDe(TabelaInterna& t, std::size_t coluna) {
  if (t.indices.size() < t.colunas.size()) t.indices.resize(t.colunas.size());
  auto& indice = t.indices[coluna];
  if (!indice) {
    indice = std::make_unique<Indice>();
    t.linhas.ParaCada([&](std::size_t i, const std::vector<Valor>& linha) {
      const std::string chave = ChaveDeIndice(linha[coluna]);
      indice->Acrescentar(static_cast<std::uint32_t>(i), Resumo(chave), temValor(t, coluna, chave));
    });
  }
  return *indice;
}

// Expects the catalogue to be held exclusively. The table is put together on the side and enters
// the map only at the end, so a refused CREATE leaves no table behind.
std::optional<ErroSql> Motor::criar(const CriarTabela& c, Contexto& ctx) {
  const std::string& nome = c.nome.ultima();
  if (objetoExiste(nome))
    return ErroSql{2714, 6, 16, fmt::format("There is already an object named '{}' in the database.", nome)};
  auto nova = std::make_shared<TabelaInterna>();
  TabelaInterna& t = *nova;
  t.nome = nome;
  for (const auto& coluna : c.colunas) {
    if (indiceDaColuna(t.colunas, coluna.nome))
      return ErroSql{2705, 3, 16,
                     fmt::format("Column names in each table must be unique. Column name '{}' in table '{}' is "
                                 "specified more than once.",
                                 coluna.nome, nome)};
    t.colunas.push_back(coluna);
  }
  bool temPrimaria = false;
  for (const auto& k : c.chaves) {
    if (k.primaria && temPrimaria)
      return ErroSql{8110, 0, 16, fmt::format("Cannot add multiple PRIMARY KEY constraints to table '{}'.", nome)};
    temPrimaria = temPrimaria || k.primaria;
    Chave chave;
    chave.primaria = k.primaria;
    chave.nome = k.nome;
    if (chave.nome.empty()) {
      // For a table Ocorrencias and a primary key the name starts with PK__Ocorrenc__, followed by
      // 16 hex digits. The counter makes each generated ending different, and a CREATE that fails
      // later does not give its number back.
      chave.nome = fmt::format("{}__{}__{:016X}", k.primaria ? "PK" : "UQ", nome.substr(0, 8),
                               0x5A1B2C3D00000000ull + ++nomesGerados_);
    }
    // The new table is not in the map yet, so its own name and the keys already added to it have
    // to be compared separately.
    bool repetido = objetoExiste(chave.nome) || IguaisSemCaixa(chave.nome, nome) ||
                    std::any_of(t.chaves.begin(), t.chaves.end(),
                                [&](const Chave& outra) { return IguaisSemCaixa(outra.nome, chave.nome); });
    if (repetido)
      return ErroSql{2714, 5, 16,
                     fmt::format("There is already an object named '{}' in the database.", chave.nome)};
    for (const auto& nomeColuna : k.colunas) {
      auto i = indiceDaColuna(t.colunas, nomeColuna);
      if (!i)
        return ErroSql{1911, 1, 16,
                       fmt::format("Column name '{}' does not exist in the target table or view.", nomeColuna)};
      // A primary key makes its columns NOT NULL even when their definition allowed nulls. inserir
      // and atualizar then need no rule of their own for it.
      if (k.primaria) t.colunas[*i].nulo = false;
      chave.colunas.push_back(*i);
    }
    t.chaves.push_back(std::move(chave));
  }
  tabelas_.emplace(c.nome.chave, std::move(nova));
  ctx.saida.resultados.emplace_back();
  return std::nullopt;
}

// Expects the catalogue to be held exclusively. A missing table is an error unless seExistir is
// set. Erasing drops only the map's hold, so a statement already working on the table finishes on
// it.
std::optional<ErroSql> Motor::apagar(const ApagarTabela& a, Contexto& ctx) {
  auto it = tabelas_.find(a.nome.chave);
  if (it == tabelas_.end() && !a.seExistir)
    return ErroSql{3701, 5, 11,
                   fmt::format("Cannot drop the table '{}', because it does not exist or you do not have "
                               "permission.",
                               a.nome.escrito())};
  if (it != tabelas_.end()) tabelas_.erase(it);
  ctx.saida.resultados.emplace_back();
  return std::nullopt;
}

std::optional<ErroSql> Motor::inserir(TabelaInterna& tabela, const Inserir& ins, Contexto& ctx) {
  TabelaInterna* t = &tabela;
  if (ins.seAusente) {
    std::vector<std::size_t> presentes;
    if (auto erro = filtrar(*t, ins.seAusente->onde, ctx, presentes)) return erro;
    if (!presentes.empty()) {
      ResultadoComando r;
      r.contagem = 0;
      r.comando = kCmdInsert;
      ctx.saida.resultados.push_back(std::move(r));
      return std::nullopt;
    }
  }
  std::vector<std::size_t> alvo;
  if (ins.colunas.empty()) {
    for (std::size_t i = 0; i < t->colunas.size(); ++i) alvo.push_back(i);
  } else {
    for (const auto& nome : ins.colunas) {
      auto i = indiceDaColuna(t->colunas, nome);
      if (!i) return colunaInvalida(nome);
      if (std::find(alvo.begin(), alvo.end(), *i) != alvo.end()) return colunaRepetida(nome);
      alvo.push_back(*i);
    }
  }
  const std::string completo = nomeCompleto(t->nome);
  std::vector<std::vector<Valor>> novas;
  std::vector<std::unordered_set<std::string>> chavesNovas(t->chaves.size());
  for (const auto& linha : ins.linhas) {
    if (linha.size() != alvo.size()) {
      if (ins.colunas.empty())
        return ErroSql{213, 1, 16, "Column name or number of supplied values does not match table definition."};
      return ErroSql{linha.size() > alvo.size() ? 110 : 109, 1, 15,
                     fmt::format("There are {} columns in the INSERT statement than values specified in the "
                                 "VALUES clause. The number of values in the VALUES clause must match the "
                                 "number of columns specified in the INSERT statement.",
                                 linha.size() > alvo.size() ? "fewer" : "more")};
    }
    std::vector<Valor> nova(t->colunas.size());
    std::vector<bool> dada(t->colunas.size(), false);
    for (std::size_t k = 0; k < alvo.size(); ++k) {
      const auto& coluna = t->colunas[alvo[k]];
      Valor bruto;
      if (auto erro = valorDe(linha[k], ctx, bruto)) return erro;
      Destino destino{completo, coluna.nome};
      if (auto erro = Converter(bruto, coluna.tipo, nova[alvo[k]], &destino, ctx.sessao.ordem)) return erro;
      dada[alvo[k]] = true;
    }
    for (std::size_t c = 0; c < t->colunas.size(); ++c) {
      const auto& coluna = t->colunas[c];
      if (!dada[c]) {
        switch (coluna.padrao) {
          case DefinicaoColuna::Padrao::Nenhum: break;
          case DefinicaoColuna::Padrao::NovoIdSequencial: nova[c] = novoGuid(true); break;
          case DefinicaoColuna::Padrao::NovoId: nova[c] = novoGuid(false); break;
          case DefinicaoColuna::Padrao::Literal: {
            Destino destino{completo, coluna.nome};
            if (auto erro = Converter(coluna.valorPadrao, coluna.tipo, nova[c], &destino, ctx.sessao.ordem)) return erro;
            break;
          }
        }
      }
      if (!coluna.nulo && EhNulo(nova[c]))
        return ErroSql{515, 2, 16,
                       fmt::format("Cannot insert the value NULL into column '{}', table '{}'; column does not "
                                   "allow nulls. INSERT fails.",
                                   coluna.nome, completo)};
    }
    for (std::size_t k = 0; k < t->chaves.size(); ++k) {
      const Chave& chave = t->chaves[k];
      std::string valor = chaveDaLinha(chave, nova);
      if (chave.indice.Existe(Resumo(valor), temChave(*t, chave, valor)) || !chavesNovas[k].insert(valor).second)
        return chaveDuplicada(chave, *t, nova);
    }
    novas.push_back(std::move(nova));
  }
  const std::size_t primeira = t->linhas.Tamanho();
  if (primeira + novas.size() > std::numeric_limits<std::uint32_t>::max() - 1)
    return ErroSql{1105, 2, 17,
                   fmt::format("Could not allocate space for object '{}': devdb keeps at most 2^32 - 2 rows a table.",
                               completo)};
  if (auto erro = t->linhas.Acrescentar(novas)) return erro;
  for (std::size_t n = 0; n < novas.size(); ++n) {
    const auto linha = static_cast<std::uint32_t>(primeira + n);
    for (Chave& chave : t->chaves) {
      const std::string valor = chaveDaLinha(chave, novas[n]);
      chave.indice.Acrescentar(linha, Resumo(valor), temChave(*t, chave, valor));
    }
    for (std::size_t c = 0; c < t->indices.size(); ++c) {
      if (!t->indices[c]) continue;
      const std::string valor = ChaveDeIndice(novas[n][c]);
      t->indices[c]->Acrescentar(linha, Resumo(valor), temValor(*t, c, valor));
    }
  }
  ResultadoComando r;
  r.contagem = static_cast<std::int64_t>(novas.size());
  r.comando = kCmdInsert;
  ctx.saida.resultados.push_back(std::move(r));
  return std::nullopt;
}

std::optional<ErroSql> Motor::selecionar(TabelaInterna* t, const Selecionar& s, Contexto& ctx) {
  ResultadoComando r;
  r.conjunto = true;
  r.comando = kCmdSelect;
  // Each output column is a table column or a constant.
  struct Fonte {
    std::optional<std::size_t> coluna;
    Valor constante;
  };
  std::vector<Fonte> fontes;
  for (const auto& item : s.itens) {
    if (item.todas) {
      if (!t) return ErroSql{263, 1, 16, "Must specify table to select from."};
      for (std::size_t i = 0; i < t->colunas.size(); ++i) {
        fontes.push_back({i, {}});
        r.colunas.push_back({t->colunas[i].nome, t->colunas[i].tipo, t->colunas[i].nulo});
      }
      continue;
    }
    if (item.expressao.tipo == Expressao::Tipo::Coluna) {
      auto i = t ? indiceDaColuna(t->colunas, item.expressao.nome) : std::nullopt;
      if (!i) return colunaInvalida(item.expressao.nome);
      fontes.push_back({*i, {}});
      r.colunas.push_back({item.alias.empty() ? item.expressao.nome : item.alias, t->colunas[*i].tipo,
                           t->colunas[*i].nulo});
      continue;
    }
    Fonte f;
    if (auto erro = valorDe(item.expressao, ctx, f.constante)) return erro;
    r.colunas.push_back({item.alias, tipoDeConstante(f.constante), true});
    fontes.push_back(std::move(f));
  }
  auto acrescentar = [&](const std::vector<Valor>* linha) {
    auto& saida = r.linhas.emplace_back();
    for (const auto& f : fontes) saida.push_back(f.coluna ? (*linha)[*f.coluna] : f.constante);
  };
  if (t) {
    std::vector<std::size_t> linhas;
    if (auto erro = filtrar(*t, s.onde, ctx, linhas)) return erro;
    for (std::size_t i : linhas) {
      if (s.topo && r.linhas.size() >= static_cast<std::size_t>(*s.topo)) break;
      const auto linha = t->linhas.Linha(i);
      acrescentar(&linha);
    }
  } else if (!s.topo || *s.topo > 0) {
    acrescentar(nullptr);
  }
  r.contagem = static_cast<std::int64_t>(r.linhas.size());
  ctx.saida.resultados.push_back(std::move(r));
  return std::nullopt;
}

std::optional<ErroSql> Motor::atualizar(TabelaInterna& tabela, const Atualizar& a, Contexto& ctx) {
  TabelaInterna* t = &tabela;
  const std::string completo = nomeCompleto(t->nome);
  std::vector<std::pair<std::size_t, Valor>> novos;
  for (const auto& [nome, expressao] : a.atribuicoes) {
    auto i = indiceDaColuna(t->colunas, nome);
    if (!i) return colunaInvalida(nome);
    for (const auto& [j, _] : novos)
      if (j == *i) return colunaRepetida(nome);
    const auto& coluna = t->colunas[*i];
    Valor bruto, convertido;
    if (auto erro = valorDe(expressao, ctx, bruto)) return erro;
    Destino destino{completo, coluna.nome};
    if (auto erro = Converter(bruto, coluna.tipo, convertido, &destino, ctx.sessao.ordem)) return erro;
    if (!coluna.nulo && EhNulo(convertido))
      return ErroSql{515, 2, 16,
                     fmt::format("Cannot insert the value NULL into column '{}', table '{}'; column does not "
                                 "allow nulls. UPDATE fails.",
                                 coluna.nome, completo)};
    novos.emplace_back(*i, std::move(convertido));
  }
  std::vector<std::size_t> linhas;
  if (auto erro = filtrar(*t, a.onde, ctx, linhas)) return erro;

  // Keys that the update touches are rebuilt and checked before any row changes.
  std::vector<std::vector<Valor>> atualizadas;
  for (std::size_t i : linhas) {
    auto linha = t->linhas.Linha(i);
    for (const auto& [c, v] : novos) linha[c] = v;
    atualizadas.push_back(std::move(linha));
  }
  std::vector<bool> refazer(t->chaves.size(), false);
  for (std::size_t k = 0; k < t->chaves.size(); ++k) {
    const Chave& chave = t->chaves[k];
    bool tocada = std::any_of(novos.begin(), novos.end(), [&](const auto& n) {
      return std::find(chave.colunas.begin(), chave.colunas.end(), n.first) != chave.colunas.end();
    });
    if (!tocada || linhas.empty()) continue;
    refazer[k] = true;
    std::unordered_set<std::string> indice;
    std::size_t proxima = 0;
    t->linhas.ParaCada([&](std::size_t i, const std::vector<Valor>& linha) {
      if (proxima < linhas.size() && linhas[proxima] == i) {
        ++proxima;
        return;
      }
      indice.insert(chaveDaLinha(chave, linha));
    });
    for (const auto& linha : atualizadas) {
      if (!indice.insert(chaveDaLinha(chave, linha)).second)
        return chaveDuplicada(chave, *t, linha);
    }
  }
  // The rows leave their old values' chains while they still hold them,
  // and join the new ones once they hold those.
  struct Mudanca {
    std::size_t coluna;
    std::uint32_t linha;
    std::string velha, nova;
  };
  std::vector<Mudanca> mudancas;
  for (const auto& [c, v] : novos) {
    if (c >= t->indices.size() || !t->indices[c]) continue;
    const std::string chaveNova = ChaveDeIndice(v);
    for (std::size_t i : linhas) {
      std::string chaveVelha = ChaveDeIndice(t->linhas.Celula(i, c));
      if (chaveVelha != chaveNova) mudancas.push_back({c, static_cast<std::uint32_t>(i), std::move(chaveVelha), chaveNova});
    }
  }
  for (const Mudanca& m : mudancas)
    t->indices[m.coluna]->Remover(m.linha, Resumo(m.velha), temValor(*t, m.coluna, m.velha));
  auto naoGravou = t->linhas.Substituir(linhas, atualizadas);
  const bool gravou = !naoGravou;
  for (const Mudanca& m : mudancas) {
    const std::string& chave = gravou ? m.nova : m.velha;
    t->indices[m.coluna]->Inserir(m.linha, Resumo(chave), temValor(*t, m.coluna, chave));
  }
  if (naoGravou) return naoGravou;
  for (std::size_t k = 0; k < t->chaves.size(); ++k) {
    if (!refazer[k]) continue;
    Chave& chave = t->chaves[k];
    chave.indice.Limpar();
    t->linhas.ParaCada([&](std::size_t i, const std::vector<Valor>& linha) {
      const std::string valor = chaveDaLinha(chave, linha);
      chave.indice.Acrescentar(static_cast<std::uint32_t>(i), Resumo(valor), temChave(*t, chave, valor));
    });
  }
  ResultadoComando r;
  r.contagem = static_cast<std::int64_t>(linhas.size());
  r.comando = kCmdUpdate;
  ctx.saida.resultados.push_back(std::move(r));
  return std::nullopt;
}

}  // namespace devdb

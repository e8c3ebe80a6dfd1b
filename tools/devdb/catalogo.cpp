/*
 * Answers catalogue queries from data held in memory and decides whether a login's statement is
 * refused. LerVisao builds a view's columns and rows afresh at each call, from the tables the
 * caller passes, the languages and the sessions recorded by AbrirSessao and FecharSessao; EhVisao
 * must have accepted the name first. Funcao and Recusa both phrase a right as text, such as SELECT
 * ON RK3_Status, and look it up with negado, so a right is held unless that text was listed as
 * denied. The two must build the same wording, or HAS_PERMS_BY_NAME would disagree with what
 * statements are refused for.
 */
#include "catalogo.h"

#include <fmt/format.h>

#include <utility>

#include "idioma.h"
#include "texto.h"

namespace devdb {
namespace {

constexpr const char* kEsquema = "dbo";

DefinicaoColuna coluna(const char* nome, Tipo tipo, int tamanho = 0) {
  DefinicaoColuna c;
  c.nome = nome;
  c.tipo = {tipo, tamanho};
  return c;
}

// SQL Server's names for its catalogue texts: sysname, nvarchar(40), ...
DefinicaoColuna nome(const char* n, int tamanho = 128) { return coluna(n, Tipo::NVarChar, tamanho); }

// CHARACTER_MAXIMUM_LENGTH as INFORMATION_SCHEMA.COLUMNS gives it: NULL for
// types without characters, -1 for (max), text and ntext their fixed limits.
Valor tamanhoMaximo(const TipoColuna& t) {
  switch (t.tipo) {
    case Tipo::VarChar:
    case Tipo::NVarChar: return std::int64_t{t.tamanho};
    case Tipo::Text: return std::int64_t{2147483647};
    // ntext spends two bytes on each character, so its limit is half that of text: 2147483647 / 2
    // = 1073741823.
    case Tipo::NText: return std::int64_t{1073741823};
    default: return std::monostate{};
  }
}

// Strips one enclosing pair only: [RK3_Status] gives RK3_Status, while a name with a bracket at
// just one end, or a lone [, is returned unchanged.
std::string semColchetes(std::string_view parte) {
  if (parte.size() >= 2 && parte.front() == '[' && parte.back() == ']') parte = parte.substr(1, parte.size() - 2);
  return std::string(parte);
}

// The table a one- or two-part name ('RK3_Status', 'dbo.RK3_Status') names
// in the default schema, as an object securable is resolved.
const TabelaDoCatalogo* acharTabela(const std::vector<TabelaDoCatalogo>& tabelas, std::string_view nome) {
  std::string tabela = semColchetes(nome);
  if (const auto ponto = tabela.find('.'); ponto != std::string::npos) {
    if (!IguaisSemCaixa(semColchetes(std::string_view(tabela).substr(0, ponto)), kEsquema)) return nullptr;
    tabela = semColchetes(std::string_view(tabela).substr(ponto + 1));
  }
  // The result points into the caller's vector and is valid only while that vector is unchanged.
  for (const auto& t : tabelas)
    if (IguaisSemCaixa(t.nome, tabela)) return &t;
  return nullptr;
}

// Null both when the argument is missing and when it holds something other than text, SQL NULL
// included, so callers need a single test.
const std::string* texto(const std::vector<Valor>& argumentos, std::size_t i) {
  return i < argumentos.size() ? std::get_if<std::string>(&argumentos[i]) : nullptr;
}

}  // namespace

Catalogo::Catalogo(std::string banco, std::string colacao, std::vector<std::string> negados)
    : banco_(std::move(banco)), colacao_(std::move(colacao)), negados_([&] {
        // Upper-casing happens here, once, because the member is const and negado compares against
        // upper-case text.
        for (auto& n : negados) n = Maiusculas(n);
        return std::move(negados);
      }()) {}

void Catalogo::AbrirSessao(int sessao, FatosDaSessao fatos) {
  std::lock_guard trava(mutex_);
  sessoes_[sessao] = fatos;
}

void Catalogo::FecharSessao(int sessao) {
  std::lock_guard trava(mutex_);
  sessoes_.erase(sessao);
}

// Matches the whole text, not a prefix: a denied SELECT ON RK3_Status says nothing of UPDATE ON
// RK3_Status, and extra blanks make a different right.
bool Catalogo::negado(std::string_view direito) const {
  for (const auto& n : negados_)
    if (n == Maiusculas(direito)) return true;
  return false;
}

// Looks at the part just before the last, so sys.databases and telvora.sys.databases both count;
// the database part is not compared. Whether the view exists is left to LerVisao.
bool Catalogo::EhVisao(const Nome& nome) const {
  if (nome.partes.size() < 2) return false;
  const std::string esquema = Maiusculas(nome.partes[nome.partes.size() - 2]);
  return esquema == "INFORMATION_SCHEMA" || esquema == "SYS";
}

std::optional<ErroSql> Catalogo::LerVisao(const Nome& n, const std::vector<TabelaDoCatalogo>& tabelas, int sessao,
                                          Visao& v) const {
  // Needs at least two parts, else the index wraps; n.chave has to be in upper case for the
  // comparisons below to match.
  const std::string visao = Maiusculas(n.partes[n.partes.size() - 2]) + "." + n.chave;
  // Emptied first, so a refusal leaves no rows from an earlier read.
  v = {};
  if (visao == "INFORMATION_SCHEMA.COLUMNS") {
    v.colunas = {nome("TABLE_CATALOG"), nome("TABLE_SCHEMA"),  nome("TABLE_NAME"),
                 nome("COLUMN_NAME"),   coluna("ORDINAL_POSITION", Tipo::Int), coluna("IS_NULLABLE", Tipo::VarChar, 3),
                 nome("DATA_TYPE"),     coluna("CHARACTER_MAXIMUM_LENGTH", Tipo::Int)};
    for (const auto& t : tabelas)
      for (std::size_t i = 0; i < t.colunas.size(); ++i) {
        const auto& c = t.colunas[i];
        v.linhas.push_back({banco_, std::string(kEsquema), t.nome, c.nome, static_cast<std::int64_t>(i + 1),
                            std::string(c.nulo ? "YES" : "NO"), std::string(NomeTipo(c.tipo.tipo)),
                            tamanhoMaximo(c.tipo)});
      }
  } else if (visao == "INFORMATION_SCHEMA.TABLES") {
    v.colunas = {nome("TABLE_CATALOG"), nome("TABLE_SCHEMA"), nome("TABLE_NAME"), coluna("TABLE_TYPE", Tipo::VarChar, 10)};
    for (const auto& t : tabelas)
      v.linhas.push_back({banco_, std::string(kEsquema), t.nome, std::string("BASE TABLE")});
  } else if (visao == "SYS.DATABASES") {
    v.colunas = {nome("name"), nome("collation_name")};
    v.linhas.push_back({banco_, colacao_});
  } else if (visao == "SYS.SYSLANGUAGES") {
    v.colunas = {nome("name"), nome("alias"), coluna("dateformat", Tipo::NVarChar, 3)};
    for (const auto& i : Idiomas())
      v.linhas.push_back({std::string(i.nome), std::string(i.alias), std::string(NomeOrdemData(i.ordem))});
  } else if (visao == "SYS.DM_EXEC_CONNECTIONS") {
    // Without VIEW SERVER STATE a login sees no connection at all, its own
    // included.
    if (sessao != 0 && negado("VIEW SERVER STATE"))
      return ErroSql{297, 1, 16, "The user does not have permission to perform this action."};
    v.colunas = {coluna("session_id", Tipo::Int),        nome("net_transport", 40), nome("protocol_type", 40),
                 coluna("protocol_version", Tipo::Int), nome("encrypt_option", 40), nome("auth_scheme", 40)};
    // Held while the rows are built, since other threads may open or close sessions meanwhile;
    // std::map gives them in ascending session order.
    std::lock_guard trava(mutex_);
    for (const auto& [s, f] : sessoes_)
      v.linhas.push_back({std::int64_t{s}, std::string("TCP"), std::string("TSQL"), std::int64_t{f.versaoTds},
                          std::string(f.protecao == Protecao::Tudo ? "TRUE" : "FALSE"),
                          std::string(f.windows ? "NTLM" : "SQL")});
  } else {
    return ErroSql{208, 1, 16, fmt::format("Invalid object name '{}'.", n.escrito())};
  }
  return std::nullopt;
}

std::optional<ErroSql> Catalogo::Funcao(const std::string& funcao, const std::vector<Valor>& argumentos,
                                        const std::vector<TabelaDoCatalogo>& tabelas, Valor& saida) const {
  if (funcao == "DB_NAME" && argumentos.empty()) {
    saida = banco_;
  } else if (funcao == "SCHEMA_NAME" && argumentos.empty()) {
    saida = std::string(kEsquema);
  } else if (funcao == "HAS_PERMS_BY_NAME" && argumentos.size() == 3) {
    // 1 or 0; NULL when the securable or its class is unknown.
    const std::string* securavel = texto(argumentos, 0);
    const std::string* classe = texto(argumentos, 1);
    const std::string* permissao = texto(argumentos, 2);
    // Set first so that the early returns below yield NULL, while a completed check overwrites it
    // with 0 or 1.
    saida = std::monostate{};
    if (!securavel || !classe || !permissao) return std::nullopt;
    const std::string c = Maiusculas(*classe);
    std::string direito;
    if (c == "DATABASE" && IguaisSemCaixa(*securavel, banco_)) {
      direito = *permissao;
    } else if (c == "SCHEMA" && IguaisSemCaixa(*securavel, kEsquema)) {
      direito = *permissao + " ON SCHEMA::" + kEsquema;
    } else if (c == "OBJECT") {
      const TabelaDoCatalogo* t = acharTabela(tabelas, *securavel);
      if (!t) return std::nullopt;
      // Uses the stored table name, so 'dbo.RK3_Status' and 'rk3_status' both lead to the same
      // text, ending in ON RK3_Status.
      direito = *permissao + " ON " + t->nome;
    } else {
      return std::nullopt;
    }
    saida = std::int64_t{negado(direito) ? 0 : 1};
  } else {
    return ErroForaDoSubconjunto(funcao);
  }
  return std::nullopt;
}

std::optional<ErroSql> Catalogo::Recusa(Direito direito, std::string_view tabela, int sessao) const {
  if (sessao == 0 || negados_.empty()) return std::nullopt;
  if (direito == Direito::CriarTabela) {
    // The database right is tested before the schema one, so a login lacking both gets 262, not
    // 2760.
    if (negado("CREATE TABLE"))
      return ErroSql{262, 1, 14, fmt::format("CREATE TABLE permission denied in database '{}'.", banco_)};
    if (negado(fmt::format("ALTER ON SCHEMA::{}", kEsquema)))
      return ErroSql{2760, 1, 16,
                     fmt::format("The specified schema name \"{}\" either does not exist or you do not have "
                                 "permission to use it.",
                                 kEsquema)};
    return std::nullopt;
  }
  // CriarTabela has returned by now, so the final branch stands for Atualizar alone.
  const char* acao = direito == Direito::Selecionar ? "SELECT" : direito == Direito::Inserir ? "INSERT" : "UPDATE";
  if (!negado(fmt::format("{} ON {}", acao, tabela))) return std::nullopt;
  return ErroSql{229, 5, 14,
                 fmt::format("The {} permission was denied on the object '{}', database '{}', schema '{}'.", acao,
                             tabela, banco_, kEsquema)};
}

}  // namespace devdb

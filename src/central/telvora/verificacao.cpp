#include "telvora/verificacao.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "telvora/conexao.h"
#include "telvora/config.h"
#include "telvora/database.h"
#include "telvora/metricas.h"
#include "telvora/odbc.h"
#include "telvora/ocorrencia.h"
#include "telvora/status.h"
#include "telvora/udp.h"

namespace telvora {

namespace {

// ok: as the server needs it. Aviso: the server runs, but something will
// surprise the operator. Falha: the server cannot start, or part of it
// cannot do its work.
enum class Veredito { Ok, Aviso, Falha };

// The checks build it positionally as {veredito, item, detalhe}. The last two are both strings, so
// swapping the fields would still compile and print them in the wrong places.
struct Constatacao {
  Veredito veredito = Veredito::Ok;
  std::string item;     // "configuracao", "conexao", "RK3_Status", ...
  std::string detalhe;  // in Portuguese: what was found, and for a failure what to do
};

using Relato = std::function<void(const Constatacao&)>;

// The database settings as a check line shows them: never the password.
std::string semSenha(const Config& c) {
  return fmt::format("DB_SERVER={}, DB_DATABASE={}, DB_USERNAME={}", c.Server, c.Database, c.Username);
}

// Folds A to Z only, whatever the locale, which suits SQL type and column names. The four-iterator
// std::equal also compares lengths, so "int" matches "INT" but not "bigint" or "int4".
bool igualSemCaixa(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto baixa = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return baixa(x) == baixa(y);
  });
}

// The whole cell must be one integer: "3" gives 3, while "3.0" stops at the point, leaves p short
// of fim and gives nullopt. NULL, an empty text, a leading space and a value beyond 64 bits give
// nullopt too, so callers choose their own fallback.
std::optional<std::int64_t> inteiro(const Linhas::Celula& c) {
  std::int64_t n = 0;
  const char* fim = c.texto.data() + c.texto.size();
  if (c.nula) return std::nullopt;
  auto [p, ec] = std::from_chars(c.texto.data(), fim, n);
  if (ec != std::errc() || p != fim) return std::nullopt;
  return n;
}

// A name inside a statement the check suggests, as SQL Server's QUOTENAME
// writes it: in brackets, a closing bracket doubled. So whatever a login
// or schema is called, the DBA who pastes the statement runs that one
// statement, on that name.
std::string entreColchetes(std::string_view nome) {
  std::string s = "[";
  for (char c : nome) s += c == ']' ? std::string("]]") : std::string(1, c);
  return s + "]";
}

// ---- the settings ----------------------------------------------------------

// What the server itself would say of ".env" is only "not found": here the
// operator learns why it is ignored. A missing file is a valid setup (the
// settings in the service's environment); one that exists and is not
// applied never is.
void verificarDotEnv(const Relato& relatar) {
  // The attempt to read comes first and the file's existence is looked at only when it fails. That
  // is how an absent file, which is Ok, is told from a present one that was refused, which is a
  // Falha. The error_code overload of exists reports through its argument instead of throwing.
  auto lido = LerArquivoDotEnv();
  std::error_code erro;
  // The two failures of an existing file are told apart by the start of the error text: "open
  // .env" or "read .env" means the bytes could not be had, any other text that the contents were
  // rejected. Rewording those errors in LerArquivoDotEnv would send them to the last branch, with
  // its advice to correct a line.
  if (lido)
    relatar({Veredito::Ok, "configuracao", "arquivo .env lido"});
  else if (!std::filesystem::exists(".env", erro))
    relatar({Veredito::Ok, "configuracao", "arquivo .env nao encontrado: valem as variaveis do ambiente"});
  else if (lido.erro().texto.starts_with("open .env") || lido.erro().texto.starts_with("read .env"))
    relatar({Veredito::Falha, "configuracao", "o arquivo .env existe mas nao pode ser lido (" + lido.erro().texto +
                                                  "): o servidor o ignoraria e leria so o ambiente"});
  else
    relatar({Veredito::Falha, "configuracao",
             "o arquivo .env e ignorado por inteiro (" + lido.erro().texto +
                 "); corrija a linha: nenhuma das configuracoes dele vale enquanto isso"});
}

// Names what CarregarConfig's single text leaves out: which setting.
std::string faltantes() {
  // An empty result means that the three variables are set, so CarregarConfig failed for some
  // other reason; VerificarSite then shows that error's own text instead.
  std::string nomes;
  for (const char* nome : {"DB_SERVER", "DB_DATABASE", "DB_USERNAME"}) {
    const char* valor = std::getenv(nome);
    // A variable set to nothing counts as missing, like one that is not set. With only DB_SERVER
    // filled in, the result is "DB_DATABASE, DB_USERNAME".
    if (valor == nullptr || *valor == '\0') nomes += (nomes.empty() ? "" : ", ") + std::string(nome);
  }
  return nomes;
}

// ---- the columns of the two base tables ---------------------------------

enum class Familia { Inteiro, Decimal, Texto, Instante, InstanteImpreciso, Outra };

// Matches whole names, so "datetime2" is not taken for "datetime" and the order of the lists does
// not matter. A type in none of them, such as bit or uniqueidentifier, becomes Outra, which
// julgarColuna refuses for every kind of value. A type added here changes the verdict for both
// base tables.
Familia familia(std::string_view tipo) {
  for (const char* t : {"tinyint", "smallint", "int", "bigint"})
    if (igualSemCaixa(tipo, t)) return Familia::Inteiro;
  for (const char* t : {"numeric", "decimal", "float", "real", "money", "smallmoney"})
    if (igualSemCaixa(tipo, t)) return Familia::Decimal;
  for (const char* t : {"char", "varchar", "nchar", "nvarchar", "text", "ntext"})
    if (igualSemCaixa(tipo, t)) return Familia::Texto;
  for (const char* t : {"datetime", "datetime2", "datetimeoffset"})
    if (igualSemCaixa(tipo, t)) return Familia::Instante;
  for (const char* t : {"smalldatetime", "date"})
    if (igualSemCaixa(tipo, t)) return Familia::InstanteImpreciso;
  return Familia::Outra;
}

struct ColunaDoBanco {
  std::string nome;
  std::string tipo;
  std::optional<std::int64_t> tamanho;  // characters; -1 for (max)
  std::int64_t posicao = 0;
  bool nula = true;  // takes NULL
};

// Writes the type as a DBA would declare it: varchar with 15 becomes "varchar(15)" and with -1
// "varchar(max)". text and ntext keep their bare name, since they take no length in a declaration
// even though the catalogue reports one.
std::string tipoEscrito(const ColunaDoBanco& c) {
  if (!c.tamanho || familia(c.tipo) != Familia::Texto || igualSemCaixa(c.tipo, "text") ||
      igualSemCaixa(c.tipo, "ntext"))
    return c.tipo;
  return *c.tamanho < 0 ? c.tipo + "(max)" : fmt::format("{}({})", c.tipo, *c.tamanho);
}

// What the server puts in a column of RK3_Status, and so what it must take.
enum class Valores { Unidade, Ip, Instante, Par, TipoRK, Versao };

struct Exigida {
  const char* nome;
  Valores valores;
};

// Every column the keep-alive, event and sample services read or write.
constexpr Exigida kColunasStatus[] = {
    {"id", Valores::Unidade},         {"ip", Valores::Ip},
    {"Atualizado", Valores::Instante}, {"Bateria", Valores::Par},
    {"Fonte", Valores::Par},          {"typeRK", Valores::TipoRK},
    {"Versao", Valores::Versao},      {"DadoAtualizado", Valores::Instante},
    {"EventoAtualizado", Valores::Instante},
};

// The longest address text a unit's datagram can come from: an IPv4 one
// ("255.255.255.255") when the services listen on an IPv4 UDP_ADDR alone,
// else an IPv6 one (INET6_ADDRSTRLEN less its NUL), since on every local
// address they take IPv6 peers too.
std::int64_t maiorIp(const Config& config) {
  return config.UdpAddr && !config.UdpAddr->IPv6() ? 15 : 45;
}

// Why maiorIp is what it is, as a line says it.
const char* porqueIp(const Config& config) {
  if (!config.UdpAddr) return " (enderecos IPv6: o servidor escuta em todos os enderecos, IPv6 inclusive)";
  return config.UdpAddr->IPv6() ? " (enderecos IPv6: UDP_ADDR e IPv6)" : " (enderecos IPv4: UDP_ADDR e IPv4)";
}

// The longest text the server writes: the unit's address, "255,255", the
// instant text, '3' and '1.0'.
std::int64_t maiorTexto(Valores v, const Config& config) {
  switch (v) {
    case Valores::Ip: return maiorIp(config);
    case Valores::Instante: return 19;
    case Valores::Par: return 7;
    case Valores::TipoRK: return 1;
    case Valores::Versao: return 3;
    case Valores::Unidade: return 3;
  }
  return 0;
}

// The problem of one column, as a phrase; empty when it takes every value.
std::pair<Veredito, std::string> julgarColuna(const ColunaDoBanco& c, Valores v, const Config& config) {
  const Familia f = familia(c.tipo);
  const std::string tipo = tipoEscrito(c);
  if (f == Familia::Texto) {
    const std::int64_t precisa = maiorTexto(v, config);
    if (c.tamanho && *c.tamanho >= 0 && *c.tamanho < precisa)
      return {Veredito::Falha,
              fmt::format("{} e {}: o servidor grava ate {} caracteres{}, e um texto mais longo nao e gravado (o DBA "
                          "a alarga com: ALTER TABLE [RK3_Status] ALTER COLUMN {} {}({}) {})",
                          c.nome, tipo, precisa, v == Valores::Ip ? porqueIp(config) : "",
                          entreColchetes(c.nome), c.tipo, precisa, c.nula ? "NULL" : "NOT NULL")};
    if (v == Valores::Unidade)
      return {Veredito::Aviso, fmt::format("{} e {}: comparada a um numero, cada linha e convertida", c.nome, tipo)};
    return {Veredito::Ok, ""};
  }
  switch (v) {
    case Valores::Unidade:
      if (f == Familia::Inteiro || f == Familia::Decimal) return {Veredito::Ok, ""};
      break;
    case Valores::Instante:
      if (f == Familia::Instante) return {Veredito::Ok, ""};
      if (f == Familia::InstanteImpreciso)
        return {Veredito::Aviso, fmt::format("{} e {}: perde parte do instante gravado", c.nome, tipo)};
      break;
    case Valores::TipoRK:
      if (f == Familia::Inteiro || f == Familia::Decimal) return {Veredito::Ok, ""};
      break;
    case Valores::Versao:
      if (f == Familia::Decimal) return {Veredito::Ok, ""};
      break;
    case Valores::Ip:
    case Valores::Par:
      break;
  }
  return {Veredito::Falha, fmt::format("{} e {}: nao aceita o que o servidor grava", c.nome, tipo)};
}

Resultado<std::vector<ColunaDoBanco>> colunasDe(Banco& db, const char* tabela) {
  auto linhas = db.Consultar(
      "SELECT COLUMN_NAME, DATA_TYPE, CHARACTER_MAXIMUM_LENGTH, ORDINAL_POSITION, IS_NULLABLE "
      "FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = @p1",
      {std::string(tabela)});
  if (!linhas) return linhas.erro();
  std::vector<ColunaDoBanco> colunas;
  for (const auto& l : linhas.valor().linhas) {
    if (l.size() < 5) continue;
    colunas.push_back(
        {l[0].texto, l[1].texto, inteiro(l[2]), inteiro(l[3]).value_or(0), !igualSemCaixa(l[4].texto, "NO")});
  }
  // The catalogue promises no order; the descriptions are read by position.
  std::sort(colunas.begin(), colunas.end(), [](const auto& a, const auto& b) { return a.posicao < b.posicao; });
  return colunas;
}

const char* const kSemTabela =
    "nao existe (ou o login nao tem direito algum sobre ela): crie-a com o script de sql/ e de os direitos";

// Worst verdict and the phrases of every problem.
struct Achados {
  // std::max compares the enumerators by their order in Veredito, Ok < Aviso < Falha, so an Aviso
  // followed by a Falha leaves Falha. Reordering that enum would break this without a compile
  // error.
  Veredito pior = Veredito::Ok;
  std::vector<std::string> frases;
  void acrescentar(Veredito v, std::string frase) {
    // An empty phrase is how julgarColuna says that a column is fine, so callers can pass each
    // result on without testing it.
    if (frase.empty()) return;
    pior = std::max(pior, v);
    frases.push_back(std::move(frase));
  }
  std::string juntas() const {
    std::string s;
    for (const auto& f : frases) s += (s.empty() ? "" : "; ") + f;
    return s;
  }
};

// True when RK3_Status has a date-typed Atualizado, on which instants can be probed.
bool verificarStatus(Banco& db, const Config& config, const Relato& relatar) {
  auto colunas = colunasDe(db, "RK3_Status");
  if (!colunas) {
    relatar({Veredito::Falha, "RK3_Status", "o catalogo nao respondeu: " + colunas.erro().texto});
    return false;
  }
  if (colunas.valor().empty()) {
    relatar({Veredito::Falha, "RK3_Status", kSemTabela});
    return false;
  }
  Achados achados;
  bool sondavel = false;
  for (const auto& exigida : kColunasStatus) {
    const auto& todas = colunas.valor();
    auto c = std::find_if(todas.begin(), todas.end(), [&](const auto& c) { return igualSemCaixa(c.nome, exigida.nome); });
    if (c == todas.end()) {
      achados.acrescentar(Veredito::Falha, fmt::format("falta a coluna {}", exigida.nome));
      continue;
    }
    sondavel = sondavel || (igualSemCaixa(c->nome, "Atualizado") && familia(c->tipo) == Familia::Instante);
    auto [v, frase] = julgarColuna(*c, exigida.valores, config);
    achados.acrescentar(v, std::move(frase));
  }
  if (achados.frases.empty())
    relatar({Veredito::Ok, "RK3_Status", fmt::format("as {} colunas que o servidor usa, de tipos compativeis",
                                                     std::size(kColunasStatus))});
  else
    relatar({achados.pior, "RK3_Status", achados.juntas()});
  return sondavel;
}

void verificarDescrOcorr(Banco& db, const Relato& relatar) {
  auto colunas = colunasDe(db, "RK3_DescrOcorr");
  if (!colunas) {
    relatar({Veredito::Falha, "RK3_DescrOcorr", "o catalogo nao respondeu: " + colunas.erro().texto});
    return;
  }
  const auto& todas = colunas.valor();
  if (todas.empty()) {
    relatar({Veredito::Falha, "RK3_DescrOcorr", kSemTabela});
    return;
  }
  // Any other count ends the check here. The code below reads todas[0] to todas[2] by position,
  // which needs exactly three entries.
  if (todas.size() != 3) {
    relatar({Veredito::Falha, "RK3_DescrOcorr",
             fmt::format("tem {} colunas; o servidor le exatamente 3 (codigo, descricao, observacao) e, com "
                         "outra quantidade, nenhuma descricao: todo evento seria descartado",
                         todas.size())});
    return;
  }
  Achados achados;
  const Familia codigo = familia(todas[0].tipo);
  // Text and decimals can hold a whole number but need not, so the result depends on the rows: an
  // Aviso. A date, or a type in no family, cannot serve as the code at all and is a Falha.
  if (codigo == Familia::Texto || codigo == Familia::Decimal)
    achados.acrescentar(Veredito::Aviso, fmt::format("a 1a coluna ({}) e {}: so linhas com um numero inteiro valem",
                                                     todas[0].nome, tipoEscrito(todas[0])));
  else if (codigo != Familia::Inteiro)
    achados.acrescentar(Veredito::Falha, fmt::format("a 1a coluna ({}) e {}: o codigo do evento e um inteiro",
                                                     todas[0].nome, tipoEscrito(todas[0])));
  for (std::size_t i = 1; i < 3; ++i)
    if (familia(todas[i].tipo) != Familia::Texto)
      achados.acrescentar(Veredito::Aviso, fmt::format("a {}a coluna ({}) e {}: lida como texto", i + 1,
                                                       todas[i].nome, tipoEscrito(todas[i])));
  if (achados.frases.empty())
    relatar({Veredito::Ok, "RK3_DescrOcorr", "3 colunas: codigo inteiro, descricao e observacao em texto"});
  else
    relatar({achados.pior, "RK3_DescrOcorr", achados.juntas()});
}

// The rights other checks need, as HAS_PERMS_BY_NAME reported them: true
// only when the server said the login lacks it.
struct Negados {
  bool selectStatus = false;
  bool selectDescrOcorr = false;
};

void verificarDescricoes(Banco& db, const Negados& negados, const Relato& relatar) {
  if (negados.selectDescrOcorr) {
    relatar({Veredito::Falha, "descricoes",
             "o servidor nao conseguiria le-las: o login nao tem SELECT em RK3_DescrOcorr (veja permissoes)"});
    return;
  }
  auto descricoes = CarregarDescricoes(db);
  if (!descricoes)
    relatar({Veredito::Falha, "descricoes", "o servidor nao conseguiria le-las: " + descricoes.erro().texto});
  else if (descricoes.valor().empty())
    relatar({Veredito::Aviso, "descricoes",
             "nenhuma em RK3_DescrOcorr (linhas com NULL nao contam): todo evento seria descartado"});
  else
    relatar({Veredito::Ok, "descricoes", fmt::format("{} codigos de evento descritos", descricoes.valor().size())});
}

// ---- the connection, the rights, the collation ---------------------------

void verificarConexao(Banco& db, const Destino& destino, const Relato& relatar) {
  const bool estrita = destino.criptografia == "strict";
  auto versao = db.Consultar("SELECT @@VERSION");
  std::string texto = "?";
  if (versao && !versao.valor().linhas.empty() && !versao.valor().linhas[0].empty())
    texto = versao.valor().linhas[0][0].texto;
  // The first line names product, version and build; the rest is the host's.
  texto = texto.substr(0, texto.find('\n'));
  while (!texto.empty() && (texto.back() == '\r' || texto.back() == ' ' || texto.back() == '\t')) texto.pop_back();

  // Seen from the server, which knows what it negotiated; visible to a
  // login with VIEW SERVER STATE only.
  auto fatos = db.Consultar(
      "SELECT encrypt_option, protocol_version, auth_scheme FROM sys.dm_exec_connections WHERE session_id = @@SPID");
  if (fatos && !fatos.valor().linhas.empty() && fatos.valor().linhas[0].size() >= 3) {
    const auto& l = fatos.valor().linhas[0];
    const bool cifrada = igualSemCaixa(l[0].texto, "TRUE");
    const std::int64_t v = inteiro(l[1]).value_or(0);
    // 0x74000004 is TDS 7.4; TDS 8.0 shows as 0x08000000.
    const std::int64_t alto = (v >> 24) & 0xFF;
    const std::string tds = alto < 0x10 ? fmt::format("TDS {}.0", alto) : fmt::format("TDS {}.{}", alto >> 4, alto & 0xF);
    const bool tds8 = alto == 0x08;
    if (estrita) {
      relatar({cifrada && tds8 ? Veredito::Ok : Veredito::Falha, "conexao",
               fmt::format("servidor alcancado, login aceito ({}), {}; {}", l[2].texto,
                           cifrada && tds8 ? "TDS 8.0 estrito (TLS desde o primeiro byte, certificado validado)"
                                           : "DB_ENCRYPT=strict, mas o servidor ve " + tds +
                                                 (cifrada ? ", criptografada" : ", SEM criptografia"),
                           texto)});
      return;
    }
    relatar({cifrada ? Veredito::Ok : Veredito::Aviso, "conexao",
             fmt::format("servidor alcancado, login aceito ({}), {}, {}; {}", l[2].texto, tds,
                         cifrada ? "criptografada" : "SEM criptografia (o trafego passa em claro; veja DB_ENCRYPT)",
                         texto)});
    return;
  }
  if (estrita) {
    // The driver connects no other way under strict.
    relatar({Veredito::Ok, "conexao",
             "servidor alcancado, login aceito, TDS 8.0 estrito exigido pelo cliente (TLS desde o primeiro byte, "
             "certificado validado; sem VIEW SERVER STATE o servidor nao o confirma); " + texto});
    return;
  }
  const bool exigida = destino.criptografia == "require";
  relatar({exigida ? Veredito::Ok : Veredito::Aviso, "conexao",
           fmt::format("servidor alcancado, login aceito, TDS 7.4 pedido; {}; {}",
                       exigida ? "criptografia exigida pelo cliente"
                               : "criptografia nao confirmada (sem VIEW SERVER STATE o servidor nao a mostra; "
                                 "DB_ENCRYPT nao a exige)",
                       texto)});
}

Negados verificarPermissoes(Banco& db, const Config& config, const Relato& relatar) {
  auto linhas = db.Consultar(
      "SELECT SCHEMA_NAME(), HAS_PERMS_BY_NAME(DB_NAME(), 'DATABASE', 'CREATE TABLE'), "
      "HAS_PERMS_BY_NAME(SCHEMA_NAME(), 'SCHEMA', 'ALTER'), "
      "HAS_PERMS_BY_NAME('RK3_Status', 'OBJECT', 'SELECT'), HAS_PERMS_BY_NAME('RK3_Status', 'OBJECT', 'INSERT'), "
      "HAS_PERMS_BY_NAME('RK3_Status', 'OBJECT', 'UPDATE'), HAS_PERMS_BY_NAME('RK3_DescrOcorr', 'OBJECT', 'SELECT')");
  if (!linhas || linhas.valor().linhas.empty() || linhas.valor().linhas[0].size() < 7) {
    relatar({Veredito::Falha, "permissoes",
             "nao verificadas: " + (linhas ? std::string("resposta inesperada") : linhas.erro().texto)});
    return {};
  }
  const auto& l = linhas.valor().linhas[0];
  const std::string esquema = l[0].nula ? "dbo" : l[0].texto;
  // NULL: the table is missing, which its own line reports.
  const auto negado = [&](std::size_t i) { return !l[i].nula && inteiro(l[i]) == 0; };
  const std::string login = entreColchetes(config.Username);
  const std::pair<const char*, std::string> direitos[] = {
      {"CREATE TABLE no banco", "GRANT CREATE TABLE TO " + login},
      {"ALTER no esquema", "GRANT ALTER ON SCHEMA::" + entreColchetes(esquema) + " TO " + login},
      {"SELECT em RK3_Status", "GRANT SELECT ON RK3_Status TO " + login},
      {"INSERT em RK3_Status", "GRANT INSERT ON RK3_Status TO " + login},
      {"UPDATE em RK3_Status", "GRANT UPDATE ON RK3_Status TO " + login},
      {"SELECT em RK3_DescrOcorr", "GRANT SELECT ON RK3_DescrOcorr TO " + login},
  };
  std::string faltam, concessoes;
  for (std::size_t i = 0; i < std::size(direitos); ++i) {
    if (!negado(i + 1)) continue;
    faltam += (faltam.empty() ? "" : ", ") + std::string(direitos[i].first);
    concessoes += (concessoes.empty() ? "" : "; ") + direitos[i].second;
  }
  if (faltam.empty())
    relatar({Veredito::Ok, "permissoes",
             fmt::format("CREATE TABLE e ALTER no esquema {} (tabelas por unidade), SELECT/INSERT/UPDATE em "
                         "RK3_Status, SELECT em RK3_DescrOcorr",
                         esquema)});
  else
    relatar({Veredito::Falha, "permissoes",
             fmt::format("faltam ao login {}: {} (o DBA concede, no banco {}, com: {})", config.Username, faltam,
                         config.Database, concessoes)});
  return {negado(3), negado(6)};
}

void verificarColacao(Banco& db, const Relato& relatar) {
  auto linhas = db.Consultar("SELECT collation_name FROM sys.databases WHERE name = DB_NAME()");
  if (!linhas || linhas.valor().linhas.empty() || linhas.valor().linhas[0].empty()) {
    relatar({Veredito::Aviso, "colacao",
             "nao verificada: " + (linhas ? std::string("o banco nao apareceu em sys.databases") : linhas.erro().texto)});
    return;
  }
  const std::string colacao = linhas.valor().linhas[0][0].texto;
  // SQL Server's collation names carry their case rule as a part of their
  // own: _CI_ insensitive, _CS_ sensitive, _BIN/_BIN2 byte order.
  std::vector<std::string> partes;
  std::stringstream leitor(colacao);
  // Latin1_General_CI_AS splits into Latin1, General, CI and AS. Comparing whole parts keeps the
  // letters CI inside a longer word from being taken for the case rule.
  for (std::string parte; std::getline(leitor, parte, '_');) partes.push_back(parte);
  const auto tem = [&](const char* p) {
    return std::any_of(partes.begin(), partes.end(), [&](const auto& x) { return igualSemCaixa(x, p); });
  };
  if (tem("CI") && !tem("BIN") && !tem("BIN2"))
    relatar({Veredito::Ok, "colacao", colacao + ": compara nomes sem distinguir maiusculas"});
  else if (tem("CS") || tem("BIN") || tem("BIN2"))
    relatar({Veredito::Falha, "colacao",
             colacao + ": distingue maiusculas nos nomes, e as instrucoes do servidor escrevem id, instante e "
                       "id_faixa para as colunas ID, Instante e ID_Faixa; o DBA cria o banco com uma colacao _CI_ "
                       "(ALTER DATABASE ... COLLATE Latin1_General_CI_AS, sem conexoes abertas)"});
  else
    relatar({Veredito::Aviso, "colacao", colacao + ": nao se sabe se distingue maiusculas"});
}

// Whether this login's sessions read the server's instant texts as year,
// month, day. The probe is the server's own form with day 13, compared with
// a date column as the services compare and store them: a session that
// reads the middle field as the day fails it with error 242. The session's
// language is named when its own date order puts the day first: every
// connection of this server sets the order itself, but earlier versions
// did not, and other programs writing these tables may not.
void verificarInstantes(Banco& db, bool sondavel, const Negados& negados, const Relato& relatar) {
  if (negados.selectStatus) {
    relatar({Veredito::Aviso, "instantes", "nao verificados: a sonda le RK3_Status, e o login nao tem SELECT nela "
                                           "(veja permissoes)"});
    return;
  }
  if (!sondavel) {
    relatar({Veredito::Aviso, "instantes", "nao verificados: a sonda compara com RK3_Status.Atualizado, que "
                                           "falta ou nao e de tipo data"});
    return;
  }
  auto sonda = db.Consultar("SELECT TOP(1) Atualizado FROM RK3_Status WHERE Atualizado = @p1",
                            {std::string("2026-04-13 10:20:30")});
  if (!sonda) {
    relatar({Veredito::Falha, "instantes",
             "o texto \"2026-04-13 10:20:30\" nao e lido como 13 de abril nesta sessao (" + sonda.erro().texto +
                 "): os instantes seriam gravados errados ou recusados"});
    return;
  }
  auto idioma = db.Consultar("SELECT name, dateformat FROM sys.syslanguages WHERE name = @@LANGUAGE");
  if (!idioma || idioma.valor().linhas.empty() || idioma.valor().linhas[0].size() < 2) {
    relatar({Veredito::Ok, "instantes", "textos ano-mes-dia lidos como ano, mes, dia (idioma da sessao nao "
                                        "verificado: " + (idioma ? std::string("sem resposta") : idioma.erro().texto) +
                                        ")"});
    return;
  }
  const std::string nome = idioma.valor().linhas[0][0].texto;
  const std::string ordem = idioma.valor().linhas[0][1].texto;
  const bool diaAntes = ordem.find('d') < ordem.find('m');
  if (diaAntes)
    relatar({Veredito::Aviso, "instantes",
             fmt::format("textos ano-mes-dia lidos como ano, mes, dia, porque o servidor fixa a ordem ymd em cada "
                         "conexao; mas o idioma das sessoes deste login, {}, le datas na ordem {}: um programa que "
                         "grave nestas tabelas sem SET DATEFORMAT ymd troca dia e mes (o DBA pode dar ao login um "
                         "idioma mdy: ALTER LOGIN ... WITH DEFAULT_LANGUAGE = us_english)",
                         nome, ordem)});
  else
    relatar({Veredito::Ok, "instantes",
             fmt::format("textos ano-mes-dia lidos como ano, mes, dia (idioma {}, ordem {})", nome, ordem)});
}

// "RK3_<0..255>_<sufixo>": the unit number, or nullopt.
std::optional<int> unidadeDaTabela(std::string_view nome, std::string_view sufixo) {
  // The length test must come first, as it keeps the subtractions below from wrapping and leaves
  // at least one character for the number. "RK3_12_Amostra" has 14 characters, more than 4 + 8,
  // and yields "12"; "RK3__Amostra" has exactly 12 and is refused.
  if (nome.size() <= 4 + sufixo.size() || !igualSemCaixa(nome.substr(0, 4), "RK3_") ||
      !igualSemCaixa(nome.substr(nome.size() - sufixo.size()), sufixo))
    return std::nullopt;
  return LerNumeroUnidade(nome.substr(4, nome.size() - 4 - sufixo.size()));
}

// The columns the sample and event services write in a unit's tables. The
// server never alters a table it finds: one made otherwise (by another
// tool) keeps failing every insert of that unit.
std::vector<std::string> colunasDeAmostra() {
  // Gives 29 names in all: 5 fixed, Categ0 to Categ9, Veloc1 to Veloc10 and 4 averages. The two
  // numbered groups start at different numbers.
  std::vector<std::string> c = {"ID", "ID_Faixa", "Instante", "InstEnvio", "TempoAmostra"};
  for (int i = 0; i <= 9; ++i) c.push_back(fmt::format("Categ{}", i));
  for (int i = 1; i <= 10; ++i) c.push_back(fmt::format("Veloc{}", i));
  for (const char* n : {"VelocMedia", "ComprMedio", "GapMedio", "OcupMedia"}) c.emplace_back(n);
  return c;
}

void verificarTabelasDeUnidade(Banco& db, const Relato& relatar) {
  // Fetches the columns of all tables in one query and groups them in memory, instead of asking
  // once for each unit, of which there can be 256 with two tables each.
  auto linhas = db.Consultar("SELECT TABLE_NAME, COLUMN_NAME FROM INFORMATION_SCHEMA.COLUMNS");
  if (!linhas) {
    relatar({Veredito::Aviso, "tabelas por unidade", "nao contadas: " + linhas.erro().texto});
    return;
  }
  // By table, in the order the catalogue gives them.
  std::vector<std::pair<std::string, std::vector<std::string>>> tabelas;
  for (const auto& l : linhas.valor().linhas) {
    if (l.size() < 2) continue;
    auto t = std::find_if(tabelas.begin(), tabelas.end(), [&](const auto& t) { return igualSemCaixa(t.first, l[0].texto); });
    // insert may move the vector's storage, so t takes the iterator it returns; the old one could
    // dangle at the push_back below.
    if (t == tabelas.end()) t = tabelas.insert(tabelas.end(), {l[0].texto, {}});
    t->second.push_back(l[1].texto);
  }
  static const std::vector<std::string> kAmostra = colunasDeAmostra();
  static const std::vector<std::string> kOcorrencia = {"ID", "ID_Ocorrencia", "Instante", "Descricao"};
  int amostras = 0, ocorrencias = 0;
  std::vector<std::string> defeitos;
  for (const auto& [nome, colunas] : tabelas) {
    const bool amostra = unidadeDaTabela(nome, "_Amostra").has_value();
    // Tables that fit neither pattern, RK3_Status among them, are skipped without being counted.
    // After this line, a table that is not amostra is known to be an event table.
    if (!amostra && !unidadeDaTabela(nome, "_Ocorrencia")) continue;
    ++(amostra ? amostras : ocorrencias);
    std::string faltam;
    // Looks only for missing names: extra columns and the types of the columns are not judged, and
    // case is ignored.
    for (const auto& exigida : amostra ? kAmostra : kOcorrencia)
      if (std::none_of(colunas.begin(), colunas.end(), [&](const auto& c) { return igualSemCaixa(c, exigida); }))
        faltam += (faltam.empty() ? "" : ", ") + exigida;
    if (!faltam.empty()) defeitos.push_back(nome + " sem " + faltam);
  }
  const std::string contagem =
      amostras == 0 && ocorrencias == 0
          ? std::string("nenhuma ainda (o primeiro keep-alive de cada unidade as cria)")
          : fmt::format("{} de amostras e {} de ocorrencias ja existem", amostras, ocorrencias);
  if (defeitos.empty()) {
    relatar({Veredito::Ok, "tabelas por unidade", contagem});
    return;
  }
  std::string lista;
  // Names at most five tables, so that a site with many bad ones still gets a readable line: with
  // seven, five are listed and "; e mais 2" follows.
  for (std::size_t i = 0; i < defeitos.size() && i < 5; ++i) lista += (i ? "; " : "") + defeitos[i];
  if (defeitos.size() > 5) lista += fmt::format("; e mais {}", defeitos.size() - 5);
  relatar({Veredito::Falha, "tabelas por unidade",
           fmt::format("{}, mas {}: o que essas unidades enviam nao seria gravado (o servidor nunca altera uma tabela "
                       "que encontra; o DBA a corrige, ou a remove para que o proximo keep-alive a recrie)",
                       contagem, lista)});
}

// The driver the connections load, by the version it reports of itself:
// what DB_ENCRYPT=strict depends on.
Constatacao constatacaoDoDriver() {
  const auto versao = VersaoDoDriver(BibliotecaDoDriver());
  if (!versao) return {Veredito::Falha, "driver", versao.erro().texto};
  return {Veredito::Ok, "driver", fmt::format("FreeTDS {} ({})", VersaoLegivel(versao.valor()), BibliotecaDoDriver())};
}

// "ok    item: detalhe", "AVISO item: detalhe", "FALHA item: detalhe".
std::string textoDaConstatacao(const Constatacao& c) {
  // The three labels are all five characters wide, so the items line up in the output.
  const char* v = c.veredito == Veredito::Ok ? "ok   " : c.veredito == Veredito::Aviso ? "AVISO" : "FALHA";
  return fmt::format("{} {}: {}", v, c.item, c.detalhe);
}

const std::string kSemConexao = "o servidor de banco nao foi alcancado ou recusou o login: ";

// The database as the check uses it. Every statement has the deadline of
// every statement (kPrazoDoComando, odbc.h) and the login the driver's
// connect timeout; no statement starts once all of them together have
// taken kPrazoDoBanco, so the check ends however the server behaves. After
// the first statement that went unanswered nothing more is sent: a server
// that stalled once is not asked again.
class BancoVerificado final : public Banco {
 public:
  // Every check of the database together; with the settings and the ports
  // the whole check ends within half a minute.
  static constexpr std::chrono::seconds kPrazoDoBanco{20};

  explicit BancoVerificado(std::shared_ptr<Banco> banco)
      : banco_(std::move(banco)), fim_(std::chrono::steady_clock::now() + kPrazoDoBanco) {}

  // What went unanswered, and how long it was waited for; empty while
  // everything was answered.
  const std::optional<std::string>& Esgotado() const { return esgotado_; }

  void DefinirLimites(int maxAbertas, int maxOciosas) override { banco_->DefinirLimites(maxAbertas, maxOciosas); }
  Resultado<void> Ping() override {
    return observar<void>("ao login, ao SET DATEFORMAT ymd ou ao SELECT 1", [&] { return banco_->Ping(); });
  }
  Resultado<void> Executar(std::string_view sql, const Argumentos& args) override {
    return observar<void>(aConsulta(sql), [&] { return banco_->Executar(sql, args); });
  }
  Resultado<Linhas> Consultar(std::string_view sql, const Argumentos& args) override {
    return observar<Linhas>(aConsulta(sql), [&] { return banco_->Consultar(sql, args); });
  }
  Resultado<std::optional<std::int64_t>> ConsultarUmaLinha(std::string_view sql, const Argumentos& args) override {
    return observar<std::optional<std::int64_t>>(aConsulta(sql),
                                                 [&] { return banco_->ConsultarUmaLinha(sql, args); });
  }
  void Fechar() override { banco_->Fechar(); }
  Estado LerEstado() override { return banco_->LerEstado(); }

 private:
  // The statement as a line names it: its beginning, enough to find it.
  static std::string aConsulta(std::string_view sql) {
    constexpr std::size_t kMostrados = 70;
    return fmt::format("a \"{}{}\"", sql.substr(0, kMostrados), sql.size() > kMostrados ? "..." : "");
  }

  template <typename T>
  Resultado<T> observar(std::string etapa, const std::function<Resultado<T>()>& operacao) {
    if (esgotado_) return Erro{*esgotado_};
    if (std::chrono::steady_clock::now() >= fim_) {
      esgotado_ = fmt::format("o SQL Server nao respondeu a tempo {} (o que restava dos {} s de todas as "
                              "verificacoes do banco)",
                              etapa, kPrazoDoBanco.count());
      return Erro{*esgotado_};
    }
    auto resultado = operacao();
    if (!resultado && resultado.erro().texto.starts_with(kSemRespostaDoServidor)) {
      esgotado_ = fmt::format("o SQL Server nao respondeu em {} s {}", kPrazoDoComando.count(), etapa);
      return Erro{*esgotado_};
    }
    return resultado;
  }

  const std::shared_ptr<Banco> banco_;
  const std::chrono::steady_clock::time_point fim_;
  std::optional<std::string> esgotado_;
};

// The checks of the database the settings name, on an open pool, one step
// each: the login and the connection's facts, the login's rights, both
// base tables and their columns, the descriptions, the collation, the
// instants and the per-unit tables. Each finding goes to `relatar` as soon
// as it is known. A step the server did not answer in time is one FALHA
// naming what it waited for; the steps after it, like those after a failed
// login, are reported as not run.
void verificarBanco(std::shared_ptr<Banco> banco, const Config& config, const Relato& relatar) {
  BancoVerificado db(std::move(banco));
  auto destino = InterpretarConexao(DescricaoConexao(config));
  bool conectado = false, sondavel = false;
  Negados negados;
  struct Etapa {
    const char* item;
    std::function<void(const Relato&)> verificar;
  };
  const Etapa etapas[] = {
      {"conexao",
       [&](const Relato& r) {
         auto ping = db.Ping();
         conectado = ping.ok();
         if (!ping)
           r({Veredito::Falha, "conexao", kSemConexao + ping.erro().texto});
         else
           verificarConexao(db, destino ? destino.valor() : Destino{}, r);
       }},
      // First, so that a check the login has no right for says so.
      {"permissoes", [&](const Relato& r) { negados = verificarPermissoes(db, config, r); }},
      {"RK3_Status", [&](const Relato& r) { sondavel = verificarStatus(db, config, r); }},
      {"RK3_DescrOcorr", [&](const Relato& r) { verificarDescrOcorr(db, r); }},
      {"descricoes", [&](const Relato& r) { verificarDescricoes(db, negados, r); }},
      {"colacao", [&](const Relato& r) { verificarColacao(db, r); }},
      {"instantes", [&](const Relato& r) { verificarInstantes(db, sondavel, negados, r); }},
      {"tabelas por unidade", [&](const Relato& r) { verificarTabelasDeUnidade(db, r); }},
  };
  // What a step found once the server stalled rests on errors of the
  // stall, not on the database: only the stall is reported.
  const Relato antesDoEsgotamento = [&](const Constatacao& c) {
    if (!db.Esgotado()) relatar(c);
  };
  for (std::size_t i = 0; i < std::size(etapas); ++i) {
    const Etapa& etapa = etapas[i];
    if (db.Esgotado() || (i > 0 && !conectado)) {
      relatar({Veredito::Aviso, etapa.item,
               db.Esgotado() ? "nao verificado: o SQL Server parou de responder" : "nao verificado: sem conexao"});
      continue;
    }
    etapa.verificar(antesDoEsgotamento);
    if (db.Esgotado())
      relatar({Veredito::Falha, etapa.item, *db.Esgotado() + "; as verificacoes seguintes do banco nao foram feitas"});
  }
}

// Whether UDP ports 10024 to 10026 (on UDP_ADDR, or every local address),
// and the status listener's address when set, can be had here: each bound
// and released at once.
void verificarPortas(const Config& config, const Relato& relatar) {
  // Where the services bind: UDP_ADDR, or every local address.
  const std::string onde = config.UdpAddr ? " em " + config.UdpAddr->TextoIP() : "";
  for (const std::uint16_t porta : {std::uint16_t{10024}, std::uint16_t{10025}, std::uint16_t{10026}}) {
    const std::string item = fmt::format("porta UDP {}{}", porta, onde);
    auto socket = SocketUDP::Abrir(porta, config.UdpAddr);
    if (socket)
      relatar({Veredito::Ok, item, "livre"});
    else
      relatar({Veredito::Falha, item,
               "nao pode ser aberta (" + socket.erro().texto + "); outro programa a usa (ss -ulpn), ou o "
               "endereco nao e desta maquina?"});
  }
  if (!config.UdpAllow.Vazia())
    relatar({Veredito::Ok, "UDP_ALLOW", config.UdpAllow.Texto() + " (os demais remetentes sao descartados)"});
  if (!config.StatusAddr) return;
  const std::string item = fmt::format("STATUS_ADDR {}:{}", config.StatusAddr->host, config.StatusAddr->porta);
  auto status = ServidorStatus::Iniciar(*config.StatusAddr, {&MetricasGlobal(), nullptr, nullptr}, config.StatusWeb);
  if (status)
    relatar({Veredito::Ok, item, config.StatusWeb ? "livre; " + config.StatusWeb->Resumo() : "livre"});
  else
    relatar({Veredito::Falha, item, "nao pode ser aberto: " + status.erro().texto});
}

}  // namespace

int VerificarSite() {
  int falhas = 0, avisos = 0, total = 0;
  const Relato imprimir = [&](const Constatacao& c) {
    ++total;
    falhas += c.veredito == Veredito::Falha;
    avisos += c.veredito == Veredito::Aviso;
    std::fputs((textoDaConstatacao(c) + "\n").c_str(), stdout);
    std::fflush(stdout);
  };

  verificarDotEnv(imprimir);
  auto config = CarregarConfig();
  if (!config) {
    const std::string nomes = faltantes();
    imprimir({Veredito::Falha, "configuracao",
              nomes.empty() ? config.erro().texto
                            : "vazias ou ausentes: " + nomes + " (no .env do diretorio de trabalho ou no ambiente)"});
  } else if (auto destino = InterpretarConexao(DescricaoConexao(config.valor())); !destino) {
    imprimir({Veredito::Falha, "configuracao", destino.erro().texto});
  } else {
    imprimir({Veredito::Ok, "configuracao", semSenha(config.valor())});
    imprimir(constatacaoDoDriver());
    auto banco = AbrirBanco(DescricaoConexao(config.valor()));
    if (!banco) {
      imprimir({Veredito::Falha, "conexao", kSemConexao + banco.erro().texto});
    } else {
      verificarBanco(banco.valor(), config.valor(), imprimir);
      banco.valor()->Fechar();
    }
  }
  verificarPortas(config ? config.valor() : Config{}, imprimir);

  std::printf("%s: %d verificacoes, %d avisos, %d falhas\n", falhas ? "FALHA" : "ok", total, avisos, falhas);
  return falhas ? 1 : 0;
}

}  // namespace telvora

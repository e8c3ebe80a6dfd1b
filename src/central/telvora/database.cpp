#include "telvora/database.h"

#include <optional>

#include <fmt/format.h>

#include "telvora/conexao.h"
#include "telvora/metricas.h"
#include "telvora/odbc.h"
#include "telvora/pool.h"
#include "telvora/runtime.h"

namespace telvora {

namespace {

// The pool with the operations of the services on it, and the section of
// the driver's settings file its connections log in through.
class BancoPool final : public Banco {
 public:
  // `secao`: this pool's section of the settings file, or empty.
  BancoPool(std::string textoOdbc, std::string secao, std::optional<Erro> falha,
            std::optional<std::chrono::milliseconds> verificarApos, std::string notaDeLogin = "")
      : pool_(std::move(textoOdbc), std::move(falha), verificarApos, std::move(notaDeLogin)),
        secao_(std::move(secao)) {}
  ~BancoPool() override { Fechar(); }

  void DefinirLimites(int maxAbertas, int maxOciosas) override { pool_.DefinirLimites(maxAbertas, maxOciosas); }

  Resultado<void> Ping() override {
    return comConexao("SELECT 1", [](Conexao& c) { return c.Executar("SELECT 1", {}); });
  }

  Resultado<void> Executar(std::string_view sql, const Argumentos& args) override {
    return comConexao(sql, [&](Conexao& c) { return c.Executar(sql, args); });
  }

  Resultado<Linhas> Consultar(std::string_view sql, const Argumentos& args) override {
    return comConexao(sql, [&](Conexao& c) { return c.Consultar(sql, args, SIZE_MAX); });
  }

  Resultado<std::optional<std::int64_t>> ConsultarUmaLinha(std::string_view sql, const Argumentos& args) override {
    auto linhas = comConexao(sql, [&](Conexao& c) { return c.Consultar(sql, args, 1); });
    if (!linhas) return linhas.erro();
    Linhas& l = linhas.valor();
    if (!l.Proxima()) return std::optional<std::int64_t>();
    std::int64_t valor = 0;
    if (auto ok = l.Ler(valor); !ok) return ok.erro();
    return std::optional<std::int64_t>(valor);
  }

  void Fechar() override {
    if (pool_.Fechar() && !secao_.empty()) RemoverSecaoFreetds(secao_);
  }

  Estado LerEstado() override { return pool_.LerEstado(); }

 private:
  // Every operation runs here: a connection taken, the statement, the
  // connection given back. The duration counted is the statement's own, not
  // the wait for a connection; a connection that could not be had counts as
  // a failure.
  template <typename F>
  auto comConexao(std::string_view sql, F&& operacao) -> decltype(operacao(std::declval<Conexao&>())) {
    // Waiting here is waiting on the database, which the watchdog must not
    // take for a hang of the server's own.
    const NoBanco noBanco;
    Metricas& metricas = MetricasGlobal();
    auto conexao = pool_.Obter();
    if (!conexao) {
      metricas.RegistrarErroBanco(conexao.erro().texto);
      return conexao.erro();
    }
    const auto inicio = std::chrono::steady_clock::now();
    auto resultado = operacao(*conexao.valor());
    metricas.RegistrarComando(ClassificarComando(sql), std::chrono::steady_clock::now() - inicio);
    if (!resultado) metricas.RegistrarErroBanco(resultado.erro().texto, conexao.valor()->semResposta());
    pool_.Devolver(std::move(conexao.valor()));
    return resultado;
  }

  Pool pool_;
  const std::string secao_;
};

constexpr const char kCriarAmostra[] =
    "\n\t\tIF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_NAME = 'RK3_{0}_Amostra')"
    "\n\t\tCREATE TABLE RK3_{0}_Amostra("
    "\n\t\t\t[UUID] [uniqueidentifier] PRIMARY KEY DEFAULT NEWSEQUENTIALID(),"
    "\n\t\t\t[ID] [int] NULL, [ID_Faixa] [int] NULL, [Instante] [datetime] NULL, [InstEnvio] [datetime] NULL, "
    "[TempoAmostra] [int] NULL,"
    "\n\t\t\t[Categ0] [int] NULL, [Categ1] [int] NULL, [Categ2] [int] NULL, [Categ3] [int] NULL, [Categ4] [int] "
    "NULL, [Categ5] [int] NULL, [Categ6] [int] NULL, [Categ7] [int] NULL, [Categ8] [int] NULL, [Categ9] [int] "
    "NULL,"
    "\n\t\t\t[Veloc1] [int] NULL, [Veloc2] [int] NULL, [Veloc3] [int] NULL, [Veloc4] [int] NULL, [Veloc5] [int] "
    "NULL, [Veloc6] [int] NULL, [Veloc7] [int] NULL, [Veloc8] [int] NULL, [Veloc9] [int] NULL, [Veloc10] [int] "
    "NULL,"
    "\n\t\t\t[VelocMedia] [int] NULL, [ComprMedio] [int] NULL, [GapMedio] [int] NULL, [OcupMedia] [int] NULL,"
    "\n\t\t\tCONSTRAINT UQ_RK3_{0}_Amostra_Instante_Faixa UNIQUE ([Instante], [ID_Faixa])"
    "\n\t\t)";

constexpr const char kCriarOcorrencia[] =
    "\n\t\tIF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_NAME = 'RK3_{0}_Ocorrencia')"
    "\n\t\tCREATE TABLE RK3_{0}_Ocorrencia("
    "\n\t\t\t[UUID] [uniqueidentifier] PRIMARY KEY DEFAULT NEWSEQUENTIALID(),"
    "\n\t\t\t[ID] [int] NULL, [ID_Ocorrencia] [int] NULL, [Instante] [datetime] NULL, [Descricao] [text] NULL, "
    "[Defeito] [text] NULL,"
    "\n\t\t\t[Observacao] [text] NULL, [Ciente] [text] NULL, [Data_Fechamento] [datetime] NULL, [Operador] [text] "
    "NULL"
    "\n\t\t)";

}  // namespace

Resultado<std::shared_ptr<Banco>> AbrirBanco(const std::string& conexao,
                                             std::optional<std::chrono::milliseconds> verificarOciosasApos) {
  if (auto ok = IniciarOdbc(); !ok) return ok.erro();
  auto destino = InterpretarConexao(conexao);
  if (destino && destino.valor().criptografia == "strict") {
    // Asked of the driver itself: a driver that does not know strict would
    // connect with weaker protection rather than fail.
    auto versao = VersaoDoDriver(BibliotecaDoDriver());
    auto atende = versao ? DriverAtende(destino.valor(), versao.valor()) : Resultado<void>(versao.erro());
    if (!atende) destino = atende.erro();
  }
  if (!destino) {
    return std::shared_ptr<Banco>(std::make_shared<BancoPool>("", "", destino.erro(), verificarOciosasApos));
  }
  auto secao = RegistrarSecaoFreetds(SecaoFreetds(destino.valor()));
  if (!secao) return secao.erro();
  auto texto = TextoOdbc(destino.valor(), secao.valor());
  if (!texto) {
    RemoverSecaoFreetds(secao.valor());
    return std::shared_ptr<Banco>(std::make_shared<BancoPool>("", "", texto.erro(), verificarOciosasApos));
  }
  return std::shared_ptr<Banco>(std::make_shared<BancoPool>(std::move(texto.valor()), secao.valor(), std::nullopt,
                                                           verificarOciosasApos, NotaDeFalha(destino.valor())));
}

Resultado<std::shared_ptr<Banco>> InicializarBanco(const Config& config) {
  const std::string descricao = DescricaoConexao(config);
  auto banco = AbrirBanco(descricao);
  if (!banco) return banco;
  banco.valor()->DefinirLimites(kMaxConexoesBanco, kMaxOciosasBanco);
  if (auto ping = banco.valor()->Ping(); !ping) {
    banco.valor()->Fechar();
    return ping.erro();
  }
  return banco;
}

namespace {

// SQL Server's "There is already an object named '%.*ls' in the database."
constexpr int kJaExisteObjeto = 2714;

// Creates the table with `modelo` unless `sempre` is false and `garantidas`
// says it is there; a number that is no unit's is never remembered.
Resultado<void> criarTabela(Banco& db, const char* modelo, int unidade,
                            std::array<std::atomic<bool>, 256>& garantidas, bool sempre) {
  const auto indice = static_cast<std::size_t>(unidade);
  std::atomic<bool>* garantida = unidade >= 0 && indice < garantidas.size() ? &garantidas[indice] : nullptr;
  if (!sempre && garantida && garantida->load(std::memory_order_acquire)) return Ok();
  const std::string sql = fmt::format(fmt::runtime(modelo), unidade);
  auto r = db.Executar(sql);
  // SQL Server runs the IF's test and the CREATE as two steps, holding no
  // lock between them: a unit's keep-alive and its first sample, each
  // making its tables, can both find one missing, and the later CREATE
  // fails with "There is already an object named". Run again, the test
  // finds the table made meanwhile; any other failure stands.
  if (!r && r.erro().numero == kJaExisteObjeto) r = db.Executar(sql);
  if (r && garantida) garantida->store(true, std::memory_order_release);
  return r;
}

}  // namespace

Resultado<void> CriarTabelaAmostra(Banco& db, int unidade) {
  return criarTabela(db, kCriarAmostra, unidade, db.tabelasGarantidas.amostra, true);
}

Resultado<void> CriarTabelaOcorrencia(Banco& db, int unidade) {
  return criarTabela(db, kCriarOcorrencia, unidade, db.tabelasGarantidas.ocorrencia, true);
}

Resultado<void> GarantirTabelaAmostra(Banco& db, int unidade) {
  return criarTabela(db, kCriarAmostra, unidade, db.tabelasGarantidas.amostra, false);
}

Resultado<void> GarantirTabelaOcorrencia(Banco& db, int unidade) {
  return criarTabela(db, kCriarOcorrencia, unidade, db.tabelasGarantidas.ocorrencia, false);
}

}  // namespace telvora

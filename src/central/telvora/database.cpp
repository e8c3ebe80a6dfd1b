#include "telvora/database.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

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
    if (!resultado) metricas.RegistrarErroBanco(resultado.erro().texto);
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

// Logging in has the driver's connect timeout, but a server that logged
// the start in and answers no statement (stalled, every worker of its
// busy) would hold the start for ever: no port open, nothing in the log,
// under systemd no READY=1. Past this the start fails like an unreachable
// server, with its line and status 1, and systemd starts it again. A
// server that cannot answer "SELECT 1" in as long as a login may take is
// not one to start on.
constexpr std::chrono::seconds kPrazoPing{15};

// The ping on a thread of its own, waited for kPrazoPing at most; one that
// hangs is left behind, and the process ends under it. `nota` follows the
// time-out's text (a login that takes as long as that never finished).
Resultado<void> pingComPrazo(const std::shared_ptr<Banco>& banco, const std::string& nota) {
  struct Espera {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Resultado<void>> resultado;
  };
  auto espera = std::make_shared<Espera>();
  try {
    std::thread([banco, espera] {
      auto r = banco->Ping();
      std::lock_guard lk(espera->mu);
      espera->resultado = std::move(r);
      espera->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return banco->Ping();  // without a thread, without a bound
  }
  std::unique_lock lk(espera->mu);
  if (!espera->cv.wait_for(lk, kPrazoPing, [&] { return espera->resultado.has_value(); }))
    return Erro{fmt::format("mssql: o SQL Server não respondeu ao ping em {} s{}", kPrazoPing.count(), nota)};
  return std::move(*espera->resultado);
}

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
  banco.valor()->DefinirLimites(60, 25);
  const auto destino = InterpretarConexao(descricao);
  if (auto ping = pingComPrazo(banco.valor(), destino ? NotaDeFalha(destino.valor()) : ""); !ping) {
    banco.valor()->Fechar();
    return ping.erro();
  }
  return banco;
}

Resultado<void> CriarTabelaAmostra(Banco& db, int unidade) {
  return db.Executar(fmt::format(kCriarAmostra, unidade));
}

Resultado<void> CriarTabelaOcorrencia(Banco& db, int unidade) {
  return db.Executar(fmt::format(kCriarOcorrencia, unidade));
}

}  // namespace telvora


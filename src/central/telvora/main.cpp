// The life of the server process: log, banner, configuration, database,
// services, then wait for a stop request and shut down. Or, given an
// argument, one of the administrator's questions, answered without starting.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "telvora/amostra.h"
#include "telvora/config.h"
#include "telvora/database.h"
#include "telvora/keepalive.h"
#include "telvora/logger.h"
#include "telvora/ocorrencia.h"
#include "telvora/runtime.h"
#include "telvora/status.h"
#include "telvora/verificacao.h"
#include "telvora/versao.h"
#include "telvora/vigilancia.h"

using namespace telvora;

namespace {

constexpr const char* kArquivoLog = "vorn-telvora.log";
constexpr std::int64_t kMaxBytesLog = 10485760;
constexpr std::int64_t kBackupsLog = 10;
// How long a stop waits for the tasks running when it came: a statement
// takes milliseconds, so only a stalled database uses it up.
constexpr std::chrono::milliseconds kEsperaNaParada{3000};

// Runs a service on a thread of its own, not waited for. A thread that
// cannot be created ends only that service, as a port that cannot be opened
// does; the process runs on with the others.
template <typename Servico, typename... Parametros>
void iniciarServico(const char* modulo, Servico servico, Parametros... parametros) {
  try {
    std::thread(servico, std::move(parametros)...).detach();
  } catch (const std::system_error& e) {
    LogError(modulo, std::string("Erro ao iniciar o servico: ") + e.what());
  }
}

constexpr const char* kUso =
    "Uso: telvora [--check | --configured | --alive | --version | --help]\n"
    "\n"
    "Sem argumentos inicia o servidor: le as configuracoes do arquivo .env do\n"
    "diretorio de trabalho e do ambiente, conecta ao SQL Server e recebe as\n"
    "unidades nas portas UDP 10024 a 10026.\n"
    "\n"
    "  --check       verifica, sem nada alterar, as configuracoes, o banco de dados\n"
    "                (conexao, tabelas, colunas, descricoes, permissoes, colacao) e\n"
    "                as portas; uma linha por verificacao (ok, AVISO ou FALHA); sai\n"
    "                com 0 quando nada falhou, 1 do contrario\n"
    "  --configured  nada escreve; sai com 0 quando as configuracoes indicam um\n"
    "                servidor de banco (DB_SERVER nao vazio), 1 quando nao\n"
    "  --alive       pergunta ao servidor desta maquina se ele progride (a\n"
    "                verificacao do keepalived); mostra a resposta; sai com 0\n"
    "                quando \"ok\", 1 do contrario\n"
    "  --version     mostra a versao e sai\n"
    "  --help        mostra esta ajuda e sai\n";

int servir();

}  // namespace

// An argument is a question to the binary, never a setting of the server:
// someone who types "telvora --help" on a production host must not start a
// second server there.
int main(int argc, char** argv) {
  if (argc == 1) return servir();
  const std::string_view argumento = argv[1];
  if (argc == 2 && argumento == "--version") {
    std::printf("telvora %s\n", kVersao);
    return 0;
  }
  if (argc == 2 && argumento == "--help") {
    std::fputs(kUso, stdout);
    return 0;
  }
  if (argc == 2 && argumento == "--check") return VerificarSite();
  // The service manager's start condition: exit status 1 skips the start.
  if (argc == 2 && argumento == "--configured") return BancoConfigurado() ? 0 : 1;
  // The standby's check (keepalived), run every second: nothing but one
  // question on the loopback.
  if (argc == 2 && argumento == "--alive") return PerguntarVida();
  std::fputs(kUso, stderr);
  return 2;
}

namespace {

int servir() {
  // A console whose reader has gone (telvora | head) must not end the
  // server: a write to it then fails with EPIPE, which the log ignores, and
  // the line still reaches the file. The same holds for every other write,
  // the driver's on a socket the server has closed included.
  struct sigaction ignorar {};
  ignorar.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignorar, nullptr);

  IniciarLogger(kArquivoLog, kMaxBytesLog, kBackupsLog);

  const std::string asteriscos(80, '*');
  LogInfo("Sistema", asteriscos);
  LogInfo("Sistema", " Iniciando sistema com Logs rotativos nativos e Otimizacao em bloco");
  LogInfo("Sistema", std::string(" Versão ") + kVersao);
  LogInfo("Sistema", asteriscos);

  auto config = CarregarConfig();
  if (!config) {
    LogError("Sistema", "Erro fatal ao ler arquivo data.ini: " + config.erro().texto);
    return 1;
  }

  auto banco = InicializarBanco(config.valor());
  if (!banco) {
    LogError("Sistema", "Erro crítico ao conectar no SQL Server: " + banco.erro().texto);
    return 1;
  }
  const std::shared_ptr<Banco> db = std::move(banco).valor();
  LogInfo("Sistema", "Pool de Conexões estabelecido com o SQL Server.");

  // Block the stop requests before the services' threads exist, so every
  // thread inherits the mask and only sigwait below ever sees them. Not
  // earlier: a Ctrl+C during a ping that hangs must still end the process.
  sigset_t pedidos;
  sigemptyset(&pedidos);
  sigaddset(&pedidos, SIGINT);
  sigaddset(&pedidos, SIGTERM);
  // A closed terminal asks the server to stop as Ctrl+C does; left to its
  // default it would end the process without the shutdown line.
  sigaddset(&pedidos, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &pedidos, nullptr);

#ifdef TELVORA_SEM_COTA_ENDERECO
  // The load runs' comparison build (tools/carga): the same server without
  // the shares by unit and home address, to measure what they cost.
  RuntimeGlobal().DesligarCotaPorEndereco();
#endif
  // Each service ends on its own when its port cannot be opened; the
  // process is never told and runs on with the others.
  iniciarServico("KeepAlive", ServicoKeepAlive, db, config.valor().UdpAddr, config.valor().UdpAllow);
  iniciarServico("Ocorrencia", ServicoOcorrencia, db, config.valor().UdpAddr, config.valor().UdpAllow);
  iniciarServico("Amostra", ServicoAmostra, db, config.valor());
  IniciarVigilancia(RuntimeGlobal());

  // Like a service port: an address that cannot be had ends only the
  // status listener.
  std::unique_ptr<ServidorStatus> status;
  if (const auto& endereco = config.valor().StatusAddr) {
    auto iniciado =
        ServidorStatus::Iniciar(*endereco, {&MetricasGlobal(), db, &RuntimeGlobal()}, config.valor().StatusWeb);
    if (!iniciado) {
      LogError("Status", "Erro ao abrir a pagina de status: " + iniciado.erro().texto);
    } else {
      status = std::move(iniciado).valor();
      // A name: a line for each of its addresses, bound or not.
      for (const std::string& falha : status->Falhas()) LogError("Status", "Erro ao abrir a pagina de status: " + falha);
      if (status->Enderecos().empty())
        LogInfo("Status", fmt::format("Pagina de status e metricas na porta {} de todos os enderecos", status->Porta()));
      for (const std::string& ip : status->Enderecos())
        LogInfo("Status", fmt::format("Pagina de status e metricas na porta {} de {}", status->Porta(),
                                      ip == endereco->host ? ip : fmt::format("{} ({})", endereco->host, ip)));
      if (const auto& web = config.valor().StatusWeb) LogInfo("Status", "Protegida: " + web->Resumo());
    }
  }

  int sinal = 0;
  while (sigwait(&pedidos, &sinal) != 0) {
  }

  NotificarParada();
  LogInfo("Sistema", "Sistema encerrado manualmente pelo usuario. Finalizando tarefas...");
  status.reset();
  // Tasks that have not started never will: their datagrams stay
  // unacknowledged, as if they had not arrived, and the units send them
  // again to the next server. The running ones end with the pool still
  // open, so that none fails, and logs an ERROR, for the stop alone; one
  // stuck on a stalled database is left to end with the process.
  const Runtime::Encerramento parada = RuntimeGlobal().Encerrar(kEsperaNaParada);
  if (parada.naoIniciadas > 0 || parada.emAndamento > 0) {
    std::string texto = fmt::format("Parada: {} datagramas em espera descartados sem confirmacao", parada.naoIniciadas);
    if (parada.emAndamento > 0)
      texto += fmt::format("; {} tarefas ainda no banco apos {} s terminam com o processo", parada.emAndamento,
                           std::chrono::duration_cast<std::chrono::seconds>(kEsperaNaParada).count());
    LogInfo("Sistema", texto);
  }
  db->Fechar();
  return 0;
}

}  // namespace

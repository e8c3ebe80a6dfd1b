// The life of the server process: log, banner, configuration, database,
// services, then wait for a stop request and shut down.
#include <signal.h>

#include <string>

#include "telvora/config.h"
#include "telvora/logger.h"

using namespace telvora;

namespace {

constexpr const char* kArquivoLog = "vorn-telvora.log";
constexpr std::int64_t kMaxBytesLog = 10485760;
constexpr std::int64_t kBackupsLog = 10;

}  // namespace

int main() {
  IniciarLogger(kArquivoLog, kMaxBytesLog, kBackupsLog);

  const std::string asteriscos(80, '*');
  LogInfo("Sistema", asteriscos);
  LogInfo("Sistema", " Iniciando sistema com Logs rotativos nativos e Otimizacao em bloco");
  LogInfo("Sistema", " Versão 2.0.0");
  LogInfo("Sistema", asteriscos);

  auto config = CarregarConfig();
  if (!config) {
    LogError("Sistema", "Erro fatal ao ler arquivo data.ini: " + config.erro().texto);
    return 1;
  }

  // Block the stop requests before any other thread exists, so every thread
  // inherits the mask and only sigwait below ever sees them.
  sigset_t pedidos;
  sigemptyset(&pedidos);
  sigaddset(&pedidos, SIGINT);
  sigaddset(&pedidos, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &pedidos, nullptr);

  int sinal = 0;
  while (sigwait(&pedidos, &sinal) != 0) {
  }

  LogInfo("Sistema", "Sistema encerrado manualmente pelo usuario. Finalizando tarefas...");
  return 0;
}

#include "telvora/vigilancia.h"

#include <systemd/sd-daemon.h>

#include <bit>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "telvora/logger.h"
#include "telvora/metricas.h"

namespace telvora {

namespace {

// A loop turns at least once a second; three seconds without a turn, or
// without a finished task while tasks wait, is no accident of scheduling.
// The pings stop then, and systemd restarts the server only once they have
// been missing for the whole WatchdogSec=.
constexpr std::chrono::seconds kTolerancia{3};
// How long READY=1 waits for every service to be listening or failed: the
// event service opens its port only once it has read the descriptions,
// which it retries for as long as the database refuses them.
constexpr std::chrono::seconds kEsperaProntidao{15};
constexpr std::chrono::seconds kPasso{1};
// Long database texts are cut: the status is one line of `systemctl status`.
constexpr std::size_t kMaxErroStatus = 200;

constexpr std::array<const char*, 3> kNomes = {"KeepAlive", "Ocorrencia", "Amostra"};
constexpr std::array<std::uint16_t, 3> kPortas = {kPortaKeepAlive, kPortaOcorrencia, kPortaAmostra};

bool sobSystemd() {
  const char* s = std::getenv("NOTIFY_SOCKET");
  return s != nullptr && *s != '\0';
}

bool partidaTerminada(const Leitura& l) {
  for (auto f : l.fases)
    if (f == FaseServico::Aguardando) return false;
  return true;
}

// The unit count and the last database error come from the metrics table,
// which the keep-alive tasks and the pool already report into.
std::string textoStatusAtual(const Leitura& leitura, const EsperaBanco& espera) {
  const Retrato r = MetricasGlobal().Ler();
  int unidades = 0;
  for (const EstadoUnidade& u : r.unidades) unidades += u.versao >= 0 ? 1 : 0;
  return TextoStatus(leitura, unidades, r.ultimoErroBanco, espera);
}

void vigiar(Runtime& runtime) {
  Painel& painel = PainelGlobal();
  std::uint64_t watchdogMicros = 0;
  const bool comWatchdog = sd_watchdog_enabled(0, &watchdogMicros) > 0 && watchdogMicros > 0;
  // Pings at least twice per WatchdogSec=, as sd_watchdog_enabled(3) asks.
  const auto passo = comWatchdog ? std::min<std::chrono::microseconds>(kPasso, std::chrono::microseconds(watchdogMicros / 2))
                                 : std::chrono::microseconds(kPasso);

  Vigia vigia(kTolerancia);
  const auto inicio = Vigia::Relogio::now();
  bool pronto = false;
  std::string statusEnviado;
  for (;;) {
    const auto agora = Vigia::Relogio::now();
    const Leitura leitura = Ler(painel, runtime);
    std::string mensagem;
    if (!pronto && (partidaTerminada(leitura) || agora - inicio >= kEsperaProntidao)) {
      mensagem += "READY=1\n";
      pronto = true;
    }
    // Judged on every step, so the decision sees each turn; before READY=1
    // systemd does not watch yet, and start-up has TimeoutStartSec= instead.
    const bool saudavel = vigia.Saudavel(leitura, agora);
    const std::string status = textoStatusAtual(leitura, vigia.Espera(leitura, agora));
    if (status != statusEnviado) {
      mensagem += "STATUS=" + status + "\n";
      statusEnviado = status;
    }
    if (saudavel && comWatchdog && pronto) mensagem += "WATCHDOG=1\n";
    if (!mensagem.empty()) (void)sd_notify(0, mensagem.c_str());
    std::this_thread::sleep_for(passo);
  }
}

}  // namespace

Painel& PainelGlobal() {
  // Never destroyed: receive loops and tasks may still report at exit.
  static Painel* const painel = new Painel();
  return *painel;
}

Leitura Ler(const Painel& painel, const Runtime& runtime) {
  Leitura l;
  for (std::size_t i = 0; i < l.fases.size(); ++i) {
    const SinalServico& s = painel.Servico(static_cast<TipoDatagrama>(i));
    l.fases[i] = s.fase.load(std::memory_order_acquire);
    l.voltas[i] = s.voltas.load(std::memory_order_relaxed);
  }
  l.runtime = runtime.Progresso();
  return l;
}

bool Vigia::Saudavel(const Leitura& leitura, Relogio::time_point agora) {
  if (primeira_) {
    primeira_ = false;
    loopAndou_.fill(agora);
    runtimeAndou_ = agora;
    concluiu_ = agora;
  } else {
    for (std::size_t i = 0; i < loopAndou_.size(); ++i) {
      // A loop that was not listening at the last look starts its count now.
      if (leitura.fases[i] != FaseServico::Escutando || anterior_.fases[i] != FaseServico::Escutando ||
          leitura.voltas[i] != anterior_.voltas[i])
        loopAndou_[i] = agora;
    }
    const Andamento& r = leitura.runtime;
    const bool concluiu = r.esperando == 0 || r.concluidas != anterior_.runtime.concluidas;
    if (concluiu) concluiu_ = agora;
    // A worker stuck outside the database keeps this from being so for as
    // long as it is stuck, however many others wait on the database.
    const bool todasNoBanco = r.noBanco > 0 && r.noBanco >= r.rodando;
    if (concluiu || todasNoBanco) runtimeAndou_ = agora;
  }
  anterior_ = leitura;

  if (agora - runtimeAndou_ >= tolerancia_) return false;
  for (std::size_t i = 0; i < loopAndou_.size(); ++i) {
    if (leitura.fases[i] == FaseServico::Escutando && agora - loopAndou_[i] >= tolerancia_) return false;
  }
  return true;
}

EsperaBanco Vigia::Espera(const Leitura& leitura, Relogio::time_point agora) const {
  if (primeira_ || leitura.runtime.noBanco == 0 || agora - concluiu_ < tolerancia_) return {};
  return {std::chrono::duration_cast<std::chrono::seconds>(agora - concluiu_), leitura.runtime.noBanco};
}

std::string TextoStatus(const Leitura& leitura, int unidades, const std::string& ultimoErroBanco,
                        const EsperaBanco& espera) {
  std::string texto;
  for (FaseServico fase : {FaseServico::Escutando, FaseServico::Falhou, FaseServico::Aguardando}) {
    std::string grupo;
    for (std::size_t i = 0; i < kNomes.size(); ++i) {
      if (leitura.fases[i] != fase) continue;
      if (!grupo.empty()) grupo += ", ";
      grupo += fmt::format("{} {}", kNomes[i], kPortas[i]);
    }
    if (grupo.empty()) continue;
    const char* rotulo = fase == FaseServico::Escutando ? "Escutando" : fase == FaseServico::Falhou ? "Falhou" : "Aguardando";
    texto += fmt::format("{}: {} | ", rotulo, grupo);
  }
  texto += fmt::format("{} {} | ", unidades, unidades == 1 ? "unidade reportou" : "unidades reportaram");
  if (espera.tarefas > 0) {
    texto += fmt::format("aguardando o banco ha {} s ({} {}) | ", espera.duracao.count(), espera.tarefas,
                         espera.tarefas == 1 ? "tarefa" : "tarefas");
  }
  std::string erro = ultimoErroBanco.empty() ? "nenhum" : ultimoErroBanco;
  // One line: systemd cuts STATUS at a line break, and a text that long
  // helps nobody in `systemctl status`.
  for (char& c : erro)
    if (c == '\n' || c == '\r') c = ' ';
  if (erro.size() > kMaxErroStatus) {
    std::size_t corte = kMaxErroStatus;
    // Not inside a UTF-8 sequence.
    while (corte > 0 && (static_cast<unsigned char>(erro[corte]) & 0xC0) == 0x80) --corte;
    erro = erro.substr(0, corte) + "...";
  }
  texto += "ultimo erro do banco: " + erro;
  return texto;
}

void IniciarVigilancia(Runtime& runtime) {
  if (!sobSystemd()) return;
  try {
    std::thread(vigiar, std::ref(runtime)).detach();
  } catch (const std::system_error& e) {
    // Without it systemd never hears READY=1 and ends the start: say why.
    LogError("Sistema", std::string("Erro ao iniciar a notificacao ao systemd: ") + e.what());
  }
}

void NotificarParada() {
  if (sobSystemd()) (void)sd_notify(0, "STOPPING=1");
}

}  // namespace telvora

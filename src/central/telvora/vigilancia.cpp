#include "telvora/vigilancia.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "telvora/logger.h"
#include "telvora/metricas.h"
#include "telvora/udp.h"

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

std::atomic<bool> parando{false};

// Whether a question waits is looked at this often between two steps, so
// a step comes at most this much late.
constexpr std::chrono::milliseconds kEsperaPergunta{250};
// A watchdog shorter than a step and its lateness still gets a step this
// often, not a loop that never waits.
constexpr std::chrono::milliseconds kPassoMinimo{50};

std::shared_ptr<SocketUDP> abrirCanalVida() {
  auto canal = SocketUDP::Abrir(kPortaVida, Endereco::DeTexto("127.0.0.1").valor(), true);
  if (!canal) {
    LogWarn("Sistema", "Verificacao de vida indisponivel: " + canal.erro().texto);
    return nullptr;
  }
  (void)canal.valor()->LimitarEspera(kEsperaPergunta);
  return std::move(canal).valor();
}

void vigiar(Runtime& runtime, std::shared_ptr<SocketUDP> canal) {
  Painel& painel = PainelGlobal();
  const bool notificar = sobSystemd();
  std::uint64_t watchdogMicros = 0;
  const bool comWatchdog = notificar && sd_watchdog_enabled(0, &watchdogMicros) > 0 && watchdogMicros > 0;
  // Pings at least twice per WatchdogSec=, as sd_watchdog_enabled(3) asks;
  // a step may come up to kEsperaPergunta late.
  const auto passo =
      comWatchdog ? std::clamp<std::chrono::microseconds>(
                        std::chrono::microseconds(watchdogMicros / 2) - kEsperaPergunta, kPassoMinimo, kPasso)
                  : std::chrono::microseconds(kPasso);

  // One decision for systemd and for the standby's check.
  Vigia vigia(kTolerancia);
  const auto inicio = Vigia::Relogio::now();
  auto proximoPasso = inicio;
  bool pronto = false;
  std::string statusEnviado;
  std::array<std::uint8_t, 16> pergunta{};
  for (;;) {
    auto agora = Vigia::Relogio::now();
    if (agora >= proximoPasso) {
      proximoPasso = agora + passo;
      const Leitura leitura = Ler(painel, runtime);
      // Judged on every step, so the decision sees each turn; before
      // READY=1 systemd does not watch yet, and start-up has
      // TimeoutStartSec= instead.
      const bool saudavel = vigia.Saudavel(leitura, agora);
      if (notificar) {
        std::string mensagem;
        if (!pronto && (partidaTerminada(leitura) || agora - inicio >= kEsperaProntidao)) {
          mensagem += "READY=1\n";
          pronto = true;
        }
        const std::string status = textoStatusAtual(leitura, vigia.Espera(leitura, agora));
        if (status != statusEnviado) {
          mensagem += "STATUS=" + status + "\n";
          statusEnviado = status;
        }
        if (saudavel && comWatchdog && pronto) mensagem += "WATCHDOG=1\n";
        if (!mensagem.empty()) (void)sd_notify(0, mensagem.c_str());
      }
    }
    if (!canal) {
      std::this_thread::sleep_until(proximoPasso);
      continue;
    }
    Endereco quem;
    if (!canal->Receber(pergunta, quem)) continue;  // no question within kEsperaPergunta
    // Judged now, not at the last step: a server that has just resumed
    // after a stop is judged on what it did since.
    agora = Vigia::Relogio::now();
    const Leitura leitura = Ler(painel, runtime);
    const bool saudavel = vigia.Saudavel(leitura, agora);
    const std::string resposta =
        parando.load(std::memory_order_relaxed) ? std::string("parando") : RespostaVida(leitura, saudavel);
    (void)canal->Enviar(std::span(reinterpret_cast<const std::uint8_t*>(resposta.data()), resposta.size()), quem,
                        quem.Porta());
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

std::string RespostaVida(const Leitura& leitura, bool saudavel) {
  for (FaseServico fase : {FaseServico::Falhou, FaseServico::Aguardando}) {
    std::string grupo;
    for (std::size_t i = 0; i < kNomes.size(); ++i) {
      if (leitura.fases[i] != fase) continue;
      grupo += fmt::format("{}{} {}", grupo.empty() ? "" : ", ", kNomes[i], kPortas[i]);
    }
    if (!grupo.empty()) return (fase == FaseServico::Falhou ? "falhou: " : "aguardando: ") + grupo;
  }
  return saudavel ? "ok" : "sem progresso";
}

void IniciarVigilancia(Runtime& runtime) {
  try {
    std::thread(vigiar, std::ref(runtime), abrirCanalVida()).detach();
  } catch (const std::system_error& e) {
    // Without it systemd never hears READY=1 and ends the start, and the
    // standby's check is never answered: say why.
    LogError("Sistema", std::string("Erro ao iniciar a notificacao ao systemd: ") + e.what());
  }
}

int PerguntarVida() {
  const Endereco servidor = Endereco::DeTexto("127.0.0.1", kPortaVida).valor();
  auto aberto = SocketUDP::Abrir(0, servidor, true);
  if (!aberto) {
    std::fprintf(stdout, "sem resposta: %s\n", aberto.erro().texto.c_str());
    return 1;
  }
  SocketUDP& socket = *aberto.valor();
  const auto prazo = std::chrono::steady_clock::now() + kPrazoVida;
  (void)socket.LimitarEspera(kPrazoVida);
  // Connected, a port nobody holds is refused at once: a killed server
  // fails the check without making it wait.
  if (auto r = socket.Conectar(servidor, kPortaVida); !r) {
    std::fprintf(stdout, "sem resposta: %s\n", r.erro().texto.c_str());
    return 1;
  }
  const std::uint8_t pergunta[] = {'?'};
  if (auto r = socket.Enviar(pergunta, servidor, kPortaVida); !r) {
    std::fprintf(stdout, "sem resposta: %s\n", r.erro().texto.c_str());
    return 1;
  }
  std::array<std::uint8_t, 256> resposta{};
  Endereco de;
  const auto n = socket.Receber(resposta, de);
  if (!n) {
    // A refusal comes at once; a wait that ran out, at the deadline (give
    // or take the kernel's timer).
    if (std::chrono::steady_clock::now() >= prazo - kPrazoVida / 10) {
      std::fprintf(stdout, "sem resposta em %lld ms\n", static_cast<long long>(kPrazoVida.count()));
    } else {
      // Before the time is up: the kernel's word that nobody holds the port.
      std::fprintf(stdout, "sem resposta: %s\n", n.erro().texto.c_str());
    }
    return 1;
  }
  const std::string texto(reinterpret_cast<const char*>(resposta.data()), n.valor());
  std::fprintf(stdout, "%s\n", texto.c_str());
  return texto == "ok" ? 0 : 1;
}

void NotificarParada() {
  parando.store(true, std::memory_order_relaxed);
  if (sobSystemd()) (void)sd_notify(0, "STOPPING=1");
}

}  // namespace telvora

#include "telvora/receptor.h"

#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "telvora/logger.h"
#include "telvora/vigilancia.h"

namespace telvora {

namespace {

// An idle loop still goes round this often, so the watchdog can tell it
// from a loop that is stuck.
constexpr std::chrono::seconds kVoltaMinima{1};

// Each kind's line for a dropped datagram; a kind without one drops it silently.
void avisarInvalido(const DefinicaoReceptor& def, const Verificacao& v, const Endereco& remetente) {
  const bool crc = v.validade == Validade::CRCInvalido;
  switch (def.tipo) {
    case TipoDatagrama::KeepAlive:
      LogWarn(def.modulo, crc ? fmt::format("CRC Inválido recebido de {}. Descartado.", remetente.TextoIP())
                              : fmt::format("Pacote inválido ou header incorreto de {}", remetente.TextoIP()));
      return;
    case TipoDatagrama::Ocorrencia:
      if (crc) LogWarn(def.modulo, fmt::format("CRC Inválido de {}", remetente.TextoIP()));
      return;
    case TipoDatagrama::Amostra:
      if (crc) {
        LogWarn(def.modulo, fmt::format("CRC Inválido de {}. Esperado: [{},{}] | Calc: [{},{}]", remetente.TextoIP(),
                                        v.crcAlto, v.crcBaixo, v.calcAlto, v.calcBaixo));
      }
      return;
  }
}

// Datagrams dropped because the backlog was full, reported in one line at
// most once a second so that a flood cannot flood the log as well.
class Descartes {
 public:
  void contar() { ++pendentes_; }

  void avisarSeDevido(const std::string& modulo) {
    if (pendentes_ == 0) return;
    const auto agora = std::chrono::steady_clock::now();
    if (agora < proximoAviso_) return;
    LogWarn(modulo,
            fmt::format("Fila de processamento cheia: {} datagramas descartados sem confirmacao", pendentes_));
    pendentes_ = 0;
    proximoAviso_ = agora + std::chrono::seconds(1);
  }

 private:
  std::uint64_t pendentes_ = 0;
  std::chrono::steady_clock::time_point proximoAviso_{};
};

}  // namespace

Chave ChaveTarefa(TipoDatagrama tipo, std::uint8_t unidade) {
  return (static_cast<Chave>(tipo) << 8) | unidade;
}

std::shared_ptr<SocketUDP> AbrirReceptor(const DefinicaoReceptor& def) {
  SinalServico& sinal = PainelGlobal().Servico(def.tipo);
  auto socket = SocketUDP::Abrir(def.porta);
  if (!socket) {
    LogError(def.modulo, "Erro ao abrir socket: " + socket.erro().texto);
    sinal.fase.store(FaseServico::Falhou, std::memory_order_release);
    return nullptr;
  }
  (void)socket.valor()->LimitarEspera(kVoltaMinima);
  LogInfo(def.modulo, def.mensagemInicio);
  sinal.fase.store(FaseServico::Escutando, std::memory_order_release);
  return std::move(socket).valor();
}

void ReceberDatagramas(const DefinicaoReceptor& def, const std::shared_ptr<SocketUDP>& socket, Runtime& runtime,
                       const Entregador& entregar) {
  std::vector<std::uint8_t> buffer(def.tamanhoBuffer);
  Endereco remetente;
  Descartes descartes;
  // Only this loop writes its turns, so a plain store serves.
  std::atomic<std::uint64_t>& voltas = PainelGlobal().Servico(def.tipo).voltas;
  std::uint64_t volta = voltas.load(std::memory_order_relaxed);
  for (;;) {
    voltas.store(++volta, std::memory_order_relaxed);
    auto recebidos = socket->Receber(buffer, remetente);
    if (!recebidos) {
      if (socket->Encerrado()) return;
      continue;
    }
    descartes.avisarSeDevido(def.modulo);

    const std::span<const std::uint8_t> datagrama(buffer.data(), recebidos.valor());
    const Verificacao verificacao = VerificarDatagrama(def.tipo, datagrama);
    if (!verificacao.ok()) {
      avisarInvalido(def, verificacao, remetente);
      continue;
    }
    Tarefa tarefa = entregar(datagrama, verificacao, remetente);
    if (!tarefa) continue;
    if (!runtime.Submeter(ChaveTarefa(def.tipo, datagrama[1]), std::move(tarefa))) {
      descartes.contar();
      descartes.avisarSeDevido(def.modulo);
    }
  }
}

}  // namespace telvora

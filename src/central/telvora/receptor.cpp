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

// Of a datagram that failed the validity test: a wrong header byte (a
// datagram of another kind, or no datagram of ours) comes before its length.
MotivoInvalido motivo(TipoDatagrama tipo, const Verificacao& v, std::span<const std::uint8_t> datagrama) {
  if (v.validade == Validade::CRCInvalido) return MotivoInvalido::CRC;
  if (datagrama.empty()) return MotivoInvalido::Tamanho;
  return datagrama[0] != HeaderDe(tipo) ? MotivoInvalido::Header : MotivoInvalido::Tamanho;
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
  auto socket = SocketUDP::Abrir(def.porta, def.endereco);
  if (!socket) {
    LogError(def.modulo, "Erro ao abrir socket: " + socket.erro().texto);
    sinal.fase.store(FaseServico::Falhou, std::memory_order_release);
    return nullptr;
  }
  (void)socket.valor()->LimitarEspera(kVoltaMinima);
  LogInfo(def.modulo, def.mensagemInicio);
  if (def.metricas) def.metricas->RegistrarEscuta(def.tipo, socket.valor());
  sinal.fase.store(FaseServico::Escutando, std::memory_order_release);
  return std::move(socket).valor();
}

void ReceberDatagramas(const DefinicaoReceptor& def, const std::shared_ptr<SocketUDP>& socket, Runtime& runtime,
                       const Entregador& entregar) {
  LoteRecepcao lote(kLoteRecepcao, def.tamanhoBuffer);
  // Reused batch after batch: a pedido's byte buffer comes back from the
  // runtime, so copying a datagram seldom allocates.
  std::vector<Runtime::Pedido> pedidos(kLoteRecepcao);
  // A keep-alive stands for its time of arrival: every copy counts.
  const bool fundivel = def.tipo != TipoDatagrama::KeepAlive;
  Descartes descartes;
  MetricasRecepcao* const m = def.metricas ? &def.metricas->Recepcao(def.tipo) : nullptr;
  // Only this loop writes its turns, so a plain store serves.
  std::atomic<std::uint64_t>& voltas = PainelGlobal().Servico(def.tipo).voltas;
  std::uint64_t volta = voltas.load(std::memory_order_relaxed);
  for (;;) {
    voltas.store(++volta, std::memory_order_relaxed);
    auto recebidos = socket->ReceberLote(lote);
    if (!recebidos) {
      if (socket->Encerrado()) return;
      continue;
    }
    descartes.avisarSeDevido(def.modulo);
    if (m) m->recebidos.Somar(lote.Tamanho());

    std::size_t n = 0;
    for (std::size_t i = 0; i < lote.Tamanho(); ++i) {
      const std::span<const std::uint8_t> datagrama = lote.Datagrama(i);
      const Endereco& remetente = lote.Remetente(i);
      const Verificacao verificacao = VerificarDatagrama(def.tipo, datagrama);
      if (!verificacao.ok()) {
        if (m) m->invalidos[static_cast<std::size_t>(motivo(def.tipo, verificacao, datagrama))].Somar();
        avisarInvalido(def, verificacao, remetente);
        continue;
      }
      TarefaRecebido tarefa = entregar(datagrama, verificacao, remetente);
      if (!tarefa) continue;
      Runtime::Pedido& p = pedidos[n++];
      p.chave = ChaveTarefa(def.tipo, datagrama[1]);
      p.tarefa = std::move(tarefa);
      p.recebido.bytes.assign(datagrama.begin(), datagrama.end());
      p.recebido.remetente = remetente;
      p.fundivel = fundivel;
      // Copies share the CRC and the length; the bytes decide.
      p.resumo = (static_cast<std::uint64_t>(datagrama.size()) << 16) | (std::uint64_t{verificacao.calcAlto} << 8) |
                 verificacao.calcBaixo;
    }
    const std::span<Runtime::Pedido> entregues(pedidos.data(), n);
    runtime.SubmeterLote(entregues);
    for (const Runtime::Pedido& p : entregues) {
      if (p.destino != Runtime::Pedido::Destino::Descartado) continue;
      descartes.contar();
      if (m) m->descartadosFila.Somar();
      descartes.avisarSeDevido(def.modulo);
    }
  }
}

}  // namespace telvora

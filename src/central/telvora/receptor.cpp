#include "telvora/receptor.h"

#include <array>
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

// Only the keep-alive port reports a datagram it cannot read; the others
// report a CRC mismatch alone.
bool temAviso(TipoDatagrama tipo, const Verificacao& v) {
  return tipo == TipoDatagrama::KeepAlive || v.validade == Validade::CRCInvalido;
}

// Each kind's line for a dropped datagram that temAviso gives one.
void avisarInvalido(const DefinicaoReceptor& def, const Verificacao& v, const Endereco& remetente) {
  const bool crc = v.validade == Validade::CRCInvalido;
  switch (def.tipo) {
    case TipoDatagrama::KeepAlive:
      LogWarn(def.modulo, crc ? fmt::format("CRC Inválido recebido de {}. Descartado.", remetente.TextoIP())
                              : fmt::format("Pacote inválido ou header incorreto de {}", remetente.TextoIP()));
      return;
    case TipoDatagrama::Ocorrencia:
      LogWarn(def.modulo, fmt::format("CRC Inválido de {}", remetente.TextoIP()));
      return;
    case TipoDatagrama::Amostra:
      LogWarn(def.modulo, fmt::format("CRC Inválido de {}. Esperado: [{},{}] | Calc: [{},{}]", remetente.TextoIP(),
                                      v.crcAlto, v.crcBaixo, v.calcAlto, v.calcBaixo));
      return;
  }
}

// The kind of line a reason gives, in the summary of the lines left out.
std::string nomeInvalido(std::size_t motivo) {
  switch (static_cast<MotivoInvalido>(motivo)) {
    case MotivoInvalido::Tamanho:
      return "datagrama inválido (tamanho)";
    case MotivoInvalido::Header:
      return "datagrama inválido (header)";
    case MotivoInvalido::CRC:
      return "datagrama inválido (CRC)";
  }
  return "datagrama inválido";
}

// Of a datagram that failed the validity test: a wrong header byte (a
// datagram of another kind, or no datagram of ours) comes before its length.
MotivoInvalido motivo(TipoDatagrama tipo, const Verificacao& v, std::span<const std::uint8_t> datagrama) {
  if (v.validade == Validade::CRCInvalido) return MotivoInvalido::CRC;
  if (datagrama.empty()) return MotivoInvalido::Tamanho;
  return datagrama[0] != HeaderDe(tipo) ? MotivoInvalido::Header : MotivoInvalido::Tamanho;
}

// Drops not yet told, and when the next line about them may be written.
struct Aviso {
  std::uint64_t pendentes = 0;
  std::chrono::steady_clock::time_point proximo{};
  bool devido(std::chrono::steady_clock::time_point agora) const { return pendentes > 0 && agora >= proximo; }
  void avisado(std::chrono::steady_clock::time_point agora,
               std::chrono::milliseconds intervalo = std::chrono::seconds(1)) {
    pendentes = 0;
    proximo = agora + intervalo;
  }
};

// Sender addresses told apart in the drop lines; beyond them (a sender
// that forges its source address) the rest share one line.
constexpr std::size_t kEnderecosAvisados = 64;

// Datagrams dropped, reported in one line at most once a second, so that a
// flood cannot flood the log as well: the whole backlog full in the
// service's line, a unit's share of it full in a line for that unit, an
// address's share in a line for that address (and the address is reported
// to the metrics' list of addresses dropped when its line is written).
class Descartes {
 public:
  Descartes() { comEndereco_.reserve(kEnderecosAvisados); }

  void contar(const Runtime::Pedido& p) {
    switch (p.destino) {
      case Runtime::Pedido::Destino::Descartado:
        ++fila_.pendentes;
        return;
      case Runtime::Pedido::Destino::ForaDaCota: {
        Aviso& a = unidades_[p.recebido.bytes[1]];
        if (a.pendentes++ == 0) comCota_.push_back(p.recebido.bytes[1]);
        return;
      }
      case Runtime::Pedido::Destino::ForaDaCotaEndereco:
        contarEndereco(p.recebido.remetente);
        return;
      default:
        return;
    }
  }

  void avisarSeDevido(const DefinicaoReceptor& def) {
    if (fila_.pendentes == 0 && comCota_.empty() && comEndereco_.empty() && outros_.pendentes == 0) return;
    const std::string& modulo = def.modulo;
    const auto agora = std::chrono::steady_clock::now();
    if (fila_.devido(agora)) {
      LogWarn(modulo, fmt::format("Fila de processamento cheia: {} datagramas descartados sem confirmacao",
                                  fila_.pendentes));
      fila_.avisado(agora);
    }
    // Only units with drops not yet told, so a quiet second costs nothing.
    std::erase_if(comCota_, [&](std::uint8_t u) {
      Aviso& a = unidades_[u];
      if (!a.devido(agora)) return false;
      LogWarn(modulo, fmt::format("Parte da fila do RK {} cheia: {} datagramas descartados sem confirmacao", u,
                                  a.pendentes));
      a.avisado(agora);
      return true;
    });
    std::erase_if(comEndereco_, [&](std::uint8_t i) {
      AvisoEndereco& e = enderecos_[i];
      if (!e.aviso.devido(agora)) return false;
      const std::string ip = e.endereco.TextoIP();
      LogWarn(modulo, fmt::format("Parte da fila do endereco {} cheia: {} datagramas descartados sem confirmacao", ip,
                                  e.aviso.pendentes));
      if (def.metricas) def.metricas->RegistrarDescarteEndereco(def.tipo, ip, e.aviso.pendentes, AgoraUnix());
      e.aviso.avisado(agora);
      return true;
    });
    if (outros_.devido(agora)) {
      LogWarn(modulo, fmt::format("Parte da fila de outros enderecos cheia: {} datagramas descartados sem confirmacao",
                                  outros_.pendentes));
      outros_.avisado(agora);
    }
  }

 private:
  struct AvisoEndereco {
    Endereco endereco;
    bool usado = false;
    Aviso aviso;
  };

  // Only on a drop: a walk of a few dozen entries costs less than the
  // datagram it drops.
  void contarEndereco(const Endereco& remetente) {
    const Endereco::IP ip = remetente.ChaveIP();
    const auto agora = std::chrono::steady_clock::now();
    std::size_t livre = kEnderecosAvisados;
    for (std::size_t i = 0; i < kEnderecosAvisados; ++i) {
      AvisoEndereco& e = enderecos_[i];
      if (e.usado && e.endereco.ChaveIP() == ip) {
        if (e.aviso.pendentes++ == 0) comEndereco_.push_back(static_cast<std::uint8_t>(i));
        return;
      }
      // An entry told and quiet for its second may go to another address.
      if (livre == kEnderecosAvisados && (!e.usado || (e.aviso.pendentes == 0 && agora >= e.aviso.proximo)))
        livre = i;
    }
    if (livre == kEnderecosAvisados) {
      ++outros_.pendentes;
      return;
    }
    AvisoEndereco& e = enderecos_[livre];
    e = AvisoEndereco{remetente, true, {}};
    e.aviso.pendentes = 1;
    comEndereco_.push_back(static_cast<std::uint8_t>(livre));
  }

  Aviso fila_;
  std::array<Aviso, kUnidades> unidades_{};
  std::vector<std::uint8_t> comCota_;  // units with drops not yet told
  std::array<AvisoEndereco, kEnderecosAvisados> enderecos_{};
  std::vector<std::uint8_t> comEndereco_;  // of enderecos_, those with drops not yet told
  Aviso outros_;                           // addresses beyond enderecos_
};

// Datagrams from senders outside UDP_ALLOW: one line now and then says how
// many, so that strangers cannot write in the log at their own pace.
class ForaDaLista {
 public:
  explicit ForaDaLista(std::chrono::milliseconds intervalo) : intervalo_(intervalo) {}
  void contar(const Endereco& remetente) {
    ++aviso_.pendentes;
    ultimo_ = remetente;
  }
  void avisarSeDevido(const std::string& modulo) {
    if (aviso_.pendentes == 0) return;
    const auto agora = std::chrono::steady_clock::now();
    if (!aviso_.devido(agora)) return;
    LogWarn(modulo, fmt::format("{} datagramas de remetentes fora de UDP_ALLOW descartados (o ultimo de {})",
                                aviso_.pendentes, ultimo_.TextoIP()));
    aviso_.avisado(agora, intervalo_);
  }

 private:
  const std::chrono::milliseconds intervalo_;
  Aviso aviso_;
  Endereco ultimo_;
};

}  // namespace

Chave ChaveTarefa(TipoDatagrama tipo, std::uint8_t unidade) {
  return (static_cast<Chave>(tipo) << 8) | unidade;
}

bool ConfirmacaoDevida(const Chegada& chegada, std::chrono::system_clock::time_point agora) {
  const auto recebida = chegada.Recebida();
  return recebida == std::chrono::system_clock::time_point{} || agora - recebida <= kJanelaReenvio;
}

std::shared_ptr<SocketUDP> AbrirReceptor(const DefinicaoReceptor& def) {
  SinalServico& sinal = PainelGlobal().Servico(def.tipo);
  // Keep-alives are never answered.
  auto socket = SocketUDP::Abrir(def.porta, def.endereco, def.tipo == TipoDatagrama::KeepAlive);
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
  ForaDaLista foraDaLista(def.avisoForaDaLista);
  const bool filtrar = !def.permitidas.Vazia();
  // Per reason: the invalid datagrams' lines, one per datagram, are the
  // lines anyone who reaches the port can multiply.
  LimiteLinhas limite(def.modulo, kMotivos, nomeInvalido, def.limite);
  MetricasRecepcao* const m = def.metricas ? &def.metricas->Recepcao(def.tipo) : nullptr;
  // Only this loop writes its turns, so a plain store serves.
  std::atomic<std::uint64_t>& voltas = PainelGlobal().Servico(def.tipo).voltas;
  std::uint64_t volta = voltas.load(std::memory_order_relaxed);
  for (;;) {
    voltas.store(++volta, std::memory_order_relaxed);
    auto recebidos = socket->ReceberLote(lote);
    if (!recebidos) {
      if (socket->Encerrado()) return;
      // After a quiet second too: the last drops are told without
      // waiting for another stranger.
      foraDaLista.avisarSeDevido(def.modulo);
      continue;
    }
    descartes.avisarSeDevido(def);
    if (m) m->recebidos.Somar(lote.Tamanho());

    std::size_t n = 0;
    for (std::size_t i = 0; i < lote.Tamanho(); ++i) {
      const std::span<const std::uint8_t> datagrama = lote.Datagrama(i);
      const Endereco& remetente = lote.Remetente(i);
      if (filtrar && !def.permitidas.Permite(remetente)) {
        foraDaLista.contar(remetente);
        if (m) m->descartadosForaDaLista.Somar();
        continue;
      }
      const Verificacao verificacao = VerificarDatagrama(def.tipo, datagrama);
      if (!verificacao.ok()) {
        const auto porque = static_cast<std::size_t>(motivo(def.tipo, verificacao, datagrama));
        if (m) m->invalidos[porque].Somar();
        if (temAviso(def.tipo, verificacao) && limite.Permitir(porque)) avisarInvalido(def, verificacao, remetente);
        continue;
      }
      TarefaRecebido tarefa = entregar(datagrama, verificacao, remetente);
      if (!tarefa) continue;
      Runtime::Pedido& p = pedidos[n++];
      p.chave = ChaveTarefa(def.tipo, datagrama[1]);
      p.tarefa = std::move(tarefa);
      p.recebido.bytes.assign(datagrama.begin(), datagrama.end());
      p.recebido.remetente = remetente;
      p.recebido.chegada = lote.ChegadaDe(i);
      p.fundivel = fundivel;
      // Copies share the CRC and the length; the bytes decide.
      p.resumo = (static_cast<std::uint64_t>(datagrama.size()) << 16) | (std::uint64_t{verificacao.calcAlto} << 8) |
                 verificacao.calcBaixo;
    }
    foraDaLista.avisarSeDevido(def.modulo);
    const std::span<Runtime::Pedido> entregues(pedidos.data(), n);
    runtime.SubmeterLote(entregues);
    for (const Runtime::Pedido& p : entregues) {
      using Destino = Runtime::Pedido::Destino;
      // After the stop the process is ending: its own line counts what it left.
      if (p.destino == Destino::Aceito || p.destino == Destino::Fundido || p.destino == Destino::Parado) continue;
      descartes.contar(p);
      if (m) {
        (p.destino == Destino::Descartado ? m->descartadosFila
         : p.destino == Destino::ForaDaCota ? m->descartadosCota
                                             : m->descartadosEndereco)
            .Somar();
      }
      descartes.avisarSeDevido(def);
    }
  }
}

}  // namespace telvora

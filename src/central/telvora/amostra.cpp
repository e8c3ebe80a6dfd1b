#include "telvora/amostra.h"

#include <array>
#include <cstdint>
#include <iterator>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "telvora/logger.h"
#include "telvora/metricas.h"
#include "telvora/receptor.h"

namespace telvora {

namespace {

constexpr const char* kModulo = "Amostra";
constexpr const char* kModuloConsulta = "UDP_Amostra";
constexpr const char* kModuloDebug = "Amostra-DEBUG";

// A unit's "ja existe!" lines, up to eight a datagram: a sample already
// stored is acknowledged again, so it can be sent again without end.
LimiteLinhas& limiteJaGravadas() {
  // Never destroyed: the handling tasks log until the process ends.
  static LimiteLinhas* const limite = new LimiteLinhas(
      kModulo, kUnidades, [](std::size_t u) { return fmt::format("faixas já gravadas do RK {}", u); });
  return *limite;
}

// Values, and so placeholders, per lane row of the INSERT.
constexpr int kValoresPorFaixa = 29;
// The most lanes a datagram carries.
constexpr int kMaxFaixas = 8;

// Lowercase hexadecimal, two digits per byte, no separators.
std::string textoHex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigitos[] = "0123456789abcdef";
  std::string texto;
  texto.reserve(2 * bytes.size());
  for (std::uint8_t b : bytes) {
    texto.push_back(kDigitos[b >> 4]);
    texto.push_back(kDigitos[b & 0x0F]);
  }
  return texto;
}


// The lane's 29 values in the order of the INSERT's columns.
void acrescentarValores(Argumentos& args, int unidade, const DadosFaixa& f, const std::string& instante,
                        const std::string& envio) {
  args.emplace_back(std::int64_t{unidade});
  args.emplace_back(f.IDFaixa);
  args.emplace_back(instante);
  args.emplace_back(envio);
  args.emplace_back(f.TempoAm);
  for (std::int64_t v : f.Categorias) args.emplace_back(v);
  for (std::int64_t v : f.Veloc) args.emplace_back(v);
  args.emplace_back(f.VelocMedia);
  args.emplace_back(f.ComprMedio);
  args.emplace_back(f.GapMedio);
  args.emplace_back(f.OcupMedia);
}

// Stores what the datagram carries and tells whether it is settled: every
// lane is in the unit's sample table, or the datagram can never be stored.
bool gravarLote(Banco& db, std::span<const std::uint8_t> datagrama, const CamposAmostra& c, bool debug) {
  Metricas& metricas = MetricasGlobal();
  if (!c.dataValida) {
    metricas.amostrasDataInvalida.Somar();
    LogWarn(kModulo, fmt::format("Descartando pacote do RK {} devido a data invalida: Instante={}", c.unidade,
                                 c.instanteAmostra));
    if (debug) {
      LogInfo(kModuloDebug, fmt::format("Payload Hexadecimal Recebido (RK {}): {}", c.unidade, textoHex(datagrama)));
    }
    return true;
  }

  // The unit's keep-alive, which creates its tables, may have been lost or
  // be waiting still. Should this fail (another task creating the table
  // that moment), the look-up tells whether the table is there.
  (void)GarantirTabelaAmostra(db, c.unidade);
  auto consulta = db.Consultar(fmt::format("SELECT id_faixa FROM RK3_{}_Amostra WHERE instante = @p1", c.unidade),
                               {c.instanteAmostra});
  if (!consulta) {
    LogError(kModuloConsulta, fmt::format("Falha ao consultar BD para o RK {}. Pacote abortado para evitar "
                                          "duplicidade: {}",
                                          c.unidade, consulta.erro().texto));
    return false;
  }
  // Read once and not updated below: two records of one lane that is not
  // stored both go into the INSERT, and the table's unique constraint
  // refuses it as a whole.
  std::set<std::int64_t> gravadas;
  Linhas& linhas = consulta.valor();
  while (linhas.Proxima()) {
    std::int64_t faixa = 0;
    if (linhas.Ler(faixa)) gravadas.insert(faixa);
  }
  linhas.Fechar();

  Argumentos args;
  args.reserve(c.faixas.size() * kValoresPorFaixa);
  int novas = 0;
  // Counted once the datagram is settled, so a retransmission after a
  // failed INSERT does not count the same lanes again.
  std::uint64_t jaGravadas = 0;
  for (const DadosFaixa& f : c.faixas) {
    if (gravadas.contains(f.IDFaixa)) {
      ++jaGravadas;
      if (limiteJaGravadas().Permitir(static_cast<std::size_t>(c.unidade))) {
        LogInfo(kModulo, fmt::format("ID: {} - Faixa: {} - Instante: {}, ja existe!", c.unidade, f.IDFaixa,
                                     c.instanteAmostra));
      }
      continue;
    }
    acrescentarValores(args, c.unidade, f, c.instanteAmostra, c.instanteEnvio);
    ++novas;
  }
  if (novas == 0) {
    metricas.faixasJaGravadas.Somar(jaGravadas);
    return true;
  }

  // Unacknowledged, the unit sends the datagram again and its next look-up
  // skips the lanes that are stored by then; acknowledging a datagram whose
  // new lanes were refused would lose them for good.
  if (auto r = db.Executar(MontarInsercaoAmostra(c.unidade, novas), args); !r) {
    LogError(kModulo, fmt::format("Erro ao processar amostra do RK {} | Data da Amostra {} | Error {}", c.unidade,
                                  c.instanteAmostra, r.erro().texto));
    return false;
  }
  metricas.faixasGravadas.Somar(static_cast<std::uint64_t>(novas));
  metricas.faixasJaGravadas.Somar(jaGravadas);
  // The stamp is bookkeeping: the lanes are stored whatever becomes of it.
  (void)db.Executar("UPDATE RK3_Status SET DadoAtualizado = @p1 WHERE id = @p2",
                    {c.instanteAmostra, std::int64_t{c.unidade}});
  LogInfo(kModulo, fmt::format("Batch gravado com sucesso ==> ID: {} | Faixas: {} | Instante: {}", c.unidade, novas,
                               c.instanteAmostra));
  return true;
}

// One handling task. `datagrama` is the whole received datagram, `faixas`
// its size class, the CRC bytes those it carried.
void processarLoteAmostras(Banco& db, std::span<const std::uint8_t> datagrama, int faixas, const Endereco& remetente,
                           const Chegada& chegada, SocketUDP& socket, std::uint8_t crcAlto, std::uint8_t crcBaixo,
                           bool debug) {
  // Cannot fail on a datagram that passed the validity test of its class.
  auto campos = DecodificarAmostra(datagrama, faixas);
  if (!campos) return;
  Metricas& metricas = MetricasGlobal();
  metricas.RegistrarDatagrama(TipoDatagrama::Amostra, datagrama[1], remetente.TextoIP(), AgoraUnix());
  if (!gravarLote(db, datagrama, campos.valor(), debug)) {
    metricas.ContarSemConfirmacao(TipoDatagrama::Amostra);
    return;
  }
  if (!ConfirmacaoDevida(chegada)) {
    metricas.ContarConfirmacaoVencida(TipoDatagrama::Amostra);
    return;
  }
  const auto confirmacao = MontarConfirmacao(kHeaderAmostra, datagrama[1], crcAlto, crcBaixo);
  if (socket.Responder(confirmacao, remetente, chegada)) metricas.ContarConfirmacao(TipoDatagrama::Amostra);
}

}  // namespace

// One row group per new lane; the placeholder numbers run on across the
// groups, so the k-th group holds @p(29k-28) to @p(29k). The groups for
// each count of lanes are made once: only the table name changes.
std::string MontarInsercaoAmostra(int unidade, int novas) {
  // Never destroyed: handling tasks may still build statements while the
  // process ends.
  static const auto* const grupos = [] {
    auto* g = new std::array<std::string, kMaxFaixas + 1>;
    std::string valores;
    int numero = 1;
    for (int k = 0; k < kMaxFaixas; ++k) {
      if (k > 0) valores += ", ";
      valores += '(';
      for (int c = 0; c < kValoresPorFaixa; ++c, ++numero) {
        if (c > 0) valores += ", ";
        valores += "@p" + std::to_string(numero);
      }
      valores += ')';
      (*g)[static_cast<std::size_t>(k) + 1] = valores;
    }
    return g;
  }();
  std::string sql = fmt::format(
      "INSERT INTO RK3_{}_Amostra (\n"
      "\t\t\tid, id_faixa, instante, instEnvio, TempoAmostra,\n"
      "\t\t\tCateg0, Categ1, Categ2, Categ3, Categ4, Categ5, Categ6, Categ7, Categ8, Categ9,\n"
      "\t\t\tVeloc1, Veloc2, Veloc3, Veloc4, Veloc5, Veloc6, Veloc7, Veloc8, Veloc9, Veloc10,\n"
      "\t\t\tVelocMedia, ComprMedio, GapMedio, OcupMedia\n"
      "\t\t) VALUES ",
      unidade);
  sql += (*grupos)[static_cast<std::size_t>(novas)];
  return sql;
}

void ServicoAmostra(std::shared_ptr<Banco> db, Config config) {
  const DefinicaoReceptor def{TipoDatagrama::Amostra, kPortaAmostra, kModulo,
                              "Monitorando Amostras na porta 10026...", kBufferAmostra, &MetricasGlobal(),
                              config.UdpAddr, config.UdpAllow};
  auto socket = AbrirReceptor(def);
  if (!socket) return;
  ReceberDatagramas(def, socket, RuntimeGlobal(),
                    [&db, &socket, debug = config.Debug](std::span<const std::uint8_t>,
                                                         const Verificacao& v, const Endereco&) -> TarefaRecebido {
                      // The whole datagram, bytes after the CRC included (the
                      // debug line shows it as it arrived), comes with the
                      // newest sender of its copies when the task runs.
                      return [db, socket, faixas = v.faixas, crcAlto = v.crcAlto, crcBaixo = v.crcBaixo,
                              debug](const Recebido& r) {
                        processarLoteAmostras(*db, r.bytes, faixas, r.remetente, r.chegada, *socket, crcAlto,
                                              crcBaixo, debug);
                      };
                    });
}

}  // namespace telvora

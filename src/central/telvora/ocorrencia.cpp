#include "telvora/ocorrencia.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "telvora/logger.h"
#include "telvora/metricas.h"
#include "telvora/receptor.h"

namespace telvora {

Resultado<Descricoes> CarregarDescricoes(Banco& db) {
  auto linhas = db.Consultar("SELECT * FROM RK3_DescrOcorr");
  if (!linhas) return linhas.erro();
  Descricoes descricoes;
  Linhas& l = linhas.valor();
  while (l.Proxima()) {
    std::int64_t codigo = 0;
    std::string descricao, naoUsada;
    if (!l.Ler(codigo, descricao, naoUsada)) continue;
    descricoes[codigo] = std::move(descricao);
  }
  l.Fechar();
  return descricoes;
}

namespace {

constexpr const char* kModulo = "Ocorrencia";
constexpr const char* kDesconhecida = "Ocorrencia Desconhecida";
constexpr std::chrono::seconds kEsperaDescricoes{5};

// Stores an event with a known description. True when the event is settled:
// stored now, or already stored at this instant.
bool gravarOcorrencia(Banco& db, int unidade, int codigo, const std::string& instante,
                      const std::string& descricao) {
  const std::int64_t id = unidade;
  // The unit's keep-alive, which creates its tables, may have been lost or
  // be waiting still. Should this fail (another task creating the table
  // that moment), the look-up tells whether the table is there.
  (void)GarantirTabelaOcorrencia(db, unidade);
  // One event per unit and instant, whatever its code.
  auto existe = db.ConsultarUmaLinha(
      fmt::format("SELECT TOP(1) id FROM RK3_{}_Ocorrencia WHERE instante = @p1", unidade), {instante});
  if (!existe) {
    LogError(kModulo, fmt::format("Falha ao consultar BD para o RK {}. Ocorrencia nao gravada: {}", unidade,
                                  existe.erro().texto));
    return false;
  }
  if (existe.valor()) {
    MetricasGlobal().ocorrenciasJaGravadas.Somar();
    return true;
  }

  // The look-up above keeps one server from storing an event twice; two
  // servers active at once (both holding the address for a moment, or a
  // cut-off one whose statement arrives late) each find it absent. So the
  // insert tests again, in the same statement: UPDLOCK makes a second such
  // statement on the same instant wait at its test, HOLDLOCK keeps the
  // range (on a table without an index on the instant, the table) locked
  // from the test to the insert. The table needs no key for it, so the
  // tables of every existing unit keep their shape.
  auto insercao = db.Executar(
      fmt::format("INSERT INTO RK3_{0}_Ocorrencia (id, ID_Ocorrencia, instante, Descricao) "
                  "SELECT @p1, @p2, @p3, @p4 WHERE NOT EXISTS "
                  "(SELECT 1 FROM RK3_{0}_Ocorrencia WITH (UPDLOCK, HOLDLOCK) WHERE instante = @p3)",
                  unidade),
      {id, std::int64_t{codigo}, instante, descricao});
  // Stamped whether or not the event row was written.
  auto atualizacao =
      db.Executar("UPDATE RK3_Status SET EventoAtualizado = @p1 WHERE id = @p2", {instante, id});
  if (insercao) MetricasGlobal().ocorrenciasGravadas.Somar();
  if (!insercao || !atualizacao) {
    LogError(kModulo, fmt::format("Insert: {} | UPdate: {}", insercao.textoOuNil(), atualizacao.textoOuNil()));
  } else {
    LogInfo(kModulo, fmt::format("ID: {} - Cod: {} - Instante: {} - Desc: {}", unidade, codigo, instante,
                                 descricao));
  }
  // The status stamp is bookkeeping; the event itself is what the unit
  // must not lose.
  return insercao.ok();
}

void processarOcorrencia(const Descricoes& descricoes, Banco& db, SocketUDP& socket, int unidade, int codigo,
                         const std::string& instante, std::uint16_t crc, const Endereco& remetente,
                         const Chegada& chegada) {
  Metricas& metricas = MetricasGlobal();
  metricas.RegistrarDatagrama(TipoDatagrama::Ocorrencia, unidade, remetente.TextoIP(), AgoraUnix());
  bool resolvida = false;
  if (auto d = descricoes.find(codigo); d == descricoes.end()) {
    metricas.ocorrenciasDesconhecidas.Somar();
    LogWarn(kModulo, fmt::format("ID: {} - Codigo: {} - Instante: {} - Desc: {} - Ação: Descartar", unidade,
                                 codigo, instante, kDesconhecida));
    resolvida = true;
  } else {
    resolvida = gravarOcorrencia(db, unidade, codigo, instante, d->second);
  }
  // Unacknowledged, the unit sends the event again.
  if (!resolvida) {
    metricas.ContarSemConfirmacao(TipoDatagrama::Ocorrencia);
    return;
  }
  if (!ConfirmacaoDevida(chegada)) {
    metricas.ContarConfirmacaoVencida(TipoDatagrama::Ocorrencia);
    return;
  }
  const auto confirmacao = MontarConfirmacao(kHeaderOcorrencia, static_cast<std::uint8_t>(unidade),
                                             ByteAlto(crc), ByteBaixo(crc));
  if (socket.Responder(confirmacao, remetente, chegada)) metricas.ContarConfirmacao(TipoDatagrama::Ocorrencia);
}

}  // namespace

void ServicoOcorrencia(std::shared_ptr<Banco> db, std::optional<Endereco> endereco, RedesPermitidas permitidas) {
  auto carregadas = CarregarDescricoes(*db);
  while (!carregadas) {
    LogError(kModulo, "Falha ao carregar descricoes de RK3_DescrOcorr: " + carregadas.erro().texto);
    std::this_thread::sleep_for(kEsperaDescricoes);
    carregadas = CarregarDescricoes(*db);
  }
  // Shared with the tasks, which may outlive a loop that tests stop.
  const auto descricoes = std::make_shared<const Descricoes>(std::move(carregadas).valor());

  const DefinicaoReceptor def{TipoDatagrama::Ocorrencia, kPortaOcorrencia, kModulo,
                              "Monitorando Ocorrencias na porta 10025...", kBufferOcorrencia, &MetricasGlobal(),
                              std::move(endereco), std::move(permitidas)};
  auto socket = AbrirReceptor(def);
  if (!socket) return;
  ReceberDatagramas(def, socket, RuntimeGlobal(),
                    [&db, &descricoes, &socket](std::span<const std::uint8_t> datagrama, const Verificacao&,
                                                const Endereco&) -> TarefaRecebido {
                      auto campos = DecodificarOcorrencia(datagrama);
                      if (!campos) return {};
                      // The sender when it runs: the newest of the event's copies.
                      return [db, descricoes, socket, c = std::move(campos).valor()](const Recebido& r) {
                        processarOcorrencia(*descricoes, *db, *socket, c.unidade, c.codigo, c.instante, c.crc,
                                            r.remetente, r.chegada);
                      };
                    });
}

}  // namespace telvora

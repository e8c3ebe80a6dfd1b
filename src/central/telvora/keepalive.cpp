#include "telvora/keepalive.h"

#include <cstdint>
#include <ctime>
#include <string>

#include <fmt/format.h>

#include "telvora/logger.h"
#include "telvora/metricas.h"
#include "telvora/receptor.h"

namespace telvora {

namespace {

constexpr const char* kModulo = "KeepAlive";

// The server's local time as "YYYY-MM-DD HH:MM:SS", the form the database
// reads as a date.
std::string horarioLocal() {
  std::time_t agora = std::time(nullptr);
  std::tm local{};
  localtime_r(&agora, &local);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

// A unit's keep-alive lines, one to three a datagram: its keep-alive is no
// secret, so anyone may send it as often as the port takes it.
LimiteLinhas& limiteDaUnidade() {
  // Never destroyed: the handling tasks log until the process ends.
  static LimiteLinhas* const limite =
      new LimiteLinhas(kModulo, kUnidades, [](std::size_t u) { return fmt::format("keep-alive do RK {}", u); });
  return *limite;
}

void processarKeepAlive(Banco& db, int unidade, const std::string& ip, int versao,
                        const std::string& bateria, const std::string& fonte,
                        const std::string& horario) {
  Metricas& metricas = MetricasGlobal();
  metricas.RegistrarDatagrama(TipoDatagrama::KeepAlive, unidade, ip, AgoraUnix());
  metricas.RegistrarKeepAlive(unidade, versao, bateria, fonte);
  const std::int64_t id = unidade;
  const auto cabe = [unidade] { return limiteDaUnidade().Permitir(static_cast<std::size_t>(unidade)); };
  // Only a status row that was really written earns the INFO line.
  bool gravado = false;
  auto existe = db.ConsultarUmaLinha("SELECT TOP(1) id FROM RK3_Status WHERE id = @p1", {id});
  if (!existe) {
    if (cabe())
      LogError(kModulo, fmt::format("Erro ao consultar o RK {} na tabela de STATUS: {}", unidade, existe.erro().texto));
  } else {
    const bool novo = !existe.valor();
    // Tested again in the insert, under its locks, as the events are: a
    // second server active at once would otherwise add a second row.
    auto r = novo ? db.Executar("INSERT INTO RK3_Status (id, ip, Atualizado, Bateria, Fonte) "
                                "SELECT @p1, @p2, @p3, @p4, @p5 WHERE NOT EXISTS "
                                "(SELECT 1 FROM RK3_Status WITH (UPDLOCK, HOLDLOCK) WHERE id = @p1)",
                                {id, ip, horario, bateria, fonte})
                  : db.Executar("UPDATE RK3_Status SET ip = @p1, Atualizado = @p2, Bateria = @p3, "
                                "Fonte = @p4, typeRK = '3', Versao = '1.0' WHERE id = @p5",
                                {ip, horario, bateria, fonte, id});
    if (r) {
      gravado = true;
    } else if (cabe()) {
      LogError(kModulo, fmt::format(fmt::runtime(novo ? "Erro ao inserir o RK {} na tabela de STATUS: {}"
                                                      : "Erro ao atualizar o RK {} na tabela de STATUS: {}"),
                                    unidade, r.erro().texto));
    }
  }

  // The unit's other datagrams can be stored only once these tables exist,
  // so they are ensured whatever became of the status row.
  if (auto r = CriarTabelaAmostra(db, unidade); !r && cabe()) {
    LogError(kModulo, fmt::format("Erro ao criar tabela amostra RK {}: {}", unidade, r.erro().texto));
  }
  if (auto r = CriarTabelaOcorrencia(db, unidade); !r && cabe()) {
    LogError(kModulo, fmt::format("Erro ao criar tabela ocorrencia RK {}: {}", unidade, r.erro().texto));
  }

  if (gravado && cabe()) {
    LogInfo(kModulo, fmt::format("ID: {} - IP: {} - Versao: {} - Bat: {} - Font: {}", unidade, ip,
                                 versao, bateria, fonte));
  }
}

}  // namespace

void ServicoKeepAlive(std::shared_ptr<Banco> db, std::optional<Endereco> endereco, RedesPermitidas permitidas) {
  const DefinicaoReceptor def{TipoDatagrama::KeepAlive, kPortaKeepAlive, kModulo,
                              "Monitorando KeepAlive na porta 10024...", kBufferKeepAlive, &MetricasGlobal(),
                              std::move(endereco), std::move(permitidas)};
  auto socket = AbrirReceptor(def);
  if (!socket) return;
  ReceberDatagramas(def, socket, RuntimeGlobal(),
                    [&db](std::span<const std::uint8_t> datagrama, const Verificacao&,
                          const Endereco& remetente) -> TarefaRecebido {
                      auto campos = DecodificarKeepAlive(datagrama);
                      if (!campos) return {};
                      // The time of arrival, not of handling: the task may wait
                      // long for a database connection.
                      return [db, c = std::move(campos).valor(), ip = remetente.TextoIP(),
                              horario = horarioLocal()](const Recebido&) {
                        processarKeepAlive(*db, c.unidade, ip, c.versao, c.bateria, c.fonte, horario);
                      };
                    });
}

}  // namespace telvora

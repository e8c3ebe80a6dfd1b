// What the log's history costs: the bytes of each kind of line the real
// server writes for a unit's datagrams, with the widest values a unit can
// send from the harness's address, and so how many hours the ten backups
// hold for a fleet. The README's figures come from this test's output.
#include <fmt/format.h>

#include <numeric>

#include "datagramas.h"
#include "support/e2e.h"

namespace telvora::e2e {
namespace {

using namespace std::chrono_literals;

class Historico : public TesteE2E {
 protected:
  // The lines written since the log had `antes` lines, with their line feeds.
  std::vector<std::size_t> BytesDesde(std::size_t antes) const {
    std::vector<std::size_t> bytes;
    const auto linhas = Linhas();
    for (std::size_t i = antes; i < linhas.size(); ++i) bytes.push_back(linhas[i].size() + 1);
    return bytes;
  }
};

TEST_F(Historico, BytesPorLinhaEHorasNosBackups) {
  if (IsSkipped() || HasFatalFailure()) return;
  // A description as long as a site's usual ones.
  const std::string descricao = "Porta do gabinete aberta";
  ASSERT_EQ(Banco().Executar(fmt::format("INSERT INTO RK3_DescrOcorr VALUES (255, '{}', '')", descricao)), "");
  IniciarServidor();
  // The three services start side by side: a line of one that comes late
  // would be counted as the first datagram's.
  for (const char* linha : {"Monitorando KeepAlive na porta 10024...", "Monitorando Ocorrencias na porta 10025...",
                            "Monitorando Amostras na porta 10026..."})
    ASSERT_TRUE(EsperarLinha(linha)) << linha;
  const int unidade = 255;

  // One line each, and nothing else, for a keep-alive, a stored event and a
  // stored sample; a retransmitted 8-lane sample, one line per lane.
  struct Medida {
    const char* tipo;
    std::size_t esperadas;
    std::size_t linhas = 0;
    std::size_t bytes = 0;
  };
  auto medir = [&](const char* tipo, const Bytes& datagrama, std::uint16_t porta, const std::string& trecho,
                   std::size_t esperadas) {
    const std::size_t antes = Linhas().size();
    const int jaHavia = ContarLinhas(trecho);
    Enviar(datagrama, porta);
    EXPECT_TRUE(EsperarLinha(trecho, kLimite, jaHavia + static_cast<int>(esperadas))) << tipo;
    if (porta != sim::kPortaKeepAlive) {
      EXPECT_TRUE(Receber()) << tipo << ": not acknowledged";
    }
    const auto bytes = BytesDesde(antes);
    return Medida{tipo, esperadas, bytes.size(), std::accumulate(bytes.begin(), bytes.end(), std::size_t{0})};
  };
  const sim::Instante instante{28, 12, 26, 23, 59, 59};
  std::vector<sim::Faixa> faixas(8);
  for (std::size_t f = 0; f < faixas.size(); ++f) faixas[f].byteFaixa = static_cast<std::uint8_t>(f);
  const auto amostra = sim::MontarAmostra(unidade, instante, instante, 60, faixas);
  ASSERT_TRUE(amostra);

  // In this order: the keep-alive makes the unit's tables.
  const Medida medidas[] = {
      medir("keep-alive", sim::MontarKeepAlive(unidade, 255, 255, 255, 255, 255), sim::kPortaKeepAlive,
            "] - ID: 255 - IP: ", 1),
      medir("event stored", sim::MontarOcorrencia(unidade, 255, instante), sim::kPortaOcorrencia,
            "] - ID: 255 - Cod: 255 - ", 1),
      medir("8-lane sample stored", amostra.valor(), sim::kPortaAmostra, "] - Batch gravado com sucesso", 1),
      medir("8-lane sample again", amostra.valor(), sim::kPortaAmostra, ", ja existe!", 8),
  };
  for (const Medida& m : medidas) {
    EXPECT_EQ(m.linhas, m.esperadas) << m.tipo;
    fmt::print("{:<22} {} line(s), {} bytes\n", m.tipo, m.linhas, m.bytes);
  }
  EXPECT_EQ(Parar(SIGINT), 0);

  // A unit's normal hour: a keep-alive every few seconds, a sample a minute
  // and an event a minute. The ten backups of 10 MiB hold at least this
  // much (the current file adds up to another 10 MiB).
  const double backups = 10.0 * 10 * 1024 * 1024;
  for (int intervalo : {5, 10, 30}) {
    const double porHora = 3600.0 / intervalo * medidas[0].bytes + 60.0 * medidas[2].bytes + 60.0 * medidas[1].bytes;
    fmt::print("keep-alive every {:>2} s: a unit's hour {:.0f} bytes, 256 units {:.1f} MiB an hour, the ten backups "
               "{:.1f} hours\n",
               intervalo, porHora, 256 * porHora / (1024 * 1024), backups / (256 * porHora));
  }
  // The keep-alive line, the largest share of an hour, as the README states it.
  EXPECT_LE(medidas[0].bytes, 120u);
}

}  // namespace
}  // namespace telvora::e2e

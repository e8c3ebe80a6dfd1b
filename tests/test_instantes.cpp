// Instants through the real binary against a login whose language reads
// dates day before month (Português (Brasil), dmy): every instant the
// server sends, stored and looked up, keeps its day and its month.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <set>
#include <string>

#include "support/e2e.h"

namespace telvora::e2e {
namespace {

// Six instant bytes in wire order: day, month, year in the century, hour, minute, second.
struct Instante {
  int dia, mes, ano, hora, minuto, segundo;
  std::string texto() const {
    return fmt::format("20{:02d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", ano, mes, dia, hora, minuto, segundo);
  }
  std::string guardado() const { return texto() + ".000"; }  // as devdb prints a datetime
  void gravar(Bytes& d, std::size_t posicao) const {
    for (int v : {dia, mes, ano, hora, minuto, segundo}) d[posicao++] = static_cast<std::uint8_t>(v);
  }
};

// Day 3 of month 4 is a valid date either way round, so a swap passes
// unseen; day 13 has no month of its number, so a swap is error 242.
constexpr Instante kTresDeAbril{3, 4, 26, 10, 20, 30};
constexpr Instante kTrezeDeAbril{13, 4, 26, 23, 59, 58};

constexpr int kUnidade = 7;
constexpr int kCodigo = 5;
constexpr const char* kDescricao = "Porta aberta";

Bytes evento(const Instante& i) {
  Bytes d(kTamanhoOcorrencia);
  d[0] = kHeaderOcorrencia;
  d[1] = kUnidade;
  d[4] = kCodigo;
  i.gravar(d, 5);
  GravarCRC(d, 11, 11);
  return d;
}

// A 4-lane sample datagram; lane bytes 0 to 3 are stored as lanes 1 to 4.
Bytes amostra(const Instante& envio, const Instante& amostrado) {
  Bytes d(kTamanhoAmostra4);
  d[0] = kHeaderAmostra;
  d[1] = kUnidade;
  envio.gravar(d, 4);
  amostrado.gravar(d, 14);
  d[20] = 60;
  for (std::size_t j = 0; j < 4; ++j) d[21 + kTamanhoFaixa * j] = static_cast<std::uint8_t>(j);
  GravarCRC(d, 384, 384);
  return d;
}

std::string horaLocal(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.000", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

class InstantesSobLoginDmy : public TesteE2E {
 protected:
  InstantesSobLoginDmy() {
    // Every session starts in the login's language, as when the driver is
    // set to ask for it (FreeTDS names us_english otherwise).
    opcoesBanco_.idioma = "brazilian";
    opcoesBanco_.idiomaDoCliente = false;
  }

  void SetUp() override {
    TesteE2E::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(Banco().Executar(fmt::format("INSERT INTO RK3_DescrOcorr VALUES ({}, '{}', 'x')", kCodigo, kDescricao)),
              "");
    IniciarServidor();
    for (const char* linha : {"Monitorando KeepAlive na porta 10024...", "Monitorando Ocorrencias na porta 10025...",
                              "Monitorando Amostras na porta 10026..."})
      ASSERT_TRUE(EsperarLinha(linha));
  }

  std::optional<std::string> status(const char* coluna) {
    const auto linhas = Registros("RK3_Status");
    if (linhas.size() != 1) return "rows: " + std::to_string(linhas.size());
    return linhas[0].at(coluna);
  }

  // The acknowledgement of a datagram: its header, the unit, its CRC bytes.
  void Confirmado(const Bytes& d, std::size_t posicaoCrc) {
    const auto r = Receber();
    ASSERT_TRUE(r) << "no acknowledgement";
    EXPECT_EQ(r->bytes, (Bytes{d[0], d[1], d[posicaoCrc], d[posicaoCrc + 1]}));
  }
};

TEST_F(InstantesSobLoginDmy, EveryInstantKeepsItsDayAndMonth) {
  // Keep-alive: the time of arrival, today's, whatever its day.
  const std::time_t antes = std::time(nullptr);
  Enviar(DatagramaKeepAlive(kUnidade, 1, 12, 5, 13, 80), kPortaKeepAlive);
  EXPECT_TRUE(EsperarLinha("ID: 7 - IP: 10.213.0.2 - Versao: 1 - Bat: 13,80 - Font: 12,5"));
  const std::time_t depois = std::time(nullptr);
  std::set<std::string> chegadas;
  for (std::time_t t = antes; t <= depois; ++t) chegadas.insert(horaLocal(t));
  const auto atualizado = status("Atualizado");
  ASSERT_TRUE(atualizado);
  EXPECT_TRUE(chegadas.count(*atualizado)) << *atualizado << " is not the time of arrival " << horaLocal(antes);

  // Events: stored with their instant, the status stamped, a resend found stored.
  for (const Instante& i : {kTresDeAbril, kTrezeDeAbril}) {
    SCOPED_TRACE(i.texto());
    const Bytes d = evento(i);
    Enviar(d, kPortaOcorrencia);
    EXPECT_TRUE(EsperarLinha(fmt::format("ID: 7 - Cod: {} - Instante: {} - Desc: {}", kCodigo, i.texto(), kDescricao)));
    EXPECT_NO_FATAL_FAILURE(Confirmado(d, 11));
    EXPECT_EQ(status("EventoAtualizado"), i.guardado());
    Enviar(d, kPortaOcorrencia);
    EXPECT_NO_FATAL_FAILURE(Confirmado(d, 11));
  }
  std::multiset<std::string> eventos;
  for (const auto& r : Registros("RK3_7_Ocorrencia")) eventos.insert(r.at("Instante").value_or("NULL"));
  EXPECT_EQ(eventos, (std::multiset<std::string>{kTresDeAbril.guardado(), kTrezeDeAbril.guardado()}))
      << "each event once, at its own instant";

  // Samples: both instants of a batch, the status stamp, a resend "ja existe!".
  struct Lote {
    Instante envio, amostrado;
  } lotes[] = {{kTrezeDeAbril, kTresDeAbril}, {kTresDeAbril, kTrezeDeAbril}};
  for (const auto& lote : lotes) {
    SCOPED_TRACE(lote.amostrado.texto());
    const Bytes d = amostra(lote.envio, lote.amostrado);
    Enviar(d, kPortaAmostra);
    EXPECT_TRUE(EsperarLinha("Batch gravado com sucesso ==> ID: 7 | Faixas: 4 | Instante: " + lote.amostrado.texto()));
    EXPECT_NO_FATAL_FAILURE(Confirmado(d, 384));
    EXPECT_EQ(status("DadoAtualizado"), lote.amostrado.guardado());
    int faixas = 0;
    for (const auto& r : Registros("RK3_7_Amostra")) {
      if (r.at("Instante") != lote.amostrado.guardado()) continue;
      ++faixas;
      EXPECT_EQ(r.at("InstEnvio"), lote.envio.guardado());
    }
    EXPECT_EQ(faixas, 4);
    Enviar(d, kPortaAmostra);
    for (int faixa = 1; faixa <= 4; ++faixa)
      EXPECT_TRUE(EsperarLinha(fmt::format("ID: 7 - Faixa: {} - Instante: {}, ja existe!", faixa, lote.amostrado.texto())));
    EXPECT_NO_FATAL_FAILURE(Confirmado(d, 384));
  }
  EXPECT_EQ(Registros("RK3_7_Amostra").size(), 8u);
  EXPECT_EQ(ContarLinhas("Batch gravado"), 2);
  EXPECT_EQ(ContarLinhas("ERROR"), 0);
  EXPECT_EQ(Parar(SIGINT), 0);
}

}  // namespace
}  // namespace telvora::e2e

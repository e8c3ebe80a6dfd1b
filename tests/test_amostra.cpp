// The sample service, end to end: the real binary in a network namespace of
// its own, a simulated unit across a veth pair, devdb as the SQL Server.
//
// An acknowledgement that must not come is shown by order, not by waiting:
// the tasks of one unit run one after another, so when a later datagram of
// the same unit is acknowledged, an acknowledgement of the earlier one would
// already have arrived. The later one is a datagram refused for its date,
// which is acknowledged without touching the database.
//
// The datagrams are built here byte by byte from the layout, apart from the
// server's decoder, so that a misread offset shows as a disagreement.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/e2e.h"

namespace telvora::e2e {
namespace {

constexpr const char* kInicio = "Monitorando Amostras na porta 10026...";
constexpr const char* kMensagemFalha = "falha injetada pelo teste";
constexpr int kValoresPorFaixa = 29;

// One sample datagram. Instants are six bytes in wire order: day, month,
// year, hour, minute, second.
struct Lote {
  int unidade = 7;
  int faixas = 8;
  std::array<int, 6> envio{9, 3, 24, 14, 5, 30};
  std::array<int, 6> amostra{9, 3, 24, 14, 5, 0};
  int periodo = 60;
  std::vector<int> bytesFaixa{};  // the records' lane bytes; empty: 0, 1, 2, ...

  int byteFaixa(int j) const { return bytesFaixa.empty() ? j : bytesFaixa[static_cast<std::size_t>(j)]; }
  int idFaixa(int j) const { return byteFaixa(j) + 1; }

  // The k-th 16-bit field of record j (categories 0-9, speeds 10-19, then
  // mean speed, length, gap, occupancy): unlike in every field and record,
  // with high and low bytes that differ, so a swap or a shift shows.
  static int valor(int j, int k) { return 0x1000 * (j + 1) + 0x11 * k + 1; }

  std::size_t posicaoCRC() const { return faixas == 8 ? 416 : 384; }

  Bytes datagrama() const {
    const std::size_t crc = posicaoCRC();
    Bytes d(crc + 2, 0);
    d[0] = kHeaderAmostra;
    d[1] = static_cast<std::uint8_t>(unidade);
    d[2] = 0xA5;
    d[3] = 0x5A;
    for (std::size_t i = 0; i < 6; ++i) {
      d[4 + i] = static_cast<std::uint8_t>(envio[i]);
      d[14 + i] = static_cast<std::uint8_t>(amostra[i]);
    }
    for (std::size_t i = 10; i < 14; ++i) d[i] = static_cast<std::uint8_t>(0x30 + i);
    d[20] = static_cast<std::uint8_t>(periodo);
    std::size_t pos = 21;
    for (int j = 0; j < faixas; ++j) {
      d[pos++] = static_cast<std::uint8_t>(byteFaixa(j));
      for (int k = 0; k < 24; ++k) {
        d[pos++] = static_cast<std::uint8_t>(valor(j, k) >> 8);
        d[pos++] = static_cast<std::uint8_t>(valor(j, k) & 0xFF);
      }
    }
    for (; pos < crc; ++pos) d[pos] = static_cast<std::uint8_t>(0xC3 ^ pos);
    GravarCRC(d, faixas == 8 ? 404 : 384, crc);
    return d;
  }

  static std::string texto(const std::array<int, 6>& b) {
    return fmt::format("20{:02d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", b[2], b[1], b[0], b[3], b[4], b[5]);
  }
  std::string instante() const { return texto(amostra); }
  std::string instanteEnvio() const { return texto(envio); }

  // The acknowledgement the unit expects: header, unit, the CRC bytes as sent.
  Bytes confirmacao() const {
    const Bytes d = datagrama();
    return {kHeaderAmostra, static_cast<std::uint8_t>(unidade), d[posicaoCRC()], d[posicaoCRC() + 1]};
  }

  std::string batch(int novas) const {
    return fmt::format("- INFO - [Amostra] - Batch gravado com sucesso ==> ID: {} | Faixas: {} | Instante: {}",
                       unidade, novas, instante());
  }
  std::string jaExiste(int id) const {
    return fmt::format("- INFO - [Amostra] - ID: {} - Faixa: {} - Instante: {}, ja existe!", unidade, id,
                       instante());
  }
  std::string dataInvalida() const {
    return fmt::format("- WARNING - [Amostra] - Descartando pacote do RK {} devido a data invalida: Instante={}",
                       unidade, instante());
  }

  // The same unit and sample instant with a zero send day: acknowledged
  // without a statement, so it shows by order whether this one was.
  Lote recusado() const {
    Lote l = *this;
    l.envio[0] = 0;
    return l;
  }

  // The 29 values of record j as the INSERT must bind them.
  std::vector<std::string> valores(int j) const {
    std::vector<std::string> v = {std::to_string(unidade), std::to_string(idFaixa(j)), instante(), instanteEnvio(),
                                  std::to_string(periodo)};
    for (int k = 0; k < 24; ++k) v.push_back(std::to_string(valor(j, k)));
    return v;
  }
};

// How devdb prints a datetime column.
std::string comoDatetime(const std::string& instante) { return instante + ".000"; }

// The statement of a batch of `grupos` new lanes, written out from the
// column list; the k-th group holds @p(29k-28) to @p(29k).
std::string insercaoEsperada(int unidade, int grupos) {
  std::string sql = fmt::format(
      "INSERT INTO RK3_{}_Amostra (\n"
      "\t\t\tid, id_faixa, instante, instEnvio, TempoAmostra,\n"
      "\t\t\tCateg0, Categ1, Categ2, Categ3, Categ4, Categ5, Categ6, Categ7, Categ8, Categ9,\n"
      "\t\t\tVeloc1, Veloc2, Veloc3, Veloc4, Veloc5, Veloc6, Veloc7, Veloc8, Veloc9, Veloc10,\n"
      "\t\t\tVelocMedia, ComprMedio, GapMedio, OcupMedia\n"
      "\t\t) VALUES ",
      unidade);
  std::vector<std::string> placeholders;
  for (int n = 1; n <= kValoresPorFaixa * grupos; ++n) placeholders.push_back(fmt::format("@p{}", n));
  for (int g = 0; g < grupos; ++g) {
    const auto inicio = placeholders.begin() + kValoresPorFaixa * g;
    sql += fmt::format("{}({})", g == 0 ? "" : ", ", fmt::join(inicio, inicio + kValoresPorFaixa, ", "));
  }
  return sql;
}

class Amostra : public TesteE2E {
 protected:
  void SetUp() override { Iniciar({}); }

  void Iniciar(const Partida& partida) {
    TesteE2E::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Partir(partida);
  }

  void Partir(const Partida& partida) {
    IniciarServidor(partida);
    // The services open their ports in no fixed order, and units are
    // introduced through the keep-alive port. The event service's start-up
    // query must be behind us too, or it shows among the requests a test counts.
    ASSERT_TRUE(EsperarLinha(kInicio));
    ASSERT_TRUE(EsperarLinha("Monitorando KeepAlive na porta 10024..."));
    ASSERT_TRUE(EsperarLinha("Monitorando Ocorrencias na porta 10025..."));
  }

  // A keep-alive datagram of the unit, handled: its status row and its
  // sample table exist. Requests up to here are forgotten.
  void Apresentar(int unidade) {
    Enviar(DatagramaKeepAlive(unidade, 1, 12, 5, 13, 80), kPortaKeepAlive);
    ASSERT_TRUE(EsperarLinha(fmt::format("- INFO - [KeepAlive] - ID: {} - IP: ", unidade)));
    Banco().LimparRequisicoes();
  }

  // Rows of a lane already stored for the sample instant, as another copy
  // of the datagram would have left them.
  void JaGravadas(const Lote& lote, const std::vector<int>& ids) {
    for (int id : ids) {
      ASSERT_EQ(Banco().Executar(fmt::format("INSERT INTO RK3_{}_Amostra (ID, ID_Faixa, Instante) VALUES ({}, {}, "
                                             "'{}')",
                                             lote.unidade, lote.unidade, id, lote.instante())),
                "");
    }
  }

  // The next acknowledgement is the one of `lote`, from the server's port 10026.
  void ConfirmadoComo(const Lote& lote) {
    auto r = Receber(kPortaConfirmacao);
    ASSERT_TRUE(r) << "no acknowledgement of the sample at " << lote.instante();
    EXPECT_EQ(r->bytes, lote.confirmacao()) << "acknowledgement of the sample at " << lote.instante();
    EXPECT_EQ(r->ip, kIpServidor);
    EXPECT_EQ(r->porta, kPortaAmostra);
  }

  // `lote` went unacknowledged: its refused twin is the next acknowledgement.
  void NaoConfirmado(const Lote& lote) {
    const Lote sentinela = lote.recusado();
    ASSERT_NE(sentinela.confirmacao(), lote.confirmacao());
    Enviar(sentinela.datagrama(), kPortaAmostra);
    ConfirmadoComo(sentinela);
  }

  // The unit's rows by lane number.
  std::map<int, Registro> porFaixa(int unidade) {
    std::map<int, Registro> linhas;
    for (auto& r : Registros(fmt::format("RK3_{}_Amostra", unidade))) {
      EXPECT_TRUE(r["ID_Faixa"].has_value());
      if (r["ID_Faixa"]) linhas[std::stoi(*r["ID_Faixa"])] = r;
    }
    return linhas;
  }
};

// Every column of the row that record j of `lote` must have made.
void ConferirLinha(Registro& r, const Lote& lote, int j) {
  SCOPED_TRACE(fmt::format("record {}", j));
  EXPECT_EQ(r["ID"], std::to_string(lote.unidade));
  EXPECT_EQ(r["ID_Faixa"], std::to_string(lote.idFaixa(j)));
  EXPECT_EQ(r["Instante"], comoDatetime(lote.instante()));
  EXPECT_EQ(r["InstEnvio"], comoDatetime(lote.instanteEnvio()));
  EXPECT_EQ(r["TempoAmostra"], std::to_string(lote.periodo));
  for (int k = 0; k < 10; ++k) {
    EXPECT_EQ(r[fmt::format("Categ{}", k)], std::to_string(Lote::valor(j, k))) << "Categ" << k;
    EXPECT_EQ(r[fmt::format("Veloc{}", k + 1)], std::to_string(Lote::valor(j, 10 + k))) << "Veloc" << k + 1;
  }
  EXPECT_EQ(r["VelocMedia"], std::to_string(Lote::valor(j, 20)));
  EXPECT_EQ(r["ComprMedio"], std::to_string(Lote::valor(j, 21)));
  EXPECT_EQ(r["GapMedio"], std::to_string(Lote::valor(j, 22)));
  EXPECT_EQ(r["OcupMedia"], std::to_string(Lote::valor(j, 23)));
}

// The values bound for the new records `novos` of `lote`, in order, integers
// as bigint and the two instants as text.
void ConferirParametros(const devdb::Requisicao& insercao, const Lote& lote, const std::vector<int>& novos) {
  ASSERT_EQ(insercao.parametros.size(), kValoresPorFaixa * novos.size());
  for (std::size_t g = 0; g < novos.size(); ++g) {
    const auto esperados = lote.valores(novos[g]);
    for (std::size_t i = 0; i < esperados.size(); ++i) {
      const auto& p = insercao.parametros[kValoresPorFaixa * g + i];
      SCOPED_TRACE(fmt::format("group {}, value {}", g + 1, i + 1));
      EXPECT_EQ(p.valor, esperados[i]);
      EXPECT_EQ(p.tipo, i == 2 || i == 3 ? "nvarchar(19)" : "bigint");
    }
  }
}

TEST_F(Amostra, OitoFaixasNovasNumSoInsertEACopiaSoConfirma) {
  Apresentar(7);
  const Lote lote;
  Enviar(lote.datagrama(), kPortaAmostra);  // from source port 40000
  ASSERT_TRUE(EsperarLinha(lote.batch(8)));
  ConfirmadoComo(lote);
  EXPECT_FALSE(Receber(kPortaOrigem, 0ms)) << "acknowledged at the source port";

  const auto requisicoes = Banco().Requisicoes();
  ASSERT_EQ(requisicoes.size(), 3u) << "look-up, INSERT, UPDATE";
  EXPECT_EQ(requisicoes[0].texto, "SELECT id_faixa FROM RK3_7_Amostra WHERE instante = @p1");
  ASSERT_EQ(requisicoes[0].parametros.size(), 1u);
  EXPECT_EQ(requisicoes[0].parametros[0].valor, lote.instante());
  EXPECT_EQ(requisicoes[1].texto, insercaoEsperada(7, 8));
  EXPECT_NE(requisicoes[1].texto.find("(@p1, @p2, @p3,"), std::string::npos);
  EXPECT_TRUE(requisicoes[1].texto.ends_with(", @p231, @p232)"));
  ConferirParametros(requisicoes[1], lote, {0, 1, 2, 3, 4, 5, 6, 7});
  EXPECT_EQ(requisicoes[2].texto, "UPDATE RK3_Status SET DadoAtualizado = @p1 WHERE id = @p2");
  ASSERT_EQ(requisicoes[2].parametros.size(), 2u);
  EXPECT_EQ(requisicoes[2].parametros[0].valor, lote.instante());
  EXPECT_EQ(requisicoes[2].parametros[1].valor, "7");

  auto linhas = porFaixa(7);
  ASSERT_EQ(linhas.size(), 8u);
  for (int j = 0; j < 8; ++j) ConferirLinha(linhas[j + 1], lote, j);
  auto status = Registros("RK3_Status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0]["DadoAtualizado"], comoDatetime(lote.instante()));

  // A copy: every lane is stored, so only the look-up runs.
  Banco().LimparRequisicoes();
  Enviar(lote.datagrama(), kPortaAmostra);
  ConfirmadoComo(lote);
  for (int id = 1; id <= 8; ++id) EXPECT_EQ(ContarLinhas(lote.jaExiste(id)), 1) << id;
  ASSERT_EQ(Banco().Requisicoes().size(), 1u);
  EXPECT_EQ(Banco().Requisicoes()[0].texto, "SELECT id_faixa FROM RK3_7_Amostra WHERE instante = @p1");
  EXPECT_EQ(ContarLinhas("Batch gravado"), 1);
  EXPECT_EQ(Registros("RK3_7_Amostra").size(), 8u);
}

TEST_F(Amostra, SoAsFaixasQueFaltamEntramNoInsert) {
  Apresentar(7);
  const Lote lote{.faixas = 4};
  JaGravadas(lote, {1, 2});
  Banco().LimparRequisicoes();
  Enviar(lote.datagrama(), kPortaAmostra);
  ASSERT_TRUE(EsperarLinha(lote.batch(2)));
  ConfirmadoComo(lote);
  EXPECT_EQ(ContarLinhas(lote.jaExiste(1)), 1);
  EXPECT_EQ(ContarLinhas(lote.jaExiste(2)), 1);
  EXPECT_EQ(ContarLinhas("ja existe!"), 2);

  auto insercoes = RequisicoesCom("INSERT INTO RK3_7_Amostra");
  ASSERT_EQ(insercoes.size(), 1u);
  EXPECT_EQ(insercoes[0].texto, insercaoEsperada(7, 2));
  ConferirParametros(insercoes[0], lote, {2, 3});

  auto linhas = porFaixa(7);
  ASSERT_EQ(linhas.size(), 4u);
  ConferirLinha(linhas[3], lote, 2);
  ConferirLinha(linhas[4], lote, 3);
  EXPECT_EQ(linhas[1]["Categ0"], std::nullopt) << "a stored lane was written again";
}

// The failing datagram, its refused twin to show it went unacknowledged,
// then the unit sends it again once the fault is gone.
TEST_F(Amostra, InsertQueFalhaNaoConfirmaEAReenvioGravaORestante) {
  Apresentar(7);
  const Lote lote{.faixas = 4};
  JaGravadas(lote, {1});
  Banco().FalharProximas("INSERT INTO RK3_7_Amostra", 1, 50000, kMensagemFalha);
  Enviar(lote.datagrama(), kPortaAmostra);
  ASSERT_TRUE(EsperarRegex(R"(- ERROR - \[Amostra\] - Erro ao processar amostra do RK 7 \| Data da Amostra )"
                           R"(2024-03-09 14:05:00 \| Error mssql: .*falha injetada pelo teste)"));
  EXPECT_EQ(ContarLinhas(lote.jaExiste(1)), 1);
  NaoConfirmado(lote);
  EXPECT_EQ(Registros("RK3_7_Amostra").size(), 1u);
  EXPECT_TRUE(RequisicoesCom("UPDATE RK3_Status").empty());

  Banco().LimparRequisicoes();
  Enviar(lote.datagrama(), kPortaAmostra);
  ASSERT_TRUE(EsperarLinha(lote.batch(3)));
  ConfirmadoComo(lote);
  auto insercoes = RequisicoesCom("INSERT INTO RK3_7_Amostra");
  ASSERT_EQ(insercoes.size(), 1u);
  ConferirParametros(insercoes[0], lote, {1, 2, 3});
  EXPECT_EQ(porFaixa(7).size(), 4u);
  auto status = Registros("RK3_Status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0]["DadoAtualizado"], comoDatetime(lote.instante()));
}

TEST_F(Amostra, FaixaRepetidaNoDatagramaRecusaOInsertInteiro) {
  Apresentar(7);
  const Lote lote{.faixas = 4, .bytesFaixa = {4, 4, 5, 6}};
  Enviar(lote.datagrama(), kPortaAmostra);
  ASSERT_TRUE(EsperarRegex(R"(- ERROR - \[Amostra\] - Erro ao processar amostra do RK 7 \| Data da Amostra )"
                           R"(2024-03-09 14:05:00 \| Error mssql: .*UQ_RK3_7_Amostra_Instante_Faixa)"));
  NaoConfirmado(lote);
  ASSERT_EQ(RequisicoesCom("INSERT INTO RK3_7_Amostra").size(), 1u);
  EXPECT_EQ(RequisicoesCom("INSERT INTO RK3_7_Amostra")[0].parametros.size(), 4u * kValoresPorFaixa);
  EXPECT_TRUE(Registros("RK3_7_Amostra").empty());
  EXPECT_TRUE(RequisicoesCom("UPDATE RK3_Status").empty());
  EXPECT_EQ(ContarLinhas("ja existe!"), 0);
}

// The stamp is bookkeeping: the lanes are stored and acknowledged anyway.
TEST_F(Amostra, FalhaDoCarimboNaoImpedeAConfirmacao) {
  Apresentar(7);
  const Lote lote{.faixas = 4};
  Banco().FalharProximas("UPDATE RK3_Status SET DadoAtualizado", 1, 50000, kMensagemFalha);
  Enviar(lote.datagrama(), kPortaAmostra);
  ASSERT_TRUE(EsperarLinha(lote.batch(4)));
  ConfirmadoComo(lote);
  EXPECT_EQ(Registros("RK3_7_Amostra").size(), 4u);
  EXPECT_EQ(ContarLinhas("- ERROR - "), 0);
  EXPECT_EQ(Registros("RK3_Status")[0]["DadoAtualizado"], std::nullopt);
}

// Copies that arrive together: were the tasks of a unit run side by side,
// both look-ups would find no lane, the later INSERT would be refused and
// that copy left unacknowledged.
// Three copies at once: the first runs, and a copy that finds a twin still
// waiting is merged into it, so two handlings at most, each acknowledged.
TEST_F(Amostra, CopiasSimultaneasGravamUmaVezEConfirmam) {
  Apresentar(7);
  Banco().Latencia(50ms);
  const Lote lote;
  for (int i = 0; i < 3; ++i) Enviar(lote.datagrama(), kPortaAmostra);
  // Acknowledged after every copy's handling, however long those take.
  const Lote sentinela = lote.recusado();
  Enviar(sentinela.datagrama(), kPortaAmostra);
  ConfirmadoComo(lote);
  int tratadas = 1;
  std::optional<Recebido> r;
  while ((r = Receber()) && r->bytes != sentinela.confirmacao()) {
    EXPECT_EQ(r->bytes, lote.confirmacao());
    ++tratadas;
  }
  ASSERT_TRUE(r) << "no acknowledgement of the discarded sample sent after the copies";
  Banco().Latencia(0ms);
  EXPECT_LE(tratadas, 2) << "a copy that found its twin waiting was handled again";
  EXPECT_EQ(Registros("RK3_7_Amostra").size(), 8u);
  EXPECT_EQ(ContarLinhas("Batch gravado"), 1);
  EXPECT_EQ(ContarLinhas("ja existe!"), 8 * (tratadas - 1));
  EXPECT_EQ(ContarLinhas("- ERROR - "), 0);
}

// Every unit at once: units run side by side, and no acknowledgement is
// lost or sent for another unit.
// A stored sample is acknowledged again however often it comes, each time
// with a "ja existe!" line per lane: past 200 of a unit in 10 s its lines
// are left out, and counted once the 10 s are over. Another unit's lines
// are not touched.
TEST_F(Amostra, JaExisteDeUmaUnidadeSobLimite) {
  Apresentar(7);
  Apresentar(8);
  const Lote inundada{.unidade = 7};
  const Lote honesta{.unidade = 8};
  for (const Lote* l : {&inundada, &honesta}) {
    Enviar(l->datagrama(), kPortaAmostra);
    ASSERT_NO_FATAL_FAILURE(ConfirmadoComo(*l));
  }
  // One after another, each acknowledged before the next: never merged.
  constexpr int kCopias = 26;  // 208 lines, 8 past the burst
  for (int i = 0; i < kCopias; ++i) {
    Enviar(inundada.datagrama(), kPortaAmostra);
    ASSERT_NO_FATAL_FAILURE(ConfirmadoComo(inundada));
    if (i == kCopias / 2) {
      Enviar(honesta.datagrama(), kPortaAmostra);
      ASSERT_NO_FATAL_FAILURE(ConfirmadoComo(honesta));
    }
  }
  ASSERT_TRUE(EsperarLinha("- WARNING - [Amostra] - Linhas omitidas pelo limite de 200 a cada 10 s: 8 de faixas "
                           "já gravadas do RK 7",
                           25s));
  EXPECT_EQ(ContarLinhas("- ID: 7 - Faixa: "), 200);
  for (int id = 1; id <= 8; ++id) EXPECT_EQ(ContarLinhas(honesta.jaExiste(id)), 1) << id;
  EXPECT_EQ(ContarLinhas("Linhas omitidas"), 1);
}

TEST_F(Amostra, RajadaDe256UnidadesGravaEConfirmaCadaUma) {
  for (int unidade = 0; unidade < 256; ++unidade) {
    Enviar(DatagramaKeepAlive(unidade, 1, 12, 5, 13, 80), kPortaKeepAlive);
  }
  ASSERT_TRUE(EsperarLinha("- INFO - [KeepAlive] - ID: ", kLimite, 256));
  std::set<Bytes> esperadas;
  for (int unidade = 0; unidade < 256; ++unidade) {
    const Lote lote{.unidade = unidade};
    Enviar(lote.datagrama(), kPortaAmostra);
    esperadas.insert(lote.confirmacao());
  }
  std::set<Bytes> recebidas;
  for (int i = 0; i < 256; ++i) {
    auto r = Receber(kPortaConfirmacao);
    ASSERT_TRUE(r) << recebidas.size() << " acknowledgements of 256";
    EXPECT_TRUE(recebidas.insert(r->bytes).second) << "acknowledged twice";
  }
  EXPECT_EQ(recebidas, esperadas);
  EXPECT_EQ(ContarLinhas("Batch gravado"), 256);
  EXPECT_EQ(ContarLinhas("- ERROR - "), 0);
  EXPECT_EQ(Registros("RK3_0_Amostra").size(), 8u);
  EXPECT_EQ(Registros("RK3_255_Amostra").size(), 8u);
}

// Only a zero day or month refuses the date; a datagram refused is settled
// (it can never be stored) and acknowledged without a statement.
TEST_F(Amostra, DiaOuMesZeroEConfirmadoSemGravar) {
  Apresentar(7);
  struct Caso {
    const char* nome;
    bool envio;    // the send instant, else the sample instant
    std::size_t campo;  // 0 the day, 1 the month
  };
  const std::vector<Caso> casos = {
      {"send day", true, 0}, {"send month", true, 1}, {"sample day", false, 0}, {"sample month", false, 1}};
  int avisos = 0;
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nome);
    Lote lote{.faixas = 4};
    (caso.envio ? lote.envio : lote.amostra)[caso.campo] = 0;
    lote.amostra[5] = avisos;  // a WARNING line of its own
    Enviar(lote.datagrama(), kPortaAmostra);
    ConfirmadoComo(lote);
    ++avisos;
    EXPECT_EQ(ContarLinhas(lote.dataInvalida()), 1);
  }
  EXPECT_EQ(ContarLinhas("- WARNING - [Amostra]"), avisos);
  EXPECT_EQ(ContarLinhas("[Amostra-DEBUG]"), 0) << "the hex line without DEBUG";
  EXPECT_TRUE(Banco().Requisicoes().empty()) << Banco().Requisicoes()[0].texto;
}

// Logged in with Windows authentication as devdb's domain account; no
// SQL Server login is given anywhere, so a stored sample shows it worked.
class AmostraLoginWindows : public Amostra {
 protected:
  void SetUp() override {
    TesteE2E::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const devdb::ContaDeDominio conta;
    Partida p;
    p.configuracao = Partida::Configuracao::Nenhuma;
    for (const auto& [chave, valor] : ConfiguracaoBanco())
      if (chave != "DB_USERNAME" && chave != "DB_PASSWORD") p.ambiente.emplace_back(chave, valor);
    p.ambiente.emplace_back("DB_USERNAME", conta.dominio + "\\" + conta.usuario);
    p.ambiente.emplace_back("DB_PASSWORD", conta.senha);
    Partir(p);
  }
};

TEST_F(AmostraLoginWindows, GravaEConfirma) {
  Apresentar(7);
  const Lote lote;
  Enviar(lote.datagrama(), kPortaAmostra);
  ASSERT_TRUE(EsperarLinha(lote.batch(8)));
  ConfirmadoComo(lote);
  auto linhas = porFaixa(7);
  ASSERT_EQ(linhas.size(), 8u);
  for (int j = 0; j < 8; ++j) ConferirLinha(linhas[j + 1], lote, j);
}

class AmostraDebug : public Amostra {
 protected:
  void SetUp() override {
    Partida p;
    p.dotEnvExtra = "DEBUG=true\n";
    Iniciar(p);
  }
};

// The hex line shows the whole datagram as it arrived, bytes after the CRC
// included.
TEST_F(AmostraDebug, DataInvalidaMostraODatagramaEmHexadecimal) {
  struct Caso {
    const char* nome;
    int faixas;
    Bytes sobra;  // appended after the CRC bytes
    std::size_t digitos;
  };
  const std::vector<Caso> casos = {{"386 bytes", 4, {}, 772}, {"418 bytes and 3 more", 8, {0x00, 0xAB, 0xFF}, 842}};
  int linhas = 0;
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nome);
    Lote lote{.faixas = caso.faixas};
    lote.envio[0] = 0;
    Bytes d = lote.datagrama();
    d.insert(d.end(), caso.sobra.begin(), caso.sobra.end());
    Enviar(d, kPortaAmostra);
    ConfirmadoComo(lote);
    ASSERT_TRUE(EsperarLinha(lote.dataInvalida()));
    const std::string hex = fmt::format("{:02x}", fmt::join(d, ""));
    ASSERT_EQ(hex.size(), caso.digitos);
    ASSERT_TRUE(EsperarLinha("- INFO - [Amostra-DEBUG] - Payload Hexadecimal Recebido (RK 7): " + hex));
    EXPECT_EQ(ContarLinhas("[Amostra-DEBUG]"), ++linhas);
  }
  // The start's own statements (the ping, the event descriptions) are there.
  EXPECT_TRUE(RequisicoesCom("Amostra").empty()) << RequisicoesCom("Amostra")[0].texto;
  EXPECT_TRUE(RequisicoesCom("RK3_Status").empty()) << RequisicoesCom("RK3_Status")[0].texto;
}

// Instant texts are not range-tested: the year 0 is stored as 2000, and an
// hour the database cannot read fails the statement that carries it.
TEST_F(Amostra, InstantesQueOBancoLeOuRecusa) {
  Apresentar(7);
  const Lote ano0{.faixas = 4,
                  .envio = {9, 3, 0, 14, 5, 30},
                  .amostra = {9, 3, 0, 14, 5, 0},
                  .bytesFaixa = {255, 7, 0, 1}};
  Enviar(ano0.datagrama(), kPortaAmostra);
  ASSERT_TRUE(EsperarLinha(ano0.batch(4)));
  ConfirmadoComo(ano0);
  auto linhas = porFaixa(7);
  ASSERT_EQ(linhas.size(), 4u);
  EXPECT_EQ(linhas[256]["Instante"], "2000-03-09 14:05:00.000");
  for (int j = 0; j < 4; ++j) ConferirLinha(linhas[ano0.idFaixa(j)], ano0, j);

  // Hour 25 in the sample instant: the look-up fails.
  const Lote horaAmostra{.faixas = 4, .amostra = {9, 3, 24, 25, 5, 0}};
  Enviar(horaAmostra.datagrama(), kPortaAmostra);
  ASSERT_TRUE(EsperarRegex(R"(- ERROR - \[UDP_Amostra\] - Falha ao consultar BD para o RK 7\. Pacote abortado )"
                           R"(para evitar duplicidade: mssql: \S)"));
  NaoConfirmado(horaAmostra);

  // Hour 25 in the send instant only: the look-up passes, the INSERT fails.
  const Lote horaEnvio{.faixas = 4, .envio = {9, 3, 24, 25, 5, 30}};
  Enviar(horaEnvio.datagrama(), kPortaAmostra);
  ASSERT_TRUE(EsperarRegex(R"(- ERROR - \[Amostra\] - Erro ao processar amostra do RK 7 \| Data da Amostra )"
                           R"(2024-03-09 14:05:00 \| Error mssql: \S)"));
  NaoConfirmado(horaEnvio);
  EXPECT_EQ(Registros("RK3_7_Amostra").size(), 4u);
  EXPECT_EQ(ContarLinhas("Batch gravado"), 1);
}

// A unit whose keep-alive was lost has no sample table yet: its first
// sample creates it. While the table cannot be made the sample stays
// unacknowledged; once made, it is made for no later sample.
TEST_F(Amostra, UnidadeSemKeepAliveCriaATabelaNaPrimeiraAmostra) {
  const Lote lote{.unidade = 9, .faixas = 4};
  Banco().FalharProximas("CREATE TABLE RK3_9_Amostra", 1, 50000, kMensagemFalha);
  Enviar(lote.datagrama(), kPortaAmostra);
  ASSERT_TRUE(EsperarRegex(R"(- ERROR - \[UDP_Amostra\] - Falha ao consultar BD para o RK 9\. Pacote abortado )"
                           R"(para evitar duplicidade: mssql: .*RK3_9_Amostra)"));
  NaoConfirmado(lote);

  Enviar(lote.datagrama(), kPortaAmostra);
  ASSERT_TRUE(EsperarLinha(lote.batch(4)));
  ConfirmadoComo(lote);
  Lote seguinte = lote;
  seguinte.amostra[5] = 1;
  Enviar(seguinte.datagrama(), kPortaAmostra);
  ASSERT_TRUE(EsperarLinha(seguinte.batch(4)));
  ConfirmadoComo(seguinte);
  EXPECT_EQ(RequisicoesCom("CREATE TABLE RK3_9_Amostra").size(), 2u) << "the failed one and the one that made it";
  EXPECT_TRUE(RequisicoesCom("RK3_9_Ocorrencia").empty()) << "only the table the sample needs";
  EXPECT_EQ(Registros("RK3_9_Amostra").size(), 8u);
  EXPECT_EQ(ContarLinhas("- ERROR - "), 1);
}

// The size class is the length alone; each check that fails drops the
// datagram unacknowledged, and only a CRC mismatch is logged.
TEST_F(Amostra, DatagramasInvalidosSaoDescartadosSemConfirmacao) {
  Apresentar(5);
  const Lote quatro{.unidade = 5, .faixas = 4};
  const Lote oito{.unidade = 5, .faixas = 8};
  const Bytes valido4 = quatro.datagrama();
  const Bytes valido8 = oito.datagrama();

  Bytes curto(valido4.begin(), valido4.begin() + 385);
  Bytes header = valido4;
  header[0] = 0x4F;
  GravarCRC(header, 384, 384);
  Bytes crcTrocado = valido4;
  crcTrocado[385] ^= 0x01;
  Bytes invertido = valido4;
  std::swap(invertido[384], invertido[385]);
  ASSERT_NE(invertido[384], invertido[385]);
  Bytes cobertoAlterado = valido4;
  cobertoAlterado[300] ^= 0xFF;  // not read, but covered by the CRC
  Bytes ultimoCoberto = valido8;
  ultimoCoberto[403] ^= 0x01;
  // An 8-lane datagram cut to 417 bytes is judged as 4-lane: its CRC bytes
  // are then looked for at 384.
  Bytes oitoCortado(valido8.begin(), valido8.begin() + 417);

  const auto aviso = [](const Bytes& d, std::size_t pos, std::size_t cobertos) {
    const std::uint16_t calc = CalcularCRC(std::span<const std::uint8_t>(d.data(), cobertos));
    return fmt::format("- WARNING - [Amostra] - CRC Inválido de 10.213.0.2. Esperado: [{},{}] | Calc: [{},{}]",
                       d[pos], d[pos + 1], calc >> 8, calc & 0xFF);
  };
  struct Caso {
    const char* nome;
    Bytes datagrama;
    std::string aviso;  // empty: dropped silently
  };
  const std::vector<Caso> casos = {
      {"385 bytes", curto, ""},
      {"header 0x4F", header, ""},
      {"empty", {}, ""},
      {"CRC byte flipped", crcTrocado, aviso(crcTrocado, 384, 384)},
      {"CRC low byte first", invertido, aviso(invertido, 384, 384)},
      {"covered byte changed", cobertoAlterado, aviso(cobertoAlterado, 384, 384)},
      {"last covered byte of 8 lanes", ultimoCoberto, aviso(ultimoCoberto, 416, 404)},
      {"8 lanes cut to 417 bytes", oitoCortado, aviso(oitoCortado, 384, 384)},
  };
  int avisos = 0;
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nome);
    Enviar(caso.datagrama, kPortaAmostra);
    if (!caso.aviso.empty()) {
      ASSERT_TRUE(EsperarLinha(caso.aviso));
      ++avisos;
    }
  }

  // The loop takes datagrams in order: once this one is acknowledged, any
  // acknowledgement or line of those above would be here.
  Enviar(quatro.recusado().datagrama(), kPortaAmostra);
  ConfirmadoComo(quatro.recusado());
  EXPECT_EQ(ContarLinhas("- WARNING - [Amostra] - CRC Inválido"), avisos);
  EXPECT_EQ(ContarLinhas("[Amostra]"), avisos + 2) << "the start line, the warnings, the refused date";
  EXPECT_TRUE(Banco().Requisicoes().empty()) << Banco().Requisicoes()[0].texto;
}

TEST_F(Amostra, OTamanhoDecideAClasseEOQueOCRCCobre) {
  Apresentar(5);
  // 417 bytes: 4-lane, bytes 386 to 416 not read.
  const Lote quatro{.unidade = 5, .faixas = 4};
  Bytes longo4 = quatro.datagrama();
  longo4.resize(417, 0x4E);
  Enviar(longo4, kPortaAmostra);
  ASSERT_TRUE(EsperarLinha(quatro.batch(4)));
  ConfirmadoComo(quatro);

  // 8-lane with bytes 404 to 415 changed after the CRC was made: still
  // valid. They hold the low byte of the eighth record's tenth speed and its
  // four means, which are stored as they arrived.
  const Lote oito{.unidade = 5, .faixas = 8, .amostra = {9, 3, 24, 14, 6, 0}};
  Bytes fora = oito.datagrama();
  for (std::size_t i = 404; i <= 415; ++i) fora[i] = static_cast<std::uint8_t>(i - 400);
  Enviar(fora, kPortaAmostra);
  ASSERT_TRUE(EsperarLinha(oito.batch(8)));
  ConfirmadoComo(oito);
  Registro oitava;
  for (auto& r : Registros("RK3_5_Amostra")) {
    if (r["ID_Faixa"] == "8" && r["Instante"] == comoDatetime(oito.instante())) oitava = r;
  }
  EXPECT_EQ(oitava["Veloc10"], std::to_string((Lote::valor(7, 19) & 0xFF00) | 4));
  EXPECT_EQ(oitava["VelocMedia"], std::to_string(5 * 256 + 6));
  EXPECT_EQ(oitava["ComprMedio"], std::to_string(7 * 256 + 8));
  EXPECT_EQ(oitava["GapMedio"], std::to_string(9 * 256 + 10));
  EXPECT_EQ(oitava["OcupMedia"], std::to_string(11 * 256 + 12));
  EXPECT_EQ(oitava["Veloc9"], std::to_string(Lote::valor(7, 18)));
  EXPECT_EQ(Registros("RK3_5_Amostra").size(), 12u);
}

}  // namespace
}  // namespace telvora::e2e

// The event service, end to end: the real binary in a network namespace of
// its own, a simulated unit across a veth pair, devdb as the SQL Server.
//
// An acknowledgement that must not come is shown by order, not by waiting:
// the tasks of one unit run one after another, so when a later event of the
// same unit (another instant, so another CRC) is acknowledged, an
// acknowledgement of the earlier one would already have arrived.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/e2e.h"

namespace telvora::e2e {
namespace {

constexpr const char* kInicio = "Monitorando Ocorrencias na porta 10025...";
constexpr const char* kMensagemFalha = "falha injetada pelo teste";

// One event: unit, code and the six instant bytes in wire order.
struct Evento {
  int unidade = 7;
  int codigo = 1;
  int dia = 9, mes = 3, ano = 24, hora = 14, minuto = 5, segundo = 0;

  Bytes datagrama() const {
    Bytes d = {kHeaderOcorrencia,
               static_cast<std::uint8_t>(unidade),
               0xA5,  // bytes 2 and 3 are not read
               0x5A,
               static_cast<std::uint8_t>(codigo),
               static_cast<std::uint8_t>(dia),
               static_cast<std::uint8_t>(mes),
               static_cast<std::uint8_t>(ano),
               static_cast<std::uint8_t>(hora),
               static_cast<std::uint8_t>(minuto),
               static_cast<std::uint8_t>(segundo)};
    GravarCRC(d, 11, 11);
    return d;
  }
  std::string instante() const {
    return fmt::format("20{:02d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", ano, mes, dia, hora, minuto, segundo);
  }
  // The acknowledgement the unit expects: header, unit, the CRC bytes as sent.
  Bytes confirmacao() const {
    const Bytes d = datagrama();
    return {kHeaderOcorrencia, static_cast<std::uint8_t>(unidade), d[11], d[12]};
  }
  std::string info(const std::string& descricao) const {
    return fmt::format("- INFO - [Ocorrencia] - ID: {} - Cod: {} - Instante: {} - Desc: {}", unidade, codigo,
                       instante(), descricao);
  }
  std::string descarte() const {
    return fmt::format(
        "- WARNING - [Ocorrencia] - ID: {} - Codigo: {} - Instante: {} - Desc: Ocorrencia Desconhecida - "
        "Ação: Descartar",
        unidade, codigo, instante());
  }
  Evento com(int outroCodigo) const {
    Evento e = *this;
    e.codigo = outroCodigo;
    return e;
  }
  Evento segundos(int s) const {
    Evento e = *this;
    e.segundo = s;
    return e;
  }
};

// How devdb prints a datetime column.
std::string comoDatetime(const std::string& instante) { return instante + ".000"; }

class Ocorrencia : public TesteE2E {
 protected:
  // Descriptions of a usual deployment; tests of the loading set their own.
  void SetUp() override { Iniciar({"INSERT INTO RK3_DescrOcorr VALUES (1, 'Porta aberta', 'gabinete'), "
                                   "(2, 'Falta de energia', 'rede')"}); }

  // Runs `preparo` on the database, starts the server and waits for the port.
  void Iniciar(const std::vector<std::string>& preparo) {
    TesteE2E::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const auto& sql : preparo) ASSERT_EQ(Banco().Executar(sql), "") << sql;
    IniciarServidor();
    ASSERT_TRUE(EsperarLinha(kInicio));
    // The services open their ports in no fixed order, and the tests
    // introduce their units with keep-alive datagrams.
    ASSERT_TRUE(EsperarLinha("Monitorando KeepAlive na porta 10024..."));
  }

  // A keep-alive datagram of the unit, handled: its status row and both
  // per-unit tables exist. Requests up to here are forgotten.
  void Apresentar(int unidade) {
    Enviar(DatagramaKeepAlive(unidade, 1, 12, 5, 13, 80), kPortaKeepAlive);
    ASSERT_TRUE(EsperarLinha(fmt::format("- INFO - [KeepAlive] - ID: {} - IP: ", unidade)));
    Banco().LimparRequisicoes();
  }

  // The next acknowledgement is the one of `evento`, from the server's port 10025.
  void ConfirmadoComo(const Evento& evento) {
    auto r = Receber(kPortaConfirmacao);
    ASSERT_TRUE(r) << "no acknowledgement of the event at " << evento.instante();
    EXPECT_EQ(r->bytes, evento.confirmacao()) << "acknowledgement of the event at " << evento.instante();
    EXPECT_EQ(r->ip, kIpServidor);
    EXPECT_EQ(r->porta, kPortaOcorrencia);
  }

};

TEST_F(Ocorrencia, GravaUmaVezPorInstanteEConfirmaCadaCopia) {
  ASSERT_NO_FATAL_FAILURE(Apresentar(7));
  const Evento evento;
  Enviar(evento.datagrama(), kPortaOcorrencia);  // from source port 40000
  ASSERT_TRUE(EsperarLinha(evento.info("Porta aberta")));
  ConfirmadoComo(evento);
  EXPECT_FALSE(Receber(kPortaOrigem, 0ms)) << "acknowledged at the source port";

  auto eventos = Registros("RK3_7_Ocorrencia");
  ASSERT_EQ(eventos.size(), 1u);
  EXPECT_EQ(eventos[0]["id"], "7");
  EXPECT_EQ(eventos[0]["ID_Ocorrencia"], "1");
  EXPECT_EQ(eventos[0]["instante"], comoDatetime("2024-03-09 14:05:00"));
  EXPECT_EQ(eventos[0]["Descricao"], "Porta aberta");
  EXPECT_EQ(eventos[0]["Defeito"], std::nullopt);
  auto status = Registros("RK3_Status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0]["EventoAtualizado"], comoDatetime("2024-03-09 14:05:00"));

  // The values are bound in column order, integers as integers.
  auto insercoes = RequisicoesCom("INSERT INTO RK3_7_Ocorrencia");
  ASSERT_EQ(insercoes.size(), 1u);
  ASSERT_EQ(insercoes[0].parametros.size(), 4u);
  EXPECT_EQ(insercoes[0].parametros[0].tipo, "bigint");
  EXPECT_EQ(insercoes[0].parametros[0].valor, "7");
  EXPECT_EQ(insercoes[0].parametros[1].tipo, "bigint");
  EXPECT_EQ(insercoes[0].parametros[1].valor, "1");
  EXPECT_EQ(insercoes[0].parametros[2].valor, "2024-03-09 14:05:00");
  EXPECT_EQ(insercoes[0].parametros[3].valor, "Porta aberta");

  // A copy, and another code at the same instant, are stored already.
  Enviar(evento.datagrama(), kPortaOcorrencia);
  ConfirmadoComo(evento);
  const Evento outro = evento.com(2);
  Enviar(outro.datagrama(), kPortaOcorrencia);
  ConfirmadoComo(outro);
  EXPECT_EQ(Registros("RK3_7_Ocorrencia").size(), 1u);
  EXPECT_EQ(RequisicoesCom("INSERT INTO RK3_7_Ocorrencia").size(), 1u);
  EXPECT_EQ(RequisicoesCom("UPDATE RK3_Status").size(), 1u);
  EXPECT_EQ(RequisicoesCom("SELECT TOP(1) id FROM RK3_7_Ocorrencia WHERE instante = @p1").size(), 3u);
  EXPECT_EQ(ContarLinhas("[Ocorrencia]"), 2) << "the start line and one INFO line";
}

TEST_F(Ocorrencia, CodigoSemDescricaoEDescartadoEConfirmado) {
  ASSERT_NO_FATAL_FAILURE(Apresentar(7));
  const Evento evento = Evento{}.com(99);
  Enviar(evento.datagrama(), kPortaOcorrencia);
  ASSERT_TRUE(EsperarLinha(evento.descarte()));
  ConfirmadoComo(evento);
  EXPECT_TRUE(Banco().Requisicoes().empty()) << Banco().Requisicoes()[0].texto;
  EXPECT_TRUE(Registros("RK3_7_Ocorrencia").empty());
}

// Two copies that arrive together: were the tasks of a unit run side by
// side, both look-ups would find no row and both copies would be stored.
TEST_F(Ocorrencia, CopiasSimultaneasGravamUmaVez) {
  ASSERT_NO_FATAL_FAILURE(Apresentar(7));
  Banco().Latencia(50ms);
  const Evento evento;
  for (int i = 0; i < 3; ++i) Enviar(evento.datagrama(), kPortaOcorrencia);
  // Discarded, so acknowledged, after every copy's handling.
  const Evento sentinela = evento.com(99).segundos(1);
  Enviar(sentinela.datagrama(), kPortaOcorrencia);
  // A copy that finds its twin still waiting is merged into it: two
  // handlings at most, each acknowledged.
  ConfirmadoComo(evento);
  int tratadas = 1;
  std::optional<Recebido> r;
  while ((r = Receber()) && r->bytes != sentinela.confirmacao()) {
    EXPECT_EQ(r->bytes, evento.confirmacao());
    ++tratadas;
  }
  ASSERT_TRUE(r) << "no acknowledgement of the discarded event sent after the copies";
  EXPECT_LE(tratadas, 2);
  Banco().Latencia(0ms);
  EXPECT_EQ(Registros("RK3_7_Ocorrencia").size(), 1u);
  EXPECT_EQ(ContarLinhas(evento.info("Porta aberta")), 1);
}

struct FalhaDoBanco {
  const char* nome;
  const char* trecho;  // statement that fails once
  const char* linha;   // the whole message of the ERROR line, a regular expression
  bool gravada;        // the event row was written
  bool carimbada;      // the status row got the event's instant
  bool confirmada;     // the unit got its acknowledgement
};

void PrintTo(const FalhaDoBanco& caso, std::ostream* os) { *os << caso.nome; }

class OcorrenciaFalhaDoBanco : public Ocorrencia, public ::testing::WithParamInterface<FalhaDoBanco> {};

// The failing event, then a later event of the same unit that shows by its
// acknowledgement whether the failing one was acknowledged; then the unit
// sends the failing event again.
TEST_P(OcorrenciaFalhaDoBanco, ConfirmaSoOQueFicouGravado) {
  const auto& caso = GetParam();
  ASSERT_NO_FATAL_FAILURE(Apresentar(7));
  const Evento falho;
  const Evento seguinte = falho.segundos(30);
  Banco().FalharProximas(caso.trecho, 1, 50000, kMensagemFalha);
  Enviar(falho.datagrama(), kPortaOcorrencia);
  ASSERT_TRUE(EsperarRegex(fmt::format(R"(- ERROR - \[Ocorrencia\] - {}$)", caso.linha)));
  EXPECT_EQ(Registros("RK3_7_Ocorrencia").size(), caso.gravada ? 1u : 0u);
  auto status = Registros("RK3_Status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0]["EventoAtualizado"],
            caso.carimbada ? std::optional<std::string>(comoDatetime(falho.instante())) : std::nullopt);

  Enviar(seguinte.datagrama(), kPortaOcorrencia);
  ASSERT_TRUE(EsperarLinha(seguinte.info("Porta aberta")));
  if (caso.confirmada) ConfirmadoComo(falho);
  ConfirmadoComo(seguinte);

  Enviar(falho.datagrama(), kPortaOcorrencia);
  ConfirmadoComo(falho);
  EXPECT_EQ(ContarLinhas(falho.info("Porta aberta")), caso.gravada ? 0 : 1);
  EXPECT_EQ(Registros("RK3_7_Ocorrencia").size(), 2u);
  EXPECT_EQ(ContarLinhas("- ERROR - "), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Casos, OcorrenciaFalhaDoBanco,
    ::testing::Values(
        FalhaDoBanco{"Insercao", "INSERT INTO RK3_7_Ocorrencia",
                     R"(Insert: mssql: .*falha injetada pelo teste.* [|] UPdate: <nil>)", false, true, false},
        FalhaDoBanco{"Atualizacao", "UPDATE RK3_Status SET EventoAtualizado",
                     R"(Insert: <nil> [|] UPdate: mssql: .*falha injetada pelo teste.*)", true, false, true},
        FalhaDoBanco{"Consulta", "SELECT TOP(1) id FROM RK3_7_Ocorrencia",
                     R"(Falha ao consultar BD para o RK 7\. Ocorrencia nao gravada: mssql: .*falha injetada pelo teste.*)",
                     false, false, false}),
    [](const auto& info) { return std::string(info.param.nome); });

// A unit whose keep-alive was lost has no event table yet: its first event
// creates it. While the table cannot be made the event stays
// unacknowledged; once made, it is made for no later event.
TEST_F(Ocorrencia, UnidadeSemKeepAliveCriaATabelaNaPrimeiraOcorrencia) {
  const Evento evento{.unidade = 9};
  Banco().FalharProximas("CREATE TABLE RK3_9_Ocorrencia", 1, 50000, kMensagemFalha);
  Enviar(evento.datagrama(), kPortaOcorrencia);
  ASSERT_TRUE(EsperarRegex(
      R"(- ERROR - \[Ocorrencia\] - Falha ao consultar BD para o RK 9\. Ocorrencia nao gravada: mssql: .*RK3_9_Ocorrencia)"));
  // Discarded, so acknowledged: shows the first went unacknowledged.
  const Evento desconhecido = evento.com(99).segundos(1);
  Enviar(desconhecido.datagrama(), kPortaOcorrencia);
  ConfirmadoComo(desconhecido);

  Enviar(evento.datagrama(), kPortaOcorrencia);
  ASSERT_TRUE(EsperarLinha(evento.info("Porta aberta")));
  ConfirmadoComo(evento);
  const Evento seguinte = evento.segundos(2);
  Enviar(seguinte.datagrama(), kPortaOcorrencia);
  ASSERT_TRUE(EsperarLinha(seguinte.info("Porta aberta")));
  ConfirmadoComo(seguinte);
  EXPECT_EQ(RequisicoesCom("CREATE TABLE RK3_9_Ocorrencia").size(), 2u) << "the failed one and the one that made it";
  EXPECT_TRUE(RequisicoesCom("RK3_9_Amostra").empty()) << "only the table the event needs";
  auto eventos = Registros("RK3_9_Ocorrencia");
  ASSERT_EQ(eventos.size(), 2u);
  EXPECT_EQ(eventos[0]["ID_Ocorrencia"], "1");
  EXPECT_TRUE(Registros("RK3_Status").empty()) << "the status row is the keep-alive's";
  EXPECT_EQ(ContarLinhas("- ERROR - "), 1);
}

// A unit whose table exists but that has no status row yet: the stamp
// touches no row, which is not a failure.
TEST_F(Ocorrencia, UnidadeSemLinhaDeStatusGravaEConfirma) {
  ASSERT_EQ(Banco().Executar("CREATE TABLE RK3_4_Ocorrencia ([UUID] [uniqueidentifier] PRIMARY KEY DEFAULT "
                             "NEWSEQUENTIALID(), [ID] [int] NULL, [ID_Ocorrencia] [int] NULL, [Instante] "
                             "[datetime] NULL, [Descricao] [text] NULL)"),
            "");
  const Evento evento{.unidade = 4, .codigo = 2};
  Enviar(evento.datagrama(), kPortaOcorrencia);
  ASSERT_TRUE(EsperarLinha(evento.info("Falta de energia")));
  ConfirmadoComo(evento);
  EXPECT_EQ(Registros("RK3_4_Ocorrencia").size(), 1u);
  EXPECT_TRUE(Registros("RK3_Status").empty());
}

TEST_F(Ocorrencia, DatagramasInvalidosNaoSaoConfirmados) {
  ASSERT_NO_FATAL_FAILURE(Apresentar(5));
  const Evento base{.unidade = 5};
  const Bytes valido = base.datagrama();
  Bytes curto(valido.begin(), valido.begin() + 12);
  Bytes header = valido;
  header[0] = 0x3F;
  GravarCRC(header, 11, 11);
  Bytes crc = valido;
  crc[12] ^= 0x01;
  Bytes invertido = valido;
  std::swap(invertido[11], invertido[12]);
  ASSERT_NE(invertido[11], invertido[12]);
  Bytes codigoAlterado = valido;
  codigoAlterado[4] = 2;  // the CRC is the one of code 1

  const std::string aviso = "- WARNING - [Ocorrencia] - CRC Inválido de 10.213.0.2";
  struct Caso {
    const char* nome;
    Bytes datagrama;
    bool avisa;
  };
  const std::vector<Caso> casos = {
      {"12 bytes", curto, false},
      {"header 0x3F", header, false},
      {"empty", {}, false},
      {"CRC byte flipped", crc, true},
      {"CRC low byte first", invertido, true},
      {"code changed in transit", codigoAlterado, true},
  };
  int avisos = 0;
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nome);
    Enviar(caso.datagrama, kPortaOcorrencia);
    if (caso.avisa) {
      ASSERT_TRUE(EsperarLinha(aviso, kLimite, ++avisos));
    }
  }

  // The loop takes datagrams in order: once this one is acknowledged, any
  // acknowledgement or line of those above would be here. Bytes after the
  // CRC are not read.
  const Evento seguinte = base.segundos(59);
  Bytes longo = seguinte.datagrama();
  longo.insert(longo.end(), {0x3E, 0x00, 0xFF});
  Enviar(longo, kPortaOcorrencia);
  ConfirmadoComo(seguinte);
  EXPECT_EQ(ContarLinhas(aviso), avisos);
  EXPECT_EQ(ContarLinhas("[Ocorrencia]"), avisos + 2) << "the start line, the warnings, one stored event";
  EXPECT_EQ(Registros("RK3_5_Ocorrencia").size(), 1u);
}

// The descriptions are read once at start; each case loads its own table.
struct CasoDescricoes {
  const char* nome;
  std::vector<std::string> preparo;
  std::vector<std::pair<int, std::optional<std::string>>> esperadas;  // code, description (nullopt: unknown)
};

void PrintTo(const CasoDescricoes& caso, std::ostream* os) { *os << caso.nome; }

class OcorrenciaDescricoes : public Ocorrencia, public ::testing::WithParamInterface<CasoDescricoes> {
 protected:
  void SetUp() override { Iniciar(GetParam().preparo); }
};

TEST_P(OcorrenciaDescricoes, CadaCodigoRecebeSuaDescricao) {
  ASSERT_NO_FATAL_FAILURE(Apresentar(7));
  int segundo = 0;
  for (const auto& [codigo, descricao] : GetParam().esperadas) {
    SCOPED_TRACE(codigo);
    const Evento evento = Evento{}.com(codigo).segundos(segundo++);
    Enviar(evento.datagrama(), kPortaOcorrencia);
    ConfirmadoComo(evento);
    EXPECT_EQ(ContarLinhas(descricao ? evento.info(*descricao) : evento.descarte()), 1);
  }
  // Only the events with a description reached the table.
  std::vector<std::string> gravadas, esperadas;
  for (auto& r : Registros("RK3_7_Ocorrencia")) gravadas.push_back(r["Descricao"].value_or("NULL"));
  for (const auto& [codigo, descricao] : GetParam().esperadas)
    if (descricao) esperadas.push_back(*descricao);
  EXPECT_EQ(gravadas, esperadas);
}

INSTANTIATE_TEST_SUITE_P(
    Casos, OcorrenciaDescricoes,
    ::testing::Values(
        CasoDescricoes{"UltimaLinhaDoCodigoVale",
                       {"INSERT INTO RK3_DescrOcorr VALUES (1, 'Primeira', 'a'), (2, 'Outra', 'b'), "
                        "(1, 'Segunda', 'c')"},
                       {{1, "Segunda"}, {2, "Outra"}}},
        CasoDescricoes{"LinhaComNuloEPulada",
                       {"INSERT INTO RK3_DescrOcorr VALUES (1, NULL, 'a'), (2, 'Falta de energia', NULL), "
                        "(3, 'Bateria fraca', 'c'), (4, 'Porta aberta', 'd'), (4, NULL, 'e')"},
                       {{1, std::nullopt}, {2, std::nullopt}, {3, "Bateria fraca"}, {4, "Porta aberta"}}},
        CasoDescricoes{"TabelaDeQuatroColunasNaoDaDescricao",
                       {"DROP TABLE RK3_DescrOcorr",
                        "CREATE TABLE RK3_DescrOcorr ([Codigo] [int] NOT NULL, [Descricao] [varchar](255) NULL, "
                        "[Observacao] [varchar](255) NULL, [Extra] [varchar](255) NULL)",
                        "INSERT INTO RK3_DescrOcorr VALUES (1, 'Porta aberta', 'a', 'b')"},
                       {{1, std::nullopt}}},
        CasoDescricoes{"TabelaVaziaNaoEFalha", {}, {{1, std::nullopt}}}),
    [](const auto& info) { return std::string(info.param.nome); });

// Not the Ocorrencia fixture: the fault must be in place before the start.
class OcorrenciaPartida : public TesteE2E {};

// A failed descriptions query is not an empty table: it is tried again,
// with the port closed, until it answers.
TEST_F(OcorrenciaPartida, DescricoesSaoLidasDeNovoAteResponder) {
  ASSERT_EQ(Banco().Executar("INSERT INTO RK3_DescrOcorr VALUES (1, 'Porta aberta', 'gabinete')"), "");
  Banco().FalharProximas("SELECT * FROM RK3_DescrOcorr", 2, 208, kMensagemFalha);
  IniciarServidor();
  const std::string erro = "- ERROR - [Ocorrencia] - Falha ao carregar descricoes de RK3_DescrOcorr: mssql: ";
  ASSERT_TRUE(EsperarLinha(erro, kLimite, 2));
  ASSERT_TRUE(EsperarLinha(kInicio));
  // In the log, the port opens only after the second failure.
  const auto linhas = Linhas();
  int erros = 0;
  for (const auto& linha : linhas) {
    if (linha.find(erro) != std::string::npos) {
      EXPECT_NE(linha.find(kMensagemFalha), std::string::npos) << linha;
      ++erros;
    }
    if (linha.find(kInicio) != std::string::npos) {
      EXPECT_EQ(erros, 2) << "the port opened before the descriptions were loaded";
    }
  }
  EXPECT_EQ(ContarLinhas(erro), 2);

  Enviar(DatagramaKeepAlive(7, 1, 12, 5, 13, 80), kPortaKeepAlive);
  ASSERT_TRUE(EsperarLinha("- INFO - [KeepAlive] - ID: 7 - IP: "));
  const Evento evento;
  Enviar(evento.datagrama(), kPortaOcorrencia);
  ASSERT_TRUE(EsperarLinha(evento.info("Porta aberta")));
  EXPECT_EQ(Parar(SIGINT), 0);
}

TEST_F(OcorrenciaPartida, PortaOcupadaEncerraSoOServico) {
  OcuparPorta(kPortaOcorrencia);
  IniciarServidor();
  ASSERT_TRUE(EsperarRegex(R"(- ERROR - \[Ocorrencia\] - Erro ao abrir socket: \S)"));
  EXPECT_EQ(ContarLinhas(kInicio), 0);
  // The keep-alive service starts on its own thread: its port may not be
  // bound yet when the event service has already failed.
  ASSERT_TRUE(EsperarLinha("Monitorando KeepAlive na porta 10024..."));
  Enviar(DatagramaKeepAlive(7, 1, 12, 5, 13, 80), kPortaKeepAlive);
  ASSERT_TRUE(EsperarLinha("- INFO - [KeepAlive] - ID: 7 - IP: "));
  EXPECT_EQ(Parar(SIGINT), 0);
}

}  // namespace
}  // namespace telvora::e2e

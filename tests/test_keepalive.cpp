// The keep-alive service, end to end: the real binary in a network
// namespace of its own, a simulated unit across a veth pair, devdb as the
// SQL Server.
#include <gtest/gtest.h>

#include <cctype>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/e2e.h"

namespace telvora::e2e {
namespace {

constexpr const char* kInicio = "Monitorando KeepAlive na porta 10024...";

// The local time as the server writes it, `adiante` seconds ahead.
std::string horario(int adiante = 0) {
  std::time_t t = std::time(nullptr) + adiante;
  std::tm local{};
  localtime_r(&t, &local);
  char texto[32];
  std::strftime(texto, sizeof texto, "%Y-%m-%d %H:%M:%S", &local);
  return texto;
}

std::string linhaInfo(int unidade, int versao, const std::string& bateria, const std::string& fonte) {
  return fmt::format("- INFO - [KeepAlive] - ID: {} - IP: {} - Versao: {} - Bat: {} - Font: {}",
                     unidade, kIpUnidade, versao, bateria, fonte);
}

std::string infoDe(int unidade) {
  return fmt::format("- INFO - [KeepAlive] - ID: {} - IP: ", unidade);
}

class KeepAlive : public TesteE2E {
 protected:
  void SetUp() override {
    TesteE2E::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    IniciarServidor();
    ASSERT_TRUE(EsperarLinha(kInicio));
  }

  bool existe(const std::string& tabela) { return Banco().LerTabela(tabela).has_value(); }
};

TEST_F(KeepAlive, PrimeiroInsereSegundoAtualizaENadaVoltaParaAUnidade) {
  const std::string antes = horario();
  Enviar(DatagramaKeepAlive(7, 1, 12, 5, 13, 80), kPortaKeepAlive);
  ASSERT_TRUE(EsperarLinha(linhaInfo(7, 1, "13,80", "12,5")));
  const std::string depois = horario(1);

  auto status = Registros("RK3_Status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0]["id"], "7");
  EXPECT_EQ(status[0]["ip"], kIpUnidade);
  EXPECT_EQ(status[0]["Bateria"], "13,80");
  EXPECT_EQ(status[0]["Fonte"], "12,5");
  EXPECT_EQ(status[0]["typeRK"], std::nullopt);
  EXPECT_EQ(status[0]["Versao"], std::nullopt);
  ASSERT_TRUE(status[0]["Atualizado"].has_value());
  const std::string atualizado = status[0]["Atualizado"]->substr(0, 19);
  EXPECT_GE(atualizado, antes);
  EXPECT_LE(atualizado, depois);
  EXPECT_TRUE(existe("RK3_7_Amostra"));
  EXPECT_TRUE(existe("RK3_7_Ocorrencia"));

  // The time goes to the server as text it reads as a date.
  auto insercoes = RequisicoesCom("INSERT INTO RK3_Status");
  ASSERT_EQ(insercoes.size(), 1u);
  ASSERT_EQ(insercoes[0].parametros.size(), 5u);
  const std::string& texto = insercoes[0].parametros[2].valor;
  const std::string forma = "dddd-dd-dd dd:dd:dd";
  bool casa = texto.size() == forma.size();
  for (std::size_t i = 0; casa && i < forma.size(); ++i)
    casa = forma[i] == 'd' ? std::isdigit(static_cast<unsigned char>(texto[i])) != 0 : texto[i] == forma[i];
  EXPECT_TRUE(casa) << texto;

  // Version 7 is only logged; bytes after the ninth are not read.
  Bytes segundo = DatagramaKeepAlive(7, 7, 0, 0, 255, 9);
  segundo.insert(segundo.end(), {0xFF, 0x00, 0x2E});
  Enviar(segundo, kPortaKeepAlive);
  ASSERT_TRUE(EsperarLinha(linhaInfo(7, 7, "255,9", "0,0")));
  status = Registros("RK3_Status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0]["typeRK"], "3");
  EXPECT_EQ(status[0]["Versao"], "1.0");
  EXPECT_EQ(status[0]["Bateria"], "255,9");
  EXPECT_EQ(status[0]["Fonte"], "0,0");
  EXPECT_EQ(RequisicoesCom("INSERT INTO RK3_Status").size(), 1u);

  EXPECT_FALSE(Receber(kPortaConfirmacao, 300ms)) << "a keep-alive datagram was answered";
  EXPECT_FALSE(Receber(kPortaOrigem, 0ms)) << "a keep-alive datagram was answered";
}

TEST_F(KeepAlive, DatagramasInvalidosSaoAvisadosENadaGravam) {
  const Bytes valido = DatagramaKeepAlive(5, 1, 12, 5, 13, 80);
  Bytes curto(valido.begin(), valido.begin() + 8);
  Bytes header = valido;
  header[0] = 0x2F;
  GravarCRC(header, 7, 7);
  Bytes crc = valido;
  crc[8] ^= 0x01;
  Bytes invertido = valido;
  std::swap(invertido[7], invertido[8]);
  ASSERT_NE(invertido[7], invertido[8]);

  const std::string pacote = "- WARNING - [KeepAlive] - Pacote inválido ou header incorreto de 10.213.0.2";
  const std::string crcInvalido = "- WARNING - [KeepAlive] - CRC Inválido recebido de 10.213.0.2. Descartado.";
  struct Caso {
    const char* nome;
    Bytes datagrama;
    std::string aviso;
  };
  const std::vector<Caso> casos = {
      {"8 bytes", curto, pacote},
      {"header 0x2F", header, pacote},
      {"empty", {}, pacote},
      {"CRC byte flipped", crc, crcInvalido},
      {"CRC low byte first", invertido, crcInvalido},
  };
  int pacotes = 0, crcs = 0;
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nome);
    Enviar(caso.datagrama, kPortaKeepAlive);
    (caso.aviso == pacote ? pacotes : crcs)++;
    ASSERT_TRUE(EsperarLinha(caso.aviso, kLimite, caso.aviso == pacote ? pacotes : crcs));
  }

  // The same unit's tasks run in order, so once this one is done a task of
  // any datagram above would have shown itself.
  Enviar(valido, kPortaKeepAlive);
  ASSERT_TRUE(EsperarLinha(infoDe(5)));
  EXPECT_EQ(ContarLinhas(infoDe(5)), 1);
  auto status = Registros("RK3_Status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0]["typeRK"], std::nullopt) << "an invalid datagram wrote the row first";
  EXPECT_EQ(RequisicoesCom("RK3_Status").size(), 2u);  // the look-up and the insert
}

struct FalhaDoBanco {
  const char* nome;
  const char* trecho;      // statement that fails once
  bool rowAntes;           // the unit has its status row before the failing datagram
  const char* erro;        // the ERROR line
  bool infoDaFalha;        // the failing datagram still earns its INFO line
};

void PrintTo(const FalhaDoBanco& caso, std::ostream* os) { *os << caso.nome; }

class KeepAliveFalhaDoBanco : public KeepAlive, public ::testing::WithParamInterface<FalhaDoBanco> {};

// Each case: optionally a first datagram that makes the row, the failing
// datagram, then a datagram of the same unit whose INFO line shows that the
// failing one is done (the unit's tasks run in order).
TEST_P(KeepAliveFalhaDoBanco, RegistraOErroECriaAsTabelas) {
  const auto& caso = GetParam();
  const int unidade = 3;
  int infos = 0;
  if (caso.rowAntes) {
    Enviar(DatagramaKeepAlive(unidade, 1, 12, 5, 13, 80), kPortaKeepAlive);
    ASSERT_TRUE(EsperarLinha(infoDe(unidade), kLimite, ++infos));
  }
  const std::string mensagem = "falha injetada pelo teste";
  Banco().FalharProximas(caso.trecho, 1, 50000, mensagem);
  Enviar(DatagramaKeepAlive(unidade, 2, 12, 5, 13, 80), kPortaKeepAlive);
  ASSERT_TRUE(EsperarLinha(fmt::format("- ERROR - [KeepAlive] - {}", caso.erro)));
  const auto linhas = Linhas();
  for (const auto& linha : linhas) {
    if (linha.find(caso.erro) == std::string::npos) continue;
    EXPECT_NE(linha.find(mensagem), std::string::npos) << linha;
  }
  if (caso.infoDaFalha) ++infos;

  Enviar(DatagramaKeepAlive(unidade, 3, 12, 5, 13, 80), kPortaKeepAlive);
  ASSERT_TRUE(EsperarLinha(linhaInfo(unidade, 3, "13,80", "12,5")));
  EXPECT_EQ(ContarLinhas(infoDe(unidade)), infos + 1);
  EXPECT_EQ(ContarLinhas("- ERROR - [KeepAlive]"), 1);
  // Every datagram asked for both tables, the failing one included.
  const int datagramas = caso.rowAntes ? 3 : 2;
  EXPECT_EQ(RequisicoesCom("CREATE TABLE RK3_3_Amostra").size(), static_cast<std::size_t>(datagramas));
  EXPECT_EQ(RequisicoesCom("CREATE TABLE RK3_3_Ocorrencia").size(), static_cast<std::size_t>(datagramas));
  EXPECT_TRUE(existe("RK3_3_Amostra"));
  EXPECT_TRUE(existe("RK3_3_Ocorrencia"));
  EXPECT_EQ(Registros("RK3_Status").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Casos, KeepAliveFalhaDoBanco,
    ::testing::Values(
        FalhaDoBanco{"Insercao", "INSERT INTO RK3_Status", false,
                     "Erro ao inserir o RK 3 na tabela de STATUS: ", false},
        FalhaDoBanco{"Atualizacao", "UPDATE RK3_Status", true,
                     "Erro ao atualizar o RK 3 na tabela de STATUS: ", false},
        FalhaDoBanco{"Consulta", "SELECT TOP(1) id FROM RK3_Status", true,
                     "Erro ao consultar o RK 3 na tabela de STATUS: ", false},
        FalhaDoBanco{"TabelaAmostra", "CREATE TABLE RK3_3_Amostra", false,
                     "Erro ao criar tabela amostra RK 3: ", true},
        FalhaDoBanco{"TabelaOcorrencia", "CREATE TABLE RK3_3_Ocorrencia", false,
                     "Erro ao criar tabela ocorrencia RK 3: ", true}),
    [](const auto& info) { return std::string(info.param.nome); });

// No statement is retried, so a datagram whose statement meets a dropped
// connection may fail; the one after it must be handled.
TEST_F(KeepAlive, ConexoesDerrubadasOuBancoForaDoAr) {
  Enviar(DatagramaKeepAlive(1, 1, 12, 5, 13, 80), kPortaKeepAlive);
  ASSERT_TRUE(EsperarLinha(infoDe(1), kLimite, 1));

  Banco().DerrubarConexoes();
  Enviar(DatagramaKeepAlive(1, 2, 12, 6, 13, 80), kPortaKeepAlive);
  Enviar(DatagramaKeepAlive(1, 3, 12, 7, 13, 80), kPortaKeepAlive);
  ASSERT_TRUE(EsperarLinha(linhaInfo(1, 3, "13,80", "12,7")));

  // While the server is away the datagram fails with ERROR lines; once it
  // is back the next one is handled again.
  Banco().PararDeEscutar();
  const int infos = ContarLinhas(infoDe(1));
  Enviar(DatagramaKeepAlive(1, 4, 12, 8, 13, 80), kPortaKeepAlive);
  ASSERT_TRUE(EsperarLinha("- ERROR - [KeepAlive] - Erro ao criar tabela ocorrencia RK 1: "));
  EXPECT_EQ(ContarLinhas(infoDe(1)), infos);
  bool voltou = false;
  NaUnidade([&] { voltou = Banco().VoltarAEscutar(); });
  ASSERT_TRUE(voltou);
  Enviar(DatagramaKeepAlive(1, 5, 12, 9, 13, 80), kPortaKeepAlive);
  ASSERT_TRUE(EsperarLinha(linhaInfo(1, 5, "13,80", "12,9")));
  auto status = Registros("RK3_Status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0]["Fonte"], "12,9");
}

// Atualizado is the time the loop accepted the datagram, not the time its
// task got to the database.
TEST_F(KeepAlive, HorarioEODaChegada) {
  Banco().Latencia(400ms);
  const std::string antes = horario();
  Enviar(DatagramaKeepAlive(4, 1, 12, 5, 13, 80), kPortaKeepAlive);
  Enviar(DatagramaKeepAlive(4, 2, 12, 6, 13, 80), kPortaKeepAlive);
  const std::string depois = horario(1);
  // The second task waits behind the first (four statements), so its
  // update reaches the database two seconds or more after `antes`.
  ASSERT_TRUE(EsperarLinha(linhaInfo(4, 2, "13,80", "12,6")));
  Banco().Latencia(0ms);
  auto status = Registros("RK3_Status");
  ASSERT_EQ(status.size(), 1u);
  ASSERT_TRUE(status[0]["Atualizado"].has_value());
  const std::string atualizado = status[0]["Atualizado"]->substr(0, 19);
  EXPECT_GE(atualizado, antes);
  EXPECT_LE(atualizado, depois);
}

// A unit's keep-alive is no secret: sent over and over, its lines past 200
// in 10 s are left out, and counted once the 10 s are over. An honest unit
// beside it keeps every line.
TEST_F(KeepAlive, LinhasDeUmaUnidadeSobLimite) {
  // In fifties, each handled before the next, so that no share of the
  // backlog a unit may hold drops any; the 15 past the burst together.
  constexpr int kEnviados = 215;
  for (int i = 0; i < kEnviados; ++i) {
    Enviar(DatagramaKeepAlive(9, 1, 12, 5, 13, static_cast<std::uint8_t>(i % 100)), kPortaKeepAlive);
    if (i % 100 == 0) Enviar(DatagramaKeepAlive(10, 1, 12, 5, 13, 80), kPortaKeepAlive);
    if (i % 50 == 49) {
      ASSERT_TRUE(EsperarLinha(infoDe(9), kLimite, i + 1));
    }
  }
  ASSERT_TRUE(EsperarLinha(
      "- WARNING - [KeepAlive] - Linhas omitidas pelo limite de 200 a cada 10 s: 15 de keep-alive do RK 9", 25s));
  EXPECT_EQ(ContarLinhas(infoDe(9)), 200);
  EXPECT_EQ(ContarLinhas(infoDe(10)), 3);
  EXPECT_EQ(ContarLinhas("Linhas omitidas"), 1);
}

TEST_F(KeepAlive, RajadaDe256UnidadesDaUmaLinhaPorUnidade) {
  // Two datagrams per unit, back to back: run side by side, both would find
  // no row and insert it twice.
  for (int unidade = 0; unidade < 256; ++unidade) {
    Enviar(DatagramaKeepAlive(unidade, 1, 12, 5, 13, 80), kPortaKeepAlive);
    Enviar(DatagramaKeepAlive(unidade, 2, 12, 6, 13, 80), kPortaKeepAlive);
  }
  ASSERT_TRUE(EsperarLinha("- INFO - [KeepAlive] - ID: ", kLimite, 512));
  EXPECT_EQ(ContarLinhas("- ERROR - [KeepAlive]"), 0);
  EXPECT_EQ(ContarLinhas("- WARNING - [KeepAlive]"), 0);

  auto status = Registros("RK3_Status");
  ASSERT_EQ(status.size(), 256u);
  std::set<std::string> ids;
  for (auto& r : status) {
    ASSERT_TRUE(r["id"].has_value());
    ids.insert(*r["id"]);
    EXPECT_EQ(r["typeRK"], "3") << "unit " << *r["id"] << " was not updated after its insert";
    EXPECT_EQ(r["Fonte"], "12,6") << "unit " << *r["id"] << ": the datagrams were applied out of order";
  }
  EXPECT_EQ(ids.size(), 256u);
  for (int unidade = 0; unidade < 256; ++unidade) {
    EXPECT_TRUE(existe(fmt::format("RK3_{}_Amostra", unidade))) << unidade;
    EXPECT_TRUE(existe(fmt::format("RK3_{}_Ocorrencia", unidade))) << unidade;
  }
}

struct Servico {
  std::uint16_t porta;
  const char* modulo;
  const char* inicio;
};

constexpr Servico kServicos[] = {
    {kPortaKeepAlive, "KeepAlive", kInicio},
    {kPortaOcorrencia, "Ocorrencia", "Monitorando Ocorrencias na porta 10025..."},
    {kPortaAmostra, "Amostra", "Monitorando Amostras na porta 10026..."},
};

void PrintTo(const Servico& s, std::ostream* os) { *os << s.modulo; }

// Not the KeepAlive fixture: the port must be taken before the start.
class PortaOcupada : public TesteE2E, public ::testing::WithParamInterface<Servico> {};

TEST_P(PortaOcupada, SoEsseServicoTerminaEOProcessoParaNormalmente) {
  const Servico& ocupado = GetParam();
  OcuparPorta(ocupado.porta);
  IniciarServidor();
  ASSERT_TRUE(EsperarRegex(fmt::format(R"(- ERROR - \[{}\] - Erro ao abrir socket: \S)", ocupado.modulo)));
  for (const Servico& outro : kServicos) {
    if (outro.porta == ocupado.porta) continue;
    EXPECT_TRUE(EsperarLinha(outro.inicio)) << outro.modulo << " did not start";
  }
  EXPECT_EQ(ContarLinhas(ocupado.inicio), 0);
  EXPECT_TRUE(Rodando());
  EXPECT_EQ(Parar(SIGINT), 0);
  EXPECT_EQ(ContarLinhas("Sistema encerrado manualmente pelo usuario. Finalizando tarefas..."), 1);
}

INSTANTIATE_TEST_SUITE_P(Servicos, PortaOcupada, ::testing::ValuesIn(kServicos),
                         [](const auto& info) { return std::string(info.param.modulo); });

}  // namespace
}  // namespace telvora::e2e

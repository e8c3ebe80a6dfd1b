// The server on a real network, end to end: a host with several addresses
// of each family on its link, where each reply must leave from the address
// its datagram was sent to; and UDP_ALLOW, which keeps strangers out.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "datagramas.h"
#include "support/e2e.h"
#include "support/http.h"
#include "telvora/udp.h"

namespace telvora::e2e {
namespace {

// Besides the harness's 10.213.0.1/30: two IPv4 and two IPv6 addresses of
// the server on one link, the first of each its primary (the one the
// routing table answers from), and one address of each family for the unit.
constexpr std::array kEnderecosServidor = {"10.77.0.1/24", "10.77.0.100/24", "fd25::1/64", "fd25::100/64"};
constexpr std::array kEnderecosUnidade = {"10.77.0.2/24", "fd25::2/64"};
constexpr int kUnidade = 7;

class Rede : public TesteE2E {
 protected:
  // The unit's port 10024 is the test's own socket, of both families.
  Rede() : TesteE2E(false) {}

  void SetUp() override {
    TesteE2E::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* cidr : kEnderecosServidor) ASSERT_TRUE(AdicionarEndereco(true, cidr));
    for (const char* cidr : kEnderecosUnidade) ASSERT_TRUE(AdicionarEndereco(false, cidr));
    ASSERT_EQ(Banco().Executar("INSERT INTO RK3_DescrOcorr VALUES (1, 'Porta aberta', 'gabinete')"), "");
    NaUnidade([&] {
      auto s = SocketUDP::Abrir(kPortaConfirmacao);
      ASSERT_TRUE(s) << s.erro().texto;
      unidade_ = std::move(s).valor();
    });
    ASSERT_TRUE(unidade_);
    ASSERT_TRUE(unidade_->LimitarEspera(kLimite));
  }

  // Starts the server with `dotEnvExtra` and waits for its three ports.
  void Iniciar(const std::string& dotEnvExtra = "") {
    Partida p;
    p.dotEnvExtra = dotEnvExtra;
    IniciarServidor(p);
    for (const char* inicio : {"Monitorando KeepAlive na porta 10024...", "Monitorando Ocorrencias na porta 10025...",
                               "Monitorando Amostras na porta 10026..."})
      ASSERT_TRUE(EsperarLinha(inicio));
  }

  void EnviarA(const Bytes& datagrama, const std::string& ip, std::uint16_t porta) {
    EnviarDe(*unidade_, datagrama, ip, porta);
  }
  static void EnviarDe(SocketUDP& de, const Bytes& datagrama, const std::string& ip, std::uint16_t porta) {
    ASSERT_TRUE(de.Enviar(datagrama, Endereco::DeTexto(ip).valor(), porta));
  }
  // A socket of the unit's namespace sending from `ip` alone (from an
  // ephemeral port: acknowledgements come to the unit's port 10024).
  std::shared_ptr<SocketUDP> Emissor(const char* ip) {
    std::shared_ptr<SocketUDP> s;
    NaUnidade([&] {
      auto aberto = SocketUDP::Abrir(0, Endereco::DeTexto(ip).valor());
      ASSERT_TRUE(aberto) << aberto.erro().texto;
      s = std::move(aberto).valor();
    });
    return s;
  }

  // The next datagram at the unit's port 10024 is `esperada`, from `ip` at `porta`.
  void ConfirmadoPor(const Bytes& esperada, const std::string& ip, std::uint16_t porta) {
    std::array<std::uint8_t, 64> buffer{};
    Endereco de;
    auto n = unidade_->Receber(buffer, de);
    ASSERT_TRUE(n) << "no acknowledgement: " << n.erro().texto;
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n.valor())), esperada);
    EXPECT_EQ(de.TextoIP(), ip);
    EXPECT_EQ(de.Porta(), porta);
  }

  std::shared_ptr<SocketUDP> unidade_;
};

TEST_F(Rede, CadaConfirmacaoSaiDoEnderecoAQueAUnidadeEscreveu) {
  ASSERT_NO_FATAL_FAILURE(Iniciar());
  EnviarA(sim::MontarKeepAlive(kUnidade, 1, 12, 5, 13, 80), "10.77.0.1", kPortaKeepAlive);
  ASSERT_TRUE(EsperarLinha("ID: 7 - IP: 10.77.0.2"));

  // Each address twice, an event and a sample; an IPv4 arrival reaches the
  // dual-stack socket as a mapped address.
  int n = 0;
  for (const char* ip : {kIpServidor, "10.77.0.1", "10.77.0.100", "fd25::1", "fd25::100"}) {
    SCOPED_TRACE(ip);
    ++n;
    const sim::Instante instante{9, 3, 24, 14, 5, n};
    const Bytes evento = sim::MontarOcorrencia(kUnidade, 1, instante);
    EnviarA(evento, ip, kPortaOcorrencia);
    ASSERT_NO_FATAL_FAILURE(ConfirmadoPor({kHeaderOcorrencia, kUnidade, evento[11], evento[12]}, ip, kPortaOcorrencia));

    std::vector<sim::Faixa> faixas(4);
    for (std::size_t f = 0; f < faixas.size(); ++f) faixas[f].byteFaixa = static_cast<std::uint8_t>(f);
    const Bytes amostra = sim::MontarAmostra(kUnidade, instante, instante, 60, faixas).valor();
    EnviarA(amostra, ip, kPortaAmostra);
    ASSERT_NO_FATAL_FAILURE(ConfirmadoPor({kHeaderAmostra, kUnidade, amostra[384], amostra[385]}, ip, kPortaAmostra));
  }
  EXPECT_EQ(Registros("RK3_7_Ocorrencia").size(), 5u);
  EXPECT_EQ(Registros("RK3_7_Amostra").size(), 5u * 4u);
}

// With UDP_ALLOW set, senders outside it (one address of each family)
// send all a unit sends, and one datagram whose CRC is wrong: nothing of it
// is stored, acknowledged or logged, each is counted once under its
// service; the senders inside are served as ever. Strangers first: a task of
// theirs, had it run, would have come before the insiders' (one unit's tasks
// run one after another), so its acknowledgement would be the one seen.
TEST_F(Rede, ListaDePermitidosDeixaDeForaQuemNaoEstaNela) {
  constexpr std::uint16_t kPortaStatus = 9100;
  ASSERT_TRUE(AdicionarEndereco(false, "fd25::3/64"));
  ASSERT_NO_FATAL_FAILURE(Iniciar(fmt::format("UDP_ALLOW=10.77.0.0/24,fd25::2\nSTATUS_ADDR={}:{}\n", kIpServidor,
                                              kPortaStatus)));
  const std::vector<sim::Faixa> faixas = [] {
    std::vector<sim::Faixa> f(4);
    for (std::size_t i = 0; i < f.size(); ++i) f[i].byteFaixa = static_cast<std::uint8_t>(i);
    return f;
  }();
  const sim::Instante deFora{9, 3, 24, 14, 5, 1};
  Bytes crcErrado = sim::MontarKeepAlive(kUnidade, 1, 12, 5, 13, 80);
  crcErrado[8] ^= 0xFF;
  for (const auto& [de, para] : {std::pair{"10.213.0.2", "10.77.0.1"}, std::pair{"fd25::3", "fd25::1"}}) {
    auto fora = Emissor(de);
    ASSERT_TRUE(fora);
    EnviarDe(*fora, sim::MontarKeepAlive(kUnidade, 1, 12, 5, 13, 80), para, kPortaKeepAlive);
    EnviarDe(*fora, crcErrado, para, kPortaKeepAlive);
    EnviarDe(*fora, sim::MontarOcorrencia(kUnidade, 1, deFora), para, kPortaOcorrencia);
    EnviarDe(*fora, sim::MontarAmostra(kUnidade, deFora, deFora, 60, faixas).valor(), para, kPortaAmostra);
  }

  const sim::Instante deDentro{9, 3, 24, 14, 5, 2};
  const Bytes evento = sim::MontarOcorrencia(kUnidade, 1, deDentro);
  const Bytes amostra = sim::MontarAmostra(kUnidade, deDentro, deDentro, 60, faixas).valor();
  auto dentro4 = Emissor("10.77.0.2");
  auto dentro6 = Emissor("fd25::2");
  ASSERT_TRUE(dentro4 && dentro6);
  EnviarDe(*dentro4, sim::MontarKeepAlive(kUnidade, 1, 12, 5, 13, 80), "10.77.0.1", kPortaKeepAlive);
  ASSERT_TRUE(EsperarLinha("ID: 7 - IP: 10.77.0.2"));
  EnviarDe(*dentro4, evento, "10.77.0.1", kPortaOcorrencia);
  ASSERT_NO_FATAL_FAILURE(ConfirmadoPor({kHeaderOcorrencia, kUnidade, evento[11], evento[12]}, "10.77.0.1",
                                        kPortaOcorrencia));
  EnviarDe(*dentro6, amostra, "fd25::1", kPortaAmostra);
  ASSERT_NO_FATAL_FAILURE(ConfirmadoPor({kHeaderAmostra, kUnidade, amostra[384], amostra[385]}, "fd25::1",
                                        kPortaAmostra));
  ASSERT_TRUE(unidade_->LimitarEspera(std::chrono::milliseconds(200)));
  std::array<std::uint8_t, 64> resto{};
  Endereco de;
  EXPECT_FALSE(unidade_->Receber(resto, de)) << "a further datagram from " << de.TextoIP();

  // Stored: the insiders' alone.
  auto status = Registros("RK3_Status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0]["IP"], "10.77.0.2");
  auto eventos = Registros("RK3_7_Ocorrencia");
  ASSERT_EQ(eventos.size(), 1u);
  EXPECT_EQ(eventos[0]["instante"], "2024-03-09 14:05:02.000");
  EXPECT_EQ(Registros("RK3_7_Amostra").size(), 4u);

  // Counted, each once under its service.
  auto r = teste::PedirHttp(kIpServidor, kPortaStatus, {"GET", "/metrics", ""},
                            [this](const std::function<void()>& f) { NaUnidade(f); });
  ASSERT_TRUE(r && r->status == 200);
  const auto m = teste::LerAmostrasPrometheus(r->corpo);
  for (const auto& [servico, fora, recebidos] : {std::tuple{"KeepAlive", 4, 5}, std::tuple{"Ocorrencia", 2, 3},
                                                  std::tuple{"Amostra", 2, 3}}) {
    SCOPED_TRACE(servico);
    const std::string rotulo = fmt::format("service=\"{}\"", servico);
    EXPECT_EQ(m.at("telvora_datagrams_dropped_total{" + rotulo + ",reason=\"not_allowed\"}"), fora);
    EXPECT_EQ(m.at("telvora_datagrams_received_total{" + rotulo + "}"), recebidos);
    EXPECT_EQ(m.at("telvora_datagrams_invalid_total{" + rotulo + ",reason=\"crc\"}"), 0);
  }

  // Logged: no line of a stranger's datagram; a line on the drops, at once,
  // for each service.
  ASSERT_TRUE(EsperarLinha("fora de UDP_ALLOW descartados", kLimite, 3));
  for (const char* estranho : {"10.213.0.2", "fd25::3"}) {
    for (const std::string& linha : Linhas()) {
      if (linha.find(estranho) == std::string::npos) continue;
      EXPECT_NE(linha.find("fora de UDP_ALLOW descartados (o ultimo de "), std::string::npos) << linha;
    }
  }
  EXPECT_EQ(ContarLinhas("fora de UDP_ALLOW descartados"), 3);
  EXPECT_EQ(ContarLinhas("CRC Inv"), 0);
}

}  // namespace
}  // namespace telvora::e2e

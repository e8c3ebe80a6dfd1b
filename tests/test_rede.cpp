// The server on a real network, end to end: a host with several addresses
// of each family on its link, where each reply must leave from the address
// its datagram was sent to.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "datagramas.h"
#include "support/e2e.h"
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
    IniciarServidor();
    for (const char* inicio : {"Monitorando KeepAlive na porta 10024...", "Monitorando Ocorrencias na porta 10025...",
                               "Monitorando Amostras na porta 10026..."})
      ASSERT_TRUE(EsperarLinha(inicio));
  }

  void EnviarA(const Bytes& datagrama, const std::string& ip, std::uint16_t porta) {
    ASSERT_TRUE(unidade_->Enviar(datagrama, Endereco::DeTexto(ip).valor(), porta));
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

}  // namespace
}  // namespace telvora::e2e

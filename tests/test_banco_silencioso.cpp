// A link to the database that fails without a word, through the real
// binary and the real driver: a firewall or NAT between telvora and the
// SQL Server forgets the pooled connections and drops their packets both
// ways, without a reset, while new connections pass. nftables in devdb's
// namespace does the forgetting, by the pooled connections' ports.
//
// The units resend every 2 s, ten times, as the field units do: no unit may
// give a datagram up, every acknowledged record is stored exactly once, and
// a fault in the middle of traffic is said in an ERROR line that names the
// database and the deadline.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "frota.h"
#include "telvora/odbc.h"

namespace telvora::carga {
namespace {

using namespace std::chrono_literals;

std::string cargaDaMaquina() {
  std::ifstream in("/proc/loadavg");
  std::string s;
  std::getline(in, s);
  return s;
}

// The output of a shell command, and whether it ended with status 0.
bool rodar(const std::string& comando, std::string* saida = nullptr) {
  FILE* p = popen(comando.c_str(), "r");
  if (p == nullptr) return false;
  std::string lido;
  char bloco[4096];
  std::size_t n;
  while ((n = fread(bloco, 1, sizeof bloco, p)) > 0) lido.append(bloco, n);
  const int status = pclose(p);
  if (saida) *saida = lido;
  return status == 0;
}

class BancoSilencioso : public TesteFrota {
 protected:
  void SetUp() override {
    TesteFrota::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!rodar("command -v nft >/dev/null 2>&1")) GTEST_SKIP() << "nft (nftables) is not installed";
    IniciarFrota();
  }

  // The peer ports of the connections established to devdb now: telvora's
  // pooled connections.
  std::set<int> conexoesDoPool() {
    std::string saida;
    EXPECT_TRUE(rodar(fmt::format("ip netns exec {} ss -Htn state established '( sport = :{} )'",
                                  NamespaceDaUnidade(), Banco().Porta()),
                      &saida));
    std::set<int> portas;
    std::istringstream linhas(saida);
    std::string linha;
    while (std::getline(linhas, linha)) {
      // "0 0 10.213.0.2:port 10.213.0.1:peer"
      const auto fim = linha.find_last_of(':');
      if (fim != std::string::npos) portas.insert(std::stoi(linha.substr(fim + 1)));
    }
    return portas;
  }

  // Drops every packet of those connections, both ways; new ones pass.
  ::testing::AssertionResult esquecer(const std::set<int>& portas) {
    if (portas.empty()) return ::testing::AssertionFailure() << "no pooled connection to forget";
    std::string lista;
    for (int p : portas) lista += (lista.empty() ? "" : ", ") + std::to_string(p);
    const std::string regras = fmt::format(
        "table inet esquecidas {{\n"
        "  set portas {{ type inet_service; elements = {{ {0} }} }}\n"
        "  chain entrada {{ type filter hook input priority 0; tcp dport {1} tcp sport @portas drop; }}\n"
        "  chain saida {{ type filter hook output priority 0; tcp sport {1} tcp dport @portas drop; }}\n"
        "}}\n",
        lista, Banco().Porta());
    const std::string arquivo = DiretorioTrabalho() + "/esquecidas.nft";
    std::ofstream(arquivo) << regras;
    std::string saida;
    if (!rodar(fmt::format("ip netns exec {} nft -f {} 2>&1", NamespaceDaUnidade(), arquivo), &saida))
      return ::testing::AssertionFailure() << "nft refused the rules: " << saida;
    return ::testing::AssertionSuccess();
  }

  sim::Opcoes frota() const {
    auto o = Frota(kUnidades, 200, 200 * 12);
    o.prazo = 2s;
    o.tentativas = 10;
    return o;
  }

  void conferir(const sim::Resumo& resumo) {
    const Conferencia c = Conferir(resumo, kUnidades);
    fmt::print("{}{}\n", sim::TextoResumo(resumo), Descrever(c));
    EXPECT_TRUE(resumo.Completo()) << sim::TextoResumo(resumo) << " (load: " << cargaDaMaquina() << ")";
    EXPECT_TRUE(c.Exata()) << Descrever(c);
    EXPECT_GT(c.faixasConfirmadas + c.ocorrenciasConfirmadas, 0u);
    EXPECT_TRUE(Rodando());
  }

  static constexpr int kUnidades = 50;
  const std::string semResposta_ = fmt::format("não respondeu em {} s", kPrazoDoComando.count());
};

TEST_F(BancoSilencioso, NoMeioDoTrafego) {
  if (IsSkipped() || HasFatalFailure()) return;
  bool esquecidas = false;
  std::size_t quantas = 0;
  const sim::Resumo resumo = Simular(frota(), [&](std::chrono::milliseconds t, sim::Simulador&) {
    if (esquecidas || t < 4s) return;
    const auto portas = conexoesDoPool();
    quantas = portas.size();
    esquecidas = true;
    ASSERT_TRUE(esquecer(portas));
  });
  ASSERT_TRUE(esquecidas) << "the fleet ended before the fault";
  fmt::print("{} pooled connections forgotten mid-traffic\n", quantas);
  conferir(resumo);
  EXPECT_GT(resumo.retransmissoes, 0u) << "no statement was caught on a forgotten connection";
  EXPECT_GT(LinhasNoConsole({" - ERROR - [", semResposta_}), 0) << "no ERROR line named the database's silence";
  EXPECT_EQ(Parar(SIGINT), 0);
}

TEST_F(BancoSilencioso, ComAsConexoesOciosas) {
  if (IsSkipped() || HasFatalFailure()) return;
  // Keep-alives alone fill the pool; then it sits idle while the
  // firewall forgets its connections, and the fleet comes.
  auto aquecer = Frota(kUnidades, 200, 400);
  aquecer.mistura = {1, 0, 0, 0};
  (void)Simular(aquecer);
  const auto portas = conexoesDoPool();
  ASSERT_TRUE(esquecer(portas));
  fmt::print("{} idle pooled connections forgotten\n", portas.size());
  conferir(Simular(frota()));
  EXPECT_EQ(Parar(SIGINT), 0);
}

}  // namespace
}  // namespace telvora::carga

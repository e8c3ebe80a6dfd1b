// A link to the database that fails without a word, through the real
// binary and the real driver: a firewall or NAT between telvora and the
// SQL Server forgets the pooled connections and drops their packets both
// ways, without a reset, while new connections pass; and the link down
// altogether for a while, then back. nftables in devdb's namespace drops
// the packets.
//
// The units resend every 2 s, ten times, as the field units do: no unit may
// give a datagram up, every acknowledged record is stored exactly once, and
// a fault in the middle of traffic is said in an ERROR line that names the
// database and the deadline. TELVORA_CARGA=longa takes the link down for
// 60 s, as a site meets it; the short run for 20 s.
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "frota.h"
#include "telvora/odbc.h"

namespace telvora::carga {
namespace {

using namespace std::chrono_literals;
using Relogio = std::chrono::steady_clock;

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
    return aplicar(regras);
  }

  // Loads nftables rules into devdb's namespace.
  ::testing::AssertionResult aplicar(const std::string& regras) {
    const std::string arquivo = DiretorioTrabalho() + "/regras.nft";
    std::ofstream(arquivo) << regras;
    std::string saida;
    if (!rodar(fmt::format("ip netns exec {} nft -f {} 2>&1", NamespaceDaUnidade(), arquivo), &saida))
      return ::testing::AssertionFailure() << "nft refused the rules: " << saida;
    return ::testing::AssertionSuccess();
  }

  // Drops every packet to and from devdb's port, new connections' too.
  ::testing::AssertionResult cortar() {
    const std::string regras = fmt::format(
        "table inet enlace {{\n"
        "  chain entrada {{ type filter hook input priority 0; tcp dport {0} drop; }}\n"
        "  chain saida {{ type filter hook output priority 0; tcp sport {0} drop; }}\n"
        "}}\n",
        Banco().Porta());
    return aplicar(regras);
  }
  ::testing::AssertionResult religar() {
    std::string saida;
    if (!rodar(fmt::format("ip netns exec {} nft delete table inet enlace 2>&1", NamespaceDaUnidade()), &saida))
      return ::testing::AssertionFailure() << "nft kept the rules: " << saida;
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
    EXPECT_TRUE(resumo.Completo()) << sim::TextoResumo(resumo) << " (" << e2e::CargaDaMaquina() << ")";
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

// The link down, then back: with devdb still running (its connections
// stand, telvora's time out), or with devdb restarted meanwhile (its
// connections gone: telvora's first packet after the return meets a reset).
struct Queda {
  const char* nome;
  bool reiniciarBanco;
};
void PrintTo(const Queda& q, std::ostream* os) { *os << q.nome; }

class EnlaceCai : public BancoSilencioso, public ::testing::WithParamInterface<Queda> {};

TEST_P(EnlaceCai, VoltaNoPrazoSemPerderNada) {
  if (IsSkipped() || HasFatalFailure()) return;
  const auto queda = kLonga ? 60s : 20s;
  const auto inicioQueda = 4s;
  // The units wait out the outage and half a minute more.
  auto opcoes = Frota(kUnidades, 100, 100 * static_cast<std::uint64_t>((inicioQueda + queda + 10s) / 1s));
  opcoes.prazo = 2s;
  opcoes.tentativas = static_cast<int>((queda + 30s) / opcoes.prazo);
  constexpr std::string_view kGravado = "] - Batch gravado com sucesso ==> ";
  bool caiu = false, voltou = false;
  Relogio::time_point volta;
  int gravadosNaVolta = 0;
  std::optional<std::chrono::milliseconds> retomada;
  const sim::Resumo resumo = Simular(opcoes, [&](std::chrono::milliseconds t, sim::Simulador&) {
    if (!caiu && t >= inicioQueda) {
      caiu = true;
      ASSERT_TRUE(cortar());
      if (GetParam().reiniciarBanco) Banco().PararDeEscutar();
    } else if (caiu && !voltou && t >= inicioQueda + queda) {
      voltou = true;
      if (GetParam().reiniciarBanco) {
        bool escuta = false;
        NaUnidade([&] { escuta = Banco().VoltarAEscutar(); });
        ASSERT_TRUE(escuta);
      }
      gravadosNaVolta = LinhasNoConsole({kGravado});
      ASSERT_TRUE(religar());
      volta = Relogio::now();
    } else if (voltou && !retomada && LinhasNoConsole({kGravado}) > gravadosNaVolta) {
      retomada = std::chrono::duration_cast<std::chrono::milliseconds>(Relogio::now() - volta);
    }
  });
  ASSERT_TRUE(voltou) << "the fleet ended before the link came back";
  ASSERT_TRUE(retomada) << "nothing was stored after the link came back (" << e2e::CargaDaMaquina() << ")";
  fmt::print("link down {} s ({}): the first sample stored {:.1f} s after its return, the deadline {} s\n",
             queda / 1s, GetParam().nome, static_cast<double>(retomada->count()) / 1000.0,
             kPrazoDoComando.count());
  conferir(resumo);
  EXPECT_EQ(Parar(SIGINT), 0);
}

INSTANTIATE_TEST_SUITE_P(Casos, EnlaceCai,
                         ::testing::Values(Queda{"BancoNoAr", false}, Queda{"BancoReiniciado", true}),
                         [](const auto& info) { return std::string(info.param.nome); });

}  // namespace
}  // namespace telvora::carga

// The status listener of the real binary seen by real clients: headless
// Chromium loads the page, and a Prometheus server scrapes /metrics and
// answers a query. Both run in the unit's network namespace. Heavy: CTest
// label "navegador" (the sanitizer pass of CI leaves them out).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "datagramas.h"
#include "support/e2e.h"
#include "support/http.h"

namespace telvora {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kPortaStatus = 9100;

class Navegador : public e2e::TesteE2E {
 protected:
  void SetUp() override {
    TesteE2E::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    e2e::Partida p;
    p.dotEnvExtra = fmt::format("STATUS_ADDR={}:{}\n", e2e::kIpServidor, kPortaStatus);
    IniciarServidor(p);
    ASSERT_TRUE(EsperarLinha("[Status] - Pagina de status e metricas na porta"));
    for (const char* linha : {"Monitorando KeepAlive na porta 10024...", "Monitorando Ocorrencias na porta 10025...",
                              "Monitorando Amostras na porta 10026..."})
      ASSERT_TRUE(EsperarLinha(linha));
    // Three units report; unit 9 twice.
    for (int unidade : {9, 17, 9, 200})
      Enviar(sim::MontarKeepAlive(static_cast<std::uint8_t>(unidade), 3, 12, 5, 13, 80), kPortaKeepAlive);
    ASSERT_TRUE(EsperarLinha("[KeepAlive] - ID: 9 - IP: ", e2e::kLimite, 2));
    ASSERT_TRUE(EsperarLinha("[KeepAlive] - ID: 200 - IP: "));
  }

  // Runs `argv` in the unit's namespace, waiting for it.
  int executarNaUnidade(const std::vector<std::string>& argv, std::string& saida) {
    int status = -1;
    NaUnidade([&] { status = teste::Executar(argv, saida, 90s); });
    return status;
  }

  std::string url(const std::string& caminho) const {
    return fmt::format("http://{}:{}{}", e2e::kIpServidor, kPortaStatus, caminho);
  }

  std::vector<std::string> chromium(const std::vector<std::string>& extra) const {
    std::vector<std::string> argv = {"chromium", "--headless", "--no-sandbox", "--disable-gpu",
                                     "--no-first-run", "--disable-dev-shm-usage",
                                     "--user-data-dir=" + DiretorioTrabalho() + "/chromium"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }
};

TEST_F(Navegador, PaginaMostraServicosEUnidades) {
  if (!teste::NoPath("chromium")) GTEST_SKIP() << "chromium missing; scripts/setup installs it";
  std::string dom;
  ASSERT_EQ(executarNaUnidade(chromium({"--dump-dom", url("/")}), dom), 0) << dom;

  // The services, each listening.
  for (const char* servico : {"KeepAlive", "Ocorrencia", "Amostra"})
    EXPECT_TRUE(std::regex_search(dom, std::regex(fmt::format("<tr><td>{}</td><td class=\"sim\">sim</td>", servico))))
        << servico << "\n" << dom;
  // One row per unit, in order, with its address and readings.
  const std::regex linha("<tr class=\"unidade\"><td>([0-9]+)</td><td>10\\.213\\.0\\.2</td><td>3</td>"
                         "<td>13,80</td><td>12,5</td>");
  std::vector<std::string> unidades;
  for (auto it = std::sregex_iterator(dom.begin(), dom.end(), linha); it != std::sregex_iterator(); ++it)
    unidades.push_back((*it)[1]);
  EXPECT_EQ(unidades, (std::vector<std::string>{"9", "17", "200"})) << dom;
  EXPECT_NE(dom.find("Unidades (3 vistas desde o início, 0 silenciosas)"), std::string::npos) << dom;

  // The style sheet applies (the policy lets the page's own one in): the
  // screenshot is no blank page.
  const std::string imagem = DiretorioTrabalho() + "/pagina.png";
  std::string saida;
  ASSERT_EQ(executarNaUnidade(chromium({"--window-size=1000,700", "--screenshot=" + imagem, url("/")}), saida), 0)
      << saida;
  std::ifstream png(imagem, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(png)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 8u);
  EXPECT_EQ(bytes.substr(1, 3), "PNG");
  EXPECT_GT(bytes.size(), 10000u) << "a page with three tables compresses to more than a blank one";
}

TEST_F(Navegador, PrometheusRaspaEConsulta) {
  if (!teste::NoPath("prometheus")) GTEST_SKIP() << "prometheus missing; scripts/setup installs it";
  const std::string pasta = DiretorioTrabalho() + "/prometheus";
  ASSERT_EQ(std::system(("mkdir -p " + pasta + "/dados").c_str()), 0);
  {
    std::ofstream conf(pasta + "/prometheus.yml");
    conf << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
         << "scrape_configs:\n  - job_name: telvora\n    static_configs:\n"
         << fmt::format("      - targets: ['{}:{}']\n", e2e::kIpServidor, kPortaStatus);
  }
  constexpr std::uint16_t kPortaPrometheus = 9090;
  int pid = -1;
  NaUnidade([&] {
    pid = teste::Lancar({"prometheus", "--config.file=" + pasta + "/prometheus.yml",
                         "--storage.tsdb.path=" + pasta + "/dados",
                         fmt::format("--web.listen-address={}:{}", e2e::kIpUnidade, kPortaPrometheus)},
                        pasta + "/saida.txt");
  });
  ASSERT_GT(pid, 0);

  // The query as a URL: telvora_datagrams_received_total{service="KeepAlive"}
  const std::string consulta =
      "/api/v1/query?query=telvora_datagrams_received_total%7Bservice%3D%22KeepAlive%22%7D";
  std::string ultima;
  bool achou = false;
  for (auto fim = std::chrono::steady_clock::now() + 60s; !achou && std::chrono::steady_clock::now() < fim;) {
    auto r = teste::PedirHttp(e2e::kIpUnidade, kPortaPrometheus, {"GET", consulta, ""},
                              [this](const std::function<void()>& f) { NaUnidade(f); }, 2s);
    if (r) ultima = r->corpo;
    achou = r && r->status == 200 && r->corpo.find("\"job\":\"telvora\"") != std::string::npos &&
            r->corpo.find(",\"4\"]") != std::string::npos;
    if (!achou) std::this_thread::sleep_for(200ms);
  }
  // The scrape itself reported healthy.
  auto alvo = teste::PedirHttp(e2e::kIpUnidade, kPortaPrometheus, {"GET", "/api/v1/query?query=up", ""},
                               [this](const std::function<void()>& f) { NaUnidade(f); }, 2s);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  std::ifstream log(pasta + "/saida.txt");
  std::stringstream saida;
  saida << log.rdbuf();
  EXPECT_TRUE(achou) << "last answer: " << ultima << "\nprometheus:\n" << saida.str();
  ASSERT_TRUE(alvo);
  EXPECT_NE(alvo->corpo.find(",\"1\"]"), std::string::npos) << alvo->corpo;
}

}  // namespace
}  // namespace telvora

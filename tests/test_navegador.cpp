// The status listener of the real binary seen by real clients: headless
// Chromium loads the page (and, during a fleet's load run, lays out the
// charts of the last hour), and a Prometheus server scrapes /metrics and
// answers a query. Both run in the unit's network namespace. Heavy: CTest
// label "navegador" (the sanitizer pass of CI leaves them out).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "datagramas.h"
#include "frota.h"
#include "support/certificados.h"
#include "support/e2e.h"
#include "support/http.h"

namespace telvora {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kPortaStatus = 9100;

std::vector<std::string> argumentosChromium(const std::string& perfil, const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {"chromium",     "--headless",           "--no-sandbox",
                                   "--disable-gpu", "--no-first-run",      "--disable-dev-shm-usage",
                                   "--user-data-dir=" + perfil};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

// Chromium driven through its DevTools pipe (--remote-debugging-pipe:
// commands on its descriptor 3, answers and events on 4, each a JSON text
// ending in NUL), for what a page's DOM alone does not tell: the sizes it
// was laid out at and what the console said.
class Chromium {
 public:
  // Starts in the calling thread's network namespace; false when it could not.
  bool Iniciar(const std::string& perfil, const std::string& saida) {
    int comandos[2], respostas[2];
    if (pipe2(comandos, O_CLOEXEC) != 0 || pipe2(respostas, O_CLOEXEC) != 0) return false;
    std::vector<std::string> argv = argumentosChromium(perfil, {"--remote-debugging-pipe", "about:blank"});
    pid_ = fork();
    if (pid_ == 0) {
      const int log = open(saida.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(log, 1);
      dup2(log, 2);
      dup2(comandos[0], 3);  // dup2 clears FD_CLOEXEC on the copies
      dup2(respostas[1], 4);
      std::vector<char*> c;
      for (auto& a : argv) c.push_back(a.data());
      c.push_back(nullptr);
      execvp(c[0], c.data());
      _exit(127);
    }
    close(comandos[0]);
    close(respostas[1]);
    escrever_ = comandos[1];
    ler_ = respostas[0];
    return pid_ > 0;
  }
  ~Chromium() {
    if (escrever_ >= 0) close(escrever_);
    if (ler_ >= 0) close(ler_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Sends a command (to the page of `sessao`, when given) and returns its
  // answer; empty when none came within the limit. Events read meanwhile
  // go to eventos.
  std::string Comando(const std::string& metodo, const std::string& parametros = "{}",
                      const std::string& sessao = "") {
    const int id = ++ultimo_;
    std::string texto = fmt::format("{{\"id\":{},\"method\":\"{}\",\"params\":{}{}}}", id, metodo, parametros,
                                    sessao.empty() ? "" : fmt::format(",\"sessionId\":\"{}\"", sessao));
    texto.push_back('\0');
    if (write(escrever_, texto.data(), texto.size()) != static_cast<ssize_t>(texto.size())) return "";
    const std::string inicio = fmt::format("{{\"id\":{},", id);
    for (std::string m; !(m = mensagem()).empty();) {
      if (m.starts_with(inicio)) return m;
      eventos += m + "\n";
    }
    return "";
  }
  // Reads events until one holds `trecho`.
  bool EsperarEvento(const std::string& trecho) {
    if (eventos.find(trecho) != std::string::npos) return true;
    for (std::string m; !(m = mensagem()).empty();) {
      eventos += m + "\n";
      if (m.find(trecho) != std::string::npos) return true;
    }
    return false;
  }

  // A new page at `url`, laid out at `largura` x `altura` CSS pixels, once
  // loaded; its session, empty on failure.
  std::string Abrir(const std::string& url, int largura, int altura) {
    const std::string alvo = campo(Comando("Target.createTarget", "{\"url\":\"about:blank\"}"), "targetId");
    const std::string sessao =
        campo(Comando("Target.attachToTarget", fmt::format("{{\"targetId\":\"{}\",\"flatten\":true}}", alvo)),
              "sessionId");
    if (sessao.empty()) return "";
    for (const char* dominio : {"Page.enable", "Log.enable", "Runtime.enable"}) Comando(dominio, "{}", sessao);
    Comando("Emulation.setDeviceMetricsOverride",
            fmt::format("{{\"width\":{},\"height\":{},\"deviceScaleFactor\":1,\"mobile\":false}}", largura, altura),
            sessao);
    eventos.clear();
    Comando("Page.navigate", fmt::format("{{\"url\":\"{}\"}}", url), sessao);
    return EsperarEvento("\"Page.loadEventFired\"") ? sessao : "";
  }

  // The text an expression of the page gives (an expression that makes a
  // string without quotes).
  std::string Avaliar(const std::string& sessao, const std::string& expressao) {
    return campo(Comando("Runtime.evaluate", fmt::format("{{\"expression\":\"{}\",\"returnByValue\":true}}", expressao),
                         sessao),
                 "value");
  }

  std::string eventos;

 private:
  static std::string campo(const std::string& json, const std::string& nome) {
    std::smatch m;
    return std::regex_search(json, m, std::regex("\"" + nome + "\":\"([^\"]*)\"")) ? m[1].str() : "";
  }
  std::string mensagem() {
    const auto fim = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      if (const std::size_t nul = buffer_.find('\0'); nul != std::string::npos) {
        std::string m = buffer_.substr(0, nul);
        buffer_.erase(0, nul + 1);
        return m;
      }
      pollfd p{ler_, POLLIN, 0};
      const auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(fim - std::chrono::steady_clock::now());
      if (resta.count() <= 0 || poll(&p, 1, static_cast<int>(resta.count())) <= 0) return "";
      char bloco[65536];
      const ssize_t n = read(ler_, bloco, sizeof bloco);
      if (n <= 0) return "";
      buffer_.append(bloco, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int escrever_ = -1, ler_ = -1;
  int ultimo_ = 0;
  std::string buffer_;
};

// Per chart of the page: "width,height,drawn lines and dots,stroke from the
// style sheet (1) or none (0)", separated by ";".
constexpr const char* kMedirGraficos =
    "[...document.querySelectorAll('svg.grafico')].map(s => { const r = s.getBoundingClientRect(); "
    "const l = s.querySelector('polyline'); return [Math.round(r.width), Math.round(r.height), "
    "s.querySelectorAll('polyline,circle').length, l && getComputedStyle(l).stroke != 'none' ? 1 : 0].join(','); "
    "}).join(';')";

struct MedidaGrafico {
  int largura = 0, altura = 0, desenhos = 0, estilizado = 0;
};

std::vector<MedidaGrafico> lerMedidas(const std::string& texto) {
  std::vector<MedidaGrafico> v;
  std::stringstream ss(texto);
  for (std::string item; std::getline(ss, item, ';');) {
    MedidaGrafico m;
    if (std::sscanf(item.c_str(), "%d,%d,%d,%d", &m.largura, &m.altura, &m.desenhos, &m.estilizado) == 4)
      v.push_back(m);
  }
  return v;
}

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

  // Runs `argv` in the unit's namespace, waiting for it. Chromium gives a
  // load up with ERR_NETWORK_CHANGED when an address of the namespace
  // changes meanwhile (the veth's IPv6 link-local address comes once its
  // duplicate detection ends, seconds late on a busy machine): such a run
  // says nothing of the server and is run again.
  int executarNaUnidade(const std::vector<std::string>& argv, std::string& saida) {
    int status = -1;
    for (int vez = 0; vez < 3; ++vez) {
      NaUnidade([&] { status = teste::Executar(argv, saida, 90s); });
      if (saida.find("net::ERR_NETWORK_CHANGED") == std::string::npos) break;
    }
    return status;
  }

  std::string url(const std::string& caminho) const {
    return fmt::format("http://{}:{}{}", e2e::kIpServidor, kPortaStatus, caminho);
  }

  std::vector<std::string> chromium(const std::vector<std::string>& extra) const {
    return argumentosChromium(DiretorioTrabalho() + "/chromium", extra);
  }

  static constexpr std::uint16_t kPortaPrometheus = 9090;
  // A Prometheus server in the unit's namespace on `pasta`/prometheus.yml,
  // its data and output in `pasta`; its pid, or -1.
  int lancarPrometheus(const std::string& pasta) {
    int pid = -1;
    NaUnidade([&] {
      pid = teste::Lancar({"prometheus", "--config.file=" + pasta + "/prometheus.yml",
                           "--storage.tsdb.path=" + pasta + "/dados",
                           fmt::format("--web.listen-address={}:{}", e2e::kIpUnidade, kPortaPrometheus)},
                          pasta + "/saida.txt");
    });
    return pid;
  }
};

TEST_F(Navegador, PaginaMostraServicosEUnidades) {
  if (!teste::NoPath("chromium")) GTEST_SKIP() << "chromium is not installed (scripts/setup testes installs it)";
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
  if (!teste::NoPath("prometheus")) GTEST_SKIP() << "prometheus is not installed (scripts/setup testes installs it)";
  const std::string pasta = DiretorioTrabalho() + "/prometheus";
  ASSERT_EQ(std::system(("mkdir -p " + pasta + "/dados").c_str()), 0);
  {
    std::ofstream conf(pasta + "/prometheus.yml");
    conf << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
         << "scrape_configs:\n  - job_name: telvora\n    static_configs:\n"
         << fmt::format("      - targets: ['{}:{}']\n", e2e::kIpServidor, kPortaStatus);
  }
  const int pid = lancarPrometheus(pasta);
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

// With a web configuration (TLS and a password): Prometheus scrapes over
// TLS with the password from its own scrape config and is refused with a
// wrong one or over plain HTTP; Chromium renders the page over https
// trusting the test's CA, and does not without it.
class NavegadorTls : public Navegador {
 protected:
  void SetUp() override {
    e2e::TesteE2E::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!teste::NoPath("openssl")) GTEST_SKIP() << "openssl missing; scripts/setup installs it";
    const std::string pasta = DiretorioTrabalho() + "/tls";
    ASSERT_EQ(std::system(("mkdir -p " + pasta).c_str()), 0);
    c_ = teste::FazerCertificados(pasta);
    ASSERT_TRUE(c_.erro.empty()) << c_.erro;
    std::ofstream(pasta + "/web.yml") << "tls_server_config:\n  cert_file: servidor.pem\n  key_file: servidor.key\n"
                                      << "basic_auth_users:\n  prometheus: " << teste::HashBcrypt("raspa") << "\n";
    e2e::Partida p;
    p.dotEnvExtra =
        fmt::format("STATUS_ADDR={}:{}\nSTATUS_WEB_CONFIG={}/web.yml\n", e2e::kIpServidor, kPortaStatus, pasta);
    IniciarServidor(p);
    ASSERT_TRUE(EsperarLinha("[Status] - Protegida: HTTPS (TLS 1.2 ou mais novo, client_auth_type NoClientCert), "
                             "senha (basic auth) de 1 usuario"));
    ASSERT_TRUE(EsperarLinha("Monitorando KeepAlive na porta 10024..."));
    for (int unidade : {9, 17, 200})
      Enviar(sim::MontarKeepAlive(static_cast<std::uint8_t>(unidade), 3, 12, 5, 13, 80), kPortaKeepAlive);
    ASSERT_TRUE(EsperarLinha("[KeepAlive] - ID: 200 - IP: "));
  }
  std::string urlHttps(const std::string& credencial, const std::string& caminho) const {
    return fmt::format("https://{}{}:{}{}", credencial, e2e::kIpServidor, kPortaStatus, caminho);
  }
  teste::Certificados c_;
};

TEST_F(NavegadorTls, PrometheusRaspaPorTlsComSenha) {
  if (!teste::NoPath("prometheus")) GTEST_SKIP() << "prometheus missing; scripts/setup installs it";
  const std::string pasta = DiretorioTrabalho() + "/prometheus";
  ASSERT_EQ(std::system(("mkdir -p " + pasta + "/dados").c_str()), 0);
  const std::string alvo = fmt::format("      - targets: ['{}:{}']\n", e2e::kIpServidor, kPortaStatus);
  const std::string tls = fmt::format("    scheme: https\n    tls_config:\n      ca_file: {}\n", c_.ca);
  {
    std::ofstream conf(pasta + "/prometheus.yml");
    conf << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\nscrape_configs:\n"
         << "  - job_name: certa\n" << tls << "    basic_auth:\n      username: prometheus\n      password: raspa\n"
         << "    static_configs:\n" << alvo
         << "  - job_name: errada\n" << tls << "    basic_auth:\n      username: prometheus\n      password: rasp\n"
         << "    static_configs:\n" << alvo
         << "  - job_name: sem_senha\n" << tls << "    static_configs:\n" << alvo
         << "  - job_name: http\n    basic_auth:\n      username: prometheus\n      password: raspa\n"
         << "    static_configs:\n" << alvo;
  }
  const int pid = lancarPrometheus(pasta);
  ASSERT_GT(pid, 0);
  const auto consultar = [&](const std::string& consulta) {
    auto r = teste::PedirHttp(e2e::kIpUnidade, kPortaPrometheus, {"GET", "/api/v1/query?query=" + consulta, ""},
                              [this](const std::function<void()>& f) { NaUnidade(f); }, 2s);
    return r && r->status == 200 ? r->corpo : std::string();
  };
  // up of each job, once every one has been scraped, and what the right one read.
  const std::regex up("\"job\":\"([a-z_]+)\"\\},\"value\":\\[[0-9.]+,\"([01])\"\\]");
  std::map<std::string, std::string> ups;
  std::string ultima, recebidos;
  for (auto fim = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < fim;) {
    ultima = consultar("up");
    ups.clear();
    for (auto it = std::sregex_iterator(ultima.begin(), ultima.end(), up); it != std::sregex_iterator(); ++it)
      ups[(*it)[1]] = (*it)[2];
    recebidos = consultar("telvora_datagrams_received_total%7Bjob%3D%22certa%22%2Cservice%3D%22KeepAlive%22%7D");
    if (ups.size() == 4 && recebidos.find(",\"3\"]") != std::string::npos) break;
    std::this_thread::sleep_for(200ms);
  }
  // Why each refused scrape failed, as Prometheus tells it.
  const std::string alvos = [&] {
    auto r = teste::PedirHttp(e2e::kIpUnidade, kPortaPrometheus, {"GET", "/api/v1/targets", ""},
                              [this](const std::function<void()>& f) { NaUnidade(f); }, 2s);
    return r ? r->corpo : std::string();
  }();
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  std::ifstream log(pasta + "/saida.txt");
  std::stringstream saida;
  saida << log.rdbuf();
  const std::map<std::string, std::string> esperados{{"certa", "1"}, {"errada", "0"}, {"sem_senha", "0"}, {"http", "0"}};
  EXPECT_EQ(ups, esperados)
      << ultima << "\nprometheus:\n" << saida.str();
  EXPECT_NE(recebidos.find(",\"3\"]"), std::string::npos) << recebidos;
  EXPECT_NE(alvos.find("server returned HTTP status 401 Unauthorized"), std::string::npos) << alvos;
}

TEST_F(NavegadorTls, PaginaPorHttpsComACaDoTeste) {
  if (!teste::NoPath("chromium")) GTEST_SKIP() << "chromium missing; scripts/setup installs it";
  if (!teste::NoPath("certutil")) GTEST_SKIP() << "certutil missing; scripts/setup testes installs libnss3-tools";
  // Chromium trusts what the NSS database of its HOME trusts: two homes,
  // one with the test's CA and one without.
  const std::string comCa = DiretorioTrabalho() + "/casa-com-ca", semCa = DiretorioTrabalho() + "/casa-sem-ca";
  std::string saida;
  for (const std::string& casa : {comCa, semCa})
    ASSERT_EQ(teste::Executar({"sh", "-c", fmt::format("mkdir -p {0}/.pki/nssdb && certutil -N -d sql:{0}/.pki/nssdb "
                                                       "--empty-password",
                                                       casa)},
                              saida),
              0)
        << saida;
  ASSERT_EQ(teste::Executar({"certutil", "-A", "-d", "sql:" + comCa + "/.pki/nssdb", "-t", "C,,", "-n",
                             "telvora-teste-ca", "-i", c_.ca},
                            saida),
            0)
      << saida;
  const auto pagina = [&](const std::string& casa, const std::string& credencial) {
    std::string dom;
    std::vector<std::string> argv = {"env", "HOME=" + casa};
    for (const std::string& a : argumentosChromium(casa + "/perfil", {"--dump-dom", urlHttps(credencial, "/")}))
      argv.push_back(a);
    executarNaUnidade(argv, dom);
    return dom;
  };
  const std::string servicos = "<tr><td>KeepAlive</td><td class=\"sim\">sim</td>";
  const std::string certa = pagina(comCa, "prometheus:raspa@");
  EXPECT_NE(certa.find(servicos), std::string::npos) << certa;
  EXPECT_NE(certa.find("Unidades (3 vistas desde o início, 0 silenciosas)"), std::string::npos) << certa;
  // The page's own style sheet came too, under the same password.
  EXPECT_NE(certa.find("estilo.css"), std::string::npos) << certa;
  // Without the password the server asks for one, which headless Chromium
  // cannot give: newer releases show their own error, older ones (150,
  // Debian 12's at times) the 401's empty body. Without the CA, the
  // certificate is refused (ERR_CERT_AUTHORITY_INVALID, -202).
  const std::string semSenha = pagina(comCa, "");
  EXPECT_EQ(semSenha.find(servicos), std::string::npos) << semSenha;
  EXPECT_TRUE(semSenha.find("ERR_INVALID_AUTH_CREDENTIALS") != std::string::npos ||
              semSenha.find("<body></body>") != std::string::npos)
      << semSenha;
  const std::string naoConfia = pagina(semCa, "prometheus:raspa@");
  EXPECT_EQ(naoConfia.find(servicos), std::string::npos) << naoConfia;
  EXPECT_NE(naoConfia.find("net_error -202"), std::string::npos) << naoConfia;
}

// During a fleet's load run: the page's charts of the last hour and a
// unit's page, laid out by Chromium on a laptop's screen, with what they
// draw, styled by the served sheet, and no complaint of the page's policy
// in the console. Screenshots of both are left in the working directory
// (docs/status.png and docs/status-unidade.png are such).
class NavegadorSobCarga : public carga::TesteFrota {
 protected:
  std::string url(const std::string& caminho) const {
    return fmt::format("http://{}:{}{}", e2e::kIpServidor, kPortaStatus, caminho);
  }
};

TEST_F(NavegadorSobCarga, GraficosDaHoraEPaginaDaUnidade) {
  if (!teste::NoPath("chromium")) GTEST_SKIP() << "chromium is not installed (scripts/setup testes installs it)";
  e2e::Partida p;
  p.dotEnvExtra = fmt::format("STATUS_ADDR={}:{}\n", e2e::kIpServidor, kPortaStatus);
  ASSERT_NO_FATAL_FAILURE(IniciarFrota(p));
  ASSERT_TRUE(EsperarLinha("[Status] - Pagina de status e metricas na porta"));

  constexpr int kLargura = 1366, kAltura = 768;  // a laptop's screen
  // For screenshots of a longer hour: TELVORA_CAPTURAS_SEGUNDOS of load first.
  const char* espera = std::getenv("TELVORA_CAPTURAS_SEGUNDOS");
  const std::chrono::seconds kEspera(espera ? std::atoi(espera) : 0);
  std::atomic<bool> visto{false};
  std::string medidasHora, medidasUnidade, unidadeVazia, pagina, console, controle;
  int statusNaoVista = 0;
  std::thread olhar([&] {
    // Two steps of the hour make a line: 20 s and more after the start.
    std::this_thread::sleep_for(kEspera);
    const auto fim = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < fim) {
      auto r = teste::PedirHttp(e2e::kIpServidor, kPortaStatus, {"GET", "/", ""},
                                [this](const std::function<void()>& f) { NaUnidade(f); });
      if (r && r->corpo.find("<polyline class=\"serie s0\"") != std::string::npos) {
        pagina = r->corpo;
        break;
      }
      std::this_thread::sleep_for(500ms);
    }
    // A unit's counts are drawn once their minute has ended: up to a minute
    // after the hour shows a line.
    const auto fimUnidade = std::chrono::steady_clock::now() + 75s;
    while (!pagina.empty() && std::chrono::steady_clock::now() < fimUnidade) {
      auto r = teste::PedirHttp(e2e::kIpServidor, kPortaStatus, {"GET", "/unidade/3", ""},
                                [this](const std::function<void()>& f) { NaUnidade(f); });
      if (r) {
        const std::size_t inicio = r->corpo.find("<svg class=\"grafico");
        const std::string primeiro =
            inicio == std::string::npos ? "" : r->corpo.substr(inicio, r->corpo.find("</svg>", inicio) - inicio);
        if (primeiro.find("<polyline") != std::string::npos || primeiro.find("<circle") != std::string::npos) break;
      }
      std::this_thread::sleep_for(500ms);
    }
    auto naoVista = teste::PedirHttp(e2e::kIpServidor, kPortaStatus, {"GET", "/unidade/250", ""},
                                     [this](const std::function<void()>& f) { NaUnidade(f); });
    statusNaoVista = naoVista ? naoVista->status : -1;
    NaUnidade([&] {
      Chromium c;
      if (!c.Iniciar(DiretorioTrabalho() + "/chromium-cdp", DiretorioTrabalho() + "/chromium-cdp.txt")) return;
      const std::string hora = c.Abrir(url("/"), kLargura, kAltura);
      if (!hora.empty()) medidasHora = c.Avaliar(hora, kMedirGraficos);
      const std::string unidade = c.Abrir(url("/unidade/3"), kLargura, kAltura);
      if (!unidade.empty()) medidasUnidade = c.Avaliar(unidade, kMedirGraficos);
      console = c.eventos;
      // The console check can see a refusal: an inline style under the same policy.
      const std::string recusa = c.Abrir(
          "data:text/html,<meta http-equiv=\\\"Content-Security-Policy\\\" content=\\\"default-src 'self'\\\">"
          "<p style=\\\"color:red\\\">x</p>",
          400, 300);
      controle = recusa.empty() ? "" : c.eventos;
      std::string saida;
      teste::Executar(argumentosChromium(DiretorioTrabalho() + "/chromium",
                                         {fmt::format("--window-size={},{}", kLargura, kAltura),
                                          "--screenshot=" + DiretorioTrabalho() + "/status.png", url("/")}),
                      saida, 90s);
      teste::Executar(argumentosChromium(DiretorioTrabalho() + "/chromium",
                                         {fmt::format("--window-size={},{}", kLargura, kAltura),
                                          "--screenshot=" + DiretorioTrabalho() + "/status-unidade.png",
                                          url("/unidade/3")}),
                      saida, 90s);
    });
    visto = true;
  });
  sim::Opcoes frota = Frota(16, 400, UINT64_MAX);
  frota.fracaoMalformada = 0.02;  // something for the invalid datagrams' chart, refused by the checks
  frota.defeitos = {sim::Defeito::Curto, sim::Defeito::Header, sim::Defeito::CRC};
  const sim::Resumo resumo = Simular(frota, [&](std::chrono::milliseconds t, sim::Simulador& f) {
    if (visto || t > kEspera + 150s) f.Parar();
  });
  olhar.join();

  ASSERT_FALSE(pagina.empty()) << "the page drew no line of the hour within 90 s";
  EXPECT_GT(resumo.novos, 1000u);
  EXPECT_GT(resumo.confirmados, 0u);
  EXPECT_EQ(statusNaoVista, 404);
  // Seven charts of the hour, each laid out at a readable size, with its
  // lines drawn and coloured by the sheet.
  const auto hora = lerMedidas(medidasHora);
  ASSERT_EQ(hora.size(), 7u) << medidasHora;
  for (std::size_t i = 0; i < hora.size(); ++i) {
    EXPECT_GE(hora[i].largura, 300) << i << ": " << medidasHora;
    EXPECT_GE(hora[i].altura, 90) << i << ": " << medidasHora;
  }
  for (std::size_t i : {0, 1, 3, 4}) {  // received, acks, backlog, connections: a value every step
    EXPECT_GT(hora[i].desenhos, 0) << i << ": " << medidasHora;
    EXPECT_EQ(hora[i].estilizado, 1) << i << ": " << medidasHora;
  }
  const auto unidade = lerMedidas(medidasUnidade);
  ASSERT_EQ(unidade.size(), 4u) << medidasUnidade;
  for (const MedidaGrafico& m : unidade) {
    EXPECT_GE(m.largura, 300) << medidasUnidade;
    EXPECT_GE(m.altura, 90) << medidasUnidade;
  }
  EXPECT_GT(unidade[0].desenhos, 0) << "keep-alives per minute: " << medidasUnidade;
  EXPECT_EQ(console.find("Content Security Policy"), std::string::npos) << console;
  EXPECT_NE(controle.find("Content Security Policy"), std::string::npos) << "the console check saw nothing:\n"
                                                                         << controle;
  for (const char* imagem : {"/status.png", "/status-unidade.png"}) {
    std::ifstream png(DiretorioTrabalho() + imagem, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(png)), std::istreambuf_iterator<char>());
    EXPECT_GT(bytes.size(), 20000u) << imagem;
  }
  // Kept for a look when TELVORA_CAPTURAS names a folder.
  if (const char* destino = std::getenv("TELVORA_CAPTURAS")) {
    EXPECT_EQ(std::system(fmt::format("cp {0}/status.png {0}/status-unidade.png {1}/", DiretorioTrabalho(), destino)
                              .c_str()),
              0);
  }
}

}  // namespace
}  // namespace telvora

// Two servers behind one floating address kept by keepalived, with the
// configuration and the check the package ships (dist/keepalived/), and
// the fleet sending to that address at the simulator's default
// retransmission settings. The active server is killed, then the other is
// stopped cleanly, then the first one is frozen (SIGSTOP) for longer than
// the units' patience and let go on, then the other one's link is cut:
// each time the standby takes the address, nothing acknowledged is lost or
// stored twice, and the fleet gives nothing up. The frozen one, resumed,
// stays the standby and drains what its socket held, storing it at most
// once and acknowledging none of it (all older than the units' window).
//
//   server namespace A                 unit namespace (the harness's)
//   10.218.0.10 veth0 ------------- rsa, port of br0 (10.218.0.2: the fleet)
//   10.218.0.11 veth0 ------------- rsb, port of br0; devdb at 10.213.0.2
//   server namespace B
//   10.218.0.100, the floating address, on one of the two veth0
//
// Each server namespace runs a telvora (bound to every address, its own
// working directory, the one devdb) and a keepalived; the harness's own
// server namespace stays unused. Every process is a child of the test
// with its own process group, killed when the test process dies, and the
// namespaces carry the harness's prefix, so a fixture that starts after a
// killed run removes them.
#include <ifaddrs.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "frota.h"
#include "support/http.h"
#include "telvora/udp.h"

namespace telvora::carga {
namespace {

using namespace std::chrono_literals;
using Relogio = std::chrono::steady_clock;

constexpr const char* kIpUnidades = "10.218.0.2";
constexpr const char* kFlutuante = "10.218.0.100";
// What the standby may take, at most, from the failure to holding the
// address; the shipped configuration takes about a second for a kill, a
// stop or a cut link, up to 2.5 s for a frozen server.
constexpr auto kAssumirEm = 5s;
constexpr std::uint16_t kPortaStatus = 9100;
// How long the frozen server stays frozen: well past the units' patience.
constexpr auto kCongelado = 20s;

std::string conteudo(const std::string& caminho) {
  std::ifstream in(caminho, std::ios::binary);
  std::stringstream texto;
  texto << in.rdbuf();
  return texto.str();
}

// The machine's load, for the figures: a late takeover on a loaded
// machine reads differently.
std::string carga() {
  std::string texto = conteudo("/proc/loadavg");
  return texto.substr(0, texto.find(' ', texto.find(' ', texto.find(' ') + 1) + 1));
}

int contar(const std::string& texto, std::string_view trecho) {
  int n = 0;
  for (auto p = texto.find(trecho); p != std::string::npos; p = texto.find(trecho, p + trecho.size())) ++n;
  return n;
}

// One program run in a network namespace, in a directory, its standard
// output and error appended to a file; a process group of its own, so that
// keepalived's VRRP child goes with it.
class Processo {
 public:
  Processo() = default;
  Processo(const Processo&) = delete;
  Processo& operator=(const Processo&) = delete;
  ~Processo() { Parar(SIGKILL); }

  void Iniciar(int fdNs, const std::string& diretorio, const std::vector<std::string>& argumentos,
               const std::vector<std::string>& ambiente, const std::string& saida) {
    ASSERT_FALSE(Rodando());
    std::vector<std::string> args = argumentos, env = ambiente;
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    for (auto& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0) << std::strerror(errno);
    if (pid == 0) {
      // Only async-signal-safe calls: the test process has other threads.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      setpgid(0, 0);
      if (setns(fdNs, CLONE_NEWNET) != 0 || chdir(diretorio.c_str()) != 0) _exit(126);
      const int fd = open(saida.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd < 0) _exit(126);
      dup2(fd, 1);
      dup2(fd, 2);
      const int nulo = open("/dev/null", O_RDONLY);
      if (nulo >= 0) dup2(nulo, 0);
      close_range(3, ~0U, 0);
      sigset_t nenhum;
      sigemptyset(&nenhum);
      sigprocmask(SIG_SETMASK, &nenhum, nullptr);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    pid_ = pid;
    status_.reset();
  }

  bool Rodando() {
    if (pid_ <= 0 || status_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }

  // Sends `sinal` to the process alone (SIGSTOP, SIGCONT): whether it ran.
  bool Sinalizar(int sinal) { return Rodando() && kill(pid_, sinal) == 0; }

  // Sends `sinal` to the group and waits for the process; after `limite`
  // the group is killed. Result: the exit status (128 + n for signal n),
  // -1 when it had to be killed or was never started.
  int Parar(int sinal, std::chrono::milliseconds limite = e2e::kLimite) {
    if (pid_ <= 0) return -1;
    if (Rodando()) {
      kill(-pid_, sinal);
      const auto fim = Relogio::now() + limite;
      while (Rodando() && Relogio::now() < fim) std::this_thread::sleep_for(5ms);
    }
    // What is left of the group (a child that outlived its parent) goes too.
    kill(-pid_, SIGKILL);
    if (Rodando()) {
      waitpid(pid_, nullptr, 0);
      status_ = -1;
    }
    return *status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// One of the two servers: its namespace with a link into the unit
// namespace's bridge, its telvora and its keepalived.
struct Lado {
  Lado(char n, std::string i, std::string p) : nome(n), ip(std::move(i)), porta(std::move(p)) {}
  const char nome;            // 'A' or 'B'
  const std::string ip;       // its own address on the bridge
  const std::string porta;    // its link's end in the unit namespace
  std::string ns;             // network namespace
  int fdNs = -1;
  std::string diretorio;      // telvora's working directory (and keepalived's files)
  Processo telvora;
  Processo keepalived;

  std::string Log() const { return conteudo(diretorio + "/vorn-telvora.log"); }
  std::string LogKeepalived() const { return conteudo(diretorio + "/keepalived.txt"); }

  // Whether the floating address is on its link now.
  bool Ativo() const {
    const int original = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (original < 0 || setns(fdNs, CLONE_NEWNET) != 0) std::abort();
    ifaddrs* lista = nullptr;
    bool tem = false;
    if (getifaddrs(&lista) == 0) {
      for (ifaddrs* i = lista; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        char texto[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, texto, sizeof texto);
        tem = tem || std::string_view(texto) == kFlutuante;
      }
      freeifaddrs(lista);
    }
    if (setns(original, CLONE_NEWNET) != 0) std::abort();
    close(original);
    return tem;
  }
};

class Reserva : public TesteFrota {
 protected:
  void SetUp() override {
    TesteFrota::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (access("/usr/sbin/keepalived", X_OK) != 0) GTEST_SKIP() << "keepalived is not installed (scripts/setup testes installs it)";
    ASSERT_NO_FATAL_FAILURE(DescreverCodigos());
    const std::string u = NamespaceDaUnidade();
    ASSERT_TRUE(e2e::RodarIp({"-n", u, "link", "add", "br0", "type", "bridge"}));
    ASSERT_TRUE(e2e::RodarIp({"-n", u, "addr", "add", std::string(kIpUnidades) + "/24", "dev", "br0"}));
    ASSERT_TRUE(e2e::RodarIp({"-n", u, "link", "set", "br0", "up"}));
    // The servers reach devdb, on the harness's address, through the unit
    // namespace, which owns that address.
    const std::string banco = ConfiguracaoBanco()[0].second;
    const std::string ipBanco = banco.substr(0, banco.find(','));
    for (Lado* l : {&a_, &b_}) {
      l->ns = fmt::format("tvs-{}-reserva-{}", getpid(), l->nome);
      l->diretorio = fmt::format("{}/servidor-{}", DiretorioTrabalho(), l->nome);
      std::filesystem::create_directories(l->diretorio + "/tmp");
      ASSERT_TRUE(e2e::RodarIp({"netns", "add", l->ns}));
      ASSERT_TRUE(e2e::RodarIp({"link", "add", "veth0", "netns", l->ns, "type", "veth", "peer", "name", l->porta,
                                "netns", u}));
      ASSERT_TRUE(e2e::RodarIp({"-n", u, "link", "set", l->porta, "master", "br0"}));
      ASSERT_TRUE(e2e::RodarIp({"-n", u, "link", "set", l->porta, "up"}));
      ASSERT_TRUE(e2e::RodarIp({"-n", l->ns, "addr", "add", l->ip + "/24", "dev", "veth0"}));
      ASSERT_TRUE(e2e::RodarIp({"-n", l->ns, "link", "set", "lo", "up"}));
      ASSERT_TRUE(e2e::RodarIp({"-n", l->ns, "link", "set", "veth0", "up"}));
      ASSERT_TRUE(e2e::RodarIp({"-n", l->ns, "route", "add", ipBanco, "via", kIpUnidades}));
      l->fdNs = open(("/run/netns/" + l->ns).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(l->fdNs, 0) << std::strerror(errno);
      std::string dotEnv;
      for (const auto& [chave, valor] : ConfiguracaoBanco()) dotEnv += chave + "='" + valor + "'\n";
      // Its metrics, read from the units' side: what a resumed server
      // acknowledged and held back.
      dotEnv += fmt::format("STATUS_ADDR={}:{}\n", l->ip, kPortaStatus);
      std::ofstream(l->diretorio + "/.env") << dotEnv;
    }
    // keepalived runs the check as nobody, which must reach it.
    std::filesystem::permissions(DiretorioTrabalho(), std::filesystem::perms::owner_all |
                                                          std::filesystem::perms::group_exec |
                                                          std::filesystem::perms::others_exec);
    ASSERT_NO_FATAL_FAILURE(ConfigurarKeepalived(a_, b_));
    ASSERT_NO_FATAL_FAILURE(ConfigurarKeepalived(b_, a_));
  }

  void TearDown() override {
    for (Lado* l : {&a_, &b_}) {
      l->keepalived.Parar(SIGTERM, 3s);
      l->telvora.Parar(SIGKILL);
      if (!l->diretorio.empty()) e2e::FalharSeRelatar(conteudo(l->diretorio + "/console.txt"));
      if (HasFailure() && !l->diretorio.empty()) {
        const std::string log = l->Log();
        fmt::print("---- server {0}: keepalived ----\n{1}---- server {0}: end of its log ----\n{2}\n", l->nome,
                   l->LogKeepalived(), log.substr(log.size() - std::min<std::size_t>(log.size(), 4000)));
      }
      if (l->fdNs >= 0) close(l->fdNs);
      if (!l->ns.empty()) (void)e2e::RodarIp({"netns", "del", l->ns});
    }
    TesteFrota::TearDown();
  }

  // The shipped configuration with this side's interface and addresses in
  // place of the example's, and its check the binary under test, copied
  // where keepalived's script security accepts it and nobody reaches it.
  void ConfigurarKeepalived(const Lado& l, const Lado& outro) {
    const std::string exemplo = std::string(TELVORA_SOURCE_DIR) + "/dist/keepalived/";
    const std::string verificacao = l.diretorio + "/telvora";
    std::filesystem::copy_file(TELVORA_BINARY, verificacao);
    std::string texto = conteudo(exemplo + "telvora-keepalived.conf");
    const std::pair<std::string, std::string> trocas[] = {{"/usr/bin/telvora", verificacao},
                                                          {"interface eth0", "interface veth0"},
                                                          {"10.20.0.11", l.ip},
                                                          {"10.20.0.12", outro.ip},
                                                          {"10.20.0.10", kFlutuante}};
    for (const auto& [de, para] : trocas) {
      ASSERT_NE(texto.find(de), std::string::npos) << "the example has no " << de;
      for (auto p = texto.find(de); p != std::string::npos; p = texto.find(de, p + para.size()))
        texto.replace(p, de.size(), para);
    }
    std::ofstream(l.diretorio + "/keepalived.conf") << texto;
  }

  void IniciarTelvora(Lado& l) {
    l.telvora.Iniciar(l.fdNs, l.diretorio, {TELVORA_BINARY}, e2e::AmbienteDoServidor({{"TMPDIR", l.diretorio + "/tmp"}}),
                      l.diretorio + "/console.txt");
  }

  void IniciarKeepalived(Lado& l) {
    const std::string d = l.diretorio + "/";
    l.keepalived.Iniciar(l.fdNs, l.diretorio,
                         {"/usr/sbin/keepalived", "--vrrp", "--dont-fork", "--log-console", "--log-detail",
                          "--use-file=" + d + "keepalived.conf", "--pid=" + d + "keepalived.pid",
                          // Every pid file of its own: 2.3 (Debian 13) takes the BFD
                          // one, /run/bfd.pid, even with --vrrp, and the second
                          // server's keepalived then ends as "already running".
                          "--vrrp_pid=" + d + "vrrp.pid", "--bfd_pid=" + d + "bfd.pid",
                          "--checkers_pid=" + d + "checkers.pid"},
                         {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, d + "keepalived.txt");
  }

  // Waits until `condicao` holds, at most `limite`, emptying devdb's
  // request log meanwhile; result: how long it took, nullopt on time-out.
  std::optional<std::chrono::milliseconds> Esperar(const std::function<bool()>& condicao,
                                                   std::chrono::milliseconds limite = e2e::kLimite) {
    const auto inicio = Relogio::now();
    while (!condicao()) {
      if (Relogio::now() - inicio > limite) return std::nullopt;
      Banco().LimparRequisicoes();
      std::this_thread::sleep_for(10ms);
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(Relogio::now() - inicio);
  }

  // Waits for the `vezes`-th start of the side's three services.
  ::testing::AssertionResult Escutando(const Lado& l, int vezes) {
    const auto r = Esperar([&] {
      const std::string log = l.Log();
      return contar(log, "Monitorando KeepAlive na porta 10024...") >= vezes &&
             contar(log, "Monitorando Ocorrencias na porta 10025...") >= vezes &&
             contar(log, "Monitorando Amostras na porta 10026...") >= vezes;
    });
    if (r) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "server " << l.nome << " did not listen (start " << vezes << ")";
  }

  // Waits until keepalived of `l` has entered the standby state `vezes` times.
  ::testing::AssertionResult VoltouComoReserva(const Lado& l, int vezes) {
    if (Esperar([&] { return contar(l.LogKeepalived(), "Entering BACKUP STATE") >= vezes; }))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "keepalived of " << l.nome << " is not back as the standby";
  }

  // A counter of the side's metrics, summed over its services; -1 when the
  // page could not be read.
  double Contador(const Lado& l, const std::string& nome) {
    std::optional<teste::RespostaHttp> r;
    NaUnidade([&] { r = teste::PedirHttp(l.ip, kPortaStatus, {"GET", "/metrics", ""}); });
    if (!r || r->status != 200) return -1;
    double soma = 0;
    for (const auto& [amostra, valor] : teste::LerAmostrasPrometheus(r->corpo))
      if (amostra.rfind(nome + "{", 0) == 0) soma += valor;
    return soma;
  }

  // How often either keepalived took the address so far.
  int Assuncoes() const {
    return contar(a_.LogKeepalived(), "Entering MASTER STATE") + contar(b_.LogKeepalived(), "Entering MASTER STATE");
  }

  // Both servers up and one of them holding the address.
  void IniciarPar() {
    for (Lado* l : {&a_, &b_}) {
      IniciarTelvora(*l);
      ASSERT_TRUE(Escutando(*l, 1));
    }
    for (Lado* l : {&a_, &b_}) IniciarKeepalived(*l);
    ASSERT_TRUE(Esperar([&] { return a_.Ativo() != b_.Ativo(); })) << "neither server took the address";
  }

  Lado a_{'A', "10.218.0.10", "rsa"};
  Lado b_{'B', "10.218.0.11", "rsb"};
};

TEST_F(Reserva, OutroAssumeSemPerderNada) {
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_NO_FATAL_FAILURE(IniciarPar());
  const int assuncoes = Assuncoes();

  const int unidades = 256;
  auto opcoes = Frota(unidades, 400, UINT64_MAX);
  opcoes.servidor = kFlutuante;
  struct Caso {
    const char* nome;
    std::chrono::milliseconds tempo{-1};
  };
  std::array<Caso, 4> casos{{{"SIGKILL"}, {"SIGTERM"}, {"SIGSTOP"}, {"link cut"}}};
  bool feito = false, parada = false;
  std::optional<Relogio::time_point> fim;
  // The frozen server's acknowledgements just before its stop and once it
  // drained its socket as the standby, and what it held back as stale.
  double confirmadasAntes = -1, confirmadasDepois = -1, vencidas = -1;
  const sim::Resumo resumo = Simular(opcoes, [&](std::chrono::milliseconds t, sim::Simulador& frota) {
    if (fim) {
      // Once: what still waits gets its tries.
      if (!parada && Relogio::now() >= *fim) frota.Parar();
      parada = parada || Relogio::now() >= *fim;
      return;
    }
    if (feito || t < 3s) return;
    feito = true;
    // Whatever goes wrong below, the fleet stops sending once it returns.
    fim = Relogio::now() + 2s;
    // A datagram whose send the failure lost goes out again for at most
    // the units' whole patience; the next failure waits until then, so
    // that no datagram meets two of them.
    const auto paciencia = opcoes.prazo * opcoes.tentativas + 1s;
    Relogio::time_point inicio = Relogio::now() - paciencia;
    auto assumir = [&](Caso& caso, Lado& caiu, Lado& outro, const std::function<void()>& falha) {
      Esperar([&] { return Relogio::now() - inicio >= paciencia; });
      ASSERT_TRUE(caiu.Ativo()) << caso.nome << ": server " << caiu.nome << " is not the active one";
      inicio = Relogio::now();
      falha();
      ASSERT_TRUE(Esperar([&] { return outro.Ativo(); }, 10s)) << caso.nome << ": server " << outro.nome
                                                                 << " did not take the address";
      caso.tempo = std::chrono::duration_cast<std::chrono::milliseconds>(Relogio::now() - inicio);
      ASSERT_TRUE(Esperar([&] { return !caiu.Ativo(); }, 5s)) << caso.nome << ": both hold the address";
    };
    Lado& primeiro = a_.Ativo() ? a_ : b_;
    Lado& segundo = a_.Ativo() ? b_ : a_;
    // The active one killed, then back as the standby.
    ASSERT_NO_FATAL_FAILURE(assumir(casos[0], primeiro, segundo,
                                    [&] { EXPECT_EQ(primeiro.telvora.Parar(SIGKILL), 128 + SIGKILL); }));
    const int reservas = contar(primeiro.LogKeepalived(), "Entering BACKUP STATE");
    IniciarTelvora(primeiro);
    ASSERT_TRUE(Escutando(primeiro, 2));
    ASSERT_TRUE(VoltouComoReserva(primeiro, reservas + 1));
    // The other one stopped as the service manager stops it, then back.
    ASSERT_NO_FATAL_FAILURE(assumir(casos[1], segundo, primeiro,
                                    [&] { EXPECT_EQ(segundo.telvora.Parar(SIGTERM), 0); }));
    const int reservasSegundo = contar(segundo.LogKeepalived(), "Entering BACKUP STATE");
    IniciarTelvora(segundo);
    ASSERT_TRUE(Escutando(segundo, 2));
    ASSERT_TRUE(VoltouComoReserva(segundo, reservasSegundo + 1));
    // The first one frozen, as a wedged process or a swapping machine is,
    // its ports still held; then let go on, back as the standby.
    const int reservasCongelado = contar(primeiro.LogKeepalived(), "Entering BACKUP STATE");
    ASSERT_NO_FATAL_FAILURE(assumir(casos[2], primeiro, segundo, [&] {
      confirmadasAntes = Contador(primeiro, "telvora_acks_sent_total");
      ASSERT_TRUE(primeiro.telvora.Sinalizar(SIGSTOP));
    }));
    Esperar([&] { return Relogio::now() - inicio >= kCongelado; }, kCongelado + 1s);
    ASSERT_TRUE(primeiro.telvora.Sinalizar(SIGCONT));
    ASSERT_TRUE(VoltouComoReserva(primeiro, reservasCongelado + 1));
    EXPECT_TRUE(segundo.Ativo()) << "SIGCONT: server " << segundo.nome << " lost the address";
    // What its socket held is handled as its workers get to it, which on a
    // busy machine may take longer than the next failure's wait.
    Esperar([&] { return Contador(primeiro, "telvora_stale_unacknowledged_total") > 0; }, e2e::kLimite);
    // The other one's link cut at the switch: its server runs on, alone.
    ASSERT_NO_FATAL_FAILURE(assumir(casos[3], segundo, primeiro, [&] {
      confirmadasDepois = Contador(primeiro, "telvora_acks_sent_total");
      vencidas = Contador(primeiro, "telvora_stale_unacknowledged_total");
      EXPECT_TRUE(e2e::RodarIp({"-n", NamespaceDaUnidade(), "link", "set", segundo.porta, "down"}));
    }));
    fim = inicio + paciencia;
  });
  ASSERT_FALSE(HasFatalFailure());
  const Conferencia c = Conferir(resumo, unidades);
  fmt::print(
      "takeover: {} ms after SIGKILL, {} ms after SIGTERM, {} ms after SIGSTOP, {} ms after the link cut (at most {} "
      "s); load {}\n",
      casos[0].tempo.count(), casos[1].tempo.count(), casos[2].tempo.count(), casos[3].tempo.count(),
      std::chrono::duration_cast<std::chrono::seconds>(kAssumirEm).count(), carga());
  fmt::print("{}{}\n", sim::TextoResumo(resumo), Descrever(c));

  for (const Caso& caso : casos) {
    EXPECT_GE(caso.tempo.count(), 0) << caso.nome;
    EXPECT_LE(caso.tempo, kAssumirEm) << caso.nome;
  }
  fmt::print("after SIGCONT: {} stale datagrams stored unacknowledged, {} acknowledgements sent\n", vencidas,
             confirmadasDepois - confirmadasAntes);
  // It held its socket's datagrams for 20 s: the units had sent them to
  // the other server since, or given them up.
  EXPECT_GT(vencidas, 0);
  EXPECT_GE(confirmadasAntes, 0);
  // Those acknowledged between the reading and the stop at most.
  EXPECT_LT(confirmadasDepois - confirmadasAntes, 50);
  // One move of the address per failure, none for the load.
  EXPECT_EQ(Assuncoes() - assuncoes, static_cast<int>(casos.size())) << "load " << carga();
  EXPECT_TRUE(resumo.Completo()) << sim::TextoResumo(resumo);
  EXPECT_TRUE(c.Exata()) << Descrever(c);
  EXPECT_GT(c.faixasConfirmadas, 0u);
  EXPECT_GT(c.ocorrenciasConfirmadas, 0u);
  // The failures cut acknowledgements off, so the units had to send again.
  EXPECT_GT(resumo.retransmissoes, 0u);

  // The acknowledgement comes from the address the unit wrote to, not
  // from the active server's own: a firewall or NAT between them lets
  // only that one through.
  std::shared_ptr<SocketUDP> unidade;
  NaUnidade([&] {
    auto s = SocketUDP::Abrir(sim::kPortaUnidade);
    ASSERT_TRUE(s) << s.erro().texto;
    unidade = std::move(s).valor();
  });
  ASSERT_TRUE(unidade);
  ASSERT_TRUE(unidade->LimitarEspera(e2e::kLimite));
  const sim::Bytes evento = sim::MontarOcorrencia(0, kCodigos[0], sim::Instante{1, 1, 25, 0, 0, 0});
  ASSERT_TRUE(unidade->Enviar(evento, Endereco::DeTexto(kFlutuante).valor(), sim::kPortaOcorrencia));
  std::array<std::uint8_t, 64> buffer{};
  Endereco de;
  const auto n = unidade->Receber(buffer, de);
  ASSERT_TRUE(n) << "no acknowledgement: " << n.erro().texto;
  EXPECT_EQ(sim::Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n.valor())),
            (sim::Bytes{sim::kHeaderOcorrencia, 0, evento[11], evento[12]}));
  EXPECT_EQ(de.TextoIP(), kFlutuante);
  EXPECT_EQ(de.Porta(), sim::kPortaOcorrencia);
}

// The fleet at full rate for a while, no failure: the address never moves,
// also beside a CPU hog (the check is one datagram, answered at once).
// TELVORA_RESERVA_SEGUNDOS sets the run's length (15 s by default).
TEST_F(Reserva, CargaNaoMudaOEndereco) {
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_NO_FATAL_FAILURE(IniciarPar());
  const int assuncoes = Assuncoes();
  const bool aAtivo = a_.Ativo();
  const char* ambiente = std::getenv("TELVORA_RESERVA_SEGUNDOS");
  const auto duracao = std::chrono::seconds(ambiente != nullptr ? std::atoi(ambiente) : 15);
  const int unidades = 256;
  auto opcoes = Frota(unidades, 400, static_cast<std::uint64_t>(400 * duracao.count()));
  opcoes.servidor = kFlutuante;
  const sim::Resumo resumo = Simular(opcoes);
  const Conferencia c = Conferir(resumo, unidades);
  fmt::print("steady {} s: {} moves of the address; load {}\n{}{}\n", duracao.count(), Assuncoes() - assuncoes,
             carga(), sim::TextoResumo(resumo), Descrever(c));
  EXPECT_EQ(Assuncoes(), assuncoes) << "the address moved under load " << carga();
  EXPECT_EQ(a_.Ativo(), aAtivo);
  EXPECT_TRUE(resumo.Completo()) << sim::TextoResumo(resumo);
  EXPECT_TRUE(c.Exata()) << Descrever(c);
}

// Both servers active at once, as when VRRP between them is blocked while
// the units reach both: the floating address on both, and the units'
// frames to it flooded to both ports of the bridge (a broadcast link-layer
// address), so each datagram reaches both servers at the same moment and
// both store it and answer. Every event and lane is still stored once:
// the lanes' key refuses a second row, the events' insert tests again
// under its locks.
TEST_F(Reserva, DoisAtivosGravamCadaRegistroUmaVez) {
  if (IsSkipped() || HasFatalFailure()) return;
  for (Lado* l : {&a_, &b_}) {
    IniciarTelvora(*l);
    ASSERT_TRUE(Escutando(*l, 1));
    ASSERT_TRUE(e2e::RodarIp({"-n", l->ns, "addr", "add", std::string(kFlutuante) + "/24", "dev", "veth0"}));
  }
  ASSERT_TRUE(e2e::RodarIp({"-n", NamespaceDaUnidade(), "neigh", "replace", kFlutuante, "lladdr",
                            "ff:ff:ff:ff:ff:ff", "dev", "br0", "nud", "permanent"}));
  const int unidades = 256;
  auto opcoes = Frota(unidades, 400, 8000);
  opcoes.servidor = kFlutuante;
  const sim::Resumo resumo = Simular(opcoes);
  const Conferencia c = Conferir(resumo, unidades);
  const auto linhas = [](const Lado& l, std::string_view trecho) { return contar(l.Log(), trecho); };
  fmt::print("two active: server A stored {} sample batches, B {}; load {}\n", linhas(a_, "Batch gravado com sucesso"),
             linhas(b_, "Batch gravado com sucesso"), carga());
  fmt::print("{}{}\n", sim::TextoResumo(resumo), Descrever(c));
  // Both did store: the datagrams reached both.
  for (const Lado* l : {&a_, &b_})
    EXPECT_GT(linhas(*l, "Batch gravado com sucesso"), 0) << "server " << l->nome << " stored no sample";
  EXPECT_TRUE(resumo.Completo()) << sim::TextoResumo(resumo);
  EXPECT_TRUE(c.Exata()) << Descrever(c);
  EXPECT_GT(c.ocorrenciasConfirmadas, 0u);
  // Every datagram was answered by both: one of each pair matched nothing.
  EXPECT_GT(resumo.confirmacoesSemPar, 0u);
}

}  // namespace
}  // namespace telvora::carga

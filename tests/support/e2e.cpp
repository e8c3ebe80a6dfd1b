#include "support/e2e.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <poll.h>
#include <regex.h>
#include <sched.h>
#include <spawn.h>
#include <strings.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace telvora::e2e {

namespace {

// These names are relative to diretorio_, the server's working directory. The two console files
// are created by the redirections in IniciarServidor, the log by the server itself.
constexpr const char* kArquivoLog = "vorn-telvora.log";
constexpr const char* kArquivoConsole = "console.txt";
constexpr const char* kArquivoErro = "erro.txt";
// Given both to devdb's options in SetUp and to the server's settings in ConfiguracaoBanco, so the
// two sides agree.
constexpr const char* kUsuario = "telvora";
constexpr const char* kSenha = "telvora-dev";
constexpr const char* kBase = "telvora";
// The value that lets the FreeTDS driver talk to devdb, which has no TLS.
constexpr const char* kEncrypt = "disable";
// Where "ip netns add" puts one entry per named namespace; opening an entry gives the descriptor
// that setns needs.
constexpr const char* kDirNetns = "/run/netns";

// Runs a program with its arguments, without a shell. Result: its exit
// status, or -1 when it could not be started; its standard error in `erro`.
int executar(const std::vector<std::string>& argumentos, std::string* erro = nullptr) {
  // The pointers borrow the strings of `argumentos`, which outlive the call; the const_cast is
  // there because posix_spawnp takes char* elements.
  std::vector<char*> argv;
  for (const auto& a : argumentos) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Standard error goes to a file and not to a pipe, so a talkative child cannot block on a full
  // pipe while this side sits in waitpid. Unlinked at once, the file vanishes with its last
  // descriptor.
  char arquivoErro[] = "/tmp/telvora-e2e-stderr-XXXXXX";
  int fdErro = mkstemp(arquivoErro);
  if (fdErro >= 0) unlink(arquivoErro);
  posix_spawn_file_actions_t acoes;
  posix_spawn_file_actions_init(&acoes);
  posix_spawn_file_actions_addopen(&acoes, 1, "/dev/null", O_WRONLY, 0);
  if (fdErro >= 0) {
    posix_spawn_file_actions_adddup2(&acoes, fdErro, 2);
  } else {
    posix_spawn_file_actions_addopen(&acoes, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  // The result is an error number, zero for success. The program is looked up in PATH.
  int falha = posix_spawnp(&pid, argv[0], &acoes, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&acoes);
  int status = 0;
  if (falha == 0) {
    // A signal may interrupt the wait; giving up then would leave the child unreaped and `status`
    // at its initial zero, which reads as success.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (erro != nullptr && fdErro >= 0) {
    erro->clear();
    char bloco[512];
    ssize_t n = 0;
    // The child wrote through a duplicate of this descriptor, so the shared file offset stands at
    // the end. pread takes its own offset, the bytes gathered so far: 700 bytes arrive as 512 from
    // offset 0, then 188 from offset 512, then 0 ends the loop.
    while ((n = pread(fdErro, bloco, sizeof bloco, static_cast<off_t>(erro->size()))) > 0)
      erro->append(bloco, static_cast<std::size_t>(n));
  }
  if (fdErro >= 0) close(fdErro);
  if (falha != 0) return -1;
  // Death by a signal is reported as -1 too, like a failed start.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Namespaces "tvs-<pid>-<n>" / "tvu-<pid>-<n>" of test processes that are
// gone (killed by a time-out, say) would stay forever; remove them once per
// process.
void removerNamespacesOrfaos() {
  // exchange hands back the old value, so just one caller gets past this line even when several
  // threads arrive together.
  static std::atomic<bool> feito{false};
  if (feito.exchange(true)) return;
  DIR* dir = opendir(kDirNetns);
  if (dir == nullptr) return;
  // Names are gathered first and deleted after closedir, so the directory does not change while it
  // is being read.
  std::vector<std::string> orfaos;
  while (dirent* e = readdir(dir)) {
    std::string nome = e->d_name;
    if (nome.rfind("tvs-", 0) != 0 && nome.rfind("tvu-", 0) != 0) continue;
    // Both prefixes are four characters long, and strtol stops at the next hyphen: "tvs-4711-2"
    // gives 4711.
    long pid = std::strtol(nome.c_str() + 4, nullptr, 10);
    // Signal 0 delivers nothing and just tests for the process. ESRCH alone proves it gone;
    // another error, such as EPERM, means that it exists, and its namespaces stay.
    if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) orfaos.push_back(nome);
  }
  closedir(dir);
  for (const auto& nome : orfaos) executar({"ip", "netns", "del", nome});
}

// `ip` has to be a dotted IPv4 literal, as no name is resolved; `porta` comes in host byte order.
sockaddr_in enderecoIpv4(const char* ip, std::uint16_t porta) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(porta);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// A socket belongs for life to the network namespace its thread is in when it is created, so
// callers switch namespace first. On failure the result is -1 and `erro` names the step.
int abrirUdp(const char* ip, std::uint16_t porta, std::string& erro) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    erro = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  sockaddr_in a = enderecoIpv4(ip, porta);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // The text is built before close, which may overwrite errno.
    erro = std::string("bind ") + ip + ":" + std::to_string(porta) + ": " + std::strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

// A POSIX extended regular expression (std::regex trips the compiler's
// uninitialised-use warnings in sanitizer builds).
class Regex {
 public:
  explicit Regex(const std::string& padrao) {
    // REG_NOSUB because callers ask just whether a line matches, not where.
    valida_ = regcomp(&re_, padrao.c_str(), REG_EXTENDED | REG_NOSUB) == 0;
  }
  ~Regex() {
    // After a failed regcomp the contents of re_ are undefined and must not be freed.
    if (valida_) regfree(&re_);
  }
  // re_ owns memory allocated by regcomp; a copy would free it twice.
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  bool valida() const { return valida_; }
  bool casa(const std::string& texto) const {
    // The pattern may match anywhere in the text unless it carries its own anchors. An invalid
    // pattern matches nothing.
    return valida_ && regexec(&re_, texto.c_str(), 0, nullptr, 0) == 0;
  }

 private:
  regex_t re_{};
  bool valida_ = false;
};

// Keeps the tail, where the events nearest the failure stand. The limit counts bytes, without the
// leading mark, and the cut may fall inside a line.
std::string fimDoTexto(const std::string& texto, std::size_t maximo = 6000) {
  if (texto.size() <= maximo) return texto;
  return "...\n" + texto.substr(texto.size() - maximo);
}

}  // namespace

const char* SemNamespaces() {
  if (geteuid() != 0) return "needs root for network namespaces";
  std::ifstream status("/proc/self/status");
  unsigned long long efetivas = 0;
  for (std::string linha; std::getline(status, linha);) {
    if (linha.starts_with("CapEff:")) efetivas = std::stoull(linha.substr(7), nullptr, 16);
  }
  constexpr unsigned long long kPrecisa = (1ULL << CAP_NET_ADMIN) | (1ULL << CAP_SYS_ADMIN);
  if ((efetivas & kPrecisa) != kPrecisa) return "needs CAP_SYS_ADMIN and CAP_NET_ADMIN for network namespaces";
  return nullptr;
}

::testing::AssertionResult RodarIp(const std::vector<std::string>& argumentos) {
  std::vector<std::string> comando{"ip"};
  comando.insert(comando.end(), argumentos.begin(), argumentos.end());
  std::string erro;
  int status = executar(comando, &erro);
  // Parallel first uses of "ip netns add" on a fresh machine race to set up
  // /run/netns; the loser succeeds when it tries again.
  for (int tentativa = 0; status != 0 && argumentos[0] == "netns" && tentativa < 3; ++tentativa) {
    std::this_thread::sleep_for(50ms);
    status = executar(comando, &erro);
  }
  if (status == 0) return ::testing::AssertionSuccess();
  std::string texto;
  for (const auto& a : comando) texto += a + " ";
  return ::testing::AssertionFailure() << texto << "ended with status " << status << ": " << erro;
}

std::vector<std::string> AmbienteDoServidor(const std::vector<std::pair<std::string, std::string>>& variaveis) {
  // The test process's own settings must not leak into the server: an
  // inherited variable would win over the generated ".env".
  static const char* const kProprias[] = {"DB_SERVER",  "DB_DATABASE", "DB_USERNAME",
                                          "DB_PASSWORD", "DB_ENCRYPT", "DB_TRUST_SERVER_CERTIFICATE",
                                          "DEBUG"};
  std::vector<std::string> ambiente;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    const std::string_view nome = v.substr(0, v.find('='));
    bool propria = false;
    for (const char* p : kProprias) propria = propria || nome == p;
    for (const auto& [chave, valor] : variaveis) propria = propria || nome == chave;
    if (!propria) ambiente.emplace_back(v);
  }
  for (const auto& [chave, valor] : variaveis) ambiente.push_back(chave + "=" + valor);
  return ambiente;
}

void FalharSeRelatar(const std::string& console) {
  for (const char* relato : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                             "WARNING: ThreadSanitizer"}) {
    if (console.find(relato) != std::string::npos) ADD_FAILURE() << "the server's console reports " << relato;
  }
}

// Writes the CRC of the first `cobertos` bytes at `posicao`, high byte first, growing the datagram
// with zeros if needed. `cobertos` must not exceed the size after that growth, because the span is
// not checked.
void GravarCRC(Bytes& datagrama, std::size_t cobertos, std::size_t posicao) {
  if (datagrama.size() < posicao + 2) datagrama.resize(posicao + 2);
  std::uint16_t crc = CalcularCRC(std::span<const std::uint8_t>(datagrama.data(), cobertos));
  datagrama[posicao] = ByteAlto(crc);
  datagrama[posicao + 1] = ByteBaixo(crc);
}

Bytes DatagramaKeepAlive(int unidade, int versao, int fonte1, int fonte2, int bateria1,
                         int bateria2) {
  // The casts keep the low eight bits, so a test can pass out-of-range values: 256 is sent as 0
  // and -1 as 255.
  Bytes d{0x2E,
          static_cast<std::uint8_t>(unidade),
          static_cast<std::uint8_t>(versao),
          static_cast<std::uint8_t>(fonte1),
          static_cast<std::uint8_t>(fonte2),
          static_cast<std::uint8_t>(bateria1),
          static_cast<std::uint8_t>(bateria2)};
  // The CRC covers bytes 0 to 6 and lands in bytes 7 and 8, making nine bytes in all.
  GravarCRC(d, 7, 7);
  return d;
}

bool MenorSemCaixa::operator()(const std::string& a, const std::string& b) const {
  // Two spellings that differ just in case compare as equivalent, so an ordered container using
  // this treats them as one key.
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

TesteE2E::TesteE2E(bool portaDaUnidade) : portaDaUnidade_(portaDaUnidade) {}
TesteE2E::~TesteE2E() = default;

void TesteE2E::SetUp() {
  if (const char* motivo = SemNamespaces()) GTEST_SKIP() << "end-to-end tests: " << motivo;
  removerNamespacesOrfaos();

  static std::atomic<int> sequencia{0};
  const std::string sufixo = std::to_string(getpid()) + "-" + std::to_string(sequencia++);
  nsServidor_ = "tvs-" + sufixo;
  nsUnidade_ = "tvu-" + sufixo;
  ASSERT_TRUE(RodarIp({"netns", "add", nsServidor_}));
  ASSERT_TRUE(RodarIp({"netns", "add", nsUnidade_}));
  // Both ends are created inside their namespaces, so the interface names
  // never meet those of another test.
  ASSERT_TRUE(RodarIp({"link", "add", "veth0", "netns", nsServidor_, "type", "veth", "peer", "name",
                       "veth1", "netns", nsUnidade_}));
  ASSERT_TRUE(RodarIp({"-n", nsServidor_, "addr", "add", std::string(kIpServidor) + "/30", "dev",
                       "veth0"}));
  ASSERT_TRUE(RodarIp({"-n", nsUnidade_, "addr", "add", std::string(kIpUnidade) + "/30", "dev",
                       "veth1"}));
  for (const auto& [ns, dev] : {std::pair{nsServidor_, "veth0"}, std::pair{nsUnidade_, "veth1"}}) {
    ASSERT_TRUE(RodarIp({"-n", ns, "link", "set", "lo", "up"}));
    ASSERT_TRUE(RodarIp({"-n", ns, "link", "set", dev, "up"}));
  }
  fdNsServidor_ = open((std::string(kDirNetns) + "/" + nsServidor_).c_str(), O_RDONLY | O_CLOEXEC);
  fdNsUnidade_ = open((std::string(kDirNetns) + "/" + nsUnidade_).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fdNsServidor_, 0) << std::strerror(errno);
  ASSERT_GE(fdNsUnidade_, 0) << std::strerror(errno);

  char modelo[] = "/tmp/telvora-e2e-XXXXXX";
  ASSERT_NE(mkdtemp(modelo), nullptr) << std::strerror(errno);
  diretorio_ = modelo;

  devdb::Opcoes opcoes = opcoesBanco_;
  opcoes.endereco = kIpUnidade;
  opcoes.usuario = kUsuario;
  opcoes.senha = kSenha;
  opcoes.banco = kBase;
  AjustarBanco(opcoes);
  banco_ = std::make_unique<devdb::Servidor>(opcoes);
  std::string erro;
  bool iniciado = false;
  NaUnidade([&] { iniciado = banco_->Iniciar(&erro); });
  ASSERT_TRUE(iniciado) << "devdb: " << erro;

  if (portaDaUnidade_) {
    ASSERT_GE(socketDaUnidade(kPortaConfirmacao), 0);
  }
}

void TesteE2E::TearDown() {
  if (servidor_ > 0 && !status_) {
    kill(servidor_, SIGKILL);
    EsperarFim(kLimite);
  }
  // A sanitizer build of the server reports on its console; any report
  // fails the test that provoked it.
  if (!diretorio_.empty()) {
    FalharSeRelatar(lerArquivo(kArquivoConsole) + lerArquivo(kArquivoErro));
  }
  if (HasFailure() && !diretorio_.empty()) {
    std::cout << "---- at the end of the test: " << CargaDaMaquina() << " ----\n";
    std::cout << "---- " << kArquivoLog << " ----\n"
              << fimDoTexto(lerArquivo(kArquivoLog)) << "---- end of log ----\n";
    // The console repeats the log; show only what the log lacks (sanitizer
    // reports, crashes).
    const Regex linhaDeLog("^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2},[0-9]{3} - ");
    std::istringstream console(lerArquivo(kArquivoConsole));
    std::string resto;
    for (std::string linha; std::getline(console, linha);)
      if (!linhaDeLog.casa(linha)) resto += linha + "\n";
    if (!resto.empty())
      std::cout << "---- console, other than log lines ----\n"
                << fimDoTexto(resto) << "---- end of console ----\n";
  }
  for (auto& [porta, fd] : socketsUnidade_) close(fd);
  socketsUnidade_.clear();
  for (int fd : portasOcupadas_) close(fd);
  portasOcupadas_.clear();
  banco_.reset();
  removerNamespaces();
  if (!diretorio_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(diretorio_, ec);
    diretorio_.clear();
  }
}

void TesteE2E::removerNamespaces() {
  // The descriptors would also hold the namespaces after "ip netns del" had removed their names.
  if (fdNsServidor_ >= 0) close(fdNsServidor_);
  if (fdNsUnidade_ >= 0) close(fdNsUnidade_);
  fdNsServidor_ = fdNsUnidade_ = -1;
  // Removing one namespace takes the veth pair with it.
  if (!nsServidor_.empty()) executar({"ip", "netns", "del", nsServidor_});
  if (!nsUnidade_.empty()) executar({"ip", "netns", "del", nsUnidade_});
  nsServidor_.clear();
  nsUnidade_.clear();
}

devdb::Servidor& TesteE2E::Banco() { return *banco_; }

::testing::AssertionResult TesteE2E::AdicionarEndereco(bool noServidor, const std::string& cidr) {
  std::vector<std::string> argumentos{"-n", noServidor ? nsServidor_ : nsUnidade_, "addr", "add", cidr, "dev",
                                      noServidor ? "veth0" : "veth1"};
  if (cidr.find(':') != std::string::npos) argumentos.push_back("nodad");
  return RodarIp(argumentos);
}

std::vector<std::pair<std::string, std::string>> TesteE2E::ConfiguracaoBanco() const {
  // SQL Server notation, host and port separated by a comma. The port is asked of devdb, so it
  // must have been started.
  return {{"DB_SERVER", std::string(kIpUnidade) + "," + std::to_string(banco_->Porta())},
          {"DB_DATABASE", kBase},
          {"DB_USERNAME", kUsuario},
          {"DB_PASSWORD", kSenha},
          {"DB_ENCRYPT", kEncrypt}};
}

std::vector<devdb::Requisicao> TesteE2E::RequisicoesCom(std::string_view trecho) {
  std::vector<devdb::Requisicao> achadas;
  for (auto& r : Banco().Requisicoes())
    if (r.texto.find(trecho) != std::string::npos) achadas.push_back(std::move(r));
  return achadas;
}

// A missing table fails the test, while an empty one just gives no records; both return an empty
// vector. In a row shorter than the column list, the surplus columns are absent from the record.
std::vector<Registro> TesteE2E::Registros(const std::string& tabela) {
  std::vector<Registro> registros;
  auto conteudo = banco_->LerTabela(tabela);
  if (!conteudo) {
    ADD_FAILURE() << "table " << tabela << " does not exist";
    return registros;
  }
  for (const auto& linha : conteudo->linhas) {
    Registro r;
    for (std::size_t i = 0; i < conteudo->colunas.size() && i < linha.size(); ++i)
      r[conteudo->colunas[i]] = linha[i];
    registros.push_back(std::move(r));
  }
  return registros;
}

void TesteE2E::IniciarServidor(const Partida& partida) {
  ASSERT_TRUE(servidor_ < 0 || status_) << "the server is running already";
  const bool reinicio = servidor_ > 0;
  const auto banco = ConfiguracaoBanco();

  std::string dotEnv;
  std::vector<std::pair<std::string, std::string>> variaveis;
  if (partida.configuracao == Partida::Configuracao::DotEnv) {
    // Single quotes keep every value literal.
    for (const auto& [chave, valor] : banco) dotEnv += chave + "='" + valor + "'\n";
  } else if (partida.configuracao == Partida::Configuracao::Ambiente) {
    variaveis = banco;
  }
  dotEnv += partida.dotEnvExtra;
  if (!dotEnv.empty()) {
    std::ofstream(diretorio_ + "/.env") << dotEnv;
  }
  variaveis.insert(variaveis.end(), partida.ambiente.begin(), partida.ambiente.end());

  std::vector<std::string> ambiente = AmbienteDoServidor(variaveis);
  std::vector<char*> envp;
  for (auto& e : ambiente) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string binario = partida.binario.empty() ? TELVORA_BINARY : partida.binario;
  const std::string console = diretorio_ + "/" + kArquivoConsole;
  const std::string erro = diretorio_ + "/" + kArquivoErro;
  const bool erroAParte = partida.erroAParte;
  std::vector<std::string> argumentos{binario};
  argumentos.insert(argumentos.end(), partida.argumentos.begin(), partida.argumentos.end());
  std::vector<char*> argv;
  for (auto& a : argumentos) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int fdNs = fdNsServidor_;
  const char* dir = diretorio_.c_str();
  const int modoConsole = O_WRONLY | O_CREAT | (reinicio ? O_APPEND : O_TRUNC);
  const int saida = partida.saida;

  pid_t pid = fork();
  ASSERT_GE(pid, 0) << std::strerror(errno);
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec: the test process
    // has other threads (devdb's).
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (setns(fdNs, CLONE_NEWNET) != 0 || chdir(dir) != 0) _exit(126);
    int fd = open(console.c_str(), modoConsole, 0644);
    if (fd < 0) _exit(126);
    int fdErro = erroAParte ? open(erro.c_str(), modoConsole, 0644) : fd;
    if (fdErro < 0) _exit(126);
    dup2(saida >= 0 ? saida : fd, 1);
    dup2(fdErro, 2);
    int nulo = open("/dev/null", O_RDONLY);
    if (nulo >= 0) dup2(nulo, 0);
    // Descriptors of the test process (devdb's listener above all) must not
    // live on in the server, or closing them in the test would not close them.
    close_range(3, ~0U, 0);
    sigset_t nenhum;
    sigemptyset(&nenhum);
    sigprocmask(SIG_SETMASK, &nenhum, nullptr);
    struct sigaction padrao {};
    padrao.sa_handler = SIG_DFL;
    sigaction(SIGINT, &padrao, nullptr);
    sigaction(SIGTERM, &padrao, nullptr);
    sigaction(SIGPIPE, &padrao, nullptr);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  servidor_ = pid;
  status_.reset();
}

std::optional<int> TesteE2E::EsperarFim(std::chrono::milliseconds limite) {
  // A child can be reaped once, so later calls answer from the stored status.
  if (status_) return status_;
  if (servidor_ <= 0) return std::nullopt;
  const auto fim = std::chrono::steady_clock::now() + limite;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(servidor_, &status, WNOHANG);
    if (r == servidor_) {
      // Death by a signal is coded as in a shell: SIGKILL, number 9, gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    // Tested after waitpid, so even a limit of zero takes one look; Rodando relies on that.
    if (std::chrono::steady_clock::now() >= fim) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

int TesteE2E::Parar(int sinal, std::chrono::milliseconds limite) {
  if (servidor_ <= 0) {
    ADD_FAILURE() << "the server was never started";
    return -1;
  }
  if (!status_) kill(servidor_, sinal);
  if (auto status = EsperarFim(limite)) return *status;
  std::cout << "the server had not ended " << limite.count() << " ms after signal " << sinal << " ("
            << CargaDaMaquina() << "): killed\n";
  kill(servidor_, SIGKILL);
  EsperarFim(kLimite);
  return -1;
}

bool TesteE2E::Rodando() { return servidor_ > 0 && !EsperarFim(0ms); }

void TesteE2E::NaUnidade(const std::function<void()>& f) {
  // setns moves the calling thread alone, so the namespace to return to is this thread's;
  // /proc/self would name the main thread's. `f` has to return normally, because the way back
  // comes after it.
  int original = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(original, 0) << std::strerror(errno);
  ASSERT_EQ(setns(fdNsUnidade_, CLONE_NEWNET), 0) << std::strerror(errno);
  f();
  // Staying in the unit namespace would put later sockets of this thread
  // (another test's, say) in a namespace that is about to disappear.
  int voltou = setns(original, CLONE_NEWNET);
  close(original);
  if (voltou != 0) {
    std::fprintf(stderr, "cannot leave the unit namespace: %s\n", std::strerror(errno));
    std::abort();
  }
}

// The port stays taken until TearDown. A server meant to find it occupied must be started after
// this call.
void TesteE2E::OcuparPorta(std::uint16_t porta, const char* ip) {
  int original = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(original, 0) << std::strerror(errno);
  ASSERT_EQ(setns(fdNsServidor_, CLONE_NEWNET), 0) << std::strerror(errno);
  std::string erro;
  int fd = abrirUdp(ip, porta, erro);
  // Back in the original namespace before the ASSERT below, which would return from the method on
  // failure.
  if (setns(original, CLONE_NEWNET) != 0) std::abort();
  close(original);
  ASSERT_GE(fd, 0) << erro;
  portasOcupadas_.push_back(fd);
}

int TesteE2E::socketDaUnidade(std::uint16_t porta) {
  // One socket per port for the whole test: Receber on a port sees the replies to what Enviar sent
  // from it.
  if (auto it = socketsUnidade_.find(porta); it != socketsUnidade_.end()) return it->second;
  int fd = -1;
  std::string erro;
  NaUnidade([&] { fd = abrirUdp(kIpUnidade, porta, erro); });
  if (fd < 0) {
    ADD_FAILURE() << "unit socket: " << erro;
    return -1;
  }
  socketsUnidade_[porta] = fd;
  return fd;
}

void TesteE2E::Enviar(const Bytes& datagrama, std::uint16_t portaDestino,
                      std::uint16_t portaOrigem) {
  int fd = socketDaUnidade(portaOrigem);
  ASSERT_GE(fd, 0);
  sockaddr_in destino = enderecoIpv4(kIpServidor, portaDestino);
  ssize_t n = sendto(fd, datagrama.data(), datagrama.size(), 0,
                     reinterpret_cast<sockaddr*>(&destino), sizeof destino);
  ASSERT_EQ(n, static_cast<ssize_t>(datagrama.size())) << "sendto: " << std::strerror(errno);
}

std::optional<Recebido> TesteE2E::Receber(std::uint16_t porta, std::chrono::milliseconds limite) {
  int fd = socketDaUnidade(porta);
  if (fd < 0) return std::nullopt;
  const auto fim = std::chrono::steady_clock::now() + limite;
  for (;;) {
    auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(
        fim - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // poll takes a negative time-out as endless, hence the floor of zero. The remainder is
    // computed anew each turn, so interruptions do not extend the limit.
    int r = poll(&p, 1, static_cast<int>(std::max<std::int64_t>(resta.count(), 0)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    Recebido recebido;
    // More than the largest UDP payload, so no datagram is cut short.
    recebido.bytes.resize(65536);
    sockaddr_in origem{};
    socklen_t tamanho = sizeof origem;
    ssize_t n = recvfrom(fd, recebido.bytes.data(), recebido.bytes.size(), 0,
                         reinterpret_cast<sockaddr*>(&origem), &tamanho);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // An empty datagram gives n = 0 and is returned with no bytes, unlike the nullopt of a
    // time-out.
    recebido.bytes.resize(static_cast<std::size_t>(n));
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &origem.sin_addr, ip, sizeof ip);
    recebido.ip = ip;
    recebido.porta = ntohs(origem.sin_port);
    return recebido;
  }
}

std::string TesteE2E::lerArquivo(const std::string& nome) const {
  // A file that does not exist yet reads as empty text, so the log can be polled before the server
  // has created it.
  std::ifstream in(diretorio_ + "/" + nome, std::ios::binary);
  std::stringstream texto;
  texto << in.rdbuf();
  return texto.str();
}

std::vector<std::string> TesteE2E::Linhas() const {
  std::vector<std::string> linhas;
  // The erase below keeps everything up to the last line break: "a\nb" becomes "a\n". With no
  // break at all, npos + 1 wraps to 0 and nothing is kept.
  std::string texto = lerArquivo(kArquivoLog);
  // A line still being written is not a line yet.
  texto.erase(texto.find_last_of('\n') + 1);
  std::istringstream in(texto);
  for (std::string linha; std::getline(in, linha);) linhas.push_back(linha);
  return linhas;
}

std::string TesteE2E::Console() const { return lerArquivo(kArquivoConsole); }
std::string TesteE2E::ConsoleErro() const { return lerArquivo(kArquivoErro); }

// Counts lines, not occurrences: a line containing `trecho` twice counts once.
int TesteE2E::ContarLinhas(std::string_view trecho) const {
  int n = 0;
  for (const auto& linha : Linhas())
    if (linha.find(trecho) != std::string::npos) ++n;
  return n;
}

std::string CargaDaMaquina() {
  std::ifstream in("/proc/loadavg");
  double m1 = 0, m5 = 0, m15 = 0;
  if (!(in >> m1 >> m5 >> m15)) return "load average unknown";
  return fmt::format("load average {:.1f} {:.1f} {:.1f} on {} processors", m1, m5, m15,
                     std::thread::hardware_concurrency());
}

::testing::AssertionResult TesteE2E::esperar(const std::function<bool(const std::string&)>& casa,
                                             std::string_view descricao,
                                             std::chrono::milliseconds limite, int vezes) {
  const auto fim = std::chrono::steady_clock::now() + limite;
  int achadas = 0;
  for (;;) {
    achadas = 0;
    for (const auto& linha : Linhas())
      if (casa(linha)) ++achadas;
    if (achadas >= vezes) return ::testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() >= fim) break;
    std::this_thread::sleep_for(10ms);
  }
  return ::testing::AssertionFailure()
         << "waited " << limite.count() << " ms for " << vezes << " line(s) with " << descricao
         << ", found " << achadas << (Rodando() ? "" : " (the server is not running)") << "; "
         << CargaDaMaquina() << "; the log follows the test";
}

::testing::AssertionResult TesteE2E::EsperarLinha(std::string_view trecho,
                                                  std::chrono::milliseconds limite, int vezes) {
  std::string t(trecho);
  return esperar([&](const std::string& linha) { return linha.find(t) != std::string::npos; },
                 "\"" + t + "\"", limite, vezes);
}

::testing::AssertionResult TesteE2E::EsperarRegex(const std::string& padrao,
                                                  std::chrono::milliseconds limite, int vezes) {
  const Regex re(padrao);
  // Without this check an invalid pattern would match no line and look like a time-out.
  if (!re.valida()) return ::testing::AssertionFailure() << "not a regular expression: " << padrao;
  return esperar([&](const std::string& linha) { return re.casa(linha); }, "/" + padrao + "/",
                 limite, vezes);
}

}  // namespace telvora::e2e

#include "limite.h"

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "telvora/conexao.h"

namespace telvora::carga {

namespace {

using namespace std::chrono_literals;
using Relogio = std::chrono::steady_clock;

// The unit and instant of the captured datagram, told apart from its lane
// values (all below 100) when replayed.
constexpr std::uint8_t kUnidadeCaptura = 255;
const sim::Instante kInstanteCaptura{1, 1, 30, 0, 0, 0};

// CPU time of the calling thread in nanoseconds. Only the difference of two readings taken on the
// same thread means anything, so NasThreads reads it inside each worker.
std::int64_t cpuDestaThread() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// The settings the server under test was given for devdb.
Config configDoBanco(const std::vector<std::pair<std::string, std::string>>& banco) {
  // Keys not listed here are passed over, and a missing key leaves the field at its default.
  Config config;
  for (const auto& [chave, valor] : banco) {
    if (chave == "DB_SERVER") config.Server = valor;
    if (chave == "DB_DATABASE") config.Database = valor;
    if (chave == "DB_USERNAME") config.Username = valor;
    if (chave == "DB_PASSWORD") config.Password = valor;
    if (chave == "DB_ENCRYPT") config.Encrypt = valor;
  }
  return config;
}

}  // namespace

double CpuDesteProcesso() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Takes a copy because it sorts. {4, 1, 3, 2} gives index 2 of the sorted values, so 3.
double Mediana(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void TesteLimite::SetUp() {
  TesteFrota::SetUp();
  if (IsSkipped() || HasFatalFailure()) return;
  IniciarFrota();
  if (HasFatalFailure()) return;
  // The namespace is reached through the server's PID, so the server must be running by now. The
  // descriptor stays open for every later setns.
  fdServidor_ = ::open(fmt::format("/proc/{}/ns/net", Pid()).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fdServidor_, 0) << std::strerror(errno);
}

void TesteLimite::TearDown() {
  // Either member may still be unset when SetUp was skipped or failed. The pool closes before the
  // base class takes down the fleet.
  if (pool_) pool_->Fechar();
  if (fdServidor_ >= 0) ::close(fdServidor_);
  TesteFrota::TearDown();
}

double EsperaPorCpu(int pid) {
  const auto esperaEm = [](const std::string& arquivo) {
    double emCpu = 0, esperando = 0;
    std::ifstream(arquivo) >> emCpu >> esperando;
    return esperando / 1e9;
  };
  if (pid == 0) return esperaEm("/proc/thread-self/schedstat");
  double total = 0;
  std::error_code erro;
  for (const auto& tarefa : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), erro))
    total += esperaEm(tarefa.path() / "schedstat");
  return total;
}

double TesteLimite::NasThreads(int n, const std::function<void()>& f, double* espera) {
  std::atomic<int> ativas{n};
  std::atomic<std::int64_t> cpu{0}, semCpu{0};  // nanoseconds: on a CPU, waiting for one
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&] {
      if (::setns(fdServidor_, CLONE_NEWNET) != 0) std::abort();
      const std::int64_t antes = cpuDestaThread();
      const double esperaAntes = EsperaPorCpu(0);
      f();
      cpu += cpuDestaThread() - antes;
      semCpu += static_cast<std::int64_t>((EsperaPorCpu(0) - esperaAntes) * 1e9);
      --ativas;
    });
  }
  while (ativas > 0) {
    std::this_thread::sleep_for(50ms);
    Banco().LimparRequisicoes();
  }
  for (auto& t : threads) t.join();
  if (espera) *espera = static_cast<double>(semCpu.load()) / 1e9;
  return static_cast<double>(cpu.load()) / 1e9;
}

double TesteLimite::CpuDoServidor() {
  std::ifstream arquivo(fmt::format("/proc/{}/stat", Pid()));
  std::string linha;
  std::getline(arquivo, linha);
  // The command name may itself hold spaces or parentheses, so the search is for the last one: in
  // "42 (a) b) S 1" the fields start at S.
  const auto fecho = linha.rfind(')');
  EXPECT_NE(fecho, std::string::npos) << linha;
  if (fecho == std::string::npos) return 0;
  // After the command's closing parenthesis come the fields from the
  // third (state) on; utime and stime are the 14th and 15th.
  std::istringstream campos(linha.substr(fecho + 1));
  std::string campo;
  double ticks = 0;
  for (int n = 3; n <= 15 && campos >> campo; ++n)
    if (n >= 14) ticks += std::stod(campo);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void TesteLimite::AbrirPool() {
  auto pool = AbrirBanco(DescricaoConexao(configDoBanco(ConfiguracaoBanco())));
  ASSERT_TRUE(pool) << pool.erro().texto;
  pool_ = pool.valor();
  pool_->DefinirLimites(kThreads, 25);
  std::atomic<int> falhas{0};
  // 60 threads with 20 statements each overlap enough to open the connections before anything is
  // timed.
  NasThreads(kThreads, [&] {
    for (int i = 0; i < 20; ++i)
      if (!pool_->Executar("SELECT 1")) ++falhas;
  });
  ASSERT_EQ(falhas.load(), 0);
}

void TesteLimite::Capturar() {
  std::vector<sim::Faixa> faixas(8);
  for (std::size_t j = 0; j < faixas.size(); ++j) {
    auto& f = faixas[j];
    f.byteFaixa = static_cast<std::uint8_t>(j);
    for (std::size_t k = 0; k < 10; ++k) {
      f.categorias[k] = static_cast<std::uint16_t>(1 + j + k);
      f.velocidades[k] = static_cast<std::uint16_t>(20 + k);
    }
    f.velocMedia = 60, f.comprMedio = 45, f.gapMedio = 30, f.ocupMedia = 12;
  }
  auto d = sim::MontarAmostra(kUnidadeCaptura, kInstanteCaptura, kInstanteCaptura, 60, faixas);
  ASSERT_TRUE(d);
  // The keep-alive introduces the unit, and its line is awaited before the log is cleared, so that
  // its own statements are not captured with those of the sample.
  Enviar(sim::MontarKeepAlive(kUnidadeCaptura, 1, 12, 5, 13, 80), sim::kPortaKeepAlive);
  ASSERT_TRUE(EsperarLinha(fmt::format("ID: {} - IP: ", kUnidadeCaptura)));
  Banco().LimparRequisicoes();
  Enviar(d.valor(), sim::kPortaAmostra);
  ASSERT_TRUE(EsperarLinha(fmt::format("Batch gravado com sucesso ==> ID: {} | Faixas: 8", kUnidadeCaptura)));

  const std::string instante = sim::TextoInstante(kInstanteCaptura);
  for (const devdb::Requisicao& r : Banco().Requisicoes()) {
    Comando c;
    c.texto = r.texto;
    c.consulta = r.texto.rfind("SELECT", 0) == 0;
    for (const devdb::Parametro& p : r.parametros) {
      if (p.tipo == "bigint") {
        const std::int64_t v = std::stoll(p.valor);
        // The size before the append is the index the argument is about to take, so the position
        // is noted first.
        if (v == kUnidadeCaptura) c.posUnidade.push_back(c.args.size());
        c.args.emplace_back(v);
      } else {
        if (p.valor == instante) c.posInstante.push_back(c.args.size());
        c.args.emplace_back(p.valor);
      }
    }
    comandos_.push_back(std::move(c));
  }
  // Commands are appended, so a second call in the same test would find six and fail here.
  ASSERT_EQ(comandos_.size(), 3u) << "a sample datagram should cost a look-up, an insert and a stamp";
}

// Datagram 600 goes to unit 600 % 256 = 88 at base + 600 / 256 = base + 2 seconds. The captured
// commands are only read and each call edits its own copies, which lets many threads replay at
// once. A failed statement is counted and the rest still run.
void TesteLimite::Replicar(int i, std::int64_t base) {
  const int u = i % kUnidades;
  const std::string instante = sim::TextoInstante(sim::InstanteDe(base + i / kUnidades));
  const std::string tabela = fmt::format("RK3_{}_Amostra", u);
  for (const Comando& c : comandos_) {
    std::string texto = c.texto;
    const std::string captura = fmt::format("RK3_{}_Amostra", kUnidadeCaptura);
    if (auto p = texto.find(captura); p != std::string::npos) texto.replace(p, captura.size(), tabela);
    Argumentos args = c.args;
    for (std::size_t p : c.posUnidade) args[p] = std::int64_t{u};
    for (std::size_t p : c.posInstante) args[p] = instante;
    const bool ok = c.consulta ? pool_->Consultar(texto, args).ok() : pool_->Executar(texto, args).ok();
    if (!ok) ++falhas_;
  }
}

void TesteLimite::EsvaziarTabelas() {
  for (int u = 0; u < kUnidades; ++u) {
    ASSERT_EQ(Banco().Executar(fmt::format("DROP TABLE RK3_{}_Amostra", u)), "");
  }
  std::atomic<int> proxima{0};
  NasThreads(8, [&] {
    // The shared counter hands each unit to exactly one thread; a thread stops once it draws a
    // number past the last unit.
    for (int u; (u = proxima++) < kUnidades;)
      if (!CriarTabelaAmostra(*pool_, u)) ++falhas_;
  });
  // The count is not reset between runs, so a failure in an earlier replay also stops here.
  ASSERT_EQ(falhas_.load(), 0);
}

TesteLimite::Direto TesteLimite::Limite(std::int64_t base, int datagramas) {
  EsvaziarTabelas();
  return LimiteNasTabelasComoEstao(base, datagramas);
}

TesteLimite::Direto TesteLimite::LimiteNasTabelasComoEstao(std::int64_t base, int datagramas) {
  std::atomic<int> proxima{0};
  const auto inicio = Relogio::now();
  const double processo = CpuDesteProcesso();
  double espera = 0;
  const auto replicar = [&] {
    for (int i; (i = proxima++) < datagramas;) Replicar(i, base);
  };
  const double cliente = NasThreads(kThreads, replicar, &espera);
  const double banco = CpuDesteProcesso() - processo - cliente;
  const double segundos = std::chrono::duration<double>(Relogio::now() - inicio).count();
  EXPECT_EQ(falhas_.load(), 0);
  return {datagramas / segundos, cliente / datagramas, banco / datagramas, espera / datagramas};
}

const char* TesteLimite::FonteDaRegua() {
  const char* fonte = std::getenv("TELVORA_REGUA");
  return fonte != nullptr && *fonte != '\0' ? fonte : nullptr;
}

std::string TesteLimite::CompilarRegua(const std::string& fonte) {
  // mkdtemp writes the final name over the X's, so this must be a writable array.
  char pasta[] = "/tmp/telvora-regua-XXXXXX";
  if (::mkdtemp(pasta) == nullptr) {
    ADD_FAILURE() << std::strerror(errno);
    return "";
  }
  const std::string programa = std::string(pasta) + "/db_limit";
  const std::string comando = fmt::format("gcc -O2 -pthread -o '{}' '{}' -lodbc 2>&1", programa, fonte);
  if (std::system(comando.c_str()) != 0) {
    ADD_FAILURE() << "could not build the yardstick: " << comando;
    return "";
  }
  return programa;
}

TesteLimite::Direto TesteLimite::Regua(const std::string& programa, int segundos) {
  for (int t = 0; t < kThreads; ++t) {
    // Missing before its first run; the yardstick makes it.
    (void)Banco().Executar(fmt::format("DROP TABLE RK3_{}_Amostra", kPrimeiraUnidadeRegua + t));
  }
  const Config config = configDoBanco(ConfiguracaoBanco());
  const auto virgula = config.Server.find(',');
  const std::string conexao = fmt::format(
      "Driver=/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so;Server={};Port={};Database={};UID={};PWD={};"
      "TDS_Version=7.4;ClientCharset=UTF-8;Encryption=off",
      hostDaRegua_.empty() ? config.Server.substr(0, virgula) : hostDaRegua_, config.Server.substr(virgula + 1),
      config.Database, config.Username,
      config.Password);
  // Everything the child needs is made before the fork: it only enters the
  // namespace, points its output at the pipe and runs the program.
  const std::string variavelConexao = "DBLIMIT_CONN=" + conexao;
  const std::string variavelUnidade = fmt::format("DBLIMIT_FIRST_UNIT={}", kPrimeiraUnidadeRegua);
  std::vector<char*> ambiente;
  for (char** e = environ; *e; ++e) ambiente.push_back(*e);
  ambiente.push_back(const_cast<char*>(variavelConexao.c_str()));
  ambiente.push_back(const_cast<char*>(variavelUnidade.c_str()));
  ambiente.push_back(nullptr);
  const std::string threads = std::to_string(kThreads), duracao = std::to_string(segundos);
  char* argumentos[] = {const_cast<char*>(programa.c_str()), const_cast<char*>(threads.c_str()),
                        const_cast<char*>(duracao.c_str()), nullptr};
  int tubo[2];
  if (::pipe2(tubo, O_CLOEXEC) != 0) {
    ADD_FAILURE() << std::strerror(errno);
    return {};
  }
  const pid_t filho = ::fork();
  if (filho == 0) {
    if (::setns(fdServidor_, CLONE_NEWNET) != 0 || ::dup2(tubo[1], STDOUT_FILENO) < 0) ::_exit(127);
    ::execve(programa.c_str(), argumentos, ambiente.data());
    ::_exit(127);
  }
  ::close(tubo[1]);
  std::string saida;
  char bloco[512];
  for (ssize_t n; (n = ::read(tubo[0], bloco, sizeof bloco)) != 0;) {
    if (n > 0) saida.append(bloco, static_cast<std::size_t>(n));
    else if (errno != EINTR) break;
  }
  ::close(tubo[0]);
  int estado = 0;
  rusage uso{};
  if (filho < 0 || ::wait4(filho, &estado, 0, &uso) != filho || !WIFEXITED(estado) || WEXITSTATUS(estado) != 0) {
    ADD_FAILURE() << "the yardstick did not run: " << saida;
    return {};
  }
  int n = 0, falhas = 0;
  double porSegundo = 0, tempo = 0;
  long gravados = 0;
  if (std::sscanf(saida.c_str(), "threads %d: %lf datagrams/s (%ld stored, %d failed, %lf s)", &n, &porSegundo,
                  &gravados, &falhas, &tempo) != 5 ||
      gravados <= 0) {
    ADD_FAILURE() << "unexpected output of the yardstick: " << saida;
    return {};
  }
  EXPECT_EQ(falhas, 0) << saida;
  const auto segundosDe = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  const double cpu = segundosDe(uso.ru_utime) + segundosDe(uso.ru_stime);
  return {porSegundo, cpu / static_cast<double>(gravados), 0};
}

}  // namespace telvora::carga

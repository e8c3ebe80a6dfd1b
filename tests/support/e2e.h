// End-to-end harness: runs the real telvora binary against an in-process
// development database and plays one roadside unit towards it.
//
// The service ports are fixed and acknowledgements go to port 10024 of the
// sender's address, so server and unit cannot share one address. Each test
// therefore builds its own pair of network namespaces joined by a veth pair:
//
//   server namespace "tvs-<pid>-<n>"            unit namespace "tvu-<pid>-<n>"
//   10.213.0.1                        veth      10.213.0.2
//   telvora (ports 10024, 10025, 10026) <-----> the unit's sockets (its own 10024,
//                                               source ports such as 40000) and
//                                               the devdb listener (ephemeral port)
//
// Nothing of this is visible outside the two namespaces, so the fixed
// addresses never clash between tests running in parallel; only the
// namespace names carry the process id and a counter. The test process
// itself stays in its original namespace: it enters the unit namespace only
// for the moment it opens a socket there (NaUnidade), and the sockets keep
// working from any thread afterwards. telvora reaches the database across
// the veth pair, like a real deployment reaches its SQL Server.
//
// Needs root (CAP_SYS_ADMIN and CAP_NET_ADMIN) and iproute2; without root
// every test of the fixture is skipped. TearDown kills a server still
// running, and removes the namespaces and the working directory whatever the
// outcome; namespaces left behind by a test process that was killed are
// removed by the next fixture that starts.
//
// A typical test (include "support/e2e.h"):
//
//   TEST_F(TesteE2E, Exemplo) {
//     IniciarServidor();
//     ASSERT_TRUE(EsperarLinha("Monitorando KeepAlive na porta 10024..."));
//     Enviar(DatagramaKeepAlive(7, 1, 12, 5, 13, 80), 10024);
//     ASSERT_TRUE(EsperarLinha("ID: 7 - IP: 10.213.0.2"));
//     EXPECT_EQ(Registros("RK3_Status").size(), 1u);
//     EXPECT_EQ(Parar(SIGINT), 0);
//   }
//
// Not thread-safe: one test thread drives the fixture.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "devdb/devdb.h"
#include "telvora/crc.h"

namespace telvora::e2e {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

inline constexpr const char* kIpServidor = "10.213.0.1";
inline constexpr const char* kIpUnidade = "10.213.0.2";
// The unit's usual source port; acknowledgements must not go back to it.
inline constexpr std::uint16_t kPortaOrigem = 40000;
// Long enough for a sanitizer build on a busy two-core machine; waits end as
// soon as their condition holds, so a passing test never sleeps this long.
inline constexpr std::chrono::milliseconds kLimite = 15s;

// Writes the CRC-16 of the first `cobertos` bytes at `posicao` (high byte)
// and `posicao + 1` (low byte), growing the datagram when it is too short.
void GravarCRC(Bytes& datagrama, std::size_t cobertos, std::size_t posicao);

// A valid 9-byte keep-alive datagram: header ".", unit number, version,
// supply pair, battery pair, CRC.
Bytes DatagramaKeepAlive(int unidade, int versao, int fonte1, int fonte2, int bateria1,
                         int bateria2);

// Runs ip(8) with these arguments; a failure names the command and its
// standard error.
::testing::AssertionResult RodarIp(const std::vector<std::string>& argumentos);

// Why this process cannot make network namespaces and their links, or
// nullptr when it can: it needs root with CAP_SYS_ADMIN and CAP_NET_ADMIN,
// which a container may hold back from root (systemd-nspawn keeps
// CAP_NET_ADMIN unless asked), and then `ip link add` fails for reasons
// that say nothing of telvora.
const char* SemNamespaces();

// The machine's load for a failure message: "load average 12.5 9.1 6.0
// on 15 processors", from /proc/loadavg. A wait that was late on a busy
// machine reads differently from one late on an idle one.
std::string CargaDaMaquina();

// The environment of a server a test starts: the test process's own but
// its DB_* and DEBUG variables (which would win over the generated ".env"),
// then `variaveis`, as NAME=value.
std::vector<std::string> AmbienteDoServidor(const std::vector<std::pair<std::string, std::string>>& variaveis);

// A test failure for each sanitizer report (AddressSanitizer,
// LeakSanitizer, UndefinedBehaviorSanitizer, ThreadSanitizer) in what a
// sanitizer build of the server wrote to its console.
void FalharSeRelatar(const std::string& console);

// One datagram received by the unit.
struct Recebido {
  Bytes bytes;
  std::string ip;          // the sender's address
  std::uint16_t porta = 0;  // the sender's port
};

// One table row, looked up by column name in any letter case; NULL is nullopt.
struct MenorSemCaixa {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Registro = std::map<std::string, std::optional<std::string>, MenorSemCaixa>;

// How the server is started; set the fields one by one:
//   Partida p;
//   p.configuracao = Partida::Configuracao::Ambiente;
//   IniciarServidor(p);
struct Partida {
  // Where the database settings go. In the environment, the generated
  // ".env" still exists when `dotEnvExtra` is not empty.
  enum class Configuracao { DotEnv, Ambiente, Nenhuma };
  Configuracao configuracao = Configuracao::DotEnv;
  // Appended to the generated ".env" (whole lines, each ending in "\n").
  std::string dotEnvExtra;
  // Further variables of the server's environment, in place of the test
  // process's own of the same name. The server never sees the test
  // process's own DB_* and DEBUG variables.
  std::vector<std::pair<std::string, std::string>> ambiente;
  // Another build of telvora to run (an earlier one, for a comparison);
  // empty: the one built with these tests.
  std::string binario;
  // A descriptor of the test process that becomes the server's standard
  // output in place of the console file (the write end of a pipe, say);
  // standard error still goes to the console file. The test keeps and
  // closes its own copy.
  int saida = -1;
  // The arguments after the program's name.
  std::vector<std::string> argumentos;
  // Standard error to a file of its own (ConsoleErro) instead of the
  // console file, for a test that tells the two apart.
  bool erroAParte = false;
};

class TesteE2E : public ::testing::Test {
 protected:
  // `portaDaUnidade` false leaves the unit's port 10024 unopened, free for
  // a simulator of the test's own (opened through NaUnidade); Enviar and
  // Receber then cannot use that port.
  explicit TesteE2E(bool portaDaUnidade = true);
  ~TesteE2E() override;

  // Skips the test without root. Builds the namespaces, starts devdb with
  // RK3_Status and RK3_DescrOcorr, opens the unit's port 10024 and makes a
  // fresh working directory. A fixture that overrides SetUp calls this first
  // and returns when IsSkipped() or HasFatalFailure().
  void SetUp() override;
  // Called by SetUp with devdb's options before it starts: a fixture that
  // needs another database (rights denied, another collation) overrides it.
  virtual void AjustarBanco(devdb::Opcoes& opcoes) { (void)opcoes; }
  // Kills a server that is still running (SIGKILL), fails the test when the
  // server's console carries a sanitizer report, prints the log (and what
  // else the console shows) when the test failed, and removes everything
  // SetUp made.
  void TearDown() override;

  // The in-process database; set up tables or faults before or during a run.
  devdb::Servidor& Banco();
  // The database settings the server gets: DB_SERVER (the devdb address,
  // across the veth pair), DB_DATABASE, DB_USERNAME, DB_PASSWORD, DB_ENCRYPT.
  std::vector<std::pair<std::string, std::string>> ConfiguracaoBanco() const;
  // The rows of a table in devdb; a missing table is a test failure.
  std::vector<Registro> Registros(const std::string& tabela);
  // The requests devdb received whose statement text contains `trecho`.
  std::vector<devdb::Requisicao> RequisicoesCom(std::string_view trecho);

  // Starts telvora in the server namespace, in the working directory. Returns
  // once the process exists; wait for its lines with EsperarLinha. Once the
  // process has ended (Parar, EsperarFim) it may be started again: same
  // database, namespaces and working directory, and the console goes on
  // after the earlier process's lines.
  void IniciarServidor(const Partida& partida = {});
  // Sends `sinal` and waits for the process to end. Result: the exit status;
  // 128 + n when signal n ended it; -1 when it did not end within `limite`
  // (it is then killed).
  int Parar(int sinal = SIGINT, std::chrono::milliseconds limite = kLimite);
  // Waits for the process to end on its own; same results as Parar, nullopt
  // when it is still running after `limite`.
  std::optional<int> EsperarFim(std::chrono::milliseconds limite = kLimite);
  bool Rodando();
  // The server's process id from IniciarServidor on (-1 before), for a look
  // at its /proc entry while it runs.
  pid_t Pid() const { return servidor_; }

  // Adds `cidr` ("10.77.0.1/24", "fd25::1/64") to the server's end of the
  // veth pair, or to the unit's; IPv6 ones without duplicate address
  // detection, so they serve at once.
  ::testing::AssertionResult AdicionarEndereco(bool noServidor, const std::string& cidr);

  // Binds a UDP socket at `porta` on `ip` of the server namespace (every
  // address by default) and holds it until TearDown, as another program would.
  void OcuparPorta(std::uint16_t porta, const char* ip = "0.0.0.0");

  // Sends one datagram from the unit's address and `portaOrigem` to the
  // server's `portaDestino`.
  void Enviar(const Bytes& datagrama, std::uint16_t portaDestino,
              std::uint16_t portaOrigem = kPortaOrigem);
  // The next datagram that reached the unit's `porta` within `limite`.
  // Ports other than 10024 are opened on first use (by Enviar or here);
  // what arrived before that is lost.
  std::optional<Recebido> Receber(std::uint16_t porta = kPortaConfirmacao,
                                  std::chrono::milliseconds limite = kLimite);

  // The log file "vorn-telvora.log" of the working directory, as lines
  // without their line feed; the console copy as written to standard output.
  std::vector<std::string> Linhas() const;
  std::string Console() const;
  // Standard error, when the start asked for it apart (Partida::erroAParte).
  std::string ConsoleErro() const;
  int ContarLinhas(std::string_view trecho) const;
  // Waits until at least `vezes` lines of the log contain `trecho` (or
  // match `padrao`, a POSIX extended regular expression with the GNU
  // escapes such as \s and \S). On failure the log is printed after the
  // test.
  ::testing::AssertionResult EsperarLinha(std::string_view trecho,
                                          std::chrono::milliseconds limite = kLimite,
                                          int vezes = 1);
  ::testing::AssertionResult EsperarRegex(const std::string& padrao,
                                          std::chrono::milliseconds limite = kLimite,
                                          int vezes = 1);

  // Runs `f` with the calling thread in the unit namespace: sockets opened
  // inside stay in it (use for devdb's VoltarAEscutar, or a second unit
  // socket of the test's own).
  void NaUnidade(const std::function<void()>& f);
  const std::string& DiretorioTrabalho() const { return diretorio_; }
  // The unit namespace's name, for ip -n.
  const std::string& NamespaceDaUnidade() const { return nsUnidade_; }

  // What devdb starts with, set in a fixture's constructor (the login's
  // language, say); SetUp fills in the address and the credentials.
  devdb::Opcoes opcoesBanco_;

 private:
  ::testing::AssertionResult esperar(const std::function<bool(const std::string&)>& casa,
                                     std::string_view descricao, std::chrono::milliseconds limite,
                                     int vezes);
  int socketDaUnidade(std::uint16_t porta);
  std::string lerArquivo(const std::string& nome) const;
  void removerNamespaces();

  const bool portaDaUnidade_;
  std::string nsServidor_;
  std::string nsUnidade_;
  int fdNsServidor_ = -1;
  int fdNsUnidade_ = -1;
  std::string diretorio_;
  std::unique_ptr<devdb::Servidor> banco_;
  std::map<std::uint16_t, int> socketsUnidade_;  // port -> descriptor
  std::vector<int> portasOcupadas_;
  pid_t servidor_ = -1;
  std::optional<int> status_;  // once the server has been reaped
};

}  // namespace telvora::e2e

// Encrypted and named-instance connections through InicializarBanco and the
// real driver (unixODBC, FreeTDS built with GnuTLS), against devdb servers
// that hold certificates of a test CA.
//
// The driver validates against the machine's trust store (GnuTLS's system
// trust, the bundle /etc/ssl/certs/ca-certificates.crt) and always asks the
// SQL Server Browser on UDP 1434. So every test runs its servers and its
// connections in a forked child with a mount namespace of its own, where a
// bundle holding only the test CA is bind-mounted over the system bundle,
// and a network namespace of its own with just its loopback, where 1434 is
// free. Nothing changes outside the child. Needs root; skipped otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/e2e.h"
#include "devdb/devdb.h"
#include "telvora/conexao.h"
#include "telvora/database.h"
#include "telvora/odbc.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kUsuario = "operador-do-teste-tls";
constexpr const char* kSenha = "senha-que-nunca-passa-em-claro";
constexpr const char* kBanco = "telvora";
constexpr const char* kLojaDoSistema = "/etc/ssl/certs/ca-certificates.crt";
// Long enough for a sanitizer build on a busy two-core machine; a passing
// run never waits this long.
constexpr auto kLimiteDoFilho = 180s;

// ---------------------------------------------------------------------------
// The test PKI

// Made once per process with the openssl command, in a temporary folder:
//   ca           the test CA, the only root the child's machine trusts
//   estranha     a CA nobody trusts
//   certo        CN localhost, SAN DNS:localhost and IP:127.0.0.1, from ca
//   outro-nome   CN and SAN outro.example, from ca
//   intruso      as certo, but from estranha
class Pki {
 public:
  Pki() {
    char modelo[] = "/tmp/telvora-tls-XXXXXX";
    if (!mkdtemp(modelo)) {
      erro_ = std::string("mkdtemp: ") + std::strerror(errno);
      return;
    }
    pasta_ = modelo;
    std::ofstream(pasta_ + "/openssl.cnf") << kConfiguracao;
    const bool feito = gerar("ca", "Teste CA", "ca", "") && gerar("estranha", "CA Estranha", "ca", "") &&
                       gerar("certo", "localhost", "certo", "ca") &&
                       gerar("outro-nome", "outro.example", "outro_nome", "ca") &&
                       gerar("intruso", "localhost", "certo", "estranha");
    if (feito) std::filesystem::copy_file(Certificado("ca"), Confiaveis());
  }
  ~Pki() {
    std::error_code e;
    if (!pasta_.empty()) std::filesystem::remove_all(pasta_, e);
  }
  Pki(const Pki&) = delete;
  Pki& operator=(const Pki&) = delete;

  const std::string& erro() const { return erro_; }
  std::string Certificado(const std::string& nome) const { return pasta_ + "/" + nome + ".crt"; }
  std::string Chave(const std::string& nome) const { return pasta_ + "/" + nome + ".key"; }
  // The bundle that stands in for the machine's: the test CA alone.
  std::string Confiaveis() const { return pasta_ + "/confiaveis.pem"; }

 private:
  static constexpr const char* kConfiguracao =
      "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = x\n"
      "[ca]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
      "subjectKeyIdentifier = hash\n"
      "[certo]\nbasicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature\n"
      "extendedKeyUsage = serverAuth\nsubjectAltName = DNS:localhost,IP:127.0.0.1\n"
      "[outro_nome]\nbasicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature\n"
      "extendedKeyUsage = serverAuth\nsubjectAltName = DNS:outro.example\n";

  // One certificate and its P-256 key; self-signed when `emissor` is empty.
  bool gerar(const std::string& nome, const std::string& cn, const std::string& extensoes,
             const std::string& emissor) {
    std::vector<std::string> args = {"openssl", "req", "-config", pasta_ + "/openssl.cnf", "-x509",
                                     "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                     "-keyout", Chave(nome), "-out", Certificado(nome), "-subj", "/CN=" + cn,
                                     "-days", "2", "-extensions", extensoes};
    if (!emissor.empty()) args.insert(args.end(), {"-CA", Certificado(emissor), "-CAkey", Chave(emissor)});
    const std::string registro = pasta_ + "/openssl.log";
    posix_spawn_file_actions_t acoes;
    posix_spawn_file_actions_init(&acoes);
    posix_spawn_file_actions_addopen(&acoes, 1, registro.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&acoes, 1, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int r = posix_spawnp(&pid, "openssl", &acoes, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&acoes);
    int status = 0;
    if (r != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::ostringstream log;
      log << std::ifstream(registro).rdbuf();
      erro_ = "openssl could not make " + nome + ": " + (r != 0 ? std::strerror(r) : log.str());
      return false;
    }
    return true;
  }

  std::string pasta_;
  std::string erro_;
};

// ---------------------------------------------------------------------------
// The child's world

// Enters the namespaces, puts the bundle over the system's and brings the
// loopback up. Empty on success; else "-reason" when the process may not
// make namespaces (the test is skipped) or "!reason" for any other failure.
std::string prepararMundo(const std::string& confiaveis) {
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
    const bool semPermissao = errno == EPERM || errno == EACCES;
    return std::string(semPermissao ? "-" : "!") + "unshare: " + std::strerror(errno);
  }
  // Private first, so the bind mount never propagates back to the machine.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("!making mounts private: ") + std::strerror(errno);
  if (mount(confiaveis.c_str(), kLojaDoSistema, nullptr, MS_BIND, nullptr) != 0)
    return std::string("!bind-mounting the test bundle over ") + kLojaDoSistema + ": " + std::strerror(errno);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  up = up && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  if (fd >= 0) close(fd);
  if (!up) return std::string("!bringing lo up: ") + std::strerror(errno);
  return {};
}

class TesteTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = std::make_unique<Pki>(); }
  static void TearDownTestSuite() { pki_.reset(); }

  void SetUp() override { ASSERT_TRUE(pki_->erro().empty()) << pki_->erro(); }

  static const Pki& pki() { return *pki_; }

  // Runs `corpo` in a forked child inside its own world (see the top of the
  // file) and puts what it returned into `relato`. The test process has no
  // other thread, so the child may start threads and load the driver. A
  // child that crashes or runs past the limit fails the test.
  void NoMundoDoTeste(const std::function<std::string()>& corpo, std::string& relato) {
    if (const char* motivo = telvora::e2e::SemNamespaces()) GTEST_SKIP() << motivo;
    int canal[2];
    ASSERT_EQ(pipe2(canal, O_CLOEXEC), 0) << std::strerror(errno);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0) << std::strerror(errno);
    if (pid == 0) {
      close(canal[0]);
      const std::string motivo = prepararMundo(pki().Confiaveis());
      const std::string texto = motivo.empty() ? "+" + corpo() : motivo;
      for (std::size_t escrito = 0; escrito < texto.size();) {
        const ssize_t n = write(canal[1], texto.data() + escrito, texto.size() - escrito);
        if (n <= 0 && errno != EINTR) _exit(3);
        if (n > 0) escrito += static_cast<std::size_t>(n);
      }
      _exit(0);
    }
    close(canal[1]);
    std::string texto;
    const auto prazo = std::chrono::steady_clock::now() + kLimiteDoFilho;
    bool esgotado = false;
    for (;;) {
      const auto resta =
          std::chrono::duration_cast<std::chrono::milliseconds>(prazo - std::chrono::steady_clock::now());
      pollfd p{canal[0], POLLIN, 0};
      const int r = resta.count() > 0 ? poll(&p, 1, static_cast<int>(resta.count())) : 0;
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        esgotado = true;
        break;
      }
      char b[4096];
      const ssize_t n = read(canal[0], b, sizeof b);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      texto.append(b, static_cast<std::size_t>(n));
    }
    close(canal[0]);
    if (esgotado) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_FALSE(esgotado) << "the child ran past " << kLimiteDoFilho.count() << " s";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child ended with status " << status;
    ASSERT_FALSE(texto.empty()) << "the child sent nothing";
    if (texto[0] == '-') GTEST_SKIP() << texto.substr(1);
    ASSERT_EQ(texto[0], '+') << texto.substr(1);
    relato = texto.substr(1);
  }

 private:
  static inline std::unique_ptr<Pki> pki_;
};

// ---------------------------------------------------------------------------
// Inside the child

// A server with the test's login, encrypting as asked with the named
// certificate of the PKI ("" for none).
std::unique_ptr<devdb::Servidor> iniciarServidor(const Pki& pki, devdb::Criptografia criptografia,
                                                 const std::string& certificado, bool gravarFio = false) {
  devdb::Opcoes o;
  o.usuario = kUsuario;
  o.senha = kSenha;
  o.banco = kBanco;
  o.criptografia = criptografia;
  if (!certificado.empty()) {
    o.certificado = pki.Certificado(certificado);
    o.chavePrivada = pki.Chave(certificado);
  }
  o.gravarFio = gravarFio;
  auto s = std::make_unique<devdb::Servidor>(o);
  std::string erro;
  if (!s->Iniciar(&erro)) {
    std::fprintf(stderr, "devdb: %s\n", erro.c_str());
    std::abort();
  }
  return s;
}

telvora::Config configuracao(const std::string& servidor, const std::string& encrypt, const std::string& confianca) {
  telvora::Config c;
  c.Server = servidor;
  c.Database = kBanco;
  c.Username = kUsuario;
  c.Password = kSenha;
  c.Encrypt = encrypt;
  c.TrustServerCertificate = confianca;
  return c;
}

// DB_SERVER for a devdb server, by host name.
std::string enderecoDe(const devdb::Servidor& s) { return "localhost," + std::to_string(s.Porta()); }

// The server's connection threads have seen the end of every connection,
// so its Fios are final.
void esperarFechadas(const devdb::Servidor& s) {
  const auto prazo = std::chrono::steady_clock::now() + 30s;
  while (s.ConexoesAbertas() > 0 && std::chrono::steady_clock::now() < prazo) std::this_thread::sleep_for(1ms);
}

// One start of the pool, as the matrix writes it, seen from `observado`:
//   T L 0  connected; TLS covered everything / the login alone / nothing
//   C      the TLS handshake began and failed: the certificate was refused
//   P      refused in PRELOGIN: one side insists on encryption the other lacks
//   -      no connection reached the server
//   ?      anything else (the error tells)
struct Tentativa {
  char resultado = '?';
  std::string erro;
};

char letra(devdb::Protecao p) {
  switch (p) {
    case devdb::Protecao::Tudo: return 'T';
    case devdb::Protecao::Login: return 'L';
    case devdb::Protecao::Nenhuma: return '0';
  }
  return '?';
}

Tentativa tentar(devdb::Servidor& observado, const telvora::Config& c) {
  const std::size_t antes = observado.Fios().size();
  observado.LimparRequisicoes();
  auto banco = telvora::InicializarBanco(c);
  if (banco) banco.valor()->Fechar();
  esperarFechadas(observado);
  auto fios = observado.Fios();
  fios.erase(fios.begin(), fios.begin() + static_cast<std::ptrdiff_t>(antes));
  if (banco) {
    for (const auto& r : observado.Requisicoes())
      for (const auto& f : fios)
        if (r.texto == "SELECT 1" && f.conexao == r.conexao) return {letra(f.protecao), ""};
    return {'?', "connected, but the ping did not reach this server"};
  }
  const std::string erro = banco.erro().texto;
  if (fios.empty()) return {'-', erro};
  for (const auto& f : fios)
    if (!f.falhaTls.empty())
      return {f.protecao == devdb::Protecao::Nenhuma ? 'P' : 'C', erro + " | devdb: " + f.falhaTls};
  return {'?', erro};
}

std::string semQuebras(std::string t) {
  std::replace(t.begin(), t.end(), '\n', ' ');
  std::replace(t.begin(), t.end(), '\t', ' ');
  return t;
}

// Lines of tab-separated fields, as the child sends them back.
std::vector<std::vector<std::string>> linhas(const std::string& relato) {
  std::vector<std::vector<std::string>> r;
  std::istringstream in(relato);
  for (std::string l; std::getline(in, l);) {
    std::vector<std::string> campos;
    std::istringstream cs(l);
    for (std::string c; std::getline(cs, c, '\t');) campos.push_back(c);
    if (!l.empty() && l.back() == '\t') campos.emplace_back();
    r.push_back(campos);
  }
  return r;
}

TEST_F(TesteTls, ServerWithEncryptionDoesNotStartWithoutAUsableCertificate) {
  struct Caso {
    std::string certificado, chave, motivo;
  };
  const Caso casos[] = {
      {"", "", "needs a certificate and its private key"},
      {pki().Certificado("certo"), "", "needs a certificate and its private key"},
      {pki().Certificado("certo") + ".nao-existe", pki().Chave("certo"), "certificate"},
      {pki().Certificado("certo"), pki().Chave("outro-nome"), "private key"},
  };
  for (const auto& c : casos) {
    devdb::Opcoes o;
    o.criptografia = devdb::Criptografia::Desligada;
    o.certificado = c.certificado;
    o.chavePrivada = c.chave;
    devdb::Servidor s(o);
    std::string erro;
    EXPECT_FALSE(s.Iniciar(&erro)) << c.certificado << " / " << c.chave;
    EXPECT_THAT(erro, HasSubstr(c.motivo));
  }
  devdb::Opcoes o;
  o.criptografia = devdb::Criptografia::Exigida;
  o.certificado = pki().Certificado("certo");
  o.chavePrivada = pki().Chave("certo");
  devdb::Servidor s(o);
  std::string erro;
  EXPECT_TRUE(s.Iniciar(&erro)) << erro;
}

// ---------------------------------------------------------------------------
// The matrix: every DB_ENCRYPT value x DB_TRUST_SERVER_CERTIFICATE x server

struct Alvo {
  const char* nome;
  devdb::Criptografia criptografia;
  const char* certificado;
};
// The columns of the table below, in order.
const Alvo kAlvos[] = {
    {"certo", devdb::Criptografia::Desligada, "certo"},         // trusted CA, right name
    {"outro-nome", devdb::Criptografia::Desligada, "outro-nome"},  // trusted CA, another name
    {"ca-estranha", devdb::Criptografia::Desligada, "intruso"},  // right name, untrusted CA
    {"sem-tls", devdb::Criptografia::NaoSuportada, ""},         // does not support encryption
    {"exige", devdb::Criptografia::Exigida, "certo"},           // requires encryption
    {"liga", devdb::Criptografia::Ligada, "certo"},             // answers "on" to everybody
};

struct LinhaDaMatriz {
  std::vector<std::string> encrypt;
  const char* validando;  // TrustServerCertificate "" and "false"
  const char* confiando;  // TrustServerCertificate "true"
};
// Servers:                                      certo outro-nome ca-estranha sem-tls exige liga
const LinhaDaMatriz kMatriz[] = {
    {{"", "true", "yes", "1", "t", "mandatory", "TRUE", "Mandatory"}, "TCCPTT", "TTTPTT"},
    {{"false", "no", "0", "f", "optional", "OPTIONAL"}, "LCC0TT", "LLL0TT"},
    {{"disable", "DISABLE"}, "0000PP", "0000PP"},
    {{"strict", "Strict"}, "------", "------"},  // with a driver older than FreeTDS 1.4
    {{"sim", "required"}, "------", "------"},  // outside the table
};

// Whether this machine's driver can do strict (FreeTDS 1.4 or later, such
// as Debian 13's backports): then the strict row is left out here, where
// the server without TLS would hold each try for the connect timeout; the
// Debian 13 test (tests/sistema/estrita.sh) runs strict against devdb.
bool driverFazEstrita() {
  telvora::Destino estrito;
  estrito.criptografia = "strict";
  const auto versao = telvora::VersaoDoDriver(telvora::BibliotecaDoDriver());
  return versao && telvora::DriverAtende(estrito, versao.valor()).ok();
}
bool linhaEstrita(const LinhaDaMatriz& l) { return l.encrypt.front() == "strict"; }

TEST_F(TesteTls, EveryEncryptAndTrustValueAgainstEveryServer) {
  std::string relato;
  const bool semEstrita = driverFazEstrita();
  NoMundoDoTeste(
      [semEstrita] {
        std::vector<std::unique_ptr<devdb::Servidor>> servidores;
        for (const auto& a : kAlvos) servidores.push_back(iniciarServidor(pki(), a.criptografia, a.certificado));
        std::string saida;
        for (const auto& linha : kMatriz) {
          if (semEstrita && linhaEstrita(linha)) continue;
          for (const auto& encrypt : linha.encrypt)
            for (const char* confianca : {"", "false", "true", "yes"})
              for (std::size_t i = 0; i < std::size(kAlvos); ++i) {
                auto& s = *servidores[i];
                const auto t = tentar(s, configuracao(enderecoDe(s), encrypt, confianca));
                saida += encrypt + "\t" + confianca + "\t" + kAlvos[i].nome + "\t" + t.resultado + "\t" +
                         semQuebras(t.erro) + "\n";
              }
        }
        return saida;
      },
      relato);
  if (IsSkipped() || HasFatalFailure()) return;

  std::map<std::tuple<std::string, std::string, std::string>, std::pair<char, std::string>> obtido;
  for (const auto& l : linhas(relato)) {
    ASSERT_EQ(l.size(), 5u) << "malformed line from the child";
    obtido[{l[0], l[1], l[2]}] = {l[3][0], l[4]};
  }
  for (const auto& linha : kMatriz) {
    if (semEstrita && linhaEstrita(linha)) continue;
    for (const auto& encrypt : linha.encrypt)
      for (const char* confianca : {"", "false", "true", "yes"})
        for (std::size_t i = 0; i < std::size(kAlvos); ++i) {
          const std::string c = confianca;
          // A trust value outside its table fails every start before any connection.
          const char esperado = c == "yes" ? '-' : (c == "true" ? linha.confiando : linha.validando)[i];
          const auto it = obtido.find({encrypt, c, kAlvos[i].nome});
          ASSERT_NE(it, obtido.end());
          EXPECT_EQ(it->second.first, esperado)
              << "DB_ENCRYPT=\"" << encrypt << "\" DB_TRUST_SERVER_CERTIFICATE=\"" << c << "\" against "
              << kAlvos[i].nome << ": " << it->second.second;
          // The row is here only when the driver cannot do strict (Debian 12's
          // FreeTDS 1.3): the start fails naming it, unless the trust value
          // fails it first.
          if ((encrypt == "strict" || encrypt == "Strict") && c != "yes") {
            EXPECT_THAT(it->second.second, HasSubstr("DB_ENCRYPT=strict"));
            EXPECT_THAT(it->second.second, HasSubstr("FreeTDS 1.4"));
          }
        }
  }
}

// ---------------------------------------------------------------------------
// What crosses the wire in the clear

// A text as TDS carries it in the clear: UTF-16LE (ASCII texts only here).
Bytes utf16(const std::string& ascii) {
  Bytes b;
  for (char c : ascii) b.insert(b.end(), {static_cast<std::uint8_t>(c), 0});
  return b;
}

// The password as LOGIN7 carries it: every byte of its UTF-16LE form with
// the nibbles swapped, then XOR 0xA5.
Bytes senhaNoLogin(const std::string& ascii) {
  Bytes b = utf16(ascii);
  for (auto& x : b) x = static_cast<std::uint8_t>(((x << 4) | (x >> 4)) ^ 0xA5);
  return b;
}

bool contem(const Bytes& onde, const Bytes& trecho) {
  return std::search(onde.begin(), onde.end(), trecho.begin(), trecho.end()) != onde.end();
}

struct Segredo {
  const char* nome;
  Bytes bytes;
  bool doCliente;  // looked for in what the client sent, else in what the server sent
};

TEST_F(TesteTls, AtTrueNoByteOfTheLoginOrOfAStatementCrossesInTheClear) {
  // "false" and "disable" are the controls: there the same search finds
  // the statements, and at "disable" the login too.
  static const char* const kNiveis[] = {"true", "false", "disable"};
  static const char* const kArgumento = "2031-01-02 03:04:05";
  std::string relato;
  NoMundoDoTeste(
      [] {
        const Segredo segredos[] = {
            {"usuario", utf16(kUsuario), true},
            {"senha", senhaNoLogin(kSenha), true},
            {"ping", utf16("SELECT 1"), true},
            {"lote", utf16("CREATE TABLE RK3_7_Amostra"), true},
            {"consulta", utf16("WHERE instante = @p1"), true},
            {"argumento", utf16(kArgumento), true},
            {"boas-vindas", utf16("Changed database context"), false},
        };
        std::string saida;
        for (const char* nivel : kNiveis) {
          auto s = iniciarServidor(pki(), devdb::Criptografia::Desligada, "certo", true);
          auto banco = telvora::InicializarBanco(configuracao(enderecoDe(*s), nivel, ""));
          std::string erros;
          if (!banco) {
            erros = banco.erro().texto;
          } else {
            auto criada = telvora::CriarTabelaAmostra(*banco.valor(), 7);
            auto lidas = banco.valor()->Consultar("SELECT id_faixa FROM RK3_7_Amostra WHERE instante = @p1",
                                                 {std::string(kArgumento)});
            if (!criada) erros += criada.erro().texto;
            if (!lidas) erros += lidas.erro().texto;
            banco.valor()->Fechar();
          }
          esperarFechadas(*s);
          Bytes recebido, enviado;
          for (const auto& f : s->Fios()) {
            recebido.insert(recebido.end(), f.recebido.begin(), f.recebido.end());
            enviado.insert(enviado.end(), f.enviado.begin(), f.enviado.end());
          }
          std::string vistos;
          for (const auto& g : segredos) vistos += contem(g.doCliente ? recebido : enviado, g.bytes) ? '1' : '0';
          saida += std::string(nivel) + "\t" + vistos + "\t" + semQuebras(erros) + "\n";
        }
        return saida;
      },
      relato);
  if (IsSkipped() || HasFatalFailure()) return;
  // In the order of the secrets above:  usuario senha ping lote consulta argumento boas-vindas
  const std::map<std::string, std::string> esperado = {
      {"true", "0000000"},
      {"false", "0011111"},
      {"disable", "1111111"},
  };
  const auto ls = linhas(relato);
  ASSERT_EQ(ls.size(), std::size(kNiveis));
  for (const auto& l : ls) {
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[2], "") << "DB_ENCRYPT=" << l[0] << ": the statements failed";
    EXPECT_EQ(l[1], esperado.at(l[0])) << "DB_ENCRYPT=" << l[0];
  }
}

TEST_F(TesteTls, WindowsLoginsAtEveryEncryptionLevel) {
  // The NTLM exchange follows LOGIN7: inside TLS when everything is
  // encrypted, in the clear after a TLS that covered the login alone.
  static const char* const kNiveis[] = {"true", "false", "disable"};
  std::string relato;
  NoMundoDoTeste(
      [] {
        auto s = iniciarServidor(pki(), devdb::Criptografia::Desligada, "certo");
        const devdb::ContaDeDominio conta;
        std::string saida;
        for (const char* nivel : kNiveis) {
          auto certa = configuracao(enderecoDe(*s), nivel, "");
          certa.Username = conta.dominio + "\\" + conta.usuario;
          certa.Password = conta.senha;
          auto errada = certa;
          errada.Password += "-nao";
          const auto t = tentar(*s, certa);
          const auto e = tentar(*s, errada);
          saida += std::string(nivel) + "\t" + t.resultado + "\t" + e.resultado + "\t" + semQuebras(t.erro) +
                   "\t" + semQuebras(e.erro) + "\n";
        }
        return saida;
      },
      relato);
  if (IsSkipped() || HasFatalFailure()) return;
  const std::map<std::string, std::string> esperado = {{"true", "T"}, {"false", "L"}, {"disable", "0"}};
  const auto ls = linhas(relato);
  ASSERT_EQ(ls.size(), std::size(kNiveis)) << relato;
  for (const auto& l : ls) {
    ASSERT_EQ(l.size(), 5u) << relato;
    EXPECT_EQ(l[1], esperado.at(l[0])) << "DB_ENCRYPT=" << l[0] << ": " << l[3];
    EXPECT_EQ(l[2], "?") << "DB_ENCRYPT=" << l[0] << ": a wrong password logged in";
    EXPECT_THAT(l[4], HasSubstr("Login failed for user 'DOMINIO\\operador'.")) << "DB_ENCRYPT=" << l[0];
  }
}

// ---------------------------------------------------------------------------
// Named instances and the Browser

// What the Browser says to a list request (CLNT_UCAST_EX), without its
// 3-byte header; empty when it says nothing within a few seconds.
std::string listaDoNavegador() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in destino{};
  destino.sin_family = AF_INET;
  destino.sin_port = htons(1434);
  inet_pton(AF_INET, "127.0.0.1", &destino.sin_addr);
  const char pedido = 0x03;
  sendto(fd, &pedido, 1, 0, reinterpret_cast<sockaddr*>(&destino), sizeof destino);
  pollfd p{fd, POLLIN, 0};
  std::uint8_t b[4096];
  const ssize_t n = poll(&p, 1, 5000) == 1 ? recv(fd, b, sizeof b, 0) : -1;
  close(fd);
  if (n < 3 || b[0] != 0x05) return {};
  const std::size_t tamanho = b[1] | (std::size_t{b[2]} << 8);
  const std::size_t dados = static_cast<std::size_t>(n) - 3;
  if (tamanho != dados) return "size " + std::to_string(tamanho) + " for " + std::to_string(dados) + " bytes";
  return std::string(reinterpret_cast<const char*>(b) + 3, dados);
}

std::string juntar(const std::vector<std::string>& v, std::size_t desde = 0) {
  std::string r;
  for (std::size_t i = desde; i < v.size(); ++i) r += (i > desde ? "," : "") + v[i];
  return r;
}

TEST_F(TesteTls, NamedInstanceReachesThePortTheBrowserAnnounces) {
  std::string relato;
  NoMundoDoTeste(
      [] {
        auto a = iniciarServidor(pki(), devdb::Criptografia::Desligada, "certo");
        auto b = iniciarServidor(pki(), devdb::Criptografia::Desligada, "certo");
        devdb::Navegador navegador;
        navegador.Anunciar("INSTA", a->Porta());
        navegador.Anunciar("INSTB", b->Porta());
        std::string erro;
        if (!navegador.Iniciar("127.0.0.1", 1434, &erro)) return "browser\t" + erro + "\n";
        std::string saida;
        // Each case: DB_SERVER, the server that must get the ping, the other one.
        const std::tuple<std::string, devdb::Servidor*, devdb::Servidor*> casos[] = {
            {"127.0.0.1\\INSTB", b.get(), a.get()},
            {"127.0.0.1\\insta", a.get(), b.get()},
            {"127.0.0.1\\NAOANUNCIADA," + std::to_string(a->Porta()), a.get(), b.get()},
            {"127.0.0.1\\INSTB," + std::to_string(a->Porta()), a.get(), b.get()},
        };
        for (const auto& [servidor, certo, outro] : casos) {
          const std::size_t pedidos = navegador.Pedidos().size();
          const std::size_t doOutro = outro->Fios().size();
          const auto t = tentar(*certo, configuracao(servidor, "", ""));
          saida += servidor + "\t" + t.resultado + "\t" + std::to_string(outro->Fios().size() - doOutro) + "\t" +
                   juntar(navegador.Pedidos(), pedidos) + "\t" + semQuebras(t.erro) + "\n";
        }
        const std::string lista = listaDoNavegador();
        const std::string esperada =
            "ServerName;DEVDB;InstanceName;INSTA;IsClustered;No;Version;16.0.1000.6;tcp;" + std::to_string(a->Porta()) +
            ";;ServerName;DEVDB;InstanceName;INSTB;IsClustered;No;Version;16.0.1000.6;tcp;" +
            std::to_string(b->Porta()) + ";;";
        saida += std::string("lista\t") + (lista == esperada ? "ok" : semQuebras(lista)) + "\n";
        return saida;
      },
      relato);
  if (IsSkipped() || HasFatalFailure()) return;
  const auto ls = linhas(relato);
  ASSERT_EQ(ls.size(), 5u) << relato;
  // DB_SERVER, outcome at the announced server, connections at the other, instances asked of the Browser.
  const std::vector<std::vector<std::string>> esperado = {
      {"127.0.0.1\\INSTB", "T", "0", "INSTB"},
      {"127.0.0.1\\insta", "T", "0", "insta"},
      {ls[2][0], "T", "0", ""},  // host\instance,port: the Browser is not asked
      {ls[3][0], "T", "0", ""},  // the port wins over the instance's own
  };
  for (std::size_t i = 0; i < esperado.size(); ++i) {
    ASSERT_EQ(ls[i].size(), 5u) << relato;
    EXPECT_EQ(std::vector<std::string>(ls[i].begin(), ls[i].begin() + 4), esperado[i]) << ls[i][4];
  }
  EXPECT_THAT(ls[4], ElementsAre("lista", "ok"));
}

// Slow by nature: SQL Server's Browser does not answer for an instance it
// does not have, and the driver asks 16 times, one second apart.
TEST_F(TesteTls, UnknownInstanceFailsTheStart) {
  std::string relato;
  NoMundoDoTeste(
      [] {
        auto a = iniciarServidor(pki(), devdb::Criptografia::Desligada, "certo");
        devdb::Navegador navegador;
        navegador.Anunciar("INSTA", a->Porta());
        std::string erro;
        if (!navegador.Iniciar("127.0.0.1", 1434, &erro)) return "browser\t" + erro + "\n";
        const auto t = tentar(*a, configuracao("127.0.0.1\\DESCONHECIDA", "", ""));
        const auto pedidos = navegador.Pedidos();
        const bool soElas = !pedidos.empty() && std::all_of(pedidos.begin(), pedidos.end(),
                                                             [](const auto& p) { return p == "DESCONHECIDA"; });
        return std::string(1, t.resultado) + "\t" + (soElas ? "DESCONHECIDA" : juntar(pedidos)) + "\t" +
               semQuebras(t.erro) + "\n";
      },
      relato);
  if (IsSkipped() || HasFatalFailure()) return;
  const auto ls = linhas(relato);
  ASSERT_EQ(ls.size(), 1u) << relato;
  EXPECT_THAT(ls[0], ElementsAre("-", "DESCONHECIDA", ::testing::Not(::testing::IsEmpty())));
}

// ---------------------------------------------------------------------------
// TDS 8.0 as a strict client speaks it, byte by byte: this machine's
// driver (FreeTDS 1.3) cannot, so the client is OpenSSL's and the messages
// are built here. No driver, no namespaces: these run in the test process.

int conectarTcp(std::uint16_t porta) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(porta);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One TDS packet holding a whole message.
Bytes pacoteTds(std::uint8_t tipo, const Bytes& carga) {
  const std::size_t n = carga.size() + 8;
  Bytes p = {tipo, 0x01, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), 0, 0, 1, 0};
  p.insert(p.end(), carga.begin(), carga.end());
  return p;
}

// PRELOGIN: VERSION and ENCRYPTION "not supported", as FreeTDS sends under strict.
Bytes preLogin() {
  return {0x00, 0x00, 0x0B, 0x00, 0x06, 0x01, 0x00, 0x11, 0x00, 0x01, 0xFF, 9, 0, 0, 0, 0, 0, 0x02};
}

// LOGIN7 of TDS 7.4 with a user, a password and a database, every other field empty.
Bytes login7(const std::string& usuario, const std::string& senha, const std::string& banco) {
  Bytes b(94, 0);
  auto u32 = [&](std::size_t em, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[em + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  u32(4, 0x74000004);
  u32(8, 4096);
  const Bytes campos[9] = {{}, utf16(usuario), senhaNoLogin(senha), {}, {}, {}, {}, {}, utf16(banco)};
  std::size_t fim = 94;
  for (std::size_t i = 0; i < 9; ++i) {
    b[36 + i * 4] = static_cast<std::uint8_t>(fim);
    b[37 + i * 4] = static_cast<std::uint8_t>(fim >> 8);
    b[38 + i * 4] = static_cast<std::uint8_t>(campos[i].size() / 2);
    fim += campos[i].size();
  }
  for (const auto& c : campos) b.insert(b.end(), c.begin(), c.end());
  for (std::size_t em : {78u, 82u, 86u}) b[em] = static_cast<std::uint8_t>(b.size()), b[em + 1] = 0;
  u32(0, static_cast<std::uint32_t>(b.size()));
  return b;
}

// A TLS client over one TCP connection, as FreeTDS 1.4 and later under
// strict: the handshake first, offering `alpn` (none when empty), the
// server's certificate checked against `ca` and the name localhost.
class ClienteTds8 {
 public:
  ClienteTds8(std::uint16_t porta, const std::string& ca, const std::string& alpn,
              std::chrono::milliseconds espera = 10s) {
    fd_ = conectarTcp(porta);
    const timeval t{static_cast<time_t>(espera.count() / 1000), static_cast<suseconds_t>(espera.count() % 1000 * 1000)};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx_, ca.c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(ctx_);
    SSL_set1_host(ssl_, "localhost");
    SSL_set_tlsext_host_name(ssl_, "localhost");
    if (!alpn.empty()) {
      Bytes protocolos = {static_cast<std::uint8_t>(alpn.size())};
      protocolos.insert(protocolos.end(), alpn.begin(), alpn.end());
      SSL_set_alpn_protos(ssl_, protocolos.data(), static_cast<unsigned>(protocolos.size()));
    }
    SSL_set_fd(ssl_, fd_);
    ERR_clear_error();
    conectado_ = fd_ >= 0 && SSL_connect(ssl_) == 1;
  }
  ~ClienteTds8() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) close(fd_);
  }
  ClienteTds8(const ClienteTds8&) = delete;
  ClienteTds8& operator=(const ClienteTds8&) = delete;

  bool conectado() const { return conectado_; }
  int fd() const { return fd_; }
  int versaoTls() const { return SSL_version(ssl_); }
  std::string alpn() const {
    const unsigned char* p = nullptr;
    unsigned n = 0;
    SSL_get0_alpn_selected(ssl_, &p, &n);
    return p ? std::string(reinterpret_cast<const char*>(p), n) : "";
  }

  bool Enviar(const Bytes& pacote) {
    return SSL_write(ssl_, pacote.data(), static_cast<int>(pacote.size())) == static_cast<int>(pacote.size());
  }
  // One message's type and payload (a single packet); nullopt when the connection ends.
  std::optional<std::pair<std::uint8_t, Bytes>> Receber() {
    std::uint8_t h[8];
    if (!lerTudo(h, 8)) return std::nullopt;
    Bytes carga(((std::size_t{h[2]} << 8) | h[3]) - 8);
    if (!lerTudo(carga.data(), carga.size())) return std::nullopt;
    return std::pair(h[0], carga);
  }

 private:
  bool lerTudo(std::uint8_t* b, std::size_t n) {
    while (n > 0) {
      const int r = SSL_read(ssl_, b, static_cast<int>(n));
      if (r <= 0) return false;
      b += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool conectado_ = false;
};

std::unique_ptr<devdb::Servidor> servidorTds8(const Pki& pki, devdb::Criptografia criptografia, bool tds8 = true) {
  devdb::Opcoes o;
  o.usuario = kUsuario;
  o.senha = kSenha;
  o.banco = kBanco;
  o.criptografia = criptografia;
  if (criptografia != devdb::Criptografia::NaoSuportada) {
    o.certificado = pki.Certificado("certo");
    o.chavePrivada = pki.Chave("certo");
  }
  o.tds8 = tds8;
  auto s = std::make_unique<devdb::Servidor>(o);
  return s->Iniciar() ? std::move(s) : nullptr;
}

// The last connection's record, once the server has noted what it was.
devdb::Fio ultimoFio(const devdb::Servidor& s) {
  auto fios = s.Fios();
  return fios.empty() ? devdb::Fio{} : fios.back();
}

// TLS from the first byte with ALPN tds/8.0, PRELOGIN and LOGIN7 inside
// it, at every server level that has a certificate: strict is one of
// them, and the others take TDS 8.0 beside the older forms.
TEST_F(TesteTls, Tds8LoginInsideTlsFromTheFirstByteAtEveryLevelWithACertificate) {
  for (const auto nivel : {devdb::Criptografia::Desligada, devdb::Criptografia::Ligada,
                           devdb::Criptografia::Exigida, devdb::Criptografia::Estrita}) {
    auto s = servidorTds8(pki(), nivel);
    ASSERT_TRUE(s);
    ClienteTds8 c(s->Porta(), pki().Confiaveis(), "tds/8.0");
    ASSERT_TRUE(c.conectado()) << static_cast<int>(nivel);
    EXPECT_EQ(c.alpn(), "tds/8.0");
    EXPECT_EQ(c.versaoTls(), TLS1_3_VERSION) << "TDS 8.0 allows TLS 1.3";
    ASSERT_TRUE(c.Enviar(pacoteTds(0x12, preLogin())));
    auto resposta = c.Receber();
    ASSERT_TRUE(resposta) << "no PRELOGIN answer inside TLS";
    EXPECT_EQ(resposta->first, 0x04);
    ASSERT_TRUE(c.Enviar(pacoteTds(0x10, login7(kUsuario, kSenha, kBanco))));
    auto login = c.Receber();
    ASSERT_TRUE(login) << "no login answer";
    EXPECT_NE(std::find(login->second.begin(), login->second.end(), 0xAD), login->second.end()) << "no LOGINACK";
    const auto fio = ultimoFio(*s);
    EXPECT_TRUE(fio.tds8);
    EXPECT_EQ(fio.alpn, "tds/8.0");
    EXPECT_EQ(fio.protecao, devdb::Protecao::Tudo);
    EXPECT_EQ(fio.falhaTls, "");
  }
}

TEST_F(TesteTls, Tds8RefusesAClientOfferingOtherProtocolsButTakesOneOfferingNone) {
  auto s = servidorTds8(pki(), devdb::Criptografia::Estrita);
  ASSERT_TRUE(s);
  {
    ClienteTds8 c(s->Porta(), pki().Confiaveis(), "h2");
    EXPECT_FALSE(c.conectado());
  }
  for (int i = 0; i < 200 && ultimoFio(*s).falhaTls.empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_THAT(ultimoFio(*s).falhaTls, HasSubstr("handshake"));
  ClienteTds8 c(s->Porta(), pki().Confiaveis(), "");
  ASSERT_TRUE(c.conectado());
  EXPECT_EQ(c.alpn(), "");
  ASSERT_TRUE(c.Enviar(pacoteTds(0x12, preLogin())));
  EXPECT_TRUE(c.Receber());
}

// A server forcing strict encryption: whatever a pre-8.0 client sends
// first ends the connection unanswered; the login never happens.
TEST_F(TesteTls, StrictServerRefusesEveryPre80Client) {
  auto s = servidorTds8(pki(), devdb::Criptografia::Estrita);
  ASSERT_TRUE(s);
  const Bytes primeiros[] = {pacoteTds(0x12, preLogin()), pacoteTds(0x10, login7(kUsuario, kSenha, kBanco))};
  for (const auto& primeiro : primeiros) {
    const int fd = conectarTcp(s->Porta());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, primeiro.data(), primeiro.size(), MSG_NOSIGNAL), static_cast<ssize_t>(primeiro.size()));
    // Closed with the client's bytes unread: a reset, or the end.
    char resto[64];
    const ssize_t n = recv(fd, resto, sizeof resto, 0);
    EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << "answered a pre-8.0 client: " << n;
    close(fd);
    EXPECT_THAT(ultimoFio(*s).falhaTls, HasSubstr("requires TDS 8.0"));
  }
}

// A server from before TDS 8.0 (or one without a certificate) takes the
// ClientHello for the head of a packet and waits for its rest: no byte
// comes back and the connection stays open, so only the client's own
// time-out ends it. That is what telvora's connect timeout is for.
TEST_F(TesteTls, AServerWithoutTds8LeavesAStrictClientWithoutAnswer) {
  const std::pair<devdb::Criptografia, bool> servidores[] = {{devdb::Criptografia::Exigida, false},
                                                             {devdb::Criptografia::NaoSuportada, true}};
  for (const auto& [nivel, tds8] : servidores) {
    auto s = servidorTds8(pki(), nivel, tds8);
    ASSERT_TRUE(s);
    ClienteTds8 c(s->Porta(), pki().Confiaveis(), "tds/8.0", 300ms);
    EXPECT_FALSE(c.conectado());
    char b;
    EXPECT_EQ(recv(c.fd(), &b, 1, MSG_DONTWAIT | MSG_PEEK), -1) << "answered, or closed";
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(s->ConexoesAbertas(), 1);
    EXPECT_THAT(ultimoFio(*s).falhaTls, HasSubstr("does not speak"));
  }
}

}  // namespace

// The status listener's web configuration: the file (what is refused and
// why), the passwords (which Authorization headers pass), and the listener
// in-process over TLS as curl sees it (passwords on every path, the client
// certificate of each client_auth_type, the minimum version, the deadline
// of a handshake that never comes). No label: the sanitizer passes run it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "support/certificados.h"
#include "support/http.h"
#include "telvora/metricas.h"
#include "telvora/status.h"
#include "telvora/webconfig.h"

namespace telvora {
namespace {

using namespace std::chrono_literals;

// A folder of its own for each test, removed after it.
class Pasta : public ::testing::Test {
 protected:
  void SetUp() override {
    char modelo[] = "/tmp/telvora-web-XXXXXX";
    ASSERT_NE(mkdtemp(modelo), nullptr);
    pasta_ = modelo;
  }
  void TearDown() override { std::filesystem::remove_all(pasta_); }
  void escrever(const std::string& nome, const std::string& texto) { std::ofstream(pasta_ + "/" + nome) << texto; }
  // Certificates in the folder; skips the test without openssl.
  void certificados() {
    if (!teste::NoPath("openssl")) GTEST_SKIP() << "openssl missing; scripts/setup installs it";
    c_ = teste::FazerCertificados(pasta_);
    ASSERT_TRUE(c_.erro.empty()) << c_.erro;
  }
  std::string pasta_;
  teste::Certificados c_;
};

class ArquivoWeb : public Pasta {};

TEST_F(ArquivoWeb, MalformadosDizemPorqueSemSegredo) {
  ASSERT_NO_FATAL_FAILURE(certificados());
  const std::string hash = teste::HashBcrypt("segredo");
  ASSERT_EQ(hash.size(), 60u);
  const std::string tls = "tls_server_config:\n  cert_file: servidor.pem\n  key_file: servidor.key\n";
  struct Caso {
    std::string texto;
    std::string motivo;  // in the error
  };
  const Caso casos[] = {
      {"", "o arquivo esta vazio"},
      {"# nada\n", "o arquivo esta vazio"},
      {"tls_server_config: [", ": YAML invalido: "},
      {"basic_auth_users: [ana, bia]\n", "linha 1: basic_auth_users deve ser um mapa"},
      {"basic_auths_users:\n  ana: x\n", "chave desconhecida \"basic_auths_users\""},
      {"http_server_config:\n  http2: false\n", "\"http_server_config\" nao e suportada"},
      {tls + "  cipher_suites: [TLS_AES_128_GCM_SHA256]\n",
       "linha 4: chave \"cipher_suites\" de tls_server_config nao suportada"},
      {tls + "  max_version: TLS13\n", "chave \"max_version\" de tls_server_config nao suportada"},
      {tls + "  client_allowed_sans: [a]\n", "chave \"client_allowed_sans\""},
      {"tls_server_config:\n  cert_file: servidor.pem\n", "precisa de cert_file e de key_file"},
      {"tls_server_config:\n  key_file: servidor.key\n", "precisa de cert_file e de key_file"},
      {tls + "  min_version: TLS11\n", "min_version: use TLS12"},
      {tls + "  client_auth_type: Sim\n", "client_auth_type: use NoClientCert"},
      {tls + "  client_auth_type: RequireAndVerifyClientCert\n", "precisa de client_ca_file"},
      {tls + "  client_auth_type: VerifyClientCertIfGiven\n", "precisa de client_ca_file"},
      {tls + "  client_ca_file: ca.pem\n", "client_ca_file sem client_auth_type"},
      {tls + "  client_ca_file: ca.pem\n  client_auth_type: RequireAnyClientCert\n", "client_ca_file so vale"},
      {tls + "  cert_file: servidor.pem\n", "\"cert_file\" repetida"},
      {"tls_server_config:\n  cert_file: servidor.pem\n  key_file: nao-existe.key\n",
       "key_file: open " + pasta_ + "/nao-existe.key: No such file"},
      {"tls_server_config:\n  cert_file: servidor.pem\n  key_file: cliente.key\n", "cert_file e key_file: "},
      {"tls_server_config:\n  cert_file: servidor.key\n  key_file: servidor.key\n", "cert_file e key_file: "},
      {tls + "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: servidor.key\n", "client_ca_file: "},
      {"basic_auth_users:\n  ana: $2b$05$curtodemais\n", "a senha de \"ana\" nao e um hash bcrypt"},
      {"basic_auth_users:\n  ana: " + hash.substr(0, 59) + "!\n", "a senha de \"ana\" nao e um hash bcrypt"},
      {"basic_auth_users:\n  ana: segredo\n", "nao e um hash bcrypt"},
      // A cost the check would take days over (31), or hours (16), is no
      // setting to start on; nor one below bcrypt's least (4).
      {"basic_auth_users:\n  ana: $2b$31$" + hash.substr(7) + "\n", "de custo 4 a 15"},
      {"basic_auth_users:\n  ana: $2b$16$" + hash.substr(7) + "\n", "de custo 4 a 15"},
      {"basic_auth_users:\n  ana: $2b$03$" + hash.substr(7) + "\n", "de custo 4 a 15"},
      {"basic_auth_users:\n  ana: $2b$1x$" + hash.substr(7) + "\n", "nao e um hash bcrypt"},
      {"basic_auth_users:\n  ana: " + hash + "\n  ana: " + hash + "\n", "\"ana\" repetida"},
      {"basic_auth_users:\n  'a:b': " + hash + "\n", "sem \":\""},
      {"basic_auth_users:\n  ana: [" + hash + "]\n", "deve ser um texto"},
      {"basic_auth_users:\n", "sem tls_server_config nem basic_auth_users"},
      {"basic_auth_users:\n  ana: " + hash + "\n---\nx: 1\n", "mais de um documento"},
  };
  for (const Caso& c : casos) {
    auto r = InterpretarConfigWeb(c.texto, pasta_);
    ASSERT_FALSE(r) << c.texto;
    EXPECT_NE(r.erro().texto.find(c.motivo), std::string::npos) << c.texto << "\n-> " << r.erro().texto;
    EXPECT_EQ(r.erro().texto.find("segredo"), std::string::npos) << r.erro().texto;
    EXPECT_EQ(r.erro().texto.find("$2b$05$"), std::string::npos) << r.erro().texto;
    EXPECT_EQ(r.erro().texto.find("PRIVATE KEY"), std::string::npos) << r.erro().texto;
  }
}

TEST_F(ArquivoWeb, ValidoLeOsArquivosUmaVez) {
  ASSERT_NO_FATAL_FAILURE(certificados());
  const std::string ana = teste::HashBcrypt("a"), bia = teste::HashBcrypt("b");
  // Relative to the file's own folder, wherever the server's working
  // directory is; absolute as written; quoted or not, as YAML allows.
  escrever("web.yml", fmt::format("tls_server_config:\n  cert_file: servidor.pem\n  key_file: \"{}\"\n"
                                  "  client_ca_file: ca.pem\n  client_auth_type: RequireAndVerifyClientCert\n"
                                  "  min_version: TLS13\nbasic_auth_users:\n  ana: {}\n  bia: '{}'\n",
                                  c_.chaveServidor, ana, bia));
  auto r = LerConfigWeb(pasta_ + "/web.yml");
  ASSERT_TRUE(r) << r.erro().texto;
  const ConfigWeb& w = r.valor();
  ASSERT_TRUE(w.tls);
  EXPECT_EQ(w.tls->certificado, LerArquivo(c_.servidor).valor());
  EXPECT_EQ(w.tls->chave, LerArquivo(c_.chaveServidor).valor());
  EXPECT_EQ(w.tls->ca, LerArquivo(c_.ca).valor());
  EXPECT_EQ(w.tls->cliente, CertificadoCliente::RequireAndVerifyClientCert);
  EXPECT_TRUE(w.tls->tls13);
  EXPECT_EQ(w.usuarios, (std::map<std::string, std::string>{{"ana", ana}, {"bia", bia}}));
  EXPECT_EQ(w.Resumo(), "HTTPS (TLS 1.3 ou mais novo, client_auth_type RequireAndVerifyClientCert), "
                        "senha (basic auth) de 2 usuarios");

  // Read at the start: the files may go afterwards.
  std::filesystem::remove(c_.chaveServidor);
  EXPECT_FALSE(w.tls->chave.empty());

  // Defaults: TLS 1.2, no client certificate; passwords alone, over HTTP.
  auto padrao = InterpretarConfigWeb(
      "tls_server_config:\n  cert_file: cliente.pem\n  key_file: cliente.key\n  client_auth_type:\n", pasta_);
  ASSERT_TRUE(padrao) << padrao.erro().texto;
  EXPECT_FALSE(padrao.valor().tls->tls13);
  EXPECT_EQ(padrao.valor().tls->cliente, CertificadoCliente::NoClientCert);
  EXPECT_EQ(padrao.valor().Resumo(), "HTTPS (TLS 1.2 ou mais novo, client_auth_type NoClientCert), sem senha");
  auto senhas = InterpretarConfigWeb("basic_auth_users:\n  ana: " + ana + "\n", pasta_);
  ASSERT_TRUE(senhas) << senhas.erro().texto;
  EXPECT_FALSE(senhas.valor().tls);
  EXPECT_EQ(senhas.valor().Resumo(), "HTTP sem TLS, senha (basic auth) de 1 usuario");
}

// The binary itself: a bad file ends the start with the fatal line and
// status 1 before any port is open, and --check says the same; a good one
// is named in --check without a hash.
TEST_F(ArquivoWeb, PartidaEVerificacaoLeemOArquivo) {
  const std::string hash = teste::HashBcrypt("segredo");
  escrever("ruim.yml", "basic_auth_users:\n  ana: " + hash + "\ncipher_suites: []\n");
  escrever("bom.yml", "basic_auth_users:\n  ana: " + hash + "\n");
  // A port free a moment ago, for --check to try.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  socklen_t n = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n), 0);
  close(fd);
  const std::string endereco = fmt::format("127.0.0.1:{}", ntohs(a.sin_port));
  const auto rodar = [&](const std::string& arquivo, const std::string& argumento, std::string& saida) {
    escrever(".env", "DB_SERVER=127.0.0.1,1\nDB_DATABASE=d\nDB_USERNAME=u\nSTATUS_ADDR=" + endereco + "\n" +
                         "STATUS_WEB_CONFIG=" + arquivo + "\n");
    return teste::Executar({"sh", "-c", fmt::format("cd '{}' && exec env -i PATH=/usr/bin:/bin '{}' {}", pasta_,
                                                    TELVORA_BINARY, argumento)},
                           saida, 60s);
  };
  std::string saida;
  EXPECT_EQ(rodar("ruim.yml", "", saida), 1) << saida;
  EXPECT_NE(saida.find("[Sistema] - Erro fatal ao ler arquivo data.ini: STATUS_WEB_CONFIG invalido (ruim.yml): "
                       "linha 3: chave desconhecida \"cipher_suites\""),
            std::string::npos)
      << saida;
  EXPECT_EQ(saida.find("Monitorando"), std::string::npos) << saida;
  EXPECT_EQ(rodar("ruim.yml", "--check", saida), 1) << saida;
  EXPECT_NE(saida.find("FALHA configuracao: STATUS_WEB_CONFIG invalido (ruim.yml): linha 3"), std::string::npos)
      << saida;
  rodar("bom.yml", "--check", saida);
  EXPECT_NE(saida.find("ok    STATUS_ADDR " + endereco + ": livre; HTTP sem TLS, senha (basic auth) de 1 usuario"),
            std::string::npos)
      << saida;
  EXPECT_EQ(saida.find("$2b$"), std::string::npos) << saida;
}

std::string basic(const std::string& credencial) {
  static const char* kAlfabeto = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string r;
  std::size_t i = 0;
  for (; i + 2 < credencial.size(); i += 3) {
    const auto byte = [&](std::size_t j) { return static_cast<unsigned>(static_cast<unsigned char>(credencial[j])); };
    const unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int s = 18; s >= 0; s -= 6) r += kAlfabeto[(v >> s) & 63];
  }
  if (const std::size_t resto = credencial.size() - i; resto > 0) {
    unsigned v = static_cast<unsigned char>(credencial[i]) << 16;
    if (resto == 2) v |= static_cast<unsigned char>(credencial[i + 1]) << 8;
    r += kAlfabeto[(v >> 18) & 63];
    r += kAlfabeto[(v >> 12) & 63];
    r += resto == 2 ? kAlfabeto[(v >> 6) & 63] : '=';
    r += '=';
  }
  return "Basic " + r;
}

TEST(Senhas, CabecalhosCertosErradosAusentesMalformados) {
  const std::string senhaAna = "s3nh@:com dois-pontos", senhaBia = "outra";
  Senhas s({{"ana", teste::HashBcrypt(senhaAna)}, {"bia", teste::HashBcrypt(senhaBia)}});
  struct Caso {
    std::optional<std::string> cabecalho;
    bool aceito;
  };
  const Caso casos[] = {
      {std::nullopt, false},
      {"", false},
      {"Basic", false},
      {"Basic ", false},
      {"Bearer " + basic("ana:" + senhaAna).substr(6), false},
      {"Basic !!!!", false},
      {"Basic YW5h", false},                                 // "ana", no colon
      {basic("ana:" + senhaAna).substr(0, 20), false},       // cut
      {basic("ana:" + senhaAna), true},
      {"basic " + basic("ana:" + senhaAna).substr(6), true},  // the scheme in any case
      {"Basic   " + basic("ana:" + senhaAna).substr(6), true},
      {basic("bia:" + senhaBia), true},
      {basic("ana:" + senhaBia), false},
      {basic("bia:" + senhaAna), false},
      {basic("ana:"), false},
      {basic("ana:s3nh@"), false},                           // a prefix
      {basic("ana:" + senhaAna + "x"), false},
      {basic("ana:" + senhaAna + std::string(1, '\0') + "x"), false},
      {basic(std::string("ana:s3nh@") + '\0'), false},
      {basic("Ana:" + senhaAna), false},                     // names are exact
      {basic("carla:" + senhaAna), false},
      {basic(":" + senhaAna), false},
  };
  for (const Caso& c : casos)
    EXPECT_EQ(s.Autoriza(c.cabecalho ? c.cabecalho->c_str() : nullptr), c.aceito)
        << (c.cabecalho ? *c.cabecalho : "(none)");
}

TEST(Senhas, SenhaJaVerificadaNaoCustaOutroBcrypt) {
  Senhas s({{"ana", teste::HashBcrypt("certa")}});
  const std::string certa = basic("ana:certa"), errada = basic("ana:errada");
  EXPECT_FALSE(s.Autoriza(errada.c_str()));
  EXPECT_EQ(s.Verificacoes(), 1u);
  EXPECT_TRUE(s.Autoriza(certa.c_str()));
  EXPECT_EQ(s.Verificacoes(), 2u);
  const auto inicio = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(s.Autoriza(certa.c_str()));
  const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - inicio).count();
  EXPECT_EQ(s.Verificacoes(), 2u) << "a password that passed is not checked by bcrypt again";
  std::printf("1000 checks of a password that passed: %.1f ms\n", ms);
  // A wrong one after it is still refused, checked every time; the right
  // one stays known.
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(s.Autoriza(errada.c_str()));
  EXPECT_EQ(s.Verificacoes(), 4u);
  EXPECT_TRUE(s.Autoriza(certa.c_str()));
  EXPECT_EQ(s.Verificacoes(), 4u);
  // Several threads at once (the listener has one per address).
  std::vector<std::thread> ts;
  std::atomic<int> aceitos{0}, recusados{0};
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) (s.Autoriza((t % 2 ? errada : certa).c_str()) ? aceitos : recusados)++;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(aceitos, 6);
  EXPECT_EQ(recusados, 6);
}

// ---------------------------------------------------------------------------
// The listener in-process, over TLS, seen by curl

class ListenerTls : public Pasta {
 protected:
  void SetUp() override {
    Pasta::SetUp();
    if (!teste::NoPath("curl")) GTEST_SKIP() << "curl missing; scripts/setup testes installs it";
    ASSERT_NO_FATAL_FAILURE(certificados());
  }
  void iniciar(const std::string& yaml) {
    servidor_.reset();
    auto w = InterpretarConfigWeb(yaml, pasta_);
    ASSERT_TRUE(w) << w.erro().texto;
    auto s = ServidorStatus::Iniciar({"127.0.0.1", 0}, {&metricas_, nullptr, nullptr},
                                     std::make_shared<const ConfigWeb>(std::move(w).valor()));
    ASSERT_TRUE(s) << s.erro().texto;
    servidor_ = std::move(s).valor();
  }
  struct Curl {
    int saida = -1;       // curl's exit status
    std::string codigo;   // the HTTP status, "000" when there was none
    std::string texto;    // the headers, then curl's messages
  };
  Curl curl(std::vector<std::string> extra, const std::string& caminho = "/metrics", const char* esquema = "https") {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20", "-o", "/dev/null", "-D", "-",
                                     "-w", "%{http_code}\\n", "--cacert", c_.ca};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(fmt::format("{}://127.0.0.1:{}{}", esquema, servidor_->Porta(), caminho));
    Curl r;
    r.saida = teste::Executar(argv, r.texto, 30s);
    const std::size_t fim = r.texto.rfind('\n', r.texto.size() >= 2 ? r.texto.size() - 2 : 0);
    const std::size_t inicio = fim == std::string::npos ? 0 : fim + 1;
    r.codigo = r.texto.substr(inicio, 3);
    // curl's error line may follow the code: take the line that is three digits.
    for (std::size_t p = 0; p < r.texto.size();) {
      const std::size_t n = r.texto.find('\n', p);
      const std::string linha = r.texto.substr(p, n == std::string::npos ? std::string::npos : n - p);
      if (linha.size() == 3 && linha.find_first_not_of("0123456789") == std::string::npos) r.codigo = linha;
      if (n == std::string::npos) break;
      p = n + 1;
    }
    return r;
  }
  std::string tls() const {
    return fmt::format("tls_server_config:\n  cert_file: {}\n  key_file: {}\n", c_.servidor, c_.chaveServidor);
  }

  Metricas metricas_;
  std::unique_ptr<ServidorStatus> servidor_;
};

TEST_F(ListenerTls, SenhaEmTodoCaminhoEHttpRecusado) {
  ASSERT_NO_FATAL_FAILURE(iniciar(tls() + "basic_auth_users:\n  prometheus: " + teste::HashBcrypt("raspa") + "\n"));
  // Right: the page, the metrics, a missing path as without a password.
  for (auto [caminho, codigo] : {std::pair{"/metrics", "200"}, std::pair{"/", "200"}, std::pair{"/status.json", "200"},
                                 std::pair{"/nao-existe", "404"}}) {
    const Curl r = curl({"-u", "prometheus:raspa"}, caminho);
    EXPECT_EQ(r.codigo, codigo) << caminho << "\n" << r.texto;
  }
  // Wrong or none: 401 with the challenge, every path and method alike.
  for (const char* caminho : {"/metrics", "/", "/status.json", "/estilo.css", "/unidade/3", "/nao-existe"})
    for (const std::vector<std::string>& credencial :
         {std::vector<std::string>{}, {"-u", "prometheus:errada"}, {"-u", "outro:raspa"}, {"-X", "POST"}}) {
      const Curl r = curl(credencial, caminho);
      EXPECT_EQ(r.codigo, "401") << caminho << "\n" << r.texto;
      EXPECT_NE(r.texto.find("WWW-Authenticate: Basic realm=\"telvora\""), std::string::npos) << r.texto;
    }
  // Plain HTTP to the TLS port: no answer at all.
  const Curl http = curl({"-u", "prometheus:raspa"}, "/metrics", "http");
  EXPECT_NE(http.saida, 0) << http.texto;
  EXPECT_EQ(http.codigo, "000") << http.texto;
  // And an untrusted server certificate is the client's to refuse: curl
  // without the CA.
  std::string saida;
  EXPECT_NE(teste::Executar({"curl", "-sS", "--max-time", "20", "-o", "/dev/null",
                             fmt::format("https://127.0.0.1:{}/metrics", servidor_->Porta())},
                            saida, 30s),
            0)
      << saida;
}

TEST_F(ListenerTls, CertificadoDoClienteConformeOTipo) {
  const std::vector<std::string> sem{}, doCa{"--cert", c_.cliente, "--key", c_.chaveCliente},
      estranho{"--cert", c_.estranho, "--key", c_.chaveEstranho};
  struct Caso {
    const char* tipo;
    bool ca;
    bool semCertificado, comDoCa, comEstranho;  // served
  };
  const Caso casos[] = {
      {"NoClientCert", false, true, true, true},
      {"RequestClientCert", false, true, true, true},
      {"RequireAnyClientCert", false, false, true, true},
      {"VerifyClientCertIfGiven", true, true, true, false},
      {"RequireAndVerifyClientCert", true, false, true, false},
  };
  for (const Caso& c : casos) {
    ASSERT_NO_FATAL_FAILURE(iniciar(tls() + fmt::format("  client_auth_type: {}\n", c.tipo) +
                                    (c.ca ? fmt::format("  client_ca_file: {}\n", c_.ca) : "")));
    for (const auto& [cliente, servido, nome] : {std::tuple{&sem, c.semCertificado, "none"},
                                                 std::tuple{&doCa, c.comDoCa, "the CA's"},
                                                 std::tuple{&estranho, c.comEstranho, "another CA's"}}) {
      const Curl r = curl(*cliente);
      EXPECT_EQ(r.codigo == "200", servido) << c.tipo << ", client certificate " << nome << ":\n" << r.texto;
      if (!servido) {
        EXPECT_NE(r.saida, 0) << "refused in the handshake, not by an HTTP status: " << r.texto;
      }
    }
  }
}

TEST_F(ListenerTls, VersaoMinima) {
  ASSERT_NO_FATAL_FAILURE(iniciar(tls()));
  EXPECT_EQ(curl({"--tls-max", "1.2"}).codigo, "200");
  EXPECT_NE(curl({"--tls-max", "1.1"}).codigo, "200");
  ASSERT_NO_FATAL_FAILURE(iniciar(tls() + "  min_version: TLS13\n"));
  EXPECT_EQ(curl({}).codigo, "200");
  const Curl r = curl({"--tls-max", "1.2"});
  EXPECT_NE(r.codigo, "200") << r.texto;
  EXPECT_NE(r.saida, 0);
}

// A client that connects and never says hello holds its connection no
// longer than a plain one that never sends its head.
TEST_F(ListenerTls, HandshakeQueNaoVemPerdeAConexao) {
  ASSERT_NO_FATAL_FAILURE(iniciar(tls()));
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(servidor_->Porta());
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const char umByte = 0x16;  // the first byte of a TLS record, and then nothing
  ASSERT_EQ(write(fd, &umByte, 1), 1);
  const auto inicio = std::chrono::steady_clock::now();
  pollfd p{fd, POLLIN, 0};
  char b;
  bool fechada = false;
  while (!fechada && std::chrono::steady_clock::now() - inicio < 60s)
    if (poll(&p, 1, 1000) > 0) fechada = read(fd, &b, 1) <= 0;
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
  close(fd);
  EXPECT_TRUE(fechada) << "still open after 60 s";
  std::printf("a handshake that never came: connection closed after %.1f s (head deadline 5 s, idle 10 s)\n", s);
  // Still serving.
  EXPECT_EQ(curl({}).codigo, "200");
}

}  // namespace
}  // namespace telvora

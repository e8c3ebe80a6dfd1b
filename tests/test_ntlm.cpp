// Windows (NTLM) logins: devdb's check of the client's answer against the
// published NTLMv2 example, then the real driver (unixODBC and FreeTDS)
// logging in as DOMAIN\name through InicializarBanco, on loopback.
#include <netinet/in.h>
#include <sql.h>
#include <sqlext.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "devdb/devdb.h"
#include "devdb/ntlm.h"
#include "telvora/database.h"

namespace {

using ::testing::HasSubstr;
using Bytes = std::vector<std::uint8_t>;
namespace ntlm = devdb::ntlm;

// Reads two digits at a time, so "02000c00" gives the four bytes 02 00 0c 00. A last digit without
// a partner is dropped, and std::stoi throws on a pair that does not start as a hex number.
Bytes hex(const std::string& h) {
  Bytes b;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}

// UTF-16LE by giving each character a zero high byte, which holds for ASCII only. "Domain" becomes
// 12 bytes, the 0c written as its length in blobDoExemplo.
Bytes utf16(const std::string& ascii) {
  Bytes b;
  for (char c : ascii) b.insert(b.end(), {static_cast<std::uint8_t>(c), 0});
  return b;
}

template <std::size_t N>
Bytes bytes(const std::array<std::uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

// Turns "Ab1" into "bA1": letters flip and the rest stays, so the result differs from the input
// wherever there is a letter.
std::string trocarCaixa(std::string t) {
  for (auto& c : t) c = static_cast<char>(std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c));
  return t;
}

// An empty `trecho` is found in any non-empty `onde`, so the searches below are meaningful only
// with a non-empty pattern.
bool contem(const Bytes& onde, const Bytes& trecho) {
  return std::search(onde.begin(), onde.end(), trecho.begin(), trecho.end()) != onde.end();
}

// ---------------------------------------------------------------------------
// The published example (MS-NLMP 4.2.4): user "User", domain "Domain",
// password "Password", server challenge 0123456789abcdef, client challenge
// aa..aa, time 0, target information naming domain "Domain" and server "Server".

const ntlm::Desafio kDesafio = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
const Bytes kHashNt = hex("a46ecfd7d3e5be03630ec990b6f5164d");      // NTOWFv1("Password")
const Bytes kHashNtV2 = hex("0cf446880e611facb7821b2f543912ed");    // NTOWFv2("Password", "User", "Domain")
const Bytes kProva = hex("68cd0ab851e51c96aabc927bebef6a1c");       // NTProofStr

// The blob after the proof: version 1 and 1, reserved, time, client
// challenge, reserved, the target information, padding.
Bytes blobDoExemplo() {
  // These are 8 + 8 + 8 + 4 = 28 bytes, so the time starts at blob offset 8 and the target
  // information at 28. The tampering cases in NtlmResposta count on these offsets.
  Bytes b = hex("0101000000000000" "0000000000000000" "aaaaaaaaaaaaaaaa" "00000000");
  // Each entry is a 2-byte id and a 2-byte length, both little-endian, then the value: id 2 with
  // 12 bytes of domain, id 1 with 12 bytes of server. An all-zero entry ends the list, which makes
  // 36 bytes in all.
  Bytes info = hex("02000c00");
  Bytes d = utf16("Domain");
  info.insert(info.end(), d.begin(), d.end());
  Bytes s = utf16("Server");
  Bytes par = hex("01000c00");
  info.insert(info.end(), par.begin(), par.end());
  info.insert(info.end(), s.begin(), s.end());
  info.insert(info.end(), {0, 0, 0, 0});
  b.insert(b.end(), info.begin(), info.end());
  b.insert(b.end(), {0, 0, 0, 0});
  return b;
}

// An AUTHENTICATE message built field by field, as a client lays it out:
// the 64-byte header, then domain, user, workstation, LM and NT responses.
struct Mensagem3 {
  std::string dominio = "Domain", usuario = "User", estacao = "COMPUTER";
  bool unicode = true;
  Bytes lm = Bytes(24, 0);
  Bytes nt;

  // The default message is the published answer: 16 bytes of proof and 68 of blob, 84 together.
  // The tests start from it and spoil one thing at a time.
  Mensagem3() {
    nt = kProva;
    const Bytes blob = blobDoExemplo();
    nt.insert(nt.end(), blob.begin(), blob.end());
  }

  Bytes bytes() const {
    Bytes m = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 3, 0, 0, 0};
    m.resize(64, 0);
    auto texto = [&](const std::string& t) { return unicode ? utf16(t) : Bytes(t.begin(), t.end()); };
    // Writes a field descriptor at `em` and appends the data to the end of the message. The offset
    // must be taken before the insert, while m.size() is still where the data will start. Sizes
    // and offsets are written in 16 bits, and the upper half of the offset stays zero.
    auto campo = [&](std::size_t em, const Bytes& dados) {
      const std::size_t inicio = m.size();
      // The length goes in twice, as the length used and the length allocated, low byte first.
      m[em] = m[em + 2] = static_cast<std::uint8_t>(dados.size());
      m[em + 1] = m[em + 3] = static_cast<std::uint8_t>(dados.size() >> 8);
      m[em + 4] = static_cast<std::uint8_t>(inicio);
      m[em + 5] = static_cast<std::uint8_t>(inicio >> 8);
      m.insert(m.end(), dados.begin(), dados.end());
    };
    // The call order fixes the layout. With the default names the data starts at 64 for the
    // domain, 76 for the user, 84 for the workstation, 100 for LM and 124 for NT, and the message
    // ends at 208. NT has to stay last: the test that drops the final byte relies on cutting into
    // it.
    campo(28, texto(dominio));
    campo(36, texto(usuario));
    campo(44, texto(estacao));
    campo(12, lm);
    campo(20, nt);
    // NTLM, ALWAYS_SIGN, EXTENDED_SESSIONSECURITY, TARGET_INFO, REQUEST_TARGET, and the character set.
    const std::uint32_t flags = 0x00888204u | (unicode ? 0x1u : 0x2u);
    // Low byte first at offsets 60 to 63: 0x00888205 with Unicode names is stored as 05 82 88 00,
    // and the OEM variant starts with 06.
    for (int i = 0; i < 4; ++i) m[60 + i] = static_cast<std::uint8_t>(flags >> (8 * i));
    return m;
  }
};

TEST(NtlmHash, MatchesThePublishedExample) {
  const auto nt = ntlm::HashNt("Password");
  EXPECT_EQ(bytes(nt), kHashNt);
  EXPECT_EQ(bytes(ntlm::HashNtV2(nt, "User", "Domain")), kHashNtV2);
  // The user is upper-cased before hashing, the domain goes as written.
  EXPECT_EQ(bytes(ntlm::HashNtV2(nt, "user", "Domain")), kHashNtV2);
  EXPECT_NE(bytes(ntlm::HashNtV2(nt, "User", "DOMAIN")), kHashNtV2);
}

// Each case may change the message, the challenge or the password, and states whether the answer
// must still match. The two tampered blob bytes are the first of the timestamp and, at 16 + 32,
// the first letter of the domain in the target information.
TEST(NtlmResposta, OnlyTheRightNtlmV2AnswerPasses) {
  struct Caso {
    const char* nome;
    std::function<void(Mensagem3&, ntlm::Desafio&, std::string&)> mudar;
    bool confere;
  };
  const Caso casos[] = {
      {"the published answer", [](Mensagem3&, ntlm::Desafio&, std::string&) {}, true},
      {"names in the OEM character set", [](Mensagem3& m, ntlm::Desafio&, std::string&) { m.unicode = false; },
       true},
      {"user in another letter case", [](Mensagem3& m, ntlm::Desafio&, std::string&) { m.usuario = "uSER"; }, true},
      {"wrong password", [](Mensagem3&, ntlm::Desafio&, std::string& s) { s = "password"; }, false},
      {"domain in another letter case", [](Mensagem3& m, ntlm::Desafio&, std::string&) { m.dominio = "DOMAIN"; },
       false},
      {"another challenge", [](Mensagem3&, ntlm::Desafio& d, std::string&) { d[7] ^= 1; }, false},
      {"a proof byte changed", [](Mensagem3& m, ntlm::Desafio&, std::string&) { m.nt[3] ^= 0x40; }, false},
      {"a timestamp byte changed", [](Mensagem3& m, ntlm::Desafio&, std::string&) { m.nt[16 + 8] ^= 1; }, false},
      {"a target information byte changed",
       [](Mensagem3& m, ntlm::Desafio&, std::string&) { m.nt[16 + 32] ^= 1; }, false},
      {"the NTLMv1 length, 24 bytes", [](Mensagem3& m, ntlm::Desafio&, std::string&) { m.nt.resize(24); }, false},
      {"shorter than a blob", [](Mensagem3& m, ntlm::Desafio&, std::string&) { m.nt.resize(16 + 20); }, false},
      {"LM answer alone", [](Mensagem3& m, ntlm::Desafio&, std::string&) { m.nt.clear(); }, false},
      {"anonymous", [](Mensagem3& m, ntlm::Desafio&, std::string&) {
         // Both the name and the NT answer are emptied, while the 24 zero bytes of the LM field
         // stay in the message.
         m.usuario.clear();
         m.nt.clear();
       }, false},
  };
  for (const auto& c : casos) {
    // Message, challenge and password are built anew on each turn, so a change made by one case
    // cannot reach the next.
    Mensagem3 m;
    ntlm::Desafio desafio = kDesafio;
    std::string senha = "Password";
    c.mudar(m, desafio, senha);
    const auto lida = ntlm::LerAutenticacao(m.bytes());
    // Even the spoiled answers must parse. A false result below then comes from checking the
    // answer and not from a message that could not be read.
    ASSERT_TRUE(lida) << c.nome;
    EXPECT_EQ(ntlm::RespostaV2Confere(*lida, desafio, senha), c.confere) << c.nome;
  }
}

TEST(NtlmMensagem, ReadsTheNamesAndRefusesMalformedMessages) {
  const Bytes boa = Mensagem3().bytes();
  const auto lida = ntlm::LerAutenticacao(boa);
  ASSERT_TRUE(lida);
  EXPECT_EQ(lida->dominio, "Domain");
  EXPECT_EQ(lida->usuario, "User");
  EXPECT_EQ(lida->estacao, "COMPUTER");
  EXPECT_EQ(lida->respostaNt.size(), 16 + blobDoExemplo().size());

  struct Caso {
    const char* nome;
    std::function<void(Bytes&)> mudar;
  };
  // The indexes follow the layout of Mensagem3::bytes(). Byte 8 is the message type, 63 bytes is
  // one short of the header, and bytes 24 and 25 set the NT offset to 65535. Byte 37 is the high
  // half of the user length, which turns 8 into 0xFF08.
  const Caso casos[] = {
      {"another signature", [](Bytes& m) { m[4] = 'X'; }},
      {"a NEGOTIATE", [](Bytes& m) { m[8] = 1; }},
      {"header cut short", [](Bytes& m) { m.resize(63); }},
      {"NT answer past the end", [](Bytes& m) { m.pop_back(); }},
      {"NT offset past the end", [](Bytes& m) { m[24] = 0xFF; m[25] = 0xFF; }},
      {"user length past the end", [](Bytes& m) { m[37] = 0xFF; }},
  };
  for (const auto& c : casos) {
    Bytes m = boa;
    c.mudar(m);
    EXPECT_FALSE(ntlm::LerAutenticacao(m)) << c.nome;
  }
}

// ---------------------------------------------------------------------------
// Through the driver

constexpr const char* kDriver = "/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so";

// Every test gets its own devdb server with default options, started in SetUp. The helpers are
// static and take the server as an argument, so a test that needs other options can build a second
// one and use them on it.
class LoginWindows : public ::testing::Test {
 protected:
  void SetUp() override { iniciar(servidor_); }

  static void iniciar(devdb::Servidor& s) {
    std::string erro;
    // A fatal assertion leaves only this function. Called from SetUp it also keeps the test body
    // from running, but called from within a test the body goes on.
    ASSERT_TRUE(s.Iniciar(&erro)) << erro;
  }

  static telvora::Config config(const devdb::Servidor& s, const std::string& usuario, const std::string& senha) {
    telvora::Config c;
    // SQL Server's address form puts the port after a comma. It is read from the running server,
    // so iniciar must come first.
    c.Server = "127.0.0.1," + std::to_string(s.Porta());
    c.Database = s.opcoes().banco;
    c.Username = usuario;
    c.Password = senha;
    c.Encrypt = "disable";  // TLS is test_tls's; here every byte crosses as it is
    return c;
  }

  // Empty when the pool starts and its ping reaches devdb (closed again), else the error.
  static std::string iniciarEFechar(devdb::Servidor& s, const std::string& usuario, const std::string& senha) {
    // Clearing before the start means that a "SELECT 1" found afterwards belongs to this pool and
    // not to an earlier case on the same server.
    s.LimparRequisicoes();
    auto b = telvora::InicializarBanco(config(s, usuario, senha));
    if (!b) return b.erro().texto;
    b.valor()->Fechar();
    const auto pedidos = s.Requisicoes();
    // The text is compared whole, so another statement that merely contains SELECT 1 does not
    // count as the ping.
    const bool ping = std::any_of(pedidos.begin(), pedidos.end(), [](const auto& r) { return r.texto == "SELECT 1"; });
    return ping ? "" : "started, but the ping did not reach devdb";
  }

  // Polls every millisecond and gives up after 30 seconds without failing the test. It is called
  // before the recorded bytes are read, to let the connections finish first.
  static void esperarFechadas(const devdb::Servidor& s) {
    const auto prazo = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (s.ConexoesAbertas() > 0 && std::chrono::steady_clock::now() < prazo)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  const devdb::ContaDeDominio conta_{};  // devdb's default Windows account
  devdb::Servidor servidor_;
};

TEST_F(LoginWindows, TheDomainAccountLogsInAndEveryOtherAnswerGets18456) {
  const std::string dominio = conta_.dominio, usuario = conta_.usuario, senha = conta_.senha;
  struct Caso {
    std::string usuario, senha;
    std::string erro;  // empty: the start succeeds
  };
  const Caso casos[] = {
      {dominio + "\\" + usuario, senha, ""},
      {trocarCaixa(dominio) + "\\" + trocarCaixa(usuario), senha, ""},  // Windows ignores letter case
      {dominio + "\\" + usuario, senha + "x", "Login failed for user '" + dominio + "\\" + usuario + "'."},
      {dominio + "\\" + usuario, "", "Login failed for user '" + dominio + "\\" + usuario + "'."},
      {"OUTRO\\" + usuario, senha, "Login failed for user 'OUTRO\\" + usuario + "'."},
      {dominio + "\\intruso", senha, "Login failed for user '" + dominio + "\\intruso'."},
      // Without the domain it is a SQL Server login, which this account is not.
      {usuario, senha, "Login failed for user '" + usuario + "'."},
      // The SQL Server login still works beside it.
      {servidor_.opcoes().usuario, servidor_.opcoes().senha, ""},
  };
  for (const auto& c : casos) {
    const std::string erro = iniciarEFechar(servidor_, c.usuario, c.senha);
    // A successful start is compared exactly. An error is only searched for, because the driver
    // and the pool may put their own text around the server's message.
    if (c.erro.empty()) {
      EXPECT_EQ(erro, "") << c.usuario;
    } else {
      EXPECT_THAT(erro, HasSubstr(c.erro)) << c.usuario;
    }
  }
}

TEST_F(LoginWindows, AnotherConfiguredAccountAndRefusedLogins) {
  devdb::Opcoes o;
  o.contaDeDominio = {"CORP", "joana", "outra-senha"};
  devdb::Servidor s(o);
  iniciar(s);
  EXPECT_EQ(iniciarEFechar(s, "CORP\\joana", "outra-senha"), "");
  EXPECT_THAT(iniciarEFechar(s, "DOMINIO\\operador", "operador-dev"), HasSubstr("Login failed"));
  // The same account and password were accepted a moment ago, so this refusal can come only from
  // the switch and not from wrong credentials.
  s.RecusarLogins(true);
  EXPECT_THAT(iniciarEFechar(s, "CORP\\joana", "outra-senha"), HasSubstr("Login failed for user 'CORP\\joana'."));
}

// The driver's own NTLMv1 (UseNTLMv2=no: a 24-byte answer) with the right
// password; the same connection with NTLMv2 is the control.
std::string conectarComOdbc(std::uint16_t porta, const std::string& usuario, const std::string& senha,
                            const char* ntlmV2) {
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
  // The ODBC version has to be set before a connection handle is allocated from the environment;
  // the driver manager rejects the other order.
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
  // The values are joined without quoting, so a user or password containing a semicolon or braces
  // would change the meaning of the connection string.
  std::string texto = std::string("DRIVER=") + kDriver + ";SERVER=127.0.0.1;PORT=" + std::to_string(porta) +
                      ";UID=" + usuario + ";PWD=" + senha + ";DATABASE=telvora;TDS_Version=7.4;Encryption=off;" +
                      "UseNTLMv2=" + ntlmV2;
  const SQLRETURN rc = SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(texto.data()), SQL_NTS, nullptr,
                                        0, nullptr, SQL_DRIVER_NOPROMPT);
  std::string erro;
  if (SQL_SUCCEEDED(rc)) {
    // A connection handle can be freed only once it is disconnected, so a successful login is
    // closed here before the two handles are released, connection first and environment last.
    SQLDisconnect(dbc);
  } else {
    SQLCHAR estado[6] = {};
    SQLCHAR mensagem[1024] = {};
    SQLINTEGER nativo = 0;
    SQLSMALLINT tamanho = 0;
    // The diagnostic belongs to the connection handle and has to be read before that handle is
    // freed. The result looks like "18456 [FreeTDS]...", the native number first.
    SQLGetDiagRec(SQL_HANDLE_DBC, dbc, 1, estado, &nativo, mensagem, sizeof mensagem, &tamanho);
    erro = std::to_string(nativo) + " " + reinterpret_cast<char*>(mensagem);
    // Without a diagnostic record the number stays 0 and the message empty. Naming the failure
    // here keeps it from being mistaken for the empty string that means success.
    if (erro == "0 ") erro = "failed without a message";
  }
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  SQLFreeHandle(SQL_HANDLE_ENV, env);
  return erro;
}

// The two connections differ only in the UseNTLMv2 setting. The first shows that account, password
// and server work, so the refusal of the second is due to the kind of answer.
TEST_F(LoginWindows, NtlmV1IsRefusedEvenWithTheRightPassword) {
  const std::string usuario = conta_.dominio + "\\" + conta_.usuario;
  EXPECT_EQ(conectarComOdbc(servidor_.Porta(), usuario, conta_.senha, "yes"), "");
  EXPECT_THAT(conectarComOdbc(servidor_.Porta(), usuario, conta_.senha, "no"),
              HasSubstr("18456 [FreeTDS][SQL Server]Login failed for user '" + usuario + "'."));
}

TEST_F(LoginWindows, ThePasswordNeverCrossesTheWire) {
  devdb::Opcoes o;
  // Recording and the password are set before the server is built from these options. Both
  // passwords are long and distinctive, so that a match in the recorded bytes could hardly be
  // chance.
  o.gravarFio = true;
  o.contaDeDominio.senha = "Senha-Do-Operador-42";
  devdb::Servidor s(o);
  iniciar(s);
  const std::string usuario = o.contaDeDominio.dominio + "\\" + o.contaDeDominio.usuario;
  const std::string errada = "Senha-Errada-Do-Teste-7";
  EXPECT_EQ(iniciarEFechar(s, usuario, o.contaDeDominio.senha), "");
  // A refused login is recorded as well, since a wrong password must stay off the wire just like
  // the right one.
  EXPECT_THAT(iniciarEFechar(s, usuario, errada), HasSubstr("Login failed"));
  esperarFechadas(s);

  Bytes recebido;
  // Joins what the server received on all its connections, so each search below covers both logins
  // at once.
  for (const auto& f : s.Fios()) recebido.insert(recebido.end(), f.recebido.begin(), f.recebido.end());
  // The control: the record holds the login, whose names cross in the clear.
  ASSERT_TRUE(contem(recebido, utf16(o.contaDeDominio.usuario)));
  ASSERT_TRUE(contem(recebido, utf16(o.contaDeDominio.dominio)));
  for (const std::string& senha : {o.contaDeDominio.senha, errada}) {
    EXPECT_FALSE(contem(recebido, utf16(senha))) << senha << " in UTF-16LE";
    EXPECT_FALSE(contem(recebido, Bytes(senha.begin(), senha.end()))) << senha << " in ASCII";
    // The NT hash is as good as the password to an NTLM client, which needs nothing more to
    // compute an answer, so it must not appear either.
    EXPECT_FALSE(contem(recebido, bytes(ntlm::HashNt(senha)))) << "the NT hash of " << senha;
    Bytes embaralhada = utf16(senha);  // as LOGIN7 carries a SQL Server login's password
    // Swaps the two halves of each byte, then applies XOR with 0xA5: 'S' is 0x53, becomes 0x35,
    // then 0x90. The zero high bytes of UTF-16 come out as 0xA5.
    for (auto& x : embaralhada) x = static_cast<std::uint8_t>(((x << 4) | (x >> 4)) ^ 0xA5);
    EXPECT_FALSE(contem(recebido, embaralhada)) << senha << " as LOGIN7 carries it";
  }
}

// ---------------------------------------------------------------------------
// devdb's side of the exchange on the wire, with a client of the test's own

// One TCP connection to devdb that sends and reads whole TDS packets.
class ClienteCru {
 public:
  explicit ClienteCru(std::uint16_t porta) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(porta);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A read gives up after ten seconds, so a server that neither answers nor closes cannot hang
    // the test.
    timeval limite{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limite, sizeof limite);
    // A failed connection is only remembered here. Tests must check conectado() before they send
    // anything.
    conectado_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~ClienteCru() { close(fd_); }
  // The destructor closes the descriptor, so a copy would close it a second time.
  ClienteCru(const ClienteCru&) = delete;
  ClienteCru& operator=(const ClienteCru&) = delete;

  bool conectado() const { return conectado_; }

  // One packet that ends its message.
  bool Enviar(std::uint8_t tipo, const Bytes& dados) {
    // The length in a TDS header counts the header's own 8 bytes and goes high byte first: 64
    // bytes of data give 72, written 00 48. With two bytes for it, the data must stay below 65528
    // bytes.
    const std::size_t total = dados.size() + 8;
    Bytes p = {tipo, 0x01, static_cast<std::uint8_t>(total >> 8), static_cast<std::uint8_t>(total), 0, 0, 1, 0};
    p.insert(p.end(), dados.begin(), dados.end());
    // MSG_NOSIGNAL turns a write to a closed connection into a false result instead of a SIGPIPE
    // that would end the whole test program.
    return send(fd_, p.data(), p.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(p.size());
  }

  // The payload of the next packet; nullopt when the server closed the connection.
  std::optional<Bytes> Receber() {
    Bytes cabecalho(8);
    if (!lerTudo(cabecalho)) return std::nullopt;
    const std::size_t total = std::size_t{cabecalho[2]} << 8 | cabecalho[3];
    // 0x04 marks a server response. The length must be checked before the subtraction below, where
    // a value under 8 would wrap to a huge size. Exactly 8 is valid and gives an empty payload.
    if (cabecalho[0] != 0x04 || total < 8) return std::nullopt;
    Bytes dados(total - 8);
    if (!lerTudo(dados)) return std::nullopt;
    return dados;
  }

 private:
  bool lerTudo(Bytes& b) {
    // TCP may deliver a packet in pieces, so reading goes on until the buffer is full. A close, an
    // error or a timeout midway gives false, and an empty buffer succeeds without reading.
    for (std::size_t lido = 0; lido < b.size();) {
      const ssize_t n = recv(fd_, b.data() + lido, b.size() - lido, 0);
      if (n <= 0) return false;
      lido += static_cast<std::size_t>(n);
    }
    return true;
  }

  int fd_;
  bool conectado_ = false;
};

// A LOGIN7 with the integrated-security flag and `sspi` in its SSPI field;
// every text field empty but the database. `tamanhoDeclarado` overrides the
// SSPI length written in the header.
Bytes login7Integrado(const Bytes& sspi, std::optional<std::uint16_t> tamanhoDeclarado = std::nullopt) {
  // 94 bytes is the fixed part of the message, so the variable data starts at offset 94. Unlike
  // the packet header, its numbers go low byte first.
  Bytes m(94, 0);
  auto poe16 = [&](std::size_t em, std::size_t v) {
    m[em] = static_cast<std::uint8_t>(v);
    m[em + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  auto poe32 = [&](std::size_t em, std::uint32_t v) {
    poe16(em, v & 0xFFFF);
    poe16(em + 2, v >> 16);
  };
  poe32(4, 0x74000004);  // TDS 7.4
  poe32(8, 4096);
  m[25] = 0x80;  // fIntSecurity
  // Points each offset and length pair from 36 to 68 at the start of the data and leaves its
  // length zero. The last pair, at 68, is the database and is filled in below.
  for (std::size_t campo = 36; campo < 72; campo += 4) poe16(campo, 94);
  const Bytes banco = utf16("telvora");
  poe16(68, 94);
  // Text lengths count characters, not bytes: 7 for "telvora", which takes 14.
  poe16(70, banco.size() / 2);
  m.insert(m.end(), banco.begin(), banco.end());
  // Must run after the database is appended and before the token is, so that it records where the
  // token starts, 94 + 14 = 108. The length that follows is in bytes.
  poe16(78, m.size());
  poe16(80, tamanhoDeclarado.value_or(static_cast<std::uint16_t>(sspi.size())));
  m.insert(m.end(), sspi.begin(), sspi.end());
  // The total length goes in last, when everything is appended: 108 + 32 = 140 with kNegociacao. A
  // declared token length of 200 would then end at 308, well past the message.
  poe32(0, static_cast<std::uint32_t>(m.size()));
  return m;
}

// FreeTDS's NEGOTIATE: Unicode, OEM, REQUEST_TARGET, NTLM, ALWAYS_SIGN,
// EXTENDED_SESSIONSECURITY, with no domain or workstation.
const Bytes kNegociacao = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 1, 0, 0, 0, 0x07, 0x82, 0x08, 0x00,
                           0,   0,   0,   0,   0,   0,   0,   0, 0, 0, 0, 0, 0,    0,    0,    0};

// The number of the ERROR token an answer starts with; 0 when it starts otherwise.
std::uint32_t numeroDoErro(const Bytes& resposta) {
  // After the 0xAA come two length bytes, then the number with its low byte first: 18456 is
  // 0x4818, sent as 18 48 00 00. Fewer than 7 bytes cannot hold it.
  if (resposta.size() < 7 || resposta[0] != 0xAA) return 0;
  return resposta[3] | resposta[4] << 8 | resposta[5] << 16 | static_cast<std::uint32_t>(resposta[6]) << 24;
}

TEST_F(LoginWindows, TheChallengeIsFreshAndABrokenExchangeEndsTheLogin) {
  std::set<Bytes> desafios;
  for (int i = 0; i < 3; ++i) {
    ClienteCru c(servidor_.Porta());
    ASSERT_TRUE(c.conectado());
    ASSERT_TRUE(c.Enviar(0x10, login7Integrado(kNegociacao)));
    const auto token = c.Receber();
    // SSPI token: 0xED, a 2-byte length, the CHALLENGE (type 2, the server's challenge at 24).
    ASSERT_TRUE(token && token->size() > 3 + 32 && (*token)[0] == 0xED);
    const Bytes desafio(token->begin() + 3, token->end());
    // The declared length must equal all that follows it, so the challenge is the only token in
    // the packet.
    ASSERT_EQ(desafio.size(), std::size_t{(*token)[1]} | std::size_t{(*token)[2]} << 8);
    ASSERT_TRUE(std::equal(desafio.begin(), desafio.begin() + 8, kNegociacao.begin()));
    EXPECT_EQ(desafio[8], 2);
    EXPECT_TRUE(contem(desafio, utf16(conta_.dominio))) << "the domain in the target name and information";
    // The size check above guarantees at least 33 bytes of challenge message, so the range from 24
    // to 32 exists. The set keeps one copy of equal values, which lets its final size reveal a
    // repeat.
    desafios.emplace(desafio.begin() + 24, desafio.begin() + 32);
    // The first turn answers the challenge with a plain SQL batch, packet type 0x01. The other two
    // use the SSPI type 0x11 with 64 bytes that carry no NTLM signature.
    if (i == 0) {
      // Anything but an SSPI message ends the connection without a word.
      ASSERT_TRUE(c.Enviar(0x01, utf16("SELECT 1")));
      EXPECT_FALSE(c.Receber());
    } else {
      // An unreadable AUTHENTICATE is a failed login.
      ASSERT_TRUE(c.Enviar(0x11, Bytes(64, 'x')));
      const auto resposta = c.Receber();
      ASSERT_TRUE(resposta);
      EXPECT_EQ(numeroDoErro(*resposta), 18456u);
      EXPECT_FALSE(c.Receber()) << "the connection stays open after a failed login";
    }
  }
  EXPECT_EQ(desafios.size(), 3u) << "a challenge used twice lets an answer be replayed";

  struct Caso {
    const char* nome;
    Bytes login;
    std::uint32_t erro;  // 0: closed without an answer
  };
  Bytes tipo3 = kNegociacao;
  // Changes only the message type, leaving a NEGOTIATE that claims to be an AUTHENTICATE and comes
  // before any challenge was given.
  tipo3[8] = 3;
  const Caso casos[] = {
      {"no SSPI token at all", login7Integrado({}), 18456},
      {"a first token that is not NTLM", login7Integrado(Bytes(40, 0x60)), 18456},
      {"an AUTHENTICATE first", login7Integrado(tipo3), 18456},
      {"an SSPI length past the end", login7Integrado(kNegociacao, 200), 0},
  };
  for (const auto& caso : casos) {
    ClienteCru c(servidor_.Porta());
    ASSERT_TRUE(c.conectado());
    ASSERT_TRUE(c.Enviar(0x10, caso.login));
    const auto resposta = c.Receber();
    // A connection closed without a reply counts as 0, the value that the case with the overlong
    // SSPI length expects.
    EXPECT_EQ(resposta ? numeroDoErro(*resposta) : 0, caso.erro) << caso.nome;
    // After an error reply the server must also hang up. Without a reply there is nothing further
    // to read.
    if (resposta) {
      EXPECT_FALSE(c.Receber()) << caso.nome << ": still open";
    }
  }
}

}  // namespace

// devdb: a small SQL Server stand-in that speaks TDS 7.4 (and, with a
// certificate, TDS 8.0) on loopback, for
// tests and local development. It runs the statements telvora sends, with
// SQL Server's semantics and error numbers, and lets tests look inside.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace devdb {

// What the server says of encryption in its PRELOGIN answer, as a SQL
// Server configures it. The client's own wish counts as MS-TDS says: a
// client that announces it cannot encrypt is disconnected by a server that
// insists, and a client that requires encryption gives up on one that
// cannot.
enum class Criptografia {
  NaoSuportada,  // no certificate: "not supported"; no TLS at all
  Desligada,     // "off": TLS for the login alone, or for everything when the client asks ("on")
  Ligada,        // "on" whatever the client said: everything over TLS
  Exigida,       // "required" (force encryption): everything over TLS
  Estrita,       // "strict" (force strict encryption): TDS 8.0 alone; every pre-8.0 client is refused
};

// What TLS covered on one connection.
enum class Protecao {
  Nenhuma,  // nothing: every byte in the clear
  Login,    // the LOGIN7 message alone; the answer and everything after in the clear
  Tudo,     // from the LOGIN7 message to the end
};

// The Windows account that logs in with NTLMv2 (a DOMAIN\name user in the
// client). Domain and user compare without regard to ASCII letter case, as
// Windows compares them. No Windows login succeeds while the domain is empty.
struct ContaDeDominio {
  std::string dominio = "DOMINIO";
  std::string usuario = "operador";
  std::string senha = "operador-dev";
};

struct Opcoes {
  std::string endereco = "127.0.0.1";
  std::uint16_t porta = 0;  // 0: an ephemeral port, see Servidor::Porta()
  std::string usuario = "telvora";
  std::string senha = "telvora-dev";
  std::string banco = "telvora";
  // The login's default language, by its name or alias in sys.syslanguages
  // ("us_english", "british", "brazilian", "german", ...; Iniciar fails on
  // another). Its date order is how its sessions read date texts: under
  // dmy ones, 'YYYY-MM-DD hh:mm:ss' is year, day, month.
  std::string idioma = "us_english";
  // As on SQL Server, a session takes the language the client names in its
  // login when there is one (FreeTDS names us_english unless configured
  // otherwise) and the login's only when the client names none. false:
  // every session starts in `idioma`, as for a client set to ask for it.
  bool idiomaDoCliente = true;
  ContaDeDominio contaDeDominio;
  // Create RK3_Status and RK3_DescrOcorr (empty) at start, as a deployment has them.
  bool criarTabelasBase = true;
  // The database's collation as sys.databases reports it. Only reported:
  // names and texts compare without regard to letter case whatever it says.
  std::string colacao = "SQL_Latin1_General_CP1_CI_AS";
  // Rights the login lacks, as a DBA leaves them ungranted or denies them:
  // "CREATE TABLE" (in the database), "ALTER ON SCHEMA::dbo", "SELECT ON
  // RK3_Status" (likewise INSERT and UPDATE, on any table) and "VIEW SERVER
  // STATE"; any letter case. HAS_PERMS_BY_NAME reports them, and statements
  // that need one fail as on SQL Server (262, 2760, 229; 297 for
  // sys.dm_exec_connections). Servidor::Executar keeps every right.
  std::vector<std::string> negados;
  // A server that logs clients in and then stalls: each connection answers
  // this many requests, then reads every later one (the request log shows
  // it) and answers nothing, not even a cancel. 0: silent right after the
  // login. Empty: every request answered.
  std::optional<int> silenciarApos;

  Criptografia criptografia = Criptografia::NaoSuportada;
  // PEM files: the server's certificate followed by its chain, and its
  // private key. Needed unless criptografia is NaoSuportada. TLS 1.2, as
  // SQL Server speaks it under TDS 7.x.
  std::string certificado;
  std::string chavePrivada;
  // With a certificate, a client whose first byte opens a TLS handshake
  // (0x16) speaks TDS 8.0: TLS from the first byte, ALPN "tds/8.0", then
  // PRELOGIN and everything after inside it, whatever `criptografia` says
  // of the pre-8.0 forms. false: a server from before TDS 8.0 (SQL Server
  // 2019 and older), which takes the handshake's first bytes for a packet
  // header, waits for the rest of that packet and never answers, so a
  // strict client hangs until its own time-out.
  bool tds8 = true;
  // Keep every byte of every connection as it crossed the socket (Fios).
  bool gravarFio = false;
  // The request log (Requisicoes) keeps the latest this many; 0: no log,
  // and requests cost nothing for it. See Servidor::GuardarRequisicoes.
  std::size_t requisicoesGuardadas = 10000;
};

// One TCP connection as seen on the socket.
struct Fio {
  int conexao = 0;  // as in Requisicao
  Protecao protecao = Protecao::Nenhuma;
  bool tds8 = false;     // TLS from the first byte (TDS 8.0)
  std::string alpn;      // the ALPN protocol settled on ("tds/8.0"), or empty
  std::string falhaTls;  // why the handshake failed (OpenSSL's words), or why the connection was refused; empty when neither
  // Only with Opcoes::gravarFio: the bytes as they crossed, TLS records
  // still enciphered.
  std::vector<std::uint8_t> recebido;  // from the client
  std::vector<std::uint8_t> enviado;   // to the client
};

// One parameter of an RPC request, as it arrived.
struct Parametro {
  std::string nome;   // "@p1", or empty for positional
  std::string tipo;   // as declared on the wire: "bigint", "nvarchar(19)", "nvarchar(max)", ...
  bool nulo = false;
  std::string valor;  // integers in decimal, texts as UTF-8
};

// One request as the server received it.
struct Requisicao {
  int conexao = 0;              // a number per TCP connection, from 1
  bool rpc = false;             // RPC (sp_executesql) or a plain SQL batch
  std::string procedimento;     // "sp_executesql" for RPC (also when sent as procedure id 10)
  std::string texto;            // the statement text (the batch, or sp_executesql's @stmt)
  std::string declaracoes;      // sp_executesql's @params, e.g. "@p1 bigint,@p2 nvarchar(19)"
  std::vector<Parametro> parametros;  // the values after the declarations
  std::vector<std::uint8_t> mensagem;  // the request's message as it came, packet headers taken off
};

// A table's content as text: one string per cell, nullopt for NULL.
// datetime columns print as "YYYY-MM-DD HH:MM:SS.mmm".
struct Tabela {
  std::vector<std::string> colunas;
  std::vector<std::vector<std::optional<std::string>>> linhas;
};

class Servidor {
 public:
  explicit Servidor(Opcoes opcoes = {});
  ~Servidor();  // stops and joins every thread
  Servidor(const Servidor&) = delete;
  Servidor& operator=(const Servidor&) = delete;

  // Binds and starts accepting. False (and a reason in erro) when the port
  // cannot be bound, or the certificate or key cannot be loaded.
  bool Iniciar(std::string* erro = nullptr);
  std::uint16_t Porta() const;
  const Opcoes& opcoes() const;

  // Runs T-SQL directly (setup, inspection), as a batch from an imaginary
  // connection; not logged as a request. Empty string on success, else the error text.
  std::string Executar(const std::string& sql);
  std::optional<Tabela> LerTabela(const std::string& nome) const;  // name in any letter case

  // The latest requests received (Opcoes::requisicoesGuardadas of them),
  // oldest first.
  std::vector<Requisicao> Requisicoes() const;
  void LimparRequisicoes();
  // From now on the log keeps the latest `ultimas` (dropping older ones
  // beyond that now); 0 turns it off, for runs that measure devdb.
  void GuardarRequisicoes(std::size_t ultimas);
  // Every connection since start, in order of arrival; a connection still
  // open shows what has crossed so far.
  std::vector<Fio> Fios() const;

  // Fault injection.
  // The next `vezes` requests whose statement text contains `trecho`
  // (case-insensitive) fail with this SQL Server error instead of running.
  void FalharProximas(const std::string& trecho, int vezes, int numero, const std::string& mensagem);
  void Latencia(std::chrono::milliseconds atraso);   // added before each request is answered
  void RecusarLogins(bool recusar);                  // logins fail with error 18456
  void DerrubarConexoes();                           // closes every client connection now
  void PararDeEscutar();                             // closes the listening socket and every connection
  bool VoltarAEscutar();                             // listens again on the same port

  int ConexoesAbertas() const;  // client connections open right now
  int MaximoConexoes() const;   // the most open at once since start
  int ConexoesAceitas() const;  // client connections accepted since start (each a login's)

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The SQL Server Browser stand-in: answers SSRP over UDP with the TCP port
// of a named instance. A request for one instance (CLNT_UCAST_INST) is
// answered only when the instance is known; an unknown one gets no answer,
// as from SQL Server, and the client gives up after its own time-out. A
// request for the list (CLNT_BCAST_EX, CLNT_UCAST_EX) gets every instance.
// Instance names compare without regard to ASCII letter case. Thread-safe.
class Navegador {
 public:
  Navegador();
  ~Navegador();  // stops and joins its thread
  Navegador(const Navegador&) = delete;
  Navegador& operator=(const Navegador&) = delete;

  // Announces (or moves) an instance; takes effect for the next request.
  void Anunciar(const std::string& instancia, std::uint16_t portaTcp);
  // Binds UDP `porta` of the IPv4 `endereco` and starts answering. False
  // (and a reason in erro) when it cannot be bound.
  bool Iniciar(const std::string& endereco = "127.0.0.1", std::uint16_t porta = 1434, std::string* erro = nullptr);
  // The instance asked for by each request so far, in order ("" for a list request).
  std::vector<std::string> Pedidos() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace devdb

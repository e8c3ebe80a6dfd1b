// Servidor: the listener, one thread per client connection, the TDS
// session (login, then requests until the client leaves), the request log
// and the injected faults.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "canal.h"
#include "devdb/devdb.h"
#include "motor.h"
#include "ntlm.h"
#include "tds.h"
#include "texto.h"
#include "tls.h"

namespace devdb {
namespace {

// 64 MiB, the limit handed to LerMensagem for one whole message, however many packets carry it.
constexpr std::size_t kMaiorMensagem = 64u << 20;
// Used for answers until the login has settled the connection's own packet size.
constexpr std::uint32_t kPacotePadrao = 4096;

// For requests devdb cannot read or does not support. The prefix tells these errors from the ones
// that imitate SQL Server's.
ErroSql erroDeProtocolo(const std::string& detalhe) {
  return {50000, 1, 16, "devdb: " + detalhe};
}

// sp_executesql's @params: "@p1 bigint,@p2 nvarchar(19)" gives @p1, @p2.
std::vector<std::string> nomesDeclarados(std::string_view declaracoes) {
  // Cuts the text at the commas outside parentheses, so the one in "@p1 decimal(10,2),@p2 int"
  // does not split the type. Each piece gives the word that starts at its "@".
  std::vector<std::string> nomes;
  int profundidade = 0;
  std::size_t inicio = 0;
  for (std::size_t i = 0; i <= declaracoes.size(); ++i) {
    // One step past the end counts as a comma, which closes the last declaration without a copy of
    // the loop's body.
    char c = i < declaracoes.size() ? declaracoes[i] : ',';
    if (c == '(') ++profundidade;
    if (c == ')') --profundidade;
    if (c != ',' || profundidade > 0) continue;
    std::string_view item = declaracoes.substr(inicio, i - inicio);
    inicio = i + 1;
    auto a = item.find('@');
    // Covers an empty declaration text, which is one piece without a name, and a stray comma.
    if (a == std::string_view::npos) continue;
    auto b = a;
    while (b < item.size() && !std::isspace(static_cast<unsigned char>(item[b]))) ++b;
    nomes.emplace_back(item.substr(a, b - a));
  }
  return nomes;
}

// Statements prepared on one connection (sp_prepare, sp_prepexec), by handle.
struct Preparados {
  // Both texts are kept, because sp_execute sends only the handle and the values, and the values
  // may need the declared names.
  struct Preparado {
    std::string texto, declaracoes;
  };
  std::map<std::int32_t, Preparado> porHandle;
  // Handles count up from 1 and are not reused after sp_unprepare, so an old handle cannot come to
  // mean a newer statement.
  std::int32_t ultimo = 0;
};

// What an RPC asks for besides running its statement.
struct Chamada {
  bool executar = true;                // false for sp_prepare and sp_unprepare
  std::optional<std::int32_t> handle;  // a new handle, returned in the output parameter
};

// Lets one comparison serve for every spelling: "MASTER.DBO.SP_EXECUTE" becomes "sp_execute". A
// procedure called by number keeps the name it has in the Rpc.
std::string nomeCanonico(const Rpc& rpc) {
  if (rpc.idProcedimento) return rpc.procedimento;
  std::string nome = rpc.procedimento;
  for (std::string_view prefixo : {"master..", "master.dbo.", "sys.", "dbo."})
    if (nome.size() > prefixo.size() && IguaisSemCaixa(std::string_view(nome).substr(0, prefixo.size()), prefixo))
      nome.erase(0, prefixo.size());
  for (auto& c : nome) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return nome;
}

// Sorts an RPC's parameters into statement, declarations and values, the
// way each procedure orders them; binds the values to the declared names,
// moving them out of `rpc`. The values go into `pedido` too only when
// `registrar` (the request log is on).
std::optional<ErroSql> interpretarRpc(Rpc& rpc, Preparados& preparados, bool registrar, Requisicao& pedido,
                                      Parametros& parametros, Chamada& chamada) {
  // From here on `fixos` counts the leading parameters that belong to the procedure itself; those
  // after it are the statement's values.
  const std::string nome = nomeCanonico(rpc);
  pedido.procedimento = nome;
  const auto& p = rpc.parametros;
  // The statement and declaration texts leave the RPC: they are read no more.
  auto texto = [&](std::size_t i) {
    // Gives an empty text for a NULL or a value of another type. A second call for the same index
    // would find the string moved out.
    auto* t = std::get_if<std::string>(&rpc.parametros[i].valor);
    return t ? std::move(*t) : std::string();
  };
  auto faltando = [&](const char* parametro) {
    return ErroSql{201, 4, 16,
                   fmt::format("Procedure or function '{}' expects parameter '{}', which was not supplied.", nome,
                               parametro)};
  };
  std::size_t fixos = 0;
  if (nome == "sp_executesql") {
    // Checked before the move, so a NULL or non-text statement is reported as missing rather than
    // run as an empty batch.
    if (p.empty() || !std::holds_alternative<std::string>(p[0].valor)) return faltando("@statement");
    pedido.texto = texto(0);
    if (p.size() > 1) pedido.declaracoes = texto(1);
    fixos = std::min<std::size_t>(2, p.size());
  } else if (nome == "sp_prepexec" || nome == "sp_prepare") {
    if (p.size() < 3) return faltando("@stmt");
    // The order here is handle, declarations, statement, the reverse of sp_executesql's, which
    // puts the statement first. Parameter 0 is the output handle, and its incoming value is
    // ignored.
    pedido.declaracoes = texto(1);
    pedido.texto = texto(2);
    chamada.handle = ++preparados.ultimo;
    preparados.porHandle[*chamada.handle] = {pedido.texto, pedido.declaracoes};
    chamada.executar = nome == "sp_prepexec";
    // sp_prepare has no values to bind, so all its parameters count as fixed and the loops below
    // do nothing.
    fixos = chamada.executar ? 3 : p.size();
  } else if (nome == "sp_execute" || nome == "sp_unprepare") {
    if (p.empty()) return faltando("@handle");
    auto* handle = std::get_if<std::int64_t>(&p[0].valor);
    // A handle that is NULL or not an integer takes the same path as an unknown one, and the
    // message then shows 0.
    auto it = handle ? preparados.porHandle.find(static_cast<std::int32_t>(*handle)) : preparados.porHandle.end();
    if (it == preparados.porHandle.end())
      return ErroSql{8179, 4, 16,
                     fmt::format("Could not find prepared statement with handle {}.", handle ? *handle : 0)};
    // Copied before the erase below, which invalidates `it`. That way the log and the injected
    // faults see the statement's text for sp_unprepare too.
    pedido.texto = it->second.texto;
    pedido.declaracoes = it->second.declaracoes;
    chamada.executar = nome == "sp_execute";
    if (!chamada.executar) preparados.porHandle.erase(it);
    fixos = chamada.executar ? 1 : p.size();
  } else {
    return ErroSql{2812, 62, 16, fmt::format("Could not find stored procedure '{}'.", rpc.procedimento)};
  }
  // Has to come before the binding, which moves the values out of the RPC and would leave nothing
  // to log.
  if (registrar) {
    for (std::size_t i = fixos; i < p.size(); ++i)
      pedido.parametros.push_back(
          {p[i].nome, p[i].tipo, EhNulo(p[i].valor), TextoDeValor(p[i].valor).value_or("")});
  }
  if (!chamada.executar) return std::nullopt;

  auto nomes = nomesDeclarados(pedido.declaracoes);
  parametros.Reservar(p.size() - fixos);
  // Counts the unnamed values only; each takes the next declared name. With "@p1 bigint,@p2
  // nvarchar(19)", two unnamed values become @p1 and @p2, a third gives error 8144, and a single
  // one leaves @p2 for the check below, which gives 8178.
  std::size_t posicional = 0;
  for (std::size_t i = fixos; i < p.size(); ++i) {
    if (!p[i].nome.empty())
      parametros.Acrescentar(p[i].nome, std::move(rpc.parametros[i].valor));
    else if (posicional < nomes.size())
      parametros.Acrescentar(nomes[posicional++], std::move(rpc.parametros[i].valor));
    else
      return ErroSql{8144, 2, 16, "Procedure or function has too many arguments specified."};
  }
  // The names bound by position have their values; only those after them
  // may lack one.
  for (std::size_t i = posicional; i < nomes.size(); ++i) {
    const std::string& declarado = nomes[i];
    if (!parametros.Tem(declarado))
      return ErroSql{8178, 1, 16,
                     fmt::format("The parameterized query '({}){}' expects the parameter '{}', which was not "
                                 "supplied.",
                                 pedido.declaracoes, pedido.texto.substr(0, 100), declarado)};
  }
  return std::nullopt;
}

// Who logged in, and whether the credentials were right.
struct LoginVerificado {
  // For a Windows login, domain and user joined by a backslash. Empty when the client's token
  // could not be read, and the refusal then names an empty user.
  std::string nome;
  bool confere = false;
};

// The rest of a Windows login: the CHALLENGE in an SSPI token, the client's
// AUTHENTICATE in an SSPI message, checked as NTLMv2 against the domain
// account. A first token that is not NTLM, or an unreadable AUTHENTICATE,
// is a failed login like a wrong password. nullopt when the connection
// ends or the client sends something else.
std::optional<LoginVerificado> loginWindows(Canal& canal, const Login& login, const ContaDeDominio& conta,
                                            std::uint16_t spid) {
  const auto flags = ntlm::LerNegociacao(login.sspi);
  if (!flags) return LoginVerificado{};
  ntlm::Desafio desafio;
  // A short or failed read ends the connection, since the challenge would otherwise hold bytes
  // that are not random.
  if (getrandom(desafio.data(), desafio.size(), 0) != static_cast<ssize_t>(desafio.size())) return std::nullopt;
  Resposta r;
  r.Sspi(ntlm::MensagemDeDesafio(*flags, desafio, conta.dominio, "DEVDB"));
  if (!EscreverMensagem(canal, pacote::kResposta, r.bytes(), kPacotePadrao, spid)) return std::nullopt;
  Mensagem m;
  if (!LerMensagem(canal, m, kMaiorMensagem) || m.tipo != pacote::kSspi) return std::nullopt;
  const auto a = ntlm::LerAutenticacao(m.dados);
  if (!a) return LoginVerificado{};
  // An empty configured domain means there is no account to match, so every Windows login is
  // refused. Names compare in any letter case, while the proof is computed over the names as the
  // client sent them.
  return LoginVerificado{a->dominio + "\\" + a->usuario,
                         !conta.dominio.empty() && IguaisSemCaixa(a->dominio, conta.dominio) &&
                             IguaisSemCaixa(a->usuario, conta.usuario) &&
                             ntlm::RespostaV2Confere(*a, desafio, conta.senha)};
}

// The session's language changed: at the login, or by SET LANGUAGE.
void anunciarIdioma(Resposta& r, const Idioma& idioma) {
  // The environment change is for the client's driver, the message for its user; a language change
  // sends both.
  r.MudancaDeIdioma(idioma.nome);
  r.Informacao(5703, fmt::format("Changed language setting to {}.", idioma.nome));
}

}  // namespace

struct Servidor::Impl {
  // Members are initialised in the order of their declaration. `opcoes` comes first, and the
  // others read from it rather than from `o`, which has been moved out.
  explicit Impl(Opcoes o)
      : opcoes(std::move(o)),
        idiomaDoLogin(AcharIdioma(opcoes.idioma)),
        motor(opcoes.banco, opcoes.colacao, opcoes.negados),
        limiteRequisicoes(opcoes.requisicoesGuardadas) {}

  // Lives in a list because its thread holds a pointer to it: list nodes keep their address when
  // others come and go, and when they are spliced or moved to another list.
  struct Conexao {
    int numero = 0;
    int fd = -1;
    bool terminada = false;
    std::thread thread;
  };
  // `vezes` is how many more requests will fail. An entry that reaches 0 stays in the list and is
  // passed over.
  struct FalhaProgramada {
    std::string trecho;
    int vezes = 0;
    int numero = 0;
    std::string mensagem;
  };

  // The TCP stream of one connection, copied into its Fio when the options ask.
  class CanalGravado : public Canal {
   public:
    CanalGravado(Canal& base, Impl& impl, int numero) : base_(base), impl_(impl), numero_(numero) {}
    bool Ler(std::uint8_t* destino, std::size_t n) override {
      if (!base_.Ler(destino, n)) return false;
      // Recorded once the read has succeeded, as `destino` holds nothing to keep before that.
      impl_.gravar(numero_, true, destino, n);
      return true;
    }
    bool Escrever(const std::uint8_t* origem, std::size_t n) override {
      // Recorded before the write, so a client that already has an answer finds it in the Fio.
      // With TLS these are the encrypted bytes, because CanalTls sits on top of this channel.
      impl_.gravar(numero_, false, origem, n);
      return base_.Escrever(origem, n);
    }

   private:
    Canal& base_;
    Impl& impl_;
    int numero_;
  };

  const Opcoes opcoes;
  const Idioma* const idiomaDoLogin;  // nullptr: a name devdb does not know, and Iniciar fails
  Motor motor;
  // Loaded by the first Iniciar, before any connection exists; read-only after.
  std::unique_ptr<CredencialTls> credencial;

  mutable std::mutex mutex;  // guards every member below
  std::condition_variable acordar;
  std::uint16_t porta = 0;
  int escuta = -1;
  int avisoParada[2] = {-1, -1};  // a pipe that ends the accept loop
  std::thread aceitador;
  std::list<Conexao> conexoes;
  int abertas = 0;
  int maximo = 0;
  int numerosDados = 0;
  std::uint64_t derrubadas = 0;  // bumped by every drop, to cut latency waits short
  bool encerrando = false;
  std::map<int, Fio> fios;  // by connection number
  std::vector<FalhaProgramada> falhas;
  std::chrono::milliseconds latencia{0};
  bool recusarLogins = false;
  // Set for good by the first fault or latency asked for: until then a
  // request need not take `mutex` to look for them.
  std::atomic<bool> injecoes{false};

  // The request log, apart from `mutex` so that logging does not hold up
  // the rest: the latest `limiteRequisicoes`, oldest first.
  mutable std::mutex mutexRequisicoes;  // guards the two members below
  std::size_t limiteRequisicoes;
  std::deque<Requisicao> requisicoes;
  // Reads `limiteRequisicoes`, so it has to stay declared after it. Connection threads look at
  // this flag instead of taking the lock for every request.
  std::atomic<bool> registrando{limiteRequisicoes > 0};

  bool escutar(std::uint16_t pedida, std::string* erro);
  void pararDeEscutar();
  void aceitar(int fdEscuta, int fdAviso);
  void derrubar();
  void juntarTerminadas(std::unique_lock<std::mutex>& trava);
  void atender(Conexao* conexao);
  void gravar(int numero, bool recebido, const std::uint8_t* bytes, std::size_t n);
  void registrar(const Requisicao& pedido);
  void anotar(int numero, Protecao protecao, const std::string& falhaTls, const CanalTls* tls8 = nullptr);
  bool carregarCredencial(std::string* erro);
  bool sessao(Canal& tcp, int numero, std::uint8_t primeiro);
  bool abrirTds8(Canal& tcp, int numero, std::unique_ptr<CanalTls>& tls, Mensagem& m);
  bool responder(Canal& canal, const Resposta& r, std::uint32_t tamanhoPacote, std::uint16_t spid);
  bool atenderPedido(Canal& canal, int numero, const Requisicao& pedido, const Parametros& parametros,
                     const Chamada& chamada, std::uint32_t tamanhoPacote, Sessao& sessaoSql);
  const Idioma& idiomaDaSessao(const std::string& pedidoNoLogin) const;
};

// As SQL Server: the language the client names in its login, else the
// login's default one. A name the server does not know leaves the default.
const Idioma& Servidor::Impl::idiomaDaSessao(const std::string& pedidoNoLogin) const {
  // The null case is reached through Executar, which works on a server that was not started, while
  // Iniciar would refuse the unknown language.
  const Idioma& doLogin = idiomaDoLogin ? *idiomaDoLogin : IdiomaPadrao();
  if (!opcoes.idiomaDoCliente || pedidoNoLogin.empty()) return doLogin;
  const Idioma* pedido = AcharIdioma(pedidoNoLogin);
  return pedido ? *pedido : doLogin;
}

// Does all the system calls on local descriptors and publishes them under the lock at the end, so
// a failure leaves the members as they were.
bool Servidor::Impl::escutar(std::uint16_t pedida, std::string* erro) {
  auto falhar = [&](const char* passo, int fd) {
    // The message is made before close, which could change errno.
    if (erro) *erro = fmt::format("{} {}:{}: {}", passo, opcoes.endereco, pedida, std::strerror(errno));
    if (fd >= 0) close(fd);
    return false;
  };
  sockaddr_in endereco{};
  endereco.sin_family = AF_INET;
  endereco.sin_port = htons(pedida);
  if (inet_pton(AF_INET, opcoes.endereco.c_str(), &endereco.sin_addr) != 1) {
    if (erro) *erro = "not an IPv4 address: " + opcoes.endereco;
    return false;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return falhar("socket", -1);
  int um = 1;
  // Lets VoltarAEscutar take the same port again while earlier connections on it are still in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &um, sizeof um);
  if (bind(fd, reinterpret_cast<sockaddr*>(&endereco), sizeof endereco) != 0) return falhar("bind", fd);
  if (listen(fd, SOMAXCONN) != 0) return falhar("listen", fd);
  socklen_t tamanho = sizeof endereco;
  // With port 0 the system picks one; this reads it back, so that Porta can report it and a later
  // listen can ask for the same.
  getsockname(fd, reinterpret_cast<sockaddr*>(&endereco), &tamanho);
  int aviso[2];
  if (pipe2(aviso, O_CLOEXEC) != 0) return falhar("pipe", fd);
  std::lock_guard trava(mutex);
  if (escuta >= 0) {
    close(fd);
    close(aviso[0]);
    close(aviso[1]);
    if (erro) *erro = "already listening";
    return false;
  }
  porta = ntohs(endereco.sin_port);
  escuta = fd;
  avisoParada[0] = aviso[0];
  avisoParada[1] = aviso[1];
  // The descriptors go in by value, so the accept loop can use them without the mutex.
  aceitador = std::thread([this, fd, a = aviso[0]] { aceitar(fd, a); });
  return true;
}

// Does nothing when the server is not listening. Connections already accepted go on; `porta` keeps
// its value for VoltarAEscutar.
void Servidor::Impl::pararDeEscutar() {
  std::thread t;
  {
    std::lock_guard trava(mutex);
    if (escuta < 0) return;
    char c = 0;
    (void)!write(avisoParada[1], &c, 1);
    // Taken out under the lock but joined outside it: the accept loop locks `mutex` for each new
    // connection, and a join with it held could wait for ever.
    t = std::move(aceitador);
  }
  t.join();
  std::lock_guard trava(mutex);
  // Only after the join, since the loop may still be polling these descriptors until then.
  close(escuta);
  close(avisoParada[0]);
  close(avisoParada[1]);
  escuta = avisoParada[0] = avisoParada[1] = -1;
}

void Servidor::Impl::aceitar(int fdEscuta, int fdAviso) {
  for (;;) {
    pollfd fds[2] = {{fdEscuta, POLLIN, 0}, {fdAviso, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = accept4(fdEscuta, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int um = 1;
    // Answers go out at once instead of waiting to be merged with later small writes.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &um, sizeof um);
    std::unique_lock trava(mutex);
    // Finished threads are joined here, when the next client arrives, so between two clients the
    // list may hold connections that are already over.
    juntarTerminadas(trava);
    auto& c = conexoes.emplace_back();
    // Numbers start at 1 and are not reused, so a Fio stays tied to its connection after that one
    // has closed.
    c.numero = ++numerosDados;
    c.fd = fd;
    fios[c.numero].conexao = c.numero;
    maximo = std::max(maximo, ++abertas);
    // The lock is still held, and atender begins by taking it, so the new thread cannot look at
    // its Conexao before every field, the thread object included, is in place.
    c.thread = std::thread([this, p = &c] { atender(p); });
  }
}

void Servidor::Impl::juntarTerminadas(std::unique_lock<std::mutex>& trava) {
  // The lock is let go for the joins, so the nodes first move to a local list that no other thread
  // can reach.
  std::list<Conexao> terminadas;
  for (auto it = conexoes.begin(); it != conexoes.end();) {
    // Taken before the splice, after which `it` belongs to the other list and its successor would
    // be found there.
    auto proximo = std::next(it);
    if (it->terminada) terminadas.splice(terminadas.end(), conexoes, it);
    it = proximo;
  }
  trava.unlock();
  for (auto& c : terminadas) c.thread.join();
  trava.lock();
}

// Only shuts the sockets down, which wakes threads blocked in a read or write. Each thread then
// closes its own descriptor in atender. The listener is left alone, so clients may connect again.
void Servidor::Impl::derrubar() {
  std::lock_guard trava(mutex);
  ++derrubadas;
  for (auto& c : conexoes)
    if (!c.terminada) shutdown(c.fd, SHUT_RDWR);
  acordar.notify_all();
}

void Servidor::Impl::atender(Conexao* conexao) {
  int numero, fd;
  {
    std::lock_guard trava(mutex);
    numero = conexao->numero;
    fd = conexao->fd;
  }
  CanalTcp tcp(fd);
  CanalGravado gravado(tcp, *this, numero);
  // The first byte tells a TDS 8.0 client from an older one; it stays in
  // the socket for the session to read.
  std::uint8_t primeiro = 0;
  ssize_t n;
  do n = recv(fd, &primeiro, 1, MSG_PEEK);
  while (n < 0 && errno == EINTR);
  if (n == 1) sessao(gravado, numero, primeiro);
  // The descriptor closes under the lock, so a drop never shuts down a
  // descriptor number that has been reused meanwhile.
  std::lock_guard trava(mutex);
  close(fd);
  conexao->terminada = true;
  --abertas;
}

bool Servidor::Impl::responder(Canal& canal, const Resposta& r, std::uint32_t tamanhoPacote, std::uint16_t spid) {
  return EscreverMensagem(canal, pacote::kResposta, r.bytes(), tamanhoPacote, spid);
}

void Servidor::Impl::gravar(int numero, bool recebido, const std::uint8_t* bytes, std::size_t n) {
  if (!opcoes.gravarFio) return;
  std::lock_guard trava(mutex);
  auto& destino = recebido ? fios[numero].recebido : fios[numero].enviado;
  destino.insert(destino.end(), bytes, bytes + n);
}

void Servidor::Impl::registrar(const Requisicao& pedido) {
  std::lock_guard trava(mutexRequisicoes);
  // Checked again under the lock, because GuardarRequisicoes may have turned the log off after the
  // caller looked at `registrando`.
  if (limiteRequisicoes == 0) return;
  // Makes room first, so the log does not exceed its limit even for a moment: with a limit of 3, a
  // fourth request pushes out the first.
  if (requisicoes.size() >= limiteRequisicoes) requisicoes.pop_front();
  requisicoes.push_back(pedido);
}

void Servidor::Impl::anotar(int numero, Protecao protecao, const std::string& falhaTls, const CanalTls* tls8) {
  std::lock_guard trava(mutex);
  fios[numero].protecao = protecao;
  fios[numero].falhaTls = falhaTls;
  fios[numero].tds8 = tls8 != nullptr;
  if (tls8) fios[numero].alpn = tls8->alpn();
}

// TDS 8.0: the TLS handshake first, then PRELOGIN inside it, answered,
// and the next message (LOGIN7) read into `m`. A server without TDS 8.0
// reads the ClientHello's first bytes as a packet header and waits for the
// rest of a packet that never comes: the client is left to its time-out.
bool Servidor::Impl::abrirTds8(Canal& tcp, int numero, std::unique_ptr<CanalTls>& tls, Mensagem& m) {
  if (!opcoes.tds8 || !credencial) {
    anotar(numero, Protecao::Nenhuma, "a TLS handshake as the first bytes (TDS 8.0), which this server does not speak");
    std::uint8_t resto;
    while (tcp.Ler(&resto, 1)) {
    }
    return false;
  }
  tls = std::make_unique<CanalTls>(*credencial, tcp, CanalTls::Forma::Tds8);
  if (!tls->Negociar()) {
    anotar(numero, Protecao::Tudo, tls->falha(), tls.get());
    return false;
  }
  anotar(numero, Protecao::Tudo, "", tls.get());
  if (!LerMensagem(*tls, m, kMaiorMensagem) || m.tipo != pacote::kPreLogin || !LerPreLogin(m.dados)) return false;
  // TLS is there already: PRELOGIN's encryption says no more, and TDS 8.0
  // clients send "not supported" in it.
  if (!EscreverMensagem(*tls, pacote::kResposta, RespostaPreLogin(cifra::kNaoSuportada), kPacotePadrao, 0))
    return false;
  return LerMensagem(*tls, m, kMaiorMensagem);
}

bool Servidor::Impl::carregarCredencial(std::string* erro) {
  // Loaded once and then kept for later starts. Without encryption no certificate is needed, and
  // `credencial` stays null.
  if (credencial || opcoes.criptografia == Criptografia::NaoSuportada) return true;
  std::string motivo;
  if (opcoes.certificado.empty() || opcoes.chavePrivada.empty())
    motivo = "encryption needs a certificate and its private key";
  else
    credencial = CredencialTls::Carregar(opcoes.certificado, opcoes.chavePrivada, motivo);
  if (credencial) return true;
  if (erro) *erro = motivo;
  return false;
}

bool Servidor::Impl::sessao(Canal& tcp, int numero, std::uint8_t primeiro) {
  const auto spid = static_cast<std::uint16_t>(50 + numero % 30000);
  // Where TDS packets go: the TCP stream, or TLS over it once negotiated.
  Canal* canal = &tcp;
  std::unique_ptr<CanalTls> tls;
  Mensagem m;
  const bool tds8 = primeiro == kRegistroDeHandshake;
  if (tds8) {
    if (!abrirTds8(tcp, numero, tls, m)) return false;
    canal = tls.get();
  } else if (opcoes.criptografia == Criptografia::Estrita) {
    // As SQL Server set to force strict encryption: whatever came instead
    // of a TLS handshake ends the connection.
    anotar(numero, Protecao::Nenhuma, "the server requires TDS 8.0 (strict encryption), which the client does not speak");
    return false;
  } else {
    if (!LerMensagem(tcp, m, kMaiorMensagem)) return false;
    if (m.tipo == pacote::kPreLogin) {
      const auto pedida = LerPreLogin(m.dados);
      if (!pedida) return false;
      const std::uint8_t resposta = CriptografiaDaResposta(opcoes.criptografia, *pedida);
      if (!EscreverMensagem(tcp, pacote::kResposta, RespostaPreLogin(resposta), kPacotePadrao, 0)) return false;
      const auto protecao = ProtecaoNegociada(*pedida, resposta);
      if (!protecao) {
        anotar(numero, Protecao::Nenhuma,
               resposta == cifra::kNaoSuportada ? "the client requires encryption, which this server does not support"
                                                : "the server requires encryption, which the client does not support");
        return false;
      }
      if (*protecao != Protecao::Nenhuma) {
        tls = std::make_unique<CanalTls>(*credencial, tcp, CanalTls::Forma::Tds7);
        if (!tls->Negociar()) {
          anotar(numero, *protecao, tls->falha());
          return false;
        }
        canal = tls.get();
      }
      anotar(numero, *protecao, "");
      if (!LerMensagem(*canal, m, kMaiorMensagem)) return false;
      // Login-only encryption ends with the LOGIN7 message; the answer goes in the clear.
      if (*protecao == Protecao::Login) canal = &tcp;
    } else if (opcoes.criptografia != Criptografia::NaoSuportada && opcoes.criptografia != Criptografia::Desligada) {
      return false;  // a client without PRELOGIN cannot encrypt
    }
  }
  if (m.tipo != pacote::kLogin7) return false;
  auto login = LerLogin7(m.dados);
  if (!login) return false;
  LoginVerificado verificado{login->usuario,
                             login->usuario == opcoes.usuario && login->senha == opcoes.senha};
  if (login->integrada) {
    auto windows = loginWindows(*canal, *login, opcoes.contaDeDominio, spid);
    if (!windows) return false;
    verificado = std::move(*windows);
  }

  Resposta r;
  bool recusar;
  {
    std::lock_guard trava(mutex);
    recusar = recusarLogins;
  }
  if (login->versaoTds < kTds72) {
    r.Erro(erroDeProtocolo("devdb speaks TDS 7.2 to 7.4 only"));
    recusar = true;
  } else if (!login->banco.empty() && !IguaisSemCaixa(login->banco, opcoes.banco)) {
    r.Erro({4060, 1, 11, fmt::format("Cannot open database \"{}\" requested by the login. The login failed.",
                                     login->banco)});
    recusar = true;
  }
  recusar = recusar || !verificado.confere;
  if (recusar) {
    r.Erro({18456, 1, 14, fmt::format("Login failed for user '{}'.", verificado.nome)});
    r.Fim(Resposta::kDone, kDoneErro, 0, 0);
    responder(*canal, r, kPacotePadrao, spid);
    return false;
  }
  const std::uint32_t tamanhoPacote =
      login->tamanhoPacote == 0 ? kPacotePadrao : std::clamp<std::uint32_t>(login->tamanhoPacote, 512, 32767);
  r.MudancaDeBanco(opcoes.banco, "master");
  r.Informacao(5701, fmt::format("Changed database context to '{}'.", opcoes.banco));
  r.MudancaDeColacao();
  Sessao sessaoSql(spid, idiomaDaSessao(login->idioma));
  anunciarIdioma(r, *sessaoSql.idioma);
  const std::uint32_t versaoTds = std::min(login->versaoTds, kTds74);
  r.LoginAceito(versaoTds);
  r.MudancaDeTamanhoDePacote(tamanhoPacote, kPacotePadrao);
  r.Fim(Resposta::kDone, 0, 0, 0);
  if (!responder(*canal, r, tamanhoPacote, spid)) return false;
  {
    FatosDaSessao fatos{Protecao::Nenhuma, tds8 ? kTds80 : versaoTds, login->integrada};
    std::lock_guard trava(mutex);
    fatos.protecao = fios[numero].protecao;
    motor.catalogo().AbrirSessao(spid, fatos);
  }
  struct Encerrar {
    Motor& motor;
    int spid;
    ~Encerrar() { motor.catalogo().FecharSessao(spid); }
  } encerrar{motor, spid};

  Preparados preparados;
  // Kept from one request to the next, so that their buffers are reused:
  // allocating them afresh for every request of hundreds of parameters
  // has each thread's heap grow and shrink all the time.
  Parametros parametros;
  Rpc rpc;
  int respondidas = 0;  // requests of this connection answered so far
  for (;;) {
    if (!LerMensagem(*canal, m, kMaiorMensagem)) return false;
    const bool registro = registrando.load(std::memory_order_relaxed);
    const bool calada = opcoes.silenciarApos && respondidas >= *opcoes.silenciarApos;
    Requisicao pedido;
    pedido.conexao = numero;
    parametros.Limpar();
    Chamada chamada;
    std::optional<ErroSql> invalido;
    switch (m.tipo) {
      case pacote::kLote: {
        auto texto = LerLote(m.dados);
        if (!texto) {
          invalido = erroDeProtocolo("malformed SQL batch");
          break;
        }
        pedido.texto = std::move(*texto);
        break;
      }
      case pacote::kRpc: {
        pedido.rpc = true;
        rpc.procedimento.clear();
        rpc.idProcedimento = 0;
        rpc.parametros.clear();
        if (auto erro = LerRpc(m.dados, rpc)) {
          pedido.procedimento = rpc.procedimento;
          invalido = erroDeProtocolo(*erro);
          break;
        }
        invalido = interpretarRpc(rpc, preparados, registro, pedido, parametros, chamada);
        break;
      }
      case pacote::kAtencao: {
        if (calada) continue;
        // Requests are answered whole before the next is read: nothing is left to cancel.
        Resposta a;
        a.Fim(Resposta::kDone, kDoneAtencao, 0, 0);
        if (!responder(*canal, a, tamanhoPacote, spid)) return false;
        continue;
      }
      case pacote::kTransacao:
        invalido = erroDeProtocolo("transaction manager requests are not supported");
        break;
      default:
        return false;
    }
    if (registro) {
      pedido.mensagem = m.dados;
      registrar(pedido);
    }
    if (calada) continue;
    ++respondidas;
    if (invalido) {
      Resposta e;
      e.Erro(*invalido);
      e.Fim(pedido.rpc ? Resposta::kDoneProc : Resposta::kDone, kDoneErro, 0, 0);
      if (!responder(*canal, e, tamanhoPacote, spid)) return false;
      continue;
    }
    if (!atenderPedido(*canal, numero, pedido, parametros, chamada, tamanhoPacote, sessaoSql)) return false;
  }
}

bool Servidor::Impl::atenderPedido(Canal& canal, int numero, const Requisicao& pedido,
                                   const Parametros& parametros, const Chamada& chamada,
                                   std::uint32_t tamanhoPacote, Sessao& sessaoSql) {
  const bool rpc = pedido.rpc;
  const std::string& texto = pedido.texto;
  const auto spid = static_cast<std::uint16_t>(50 + numero % 30000);
  std::optional<ErroSql> falha;
  if (injecoes.load()) {
    std::unique_lock trava(mutex);
    if (latencia.count() > 0) {
      // Taken under the lock, so a drop during the wait changes the count and is noticed even when
      // its notification comes early. The wait releases `mutex`, so other connections are not
      // delayed.
      const auto geracao = derrubadas;
      acordar.wait_for(trava, latencia, [&] { return encerrando || derrubadas != geracao; });
      // The connection is being cut: the statement is not run and no answer is sent.
      if (encerrando || derrubadas != geracao) return false;
    }
    // The first entry that matches and has failures left is used up by one. Two entries for the
    // same fragment therefore take effect one after the other.
    for (auto& f : falhas) {
      if (f.vezes > 0 && ContemSemCaixa(texto, f.trecho)) {
        --f.vezes;
        falha = ErroSql{f.numero, 1, 16, f.mensagem};
        break;
      }
    }
  }
  SaidaLote saida;
  // An injected fault takes the place of the run, so the tables stay unchanged. With neither a
  // fault nor a statement to run, as for sp_prepare, `saida` stays empty and the answer is just
  // the procedure's end.
  if (falha)
    saida.erro = falha;
  else if (chamada.executar)
    saida = motor.Executar(texto, parametros, sessaoSql);

  const std::uint8_t token = rpc ? Resposta::kDoneEmProc : Resposta::kDone;
  Resposta r;
  for (std::size_t i = 0; i < saida.resultados.size(); ++i) {
    const auto& resultado = saida.resultados[i];
    if (resultado.novoIdioma) anunciarIdioma(r, *resultado.novoIdioma);
    if (resultado.conjunto) {
      r.Colunas(resultado.colunas);
      for (const auto& linha : resultado.linhas) r.Linha(resultado.colunas, linha);
    }
    // Only the last result of a batch without error may say that nothing follows. Of two results,
    // the first carries kDoneMais and the second does not; in an RPC, or before an error, both
    // carry it, because a closing token comes after them.
    bool ultimo = !rpc && !saida.erro && i + 1 == saida.resultados.size();
    std::uint16_t status = (ultimo ? 0 : kDoneMais) | (resultado.contagem ? kDoneContagem : 0);
    r.Fim(token, status, resultado.comando, static_cast<std::uint64_t>(resultado.contagem.value_or(0)));
  }
  if (saida.erro) {
    r.Erro(*saida.erro);
    r.Fim(rpc ? Resposta::kDoneProc : Resposta::kDone, kDoneErro, 0, 0);
  } else if (rpc) {
    // The order is fixed by the protocol: return status, output parameters, then the token that
    // ends the procedure.
    r.StatusDeRetorno(0);
    if (chamada.handle) r.ValorDeRetorno("@handle", *chamada.handle);
    r.Fim(Resposta::kDoneProc, 0, 0, 0);
  } else if (saida.resultados.empty()) {
    // A batch that yields no results still needs one DONE, or the client would wait for an answer.
    r.Fim(Resposta::kDone, 0, 0, 0);
  }
  return responder(canal, r, tamanhoPacote, spid);
}

Servidor::Servidor(Opcoes opcoes) : impl_(std::make_unique<Impl>(std::move(opcoes))) {
  if (impl_->opcoes.criarTabelasBase) impl_->motor.CriarTabelasBase();
}

// The listener stops first, so that no connection can be added while the existing ones are ended
// and joined.
Servidor::~Servidor() {
  impl_->pararDeEscutar();
  std::unique_lock trava(impl_->mutex);
  // Set before the drop: a request that starts its latency wait after it would see an unchanged
  // count, and this flag is what ends that wait.
  impl_->encerrando = true;
  trava.unlock();
  impl_->derrubar();
  trava.lock();
  while (!impl_->conexoes.empty()) {
    for (auto& c : impl_->conexoes)
      if (!c.terminada) shutdown(c.fd, SHUT_RDWR);
    // Joined from a local list and without the lock, which each thread needs to finish in atender.
    // Moving the list keeps the nodes where the threads' pointers expect them.
    auto conexoes = std::move(impl_->conexoes);
    impl_->conexoes.clear();
    trava.unlock();
    for (auto& c : conexoes) c.thread.join();
    trava.lock();
  }
}

bool Servidor::Iniciar(std::string* erro) {
  if (!impl_->idiomaDoLogin) {
    if (erro) *erro = fmt::format("unknown language '{}'", impl_->opcoes.idioma);
    return false;
  }
  // The credential comes first, so it is in place before a connection thread can exist to read it
  // without a lock.
  return impl_->carregarCredencial(erro) && impl_->escutar(impl_->opcoes.porta, erro);
}

// 0 until the first successful listen; after a stop it still gives the last port used.
std::uint16_t Servidor::Porta() const {
  std::lock_guard trava(impl_->mutex);
  return impl_->porta;
}

const Opcoes& Servidor::opcoes() const { return impl_->opcoes; }

// Runs on the caller's thread, past the request log, the faults and the latency. The session is
// new each time, so a SET LANGUAGE ends with the call. Result sets are dropped; an empty text
// means success.
std::string Servidor::Executar(const std::string& sql) {
  Sessao sessao(0, impl_->idiomaDaSessao(""));
  auto saida = impl_->motor.Executar(sql, {}, sessao);
  return saida.erro ? saida.erro->mensagem : std::string();
}

std::optional<Tabela> Servidor::LerTabela(const std::string& nome) const { return impl_->motor.Ler(nome); }

std::vector<Requisicao> Servidor::Requisicoes() const {
  std::lock_guard trava(impl_->mutexRequisicoes);
  return {impl_->requisicoes.begin(), impl_->requisicoes.end()};
}

void Servidor::LimparRequisicoes() {
  std::lock_guard trava(impl_->mutexRequisicoes);
  impl_->requisicoes.clear();
}

// 0 turns the log off and empties it. A smaller limit drops the oldest requests at once.
void Servidor::GuardarRequisicoes(std::size_t ultimas) {
  std::lock_guard trava(impl_->mutexRequisicoes);
  impl_->limiteRequisicoes = ultimas;
  while (impl_->requisicoes.size() > ultimas) impl_->requisicoes.pop_front();
  impl_->registrando = ultimas > 0;
}

std::vector<Fio> Servidor::Fios() const {
  std::lock_guard trava(impl_->mutex);
  std::vector<Fio> fios;
  // In connection order, including connections already closed; the copies do not change as traffic
  // goes on.
  for (const auto& [numero, fio] : impl_->fios) fios.push_back(fio);
  return fios;
}

void Servidor::FalharProximas(const std::string& trecho, int vezes, int numero, const std::string& mensagem) {
  std::lock_guard trava(impl_->mutex);
  impl_->falhas.push_back({trecho, vezes, numero, mensagem});
  // Set after the entry is in place and under the lock, so a request that sees the flag also finds
  // the fault.
  impl_->injecoes = true;
}

void Servidor::Latencia(std::chrono::milliseconds atraso) {
  std::lock_guard trava(impl_->mutex);
  impl_->latencia = atraso;
  impl_->injecoes = true;
}

void Servidor::RecusarLogins(bool recusar) {
  std::lock_guard trava(impl_->mutex);
  impl_->recusarLogins = recusar;
}

void Servidor::DerrubarConexoes() { impl_->derrubar(); }

// Stops listening before the drop, so a client cut off here cannot get back in until
// VoltarAEscutar.
void Servidor::PararDeEscutar() {
  impl_->pararDeEscutar();
  impl_->derrubar();
}

bool Servidor::VoltarAEscutar() {
  std::uint16_t porta;
  {
    std::lock_guard trava(impl_->mutex);
    if (impl_->escuta >= 0) return true;
    // The lock has to be released before escutar, which takes it itself.
    porta = impl_->porta;
  }
  return impl_->escutar(porta, nullptr);
}

int Servidor::ConexoesAbertas() const {
  std::lock_guard trava(impl_->mutex);
  // Falls when the connection's thread ends, which can be a little after the client has left.
  return impl_->abertas;
}

int Servidor::MaximoConexoes() const {
  std::lock_guard trava(impl_->mutex);
  return impl_->maximo;
}

int Servidor::ConexoesAceitas() const {
  std::lock_guard trava(impl_->mutex);
  return impl_->numerosDados;
}

}  // namespace devdb

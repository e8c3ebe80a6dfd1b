#include "telvora/status.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

namespace telvora {

namespace {

using Relogio = std::chrono::steady_clock;

// Bounds for a listener anyone on its network can reach. libmicrohttpd's
// timeout counts idle time, which every byte starts again: a client that
// trickles its request head in would keep its connection for ever, so the
// head has a deadline of its own from the accept. One address holds at most
// kMaxConexoesPorIP connections, so it takes more than twenty addresses to
// hold every one.
constexpr unsigned kMaxConexoes = 128;
constexpr unsigned kMaxConexoesPorIP = 6;
constexpr std::size_t kMemoriaPorConexao = 32 * 1024;  // request line and headers must fit
constexpr unsigned kTempoLimiteConexao = 10;           // seconds idle
constexpr auto kPrazoCabecalho = std::chrono::seconds(5);
constexpr int kJanelaSegundos = 60;

// ---------------------------------------------------------------------------
// The process's own figures

double emSegundos(const timespec& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9; }

Vista::Processo lerProcesso() {
  Vista::Processo p;
  timespec cpu{};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu) == 0) p.cpuSegundos = emSegundos(cpu);
  {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t total = 0, residentes = 0;
    if (statm >> total >> residentes) p.residente = residentes * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  }
  if (DIR* d = opendir("/proc/self/fd")) {
    while (const dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++p.descritores;
    closedir(d);
    if (p.descritores > 0) --p.descritores;  // the directory's own descriptor
  }
  // Field 22 of /proc/self/stat (after the parenthesised name) is the start
  // in clock ticks after boot. The boot is the realtime clock less the time
  // since boot (CLOCK_BOOTTIME counts suspended time, as the ticks do): the
  // same as /proc/stat's btime, which a unit with ProcSubset=pid hides,
  // while the process's own /proc/self stays visible.
  std::ifstream stat("/proc/self/stat");
  std::string linha;
  std::getline(stat, linha);
  const std::size_t fim = linha.rfind(')');
  std::uint64_t inicioTicks = 0;
  if (fim != std::string::npos) {
    std::istringstream campos(linha.substr(fim + 2));
    std::string campo;
    for (int i = 3; i <= 22 && campos >> campo; ++i)
      if (i == 22) inicioTicks = std::strtoull(campo.c_str(), nullptr, 10);
  }
  timespec real{}, boot{};
  if (inicioTicks > 0 && clock_gettime(CLOCK_REALTIME, &real) == 0 && clock_gettime(CLOCK_BOOTTIME, &boot) == 0)
    p.inicio = emSegundos(real) - emSegundos(boot) +
               static_cast<double>(inicioTicks) / static_cast<double>(sysconf(_SC_CLK_TCK));
  return p;
}
// ---------------------------------------------------------------------------
// HTTP

struct Resposta {
  unsigned status = MHD_HTTP_OK;
  std::string tipo;
  std::string corpo;
  bool pedeSenha = false;  // 401: with the challenge
};

// The unit of "/unidade/N".
std::optional<int> unidadeDoCaminho(std::string_view caminho) {
  constexpr std::string_view kPrefixo = "/unidade/";
  if (!caminho.starts_with(kPrefixo)) return std::nullopt;
  return LerNumeroUnidade(caminho.substr(kPrefixo.size()));
}

const Resposta kNaoEncontrado{MHD_HTTP_NOT_FOUND, "text/plain; charset=utf-8", "nao encontrado\n"};
const Resposta kSemSenha{MHD_HTTP_UNAUTHORIZED, "text/plain; charset=utf-8", "usuario e senha necessarios\n", true};

Resposta responder(ServidorStatus& servidor, std::string_view caminho) {
  if (caminho == "/metrics")
    return {MHD_HTTP_OK, "text/plain; version=0.0.4; charset=utf-8", TextoPrometheus(servidor.Ler())};
  if (caminho == "/status.json") return {MHD_HTTP_OK, "application/json", TextoJson(servidor.Ler())};
  if (caminho == "/") return {MHD_HTTP_OK, "text/html; charset=utf-8", PaginaHtml(servidor.Ler())};
  if (caminho == "/estilo.css") return {MHD_HTTP_OK, "text/css; charset=utf-8", std::string(FolhaDeEstilo())};
  if (const std::optional<int> n = unidadeDoCaminho(caminho)) {
    const std::optional<VistaUnidade> v = servidor.LerUnidade(*n);
    if (v) return {MHD_HTTP_OK, "text/html; charset=utf-8", PaginaUnidade(*v)};
  }
  return kNaoEncontrado;
}

MHD_Result enviar(MHD_Connection* conexao, const Resposta& r, bool soGet) {
  MHD_Response* resposta =
      MHD_create_response_from_buffer(r.corpo.size(), const_cast<char*>(r.corpo.data()), MHD_RESPMEM_MUST_COPY);
  if (!resposta) return MHD_NO;
  MHD_add_response_header(resposta, MHD_HTTP_HEADER_CONTENT_TYPE, r.tipo.c_str());
  MHD_add_response_header(resposta, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(resposta, "X-Frame-Options", "DENY");
  MHD_add_response_header(resposta, "Content-Security-Policy",
                          "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
  MHD_add_response_header(resposta, "Referrer-Policy", "no-referrer");
  MHD_add_response_header(resposta, "Cache-Control", "no-store");
  // One request a connection: a kept-alive connection would wait for its
  // next head without the deadline of the first.
  MHD_add_response_header(resposta, MHD_HTTP_HEADER_CONNECTION, "close");
  if (soGet) MHD_add_response_header(resposta, "Allow", "GET, HEAD");
  if (r.pedeSenha)
    MHD_add_response_header(resposta, MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Basic realm=\"telvora\", charset=\"UTF-8\"");
  const MHD_Result ok = MHD_queue_response(conexao, r.status, resposta);
  MHD_destroy_response(resposta);
  return ok;
}

}  // namespace

// ---------------------------------------------------------------------------

struct ServidorStatus::Escuta {
  Escuta(ServidorStatus& s, const ConfigWeb* web)
      : servidor(s),
        senhas(web && !web->usuarios.empty() ? std::make_unique<Senhas>(web->usuarios) : nullptr),
        cliente(web && web->tls ? web->tls->cliente : CertificadoCliente::NoClientCert),
        vigia([this] { vigiar(); }) {}
  ~Escuta() {
    {
      std::lock_guard lock(mu);
      parando = true;
    }
    mudou.notify_all();
    vigia.join();
  }

  // A connection accepted: its head is due kPrazoCabecalho from now, the TLS
  // handshake included.
  void aberta(MHD_Connection* conexao) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(conexao, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (!info) return;
    // Closed rather than let in without the certificate asked for.
    if (!pedirCertificado(conexao)) {
      shutdown(info->connect_fd, SHUT_RDWR);
      return;
    }
    {
      std::lock_guard lock(mu);
      pendentes[conexao] = {info->connect_fd, Relogio::now() + kPrazoCabecalho};
    }
    mudou.notify_all();
  }
  // Its head is complete, or it is closed (libmicrohttpd says so before it
  // closes the socket, so the watch never shuts a descriptor reused since).
  void esquecer(MHD_Connection* conexao) {
    std::lock_guard lock(mu);
    pendentes.erase(conexao);
  }

  void registrar(std::string texto) {
    while (!texto.empty() && (texto.back() == '\n' || texto.back() == '\r')) texto.pop_back();
    std::lock_guard lock(mu);
    mensagem = std::move(texto);
  }
  std::string ultimaMensagem() {
    std::lock_guard lock(mu);
    return std::exchange(mensagem, {});
  }

  ServidorStatus& servidor;
  const std::unique_ptr<Senhas> senhas;  // null: no password asked

 private:
  // The client's certificate as client_auth_type says, asked and checked in
  // the handshake itself (libmicrohttpd has not begun it when it tells of
  // the connection), so a client without the right one never reaches a
  // request. libmicrohttpd alone only asks, and only with a CA. False when
  // the session cannot be had to ask it.
  bool pedirCertificado(MHD_Connection* conexao) {
    if (cliente == CertificadoCliente::NoClientCert) return true;
    const MHD_ConnectionInfo* info = MHD_get_connection_info(conexao, MHD_CONNECTION_INFO_GNUTLS_SESSION);
    if (!info || !info->tls_session) return false;
    auto* sessao = static_cast<gnutls_session_t>(info->tls_session);
    using C = CertificadoCliente;
    const bool exige = cliente == C::RequireAnyClientCert || cliente == C::RequireAndVerifyClientCert;
    gnutls_certificate_server_set_request(sessao, exige ? GNUTLS_CERT_REQUIRE : GNUTLS_CERT_REQUEST);
    if (cliente == C::VerifyClientCertIfGiven || cliente == C::RequireAndVerifyClientCert)
      gnutls_session_set_verify_function(sessao, &verificarCliente);
    return true;
  }

  // A certificate given must chain to client_ca_file and be meant for a
  // client; none given passes here (GNUTLS_CERT_REQUIRE refused it already
  // where one is required).
  static int verificarCliente(gnutls_session_t sessao) {
    unsigned n = 0;
    if (!gnutls_certificate_get_peers(sessao, &n) || n == 0) return 0;
    gnutls_typed_vdata_st proposito{GNUTLS_DT_KEY_PURPOSE_OID,
                                    reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_CLIENT)), 0};
    unsigned situacao = 0;
    if (gnutls_certificate_verify_peers(sessao, &proposito, 1, &situacao) < 0 || situacao != 0)
      return GNUTLS_E_CERTIFICATE_ERROR;
    return 0;
  }

  const CertificadoCliente cliente;
  // Shuts each connection whose head is late: libmicrohttpd's thread then
  // reads the end of the stream and closes it.
  void vigiar() {
    std::unique_lock lock(mu);
    while (!parando) {
      const auto agora = Relogio::now();
      auto proximo = Relogio::time_point::max();
      for (auto it = pendentes.begin(); it != pendentes.end();) {
        if (it->second.prazo <= agora) {
          shutdown(it->second.socket, SHUT_RDWR);
          it = pendentes.erase(it);
        } else {
          proximo = std::min(proximo, it->second.prazo);
          ++it;
        }
      }
      if (proximo == Relogio::time_point::max())
        mudou.wait(lock);
      else
        mudou.wait_until(lock, proximo);
    }
  }

  struct Pendente {
    MHD_socket socket;
    Relogio::time_point prazo;
  };
  std::mutex mu;  // what follows
  std::condition_variable mudou;
  bool parando = false;
  std::unordered_map<MHD_Connection*, Pendente> pendentes;
  std::string mensagem;  // libmicrohttpd's last message
  std::thread vigia;  // last: it starts with the rest in place
};

namespace {

MHD_Result atender(void* cls, MHD_Connection* conexao, const char* url, const char* metodo, const char*,
                   const char*, std::size_t*, void**) {
  ServidorStatus::Escuta& escuta = *static_cast<ServidorStatus::Escuta*>(cls);
  escuta.esquecer(conexao);  // called once the head is complete
  // Before anything else, so that no path or method tells more than another.
  if (escuta.senhas &&
      !escuta.senhas->Autoriza(MHD_lookup_connection_value(conexao, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION)))
    return enviar(conexao, kSemSenha, false);
  if (std::strcmp(metodo, MHD_HTTP_METHOD_GET) != 0 && std::strcmp(metodo, MHD_HTTP_METHOD_HEAD) != 0)
    return enviar(conexao, {MHD_HTTP_METHOD_NOT_ALLOWED, "text/plain; charset=utf-8", "apenas GET e HEAD\n"}, true);
  // For HEAD, libmicrohttpd sends the same headers and leaves the body out.
  return enviar(conexao, responder(escuta.servidor, url), false);
}

void notarConexao(void* cls, MHD_Connection* conexao, void**, MHD_ConnectionNotificationCode evento) {
  ServidorStatus::Escuta& escuta = *static_cast<ServidorStatus::Escuta*>(cls);
  if (evento == MHD_CONNECTION_NOTIFY_STARTED)
    escuta.aberta(conexao);
  else
    escuta.esquecer(conexao);
}

// libmicrohttpd decodes the path in place into a C string, which the NUL
// of a "%00" would end early ("/metrics%00x" served as "/metrics"): such a
// text is left as sent, and no route holds a "%".
std::size_t decodificar(void*, MHD_Connection*, char* texto) {
  if (std::strstr(texto, "%00")) return std::strlen(texto);
  return MHD_http_unescape(texto);
}

// libmicrohttpd's own messages, such as why the bind failed; the last one
// is kept for the errors of Iniciar.
void registrarMensagem(void* cls, const char* formato, va_list args) {
  char texto[512];
  std::vsnprintf(texto, sizeof texto, formato, args);
  static_cast<ServidorStatus::Escuta*>(cls)->registrar(texto);
}

// The socket addresses to listen on, each once; empty host: none (every
// address).
Resultado<std::vector<sockaddr_storage>> resolver(const EnderecoStatus& e) {
  std::vector<sockaddr_storage> enderecos;
  if (e.host.empty()) return enderecos;
  addrinfo dica{};
  dica.ai_family = AF_UNSPEC;
  dica.ai_socktype = SOCK_STREAM;
  dica.ai_flags = AI_NUMERICSERV;
  addrinfo* lista = nullptr;
  const std::string porta = std::to_string(e.porta);
  if (const int r = getaddrinfo(e.host.c_str(), porta.c_str(), &dica, &lista); r != 0)
    return Erro{fmt::format("{}: {}", e.host, gai_strerror(r))};
  for (const addrinfo* a = lista; a; a = a->ai_next) {
    sockaddr_storage ss{};
    std::memcpy(&ss, a->ai_addr, a->ai_addrlen);
    const bool visto = std::any_of(enderecos.begin(), enderecos.end(), [&](const sockaddr_storage& o) {
      return std::memcmp(&o, &ss, sizeof ss) == 0;
    });
    if (!visto) enderecos.push_back(ss);
  }
  freeaddrinfo(lista);
  return enderecos;
}

// The address's text, and its port set to `porta`.
std::string comPorta(sockaddr_storage& ss, std::uint16_t porta) {
  char texto[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_port = htons(porta);
    inet_ntop(AF_INET6, &a.sin6_addr, texto, sizeof texto);
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_port = htons(porta);
    inet_ntop(AF_INET, &a.sin_addr, texto, sizeof texto);
  }
  return texto;
}

std::string hostPorta(const std::string& host, std::uint16_t porta) {
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, porta) : fmt::format("{}:{}", host, porta);
}

std::uint16_t portaDoDaemon(MHD_Daemon* d) {
  const MHD_DaemonInfo* info = MHD_get_daemon_info(d, MHD_DAEMON_INFO_BIND_PORT);
  return info ? info->port : 0;
}
}  // namespace

// ---------------------------------------------------------------------------

ServidorStatus::ServidorStatus(Fontes fontes) : fontes_(std::move(fontes)) {}

Resultado<std::unique_ptr<ServidorStatus>> ServidorStatus::Iniciar(const EnderecoStatus& endereco, Fontes fontes,
                                                                   std::shared_ptr<const ConfigWeb> web) {
  auto locais = resolver(endereco);
  if (!locais) return locais.erro();
  if (web && web->tls && MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES)
    return Erro{"a libmicrohttpd desta maquina nao tem TLS, que STATUS_WEB_CONFIG pede"};
  std::unique_ptr<ServidorStatus> servidor(new ServidorStatus(std::move(fontes)));
  servidor->web_ = std::move(web);
  servidor->escuta_ = std::make_unique<Escuta>(*servidor, servidor->web_.get());
  Escuta* escuta = servidor->escuta_.get();

  // TLS: the key and certificates from memory (read at the start), TLS 1.2
  // or 1.3, or 1.3 alone.
  unsigned tls = 0;
  std::vector<MHD_OptionItem> opcoesTls;
  if (const ConfigWeb* w = servidor->web_.get(); w && w->tls) {
    tls = MHD_USE_TLS;
    const auto texto = [](const std::string& s) { return const_cast<char*>(s.c_str()); };
    opcoesTls.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, texto(w->tls->chave)});
    opcoesTls.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, texto(w->tls->certificado)});
    if (!w->tls->ca.empty()) opcoesTls.push_back({MHD_OPTION_HTTPS_MEM_TRUST, 0, texto(w->tls->ca)});
    opcoesTls.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0,
                         const_cast<char*>(w->tls->tls13 ? "NORMAL:-VERS-ALL:+VERS-TLS1.3"
                                                         : "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2")});
  }
  opcoesTls.push_back({MHD_OPTION_END, 0, nullptr});

  const auto iniciar = [&](unsigned flags, std::uint16_t porta, const sockaddr* addr) {
    return MHD_start_daemon(
        flags | tls | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO | MHD_USE_ERROR_LOG, porta, nullptr, nullptr,
        &atender, escuta, MHD_OPTION_EXTERNAL_LOGGER, &registrarMensagem, escuta, MHD_OPTION_NOTIFY_CONNECTION,
        &notarConexao, escuta, MHD_OPTION_UNESCAPE_CALLBACK, &decodificar, nullptr, MHD_OPTION_CONNECTION_LIMIT,
        kMaxConexoes, MHD_OPTION_PER_IP_CONNECTION_LIMIT, kMaxConexoesPorIP, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
        kMemoriaPorConexao, MHD_OPTION_CONNECTION_TIMEOUT, kTempoLimiteConexao, MHD_OPTION_ARRAY,
        opcoesTls.data(), addr ? MHD_OPTION_SOCK_ADDR : MHD_OPTION_END, addr, MHD_OPTION_END);
  };
  const auto porque = [&] {
    const std::string m = escuta->ultimaMensagem();
    return m.empty() ? std::string("o servidor HTTP nao iniciou") : m;
  };
  std::uint16_t porta = endereco.porta;
  if (locais.valor().empty()) {
    // Every address: dual stack where the host has IPv6, IPv4 alone otherwise.
    MHD_Daemon* d = iniciar(MHD_USE_DUAL_STACK, porta, nullptr);
    if (!d) d = iniciar(0, porta, nullptr);
    if (!d) return Erro{fmt::format("listen tcp {}: {}", hostPorta("", porta), porque())};
    servidor->daemons_.push_back(d);
  }
  // Each address of the name: with port 0, the port the first one got.
  for (sockaddr_storage& ss : locais.valor()) {
    const std::string ip = comPorta(ss, porta);
    MHD_Daemon* d = iniciar(ss.ss_family == AF_INET6 ? MHD_USE_IPv6 : 0, porta, reinterpret_cast<sockaddr*>(&ss));
    if (!d) {
      servidor->falhas_.push_back(fmt::format("listen tcp {}: {}", hostPorta(ip, porta), porque()));
      continue;
    }
    if (porta == 0) porta = portaDoDaemon(d);
    servidor->daemons_.push_back(d);
    servidor->enderecos_.push_back(ip);
  }
  if (servidor->daemons_.empty()) {
    std::string erro;
    for (const std::string& f : servidor->falhas_) erro += (erro.empty() ? "" : "; ") + f;
    return Erro{erro};
  }
  servidor->porta_ = portaDoDaemon(servidor->daemons_.front());
  servidor->amostrar();  // the first reading, so a rate is known from the first request on
  servidor->amostrador_ = std::thread([s = servidor.get()] {
    std::unique_lock lock(s->mu_);
    while (!s->parar_.wait_for(lock, std::chrono::seconds(1), [s] { return s->parando_; })) {
      lock.unlock();
      s->amostrar();
      lock.lock();
    }
  });
  return servidor;
}

ServidorStatus::~ServidorStatus() {
  for (MHD_Daemon* d : daemons_) MHD_stop_daemon(d);
  escuta_.reset();  // after the daemons, whose callbacks use it
  {
    std::lock_guard lock(mu_);
    parando_ = true;
  }
  parar_.notify_all();
  if (amostrador_.joinable()) amostrador_.join();
}

void ServidorStatus::amostrar() {
  Amostra a{};
  a.quandoMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
                   .count();
  for (std::size_t s = 0; s < kServicos; ++s)
    a.recebidos[s] = fontes_.metricas->Recepcao(kTiposServico[s]).recebidos.Ler();
  {
    std::lock_guard lock(mu_);
    amostras_.push_back(a);
    while (amostras_.size() > kJanelaSegundos + 1) amostras_.pop_front();
  }
  // The step of the last hour, on this thread rather than on any receive loop.
  if (ultimoPassoMs_ != 0 && a.quandoMs - ultimoPassoMs_ < kPassoSegundos * 1000) return;
  ultimoPassoMs_ = a.quandoMs;
  std::uint32_t fila = 0, emUso = 0;
  if (fontes_.runtime) fila = static_cast<std::uint32_t>(fontes_.runtime->Progresso().esperando);
  if (fontes_.banco) {
    const Banco::Estado e = fontes_.banco->LerEstado();
    emUso = static_cast<std::uint32_t>(std::max(e.abertas - e.ociosas, 0));
  }
  fontes_.metricas->Avancar(AgoraUnix(), fila, emUso);
}

std::optional<VistaUnidade> ServidorStatus::LerUnidade(int unidade) {
  VistaUnidade v;
  v.numero = unidade;
  v.agora = AgoraUnix();
  std::optional<HoraUnidade> h = fontes_.metricas->LerUnidade(unidade, v.agora);
  if (!h) return std::nullopt;
  v.hora = std::move(*h);
  return v;
}

Vista ServidorStatus::Ler() {
  Vista p;
  p.retrato = fontes_.metricas->Ler();
  p.hora = fontes_.metricas->LerHora();
  if (fontes_.banco) p.banco = fontes_.banco->LerEstado();
  if (fontes_.runtime) {
    p.fila = fontes_.runtime->Progresso().esperando;
    p.capacidadeFila = fontes_.runtime->LimiteEspera();
    p.cotaPorChave = fontes_.runtime->LimitePorChave();
  }
  p.agora = AgoraUnix();
  p.processo = lerProcesso();
  const std::int64_t agoraMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  std::lock_guard lock(mu_);
  if (!amostras_.empty() && agoraMs > amostras_.front().quandoMs) {
    const Amostra& antiga = amostras_.front();
    const double segundos = static_cast<double>(agoraMs - antiga.quandoMs) / 1000.0;
    for (std::size_t s = 0; s < kServicos; ++s)
      p.porSegundo[s] = static_cast<double>(p.retrato.servicos[s].recebidos - antiga.recebidos[s]) / segundos;
  }
  return p;
}

}  // namespace telvora

// Navegador: the SQL Server Browser's resolution protocol (SSRP) over UDP.
//
//   CLNT_BCAST_EX 0x02, CLNT_UCAST_EX 0x03       every instance
//   CLNT_UCAST_INST 0x04, instance name, 0x00    that instance, or no answer
//   answer: SVR_RESP 0x05, 2-byte little-endian size, then text such as
//   "ServerName;DEVDB;InstanceName;INST;IsClustered;No;Version;16.0.1000.6;tcp;50000;;"
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "devdb/devdb.h"
#include "texto.h"

namespace devdb {
namespace {

constexpr std::uint8_t kListaDifundida = 0x02;
constexpr std::uint8_t kLista = 0x03;
constexpr std::uint8_t kInstancia = 0x04;
constexpr std::uint8_t kResposta = 0x05;
constexpr std::size_t kMaiorNome = 32;  // the protocol's limit for an instance name
// The answer's size field has two bytes, so atender cuts a longer text to what that field can
// state.
constexpr std::size_t kMaiorResposta = 65535;

// The text ends in two semicolons, which close one instance, so responder can join several
// descriptions without a separator.
std::string descricao(const std::string& instancia, std::uint16_t porta) {
  return fmt::format("ServerName;DEVDB;InstanceName;{};IsClustered;No;Version;16.0.1000.6;tcp;{};;", instancia,
                     porta);
}

}  // namespace

// Shared by the loop's thread and the callers of Navegador. Iniciar sets the descriptors before
// the thread starts and the destructor closes them after it ends, so the loop reads them without
// the mutex.
struct Navegador::Impl {
  mutable std::mutex mutex;  // guards instancias and pedidos
  std::map<std::string, std::uint16_t> instancias;  // by the name as announced
  std::vector<std::string> pedidos;
  int fd = -1;
  int aviso[2] = {-1, -1};  // a pipe that ends the loop
  std::thread laco;

  // The answer's text, or empty when there is nothing to say.
  std::string responder(const std::uint8_t* pedido, std::size_t n);
  void atender();
};

// Notes a list request as an empty name and a request for one instance by that name, even when no
// instance matches. Empty, unknown or overlong requests leave no trace and get no answer.
std::string Navegador::Impl::responder(const std::uint8_t* pedido, std::size_t n) {
  if (n == 0) return {};
  std::lock_guard trava(mutex);
  if ((pedido[0] == kLista || pedido[0] == kListaDifundida) && n == 1) {
    pedidos.emplace_back();
    std::string todas;
    for (const auto& [nome, porta] : instancias) todas += descricao(nome, porta);
    return todas;
  }
  if (pedido[0] != kInstancia) return {};
  // The closing zero is optional: the name ends at the first zero or with the datagram. For the
  // bytes 04 'I' 'N' 'S' 'T' 00, n is 6, five bytes are copied and the resize leaves the four of
  // INST.
  std::string nome(reinterpret_cast<const char*>(pedido + 1), n - 1);
  if (auto zero = nome.find('\0'); zero != std::string::npos) nome.resize(zero);
  if (nome.size() > kMaiorNome) return {};
  pedidos.push_back(nome);
  // The map orders names by exact spelling, so a match in any letter case has to walk it.
  for (const auto& [conhecida, porta] : instancias)
    if (IguaisSemCaixa(conhecida, nome)) return descricao(conhecida, porta);
  return {};
}

// Waits without a timeout on the socket and the pipe together, so that a byte in the pipe can end
// a loop that no client is talking to.
void Navegador::Impl::atender() {
  std::uint8_t pedido[1024];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {aviso[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the socket, so that a stop wins over requests still waiting.
    if (fds[1].revents) return;
    sockaddr_in origem{};
    socklen_t tamanho = sizeof origem;
    const ssize_t n = recvfrom(fd, pedido, sizeof pedido, 0, reinterpret_cast<sockaddr*>(&origem), &tamanho);
    // A failed receive or an empty datagram concerns one request only; the loop goes on.
    if (n <= 0) continue;
    std::string texto = responder(pedido, static_cast<std::size_t>(n));
    if (texto.empty()) continue;
    if (texto.size() > kMaiorResposta) texto.resize(kMaiorResposta);
    // Low byte of the size first: a text of 300 bytes (0x012C) gives 05 2C 01.
    std::string resposta = {static_cast<char>(kResposta), static_cast<char>(texto.size() & 0xFF),
                            static_cast<char>(texto.size() >> 8)};
    resposta += texto;
    sendto(fd, resposta.data(), resposta.size(), 0, reinterpret_cast<sockaddr*>(&origem), tamanho);
  }
}

Navegador::Navegador() : impl_(std::make_unique<Impl>()) {}

// The thread has to be joined before the descriptors close, since it polls them until it sees the
// pipe. Without a successful Iniciar there is no thread and the descriptors are still -1.
Navegador::~Navegador() {
  if (impl_->laco.joinable()) {
    char c = 0;
    (void)!write(impl_->aviso[1], &c, 1);
    impl_->laco.join();
  }
  for (int fd : {impl_->fd, impl_->aviso[0], impl_->aviso[1]})
    if (fd >= 0) close(fd);
}

// Announcing a name again replaces its port and its spelling: "inst" after "INST" leaves the
// single entry "inst". Without the erase the map would keep both.
void Navegador::Anunciar(const std::string& instancia, std::uint16_t portaTcp) {
  std::lock_guard trava(impl_->mutex);
  for (auto it = impl_->instancias.begin(); it != impl_->instancias.end(); ++it) {
    if (IguaisSemCaixa(it->first, instancia)) {
      impl_->instancias.erase(it);
      break;
    }
  }
  impl_->instancias[instancia] = portaTcp;
}

// The members change only once every system call has succeeded, so after a failure Iniciar can be
// called again.
bool Navegador::Iniciar(const std::string& endereco, std::uint16_t porta, std::string* erro) {
  auto falhar = [&](const std::string& motivo) {
    if (erro) *erro = motivo;
    return false;
  };
  if (impl_->fd >= 0) return falhar("already answering");
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(porta);
  if (inet_pton(AF_INET, endereco.c_str(), &local.sin_addr) != 1)
    return falhar("not an IPv4 address: " + endereco);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return falhar(fmt::format("socket: {}", std::strerror(errno)));
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    // Kept because close may change errno before the message is made.
    const int e = errno;
    close(fd);
    return falhar(fmt::format("bind {}:{}: {}", endereco, porta, std::strerror(e)));
  }
  if (pipe2(impl_->aviso, O_CLOEXEC) != 0) {
    const int e = errno;
    close(fd);
    return falhar(fmt::format("pipe: {}", std::strerror(e)));
  }
  impl_->fd = fd;
  impl_->laco = std::thread([this] { impl_->atender(); });
  return true;
}

std::vector<std::string> Navegador::Pedidos() const {
  std::lock_guard trava(impl_->mutex);
  return impl_->pedidos;
}

}  // namespace devdb

/*
 * Test helpers for HTTP and child processes. PedirHttp sends one request and reads the reply until
 * the server closes, all under one deadline, while ClientesLentos keeps a set of connections open
 * and trickles header lines into them from a background thread. Both open non-blocking sockets
 * through conectar and learn later, from poll and SO_ERROR, whether the connection succeeded. The
 * slow clients' thread shares its counters with Ler under a mutex, and the destructor stops and
 * joins it. Executar and Lancar both spawn through lancarEm; the first waits for the child and
 * collects its output, the second returns at once.
 */
#include "support/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <cstring>
#include <sstream>
#include <thread>

extern char** environ;

namespace telvora::teste {

namespace {

using Relogio = std::chrono::steady_clock;

// A deadline already past gives 0, so poll only checks and returns; a negative timeout would make
// it wait forever.
int restanteMs(Relogio::time_point fim) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(fim - Relogio::now()).count();
  return ms > 0 ? static_cast<int>(ms) : 0;
}

std::string minusculas(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Takes the complete text of a response. Header names are stored in lower case, so lookups must
// use lower case, and a repeated header keeps its last value. The result is nullopt when the blank
// line after the headers is missing or a chunk size line is cut off.
std::optional<RespostaHttp> interpretar(const std::string& bruto) {
  const std::size_t fimCabecalho = bruto.find("\r\n\r\n");
  if (fimCabecalho == std::string::npos || !bruto.starts_with("HTTP/1.")) return std::nullopt;
  RespostaHttp r;
  // "HTTP/1.1 " takes 9 characters, so "HTTP/1.1 200 OK" gives 200; atoi stops at the space.
  r.status = std::atoi(bruto.c_str() + 9);
  std::size_t pos = bruto.find("\r\n") + 2;
  while (pos < fimCabecalho) {
    const std::size_t fim = bruto.find("\r\n", pos);
    const std::string linha = bruto.substr(pos, fim - pos);
    if (const std::size_t dp = linha.find(':'); dp != std::string::npos) {
      std::size_t v = dp + 1;
      while (v < linha.size() && linha[v] == ' ') ++v;
      r.cabecalhos[minusculas(linha.substr(0, dp))] = linha.substr(v);
    }
    pos = fim + 2;
  }
  r.corpo = bruto.substr(fimCabecalho + 4);
  if (minusculas(r.cabecalhos["transfer-encoding"]) == "chunked") {
    std::string corpo;
    std::size_t p = 0;
    for (;;) {
      const std::size_t fim = r.corpo.find("\r\n", p);
      if (fim == std::string::npos) return std::nullopt;
      // The size is hexadecimal. For "5\r\nhello\r\n0\r\n\r\n", fim is 1 and n is 5, the data
      // starts at 3, and p moves to 1 + 2 + 5 + 2 = 10, where the closing size 0 stands.
      const std::size_t n = std::strtoul(r.corpo.substr(p, fim - p).c_str(), nullptr, 16);
      if (n == 0) break;
      corpo += r.corpo.substr(fim + 2, n);
      p = fim + 2 + n + 2;
    }
    r.corpo = corpo;
  }
  return r;
}

// A colon in the text selects IPv6. `tamanho` receives the size of the structure for that family,
// which bind and connect need in place of the larger sockaddr_storage.
sockaddr_storage endereco(const std::string& ip, std::uint16_t porta, socklen_t& tamanho) {
  sockaddr_storage ss{};
  if (ip.find(':') != std::string::npos) {
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(porta);
    inet_pton(AF_INET6, ip.c_str(), &a.sin6_addr);
    tamanho = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    a.sin_port = htons(porta);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    tamanho = sizeof a;
  }
  return ss;
}

// A TCP socket to ip:porta, sent from `origem` unless empty; with
// SOCK_NONBLOCK the connection may still be under way. -1 on failure.
int conectar(const std::string& ip, std::uint16_t porta, const std::string& origem, int flags) {
  socklen_t tamanho = 0;
  sockaddr_storage destino = endereco(ip, porta, tamanho);
  const int fd = socket(destino.ss_family, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  if (fd < 0) return -1;
  if (!origem.empty()) {
    socklen_t t = 0;
    // Port 0 fixes only the source address and lets the kernel pick a free port.
    sockaddr_storage daqui = endereco(origem, 0, t);
    if (bind(fd, reinterpret_cast<sockaddr*>(&daqui), t) != 0) {
      close(fd);
      return -1;
    }
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&destino), tamanho) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// `abrir`, when given, runs the callback that creates the socket, so a caller can have it opened
// in another network namespace; a socket stays in the namespace where it was created. The result
// is nullopt when the connection fails, the limit passes before the server closes, or the reply
// cannot be parsed.
std::optional<RespostaHttp> PedirHttp(const std::string& ip, std::uint16_t porta, const PedidoHttp& pedido,
                                      const std::function<void(const std::function<void()>&)>& abrir,
                                      std::chrono::milliseconds limite, const std::string& origem) {
  const auto fim = Relogio::now() + limite;
  int fd = -1;
  const auto criar = [&] { fd = conectar(ip, porta, origem, SOCK_NONBLOCK); };
  if (abrir)
    abrir(criar);
  else
    criar();
  if (fd < 0) return std::nullopt;
  std::optional<RespostaHttp> resultado;
  pollfd p{fd, POLLOUT, 0};
  int erro = 0;
  socklen_t len = sizeof erro;
  // A non-blocking connect reports its end as writable whether it succeeded or failed; SO_ERROR
  // tells the two apart.
  if (poll(&p, 1, restanteMs(fim)) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &erro, &len) != 0 || erro != 0) {
    close(fd);
    return std::nullopt;
  }
  const std::string host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
  // "Connection: close" matters because the read loop takes the end of the stream as the end of
  // the reply. `pedido.extra` holds whole header lines, each with its own CRLF, since the last
  // CRLF here ends the header block.
  const std::string texto = pedido.metodo + " " + pedido.caminho + " HTTP/1.1\r\nHost: " + host +
                            "\r\nConnection: close\r\n" + pedido.extra + "\r\n";
  std::size_t enviado = 0;
  while (enviado < texto.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could end
    // the test process.
    const ssize_t n = send(fd, texto.data() + enviado, texto.size() - enviado, MSG_NOSIGNAL);
    if (n > 0) {
      enviado += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN) break;  // the server may answer (and close) before reading it all
    pollfd w{fd, POLLOUT, 0};
    if (poll(&w, 1, restanteMs(fim)) != 1) break;
  }
  std::string bruto;
  char bloco[8192];
  for (;;) {
    pollfd r{fd, POLLIN, 0};
    if (poll(&r, 1, restanteMs(fim)) != 1) break;
    const ssize_t n = recv(fd, bloco, sizeof bloco, 0);
    // A close or a receive error hands over what has arrived for parsing. A timeout leaves the
    // loop earlier, so a partial reply is then dropped.
    if (n <= 0) {
      resultado = interpretar(bruto);
      break;
    }
    bruto.append(bloco, static_cast<std::size_t>(n));
  }
  close(fd);
  return resultado;
}

// The fields before the mutex are set before the thread starts and only read afterwards, so they
// need no lock.
struct ClientesLentos::Dados {
  std::string ip;
  std::uint16_t porta = 0;
  std::vector<std::string> origens;
  int porOrigem = 0;
  std::chrono::milliseconds intervalo{0};

  struct Conexao {
    // -1 marks a free slot, which the next round of rodar tries to connect.
    int fd = -1;
    bool conectada = false;
    Relogio::time_point aberta, proxima;
  };
  mutable std::mutex mu;  // what follows
  bool parando = false;
  std::vector<Conexao> conexoes;
  int fechadas = 0;
  std::chrono::milliseconds maisLonga{0};
  int linhas = 0;
  std::thread fio;

  // Holds `mu` except around poll. Each round opens free slots, sends the header lines that are
  // due, then handles what poll reported.
  void rodar() {
    std::unique_lock lock(mu);
    conexoes.resize(origens.size() * static_cast<std::size_t>(porOrigem));
    // The blank line that would end the headers is left out, so the request stays incomplete
    // however many lines follow.
    const std::string inicio = "GET /metrics HTTP/1.1\r\nHost: " + ip + "\r\n";
    while (!parando) {
      const auto agora = Relogio::now();
      std::vector<pollfd> espera;
      std::vector<std::size_t> quem;
      for (std::size_t i = 0; i < conexoes.size(); ++i) {
        Conexao& c = conexoes[i];
        if (c.fd < 0) {
          // Consecutive slots share an origin: with porOrigem 2, slots 0 and 1 use the first
          // address, slots 2 and 3 the second.
          c.fd = conectar(ip, porta, origens[i / static_cast<std::size_t>(porOrigem)], SOCK_NONBLOCK);
          if (c.fd < 0) continue;
          c.conectada = false;
          c.aberta = agora;
        } else if (c.conectada && agora >= c.proxima) {
          c.proxima = agora + intervalo;
          const std::string linha = "X-Lento: " + std::to_string(linhas) + "\r\n";
          if (send(c.fd, linha.data(), linha.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN) {
            fechar(c, agora);
            continue;
          }
          ++linhas;
        }
        // Writable is awaited only while connecting. An established socket is nearly always
        // writable, so asking for it later would make poll return at once and spin the loop.
        espera.push_back({c.fd, static_cast<short>(c.conectada ? POLLIN : POLLIN | POLLOUT), 0});
        // Slots that failed to open have no poll entry, so this records which slot each entry
        // belongs to.
        quem.push_back(i);
      }
      // Ler and the destructor get the lock during this wait. The 20 ms bound how late a due line
      // or the stop flag is noticed, and also pace the retries when no socket could be opened.
      lock.unlock();
      poll(espera.data(), espera.size(), 20);
      lock.lock();
      for (std::size_t k = 0; k < espera.size(); ++k) {
        Conexao& c = conexoes[quem[k]];
        const short r = espera[k].revents;
        if (r == 0 || c.fd != espera[k].fd) continue;
        if (!c.conectada && (r & POLLOUT)) {
          int erro = 0;
          socklen_t len = sizeof erro;
          if (getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &erro, &len) != 0 || erro != 0 ||
              send(c.fd, inicio.data(), inicio.size(), MSG_NOSIGNAL) < 0) {
            fechar(c, Relogio::now());
            continue;
          }
          c.conectada = true;
          c.proxima = Relogio::now() + intervalo;
        }
        // Whatever the server sends (an error page, or nothing before it
        // closes) is read to its end.
        if (r & (POLLIN | POLLHUP | POLLERR)) {
          char lixo[4096];
          const ssize_t n = recv(c.fd, lixo, sizeof lixo, 0);
          if (n == 0 || (n < 0 && errno != EAGAIN)) fechar(c, Relogio::now());
        }
      }
    }
    // Closed directly and not through fechar, so connections ended by the shutdown do not count as
    // closed by the server.
    for (Conexao& c : conexoes)
      if (c.fd >= 0) close(c.fd);
  }

  // Call with `mu` held. The age runs from the connection attempt, and failed attempts count too.
  void fechar(Conexao& c, Relogio::time_point agora) {
    close(c.fd);
    c.fd = -1;
    ++fechadas;
    maisLonga = std::max(maisLonga, std::chrono::duration_cast<std::chrono::milliseconds>(agora - c.aberta));
  }
};

ClientesLentos::ClientesLentos(std::string ip, std::uint16_t porta, std::vector<std::string> origens, int porOrigem,
                               std::chrono::milliseconds intervalo)
    : d_(std::make_unique<Dados>()) {
  d_->ip = std::move(ip);
  d_->porta = porta;
  d_->origens = std::move(origens);
  d_->porOrigem = porOrigem;
  d_->intervalo = intervalo;
  // Started last, once the fields it reads are set. It captures the heap block and not `this`; the
  // destructor joins before that block is freed.
  d_->fio = std::thread([d = d_.get()] { d->rodar(); });
}

ClientesLentos::~ClientesLentos() {
  {
    std::lock_guard lock(d_->mu);
    d_->parando = true;
  }
  // The lock must be released before the join, because rodar needs it again after poll to see the
  // flag.
  d_->fio.join();
}

// One lock covers the whole snapshot, so its numbers belong together. `abertas` includes
// connections still being made; `maisAntiga` looks at open connections, `maisLonga` at closed
// ones.
ClientesLentos::Estado ClientesLentos::Ler() const {
  std::lock_guard lock(d_->mu);
  Estado e;
  const auto agora = Relogio::now();
  for (const Dados::Conexao& c : d_->conexoes) {
    if (c.fd < 0) continue;
    ++e.abertas;
    e.maisAntiga = std::max(e.maisAntiga, std::chrono::duration_cast<std::chrono::milliseconds>(agora - c.aberta));
  }
  e.fechadas = d_->fechadas;
  e.maisLonga = d_->maisLonga;
  e.linhas = d_->linhas;
  return e;
}

std::map<std::string, double> LerAmostrasPrometheus(const std::string& texto) {
  std::map<std::string, double> amostras;
  std::istringstream linhas(texto);
  std::string linha;
  while (std::getline(linhas, linha)) {
    if (linha.empty() || linha[0] == '#') continue;
    // Label values may contain spaces, so the split is at the last one: `x{a="b c"} 5` gives the
    // key `x{a="b c"}` and the value 5. Lines must therefore carry no timestamp after the value.
    const std::size_t espaco = linha.rfind(' ');
    if (espaco == std::string::npos) continue;
    amostras[linha.substr(0, espaco)] = std::strtod(linha.c_str() + espaco + 1, nullptr);
  }
  return amostras;
}

namespace {

// Standard input from /dev/null, output and error to `fdSaida`.
pid_t lancarEm(const std::vector<std::string>& argv, int fdSaida) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t acoes;
  posix_spawn_file_actions_init(&acoes);
  posix_spawn_file_actions_addopen(&acoes, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&acoes, fdSaida, 1);
  posix_spawn_file_actions_adddup2(&acoes, fdSaida, 2);
  pid_t pid = -1;
  // Searches PATH for the program and passes on this process's environment. Failure comes back as
  // an error number, not through errno.
  const int falha = posix_spawnp(&pid, args[0], &acoes, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&acoes);
  return falha == 0 ? pid : -1;
}

}  // namespace

// Returns the exit status, or -1 when the program could not start, was ended by a signal or was
// killed at the limit. In the last two cases `saida` still receives what was written until then.
int Executar(const std::vector<std::string>& argv, std::string& saida, std::chrono::milliseconds limite) {
  char modelo[] = "/tmp/telvora-saida-XXXXXX";
  const int fdSaida = mkstemp(modelo);
  if (fdSaida < 0) return -1;
  // The file lives on through its open descriptors and vanishes with them, even if the test dies.
  // Unlike a pipe, it cannot fill up and block the child while nobody reads.
  unlink(modelo);
  const pid_t pid = lancarEm(argv, fdSaida);
  if (pid < 0) {
    close(fdSaida);
    return -1;
  }
  const auto fim = Relogio::now() + limite;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Relogio::now() > fim) {
      kill(pid, SIGKILL);
      // After the kill, this blocking wait reaps the child and sets the signal status that leads
      // to -1.
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  saida.clear();
  // The child wrote through the same file offset, which now stands after its output, so reading
  // must start from the beginning again.
  lseek(fdSaida, 0, SEEK_SET);
  char bloco[8192];
  ssize_t n;
  while ((n = read(fdSaida, bloco, sizeof bloco)) > 0) saida.append(bloco, static_cast<std::size_t>(n));
  close(fdSaida);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Does not wait: the caller gets the pid and has to reap the process. An existing file at `saida`
// is emptied first.
int Lancar(const std::vector<std::string>& argv, const std::string& saida) {
  const int fd = open(saida.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  const pid_t pid = lancarEm(argv, fd);
  // The child holds its own copies as descriptors 1 and 2, so closing this one does not affect its
  // output.
  close(fd);
  return pid;
}

// Tries the PATH folders in order, with a fixed pair of folders when the variable is unset.
bool NoPath(const std::string& programa) {
  const char* path = std::getenv("PATH");
  std::istringstream pastas(path ? path : "/usr/bin:/bin");
  std::string pasta;
  while (std::getline(pastas, pasta, ':'))
    if (access((pasta + "/" + programa).c_str(), X_OK) == 0) return true;
  return false;
}

}  // namespace telvora::teste

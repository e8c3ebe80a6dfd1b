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

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

extern char** environ;

namespace telvora::teste {

namespace {

using Relogio = std::chrono::steady_clock;

int restanteMs(Relogio::time_point fim) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(fim - Relogio::now()).count();
  return ms > 0 ? static_cast<int>(ms) : 0;
}

std::string minusculas(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::optional<RespostaHttp> interpretar(const std::string& bruto) {
  const std::size_t fimCabecalho = bruto.find("\r\n\r\n");
  if (fimCabecalho == std::string::npos || !bruto.starts_with("HTTP/1.")) return std::nullopt;
  RespostaHttp r;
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
      const std::size_t n = std::strtoul(r.corpo.substr(p, fim - p).c_str(), nullptr, 16);
      if (n == 0) break;
      corpo += r.corpo.substr(fim + 2, n);
      p = fim + 2 + n + 2;
    }
    r.corpo = corpo;
  }
  return r;
}

}  // namespace

std::optional<RespostaHttp> PedirHttp(const std::string& ip, std::uint16_t porta, const PedidoHttp& pedido,
                                      const std::function<void(const std::function<void()>&)>& abrir,
                                      std::chrono::milliseconds limite) {
  const auto fim = Relogio::now() + limite;
  int fd = -1;
  const auto criar = [&] { fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); };
  if (abrir)
    abrir(criar);
  else
    criar();
  if (fd < 0) return std::nullopt;
  sockaddr_in destino{};
  destino.sin_family = AF_INET;
  destino.sin_port = htons(porta);
  inet_pton(AF_INET, ip.c_str(), &destino.sin_addr);
  std::optional<RespostaHttp> resultado;
  if (connect(fd, reinterpret_cast<sockaddr*>(&destino), sizeof destino) != 0 && errno != EINPROGRESS) {
    close(fd);
    return std::nullopt;
  }
  pollfd p{fd, POLLOUT, 0};
  int erro = 0;
  socklen_t len = sizeof erro;
  if (poll(&p, 1, restanteMs(fim)) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &erro, &len) != 0 || erro != 0) {
    close(fd);
    return std::nullopt;
  }
  const std::string texto = pedido.metodo + " " + pedido.caminho + " HTTP/1.1\r\nHost: " + ip +
                            "\r\nConnection: close\r\n" + pedido.extra + "\r\n";
  std::size_t enviado = 0;
  while (enviado < texto.size()) {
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
    if (n <= 0) {
      resultado = interpretar(bruto);
      break;
    }
    bruto.append(bloco, static_cast<std::size_t>(n));
  }
  close(fd);
  return resultado;
}

std::map<std::string, double> LerAmostrasPrometheus(const std::string& texto) {
  std::map<std::string, double> amostras;
  std::istringstream linhas(texto);
  std::string linha;
  while (std::getline(linhas, linha)) {
    if (linha.empty() || linha[0] == '#') continue;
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
  const int falha = posix_spawnp(&pid, args[0], &acoes, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&acoes);
  return falha == 0 ? pid : -1;
}

}  // namespace

int Executar(const std::vector<std::string>& argv, std::string& saida, std::chrono::milliseconds limite) {
  char modelo[] = "/tmp/telvora-saida-XXXXXX";
  const int fdSaida = mkstemp(modelo);
  if (fdSaida < 0) return -1;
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
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  saida.clear();
  lseek(fdSaida, 0, SEEK_SET);
  char bloco[8192];
  ssize_t n;
  while ((n = read(fdSaida, bloco, sizeof bloco)) > 0) saida.append(bloco, static_cast<std::size_t>(n));
  close(fdSaida);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Lancar(const std::vector<std::string>& argv, const std::string& saida) {
  const int fd = open(saida.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  const pid_t pid = lancarEm(argv, fd);
  close(fd);
  return pid;
}

bool NoPath(const std::string& programa) {
  const char* path = std::getenv("PATH");
  std::istringstream pastas(path ? path : "/usr/bin:/bin");
  std::string pasta;
  while (std::getline(pastas, pasta, ':'))
    if (access((pasta + "/" + programa).c_str(), X_OK) == 0) return true;
  return false;
}

}  // namespace telvora::teste

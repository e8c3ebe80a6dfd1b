// UDP sockets and the shared receive loop, on loopback (or on a network
// namespace of the test's own, where the real ports must be used).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/e2e.h"
#include "telvora/crc.h"
#include "telvora/logger.h"
#include "telvora/metricas.h"
#include "telvora/permitidas.h"
#include "telvora/receptor.h"
#include "telvora/runtime.h"
#include "telvora/udp.h"

using namespace telvora;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<std::uint8_t>;

// A one-shot signal between threads; waits give up after `prazo` so that a
// fault fails the test instead of hanging it.
class Sinal {
 public:
  void dar() {
    std::lock_guard lk(mu_);
    dado_ = true;
    cv_.notify_all();
  }
  bool esperar(std::chrono::milliseconds prazo = 5s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, prazo, [this] { return dado_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool dado_ = false;
};

// The unit's side of a test: a plain socket of the test's own, so the code
// under test is only ever on the server's side.
class Unidade {
 public:
  // Binds `ip` at `porta` (0: any); false in ok() when that is impossible.
  explicit Unidade(const char* ip = "127.0.0.1", std::uint16_t porta = 0) {
    v6_ = std::strchr(ip, ':') != nullptr;
    fd_ = socket(v6_ ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    timeval prazo{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &prazo, sizeof prazo);
    sockaddr_storage ss = endereco(ip, porta);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&ss), tamanho()) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    ip_ = ip;
  }
  ~Unidade() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  std::uint16_t porta() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    return v6_ ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
               : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }

  // To `porta` of its own address, or of `para`.
  void enviar(const Bytes& d, std::uint16_t porta, const char* para = nullptr) {
    sockaddr_storage ss = endereco(para ? para : ip_.c_str(), porta);
    ASSERT_EQ(sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&ss), tamanho()),
              static_cast<ssize_t>(d.size()));
  }

  struct Chegada {
    Bytes dados;
    std::uint16_t portaOrigem = 0;
    std::string ipOrigem;
  };
  // Waits up to five seconds.
  std::optional<Chegada> receber() {
    Chegada c;
    c.dados.resize(2048);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const ssize_t n = recvfrom(fd_, c.dados.data(), c.dados.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n < 0) return std::nullopt;
    c.dados.resize(static_cast<std::size_t>(n));
    c.portaOrigem = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                             : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    char texto[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, texto, sizeof texto);
    } else {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, texto, sizeof texto);
    }
    c.ipOrigem = texto;
    return c;
  }

 private:
  sockaddr_storage endereco(const char* ip, std::uint16_t porta) const {
    sockaddr_storage ss{};
    if (v6_) {
      auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
      s6->sin6_family = AF_INET6;
      s6->sin6_port = htons(porta);
      inet_pton(AF_INET6, ip, &s6->sin6_addr);
    } else {
      auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
      s4->sin_family = AF_INET;
      s4->sin_port = htons(porta);
      inet_pton(AF_INET, ip, &s4->sin_addr);
    }
    return ss;
  }
  socklen_t tamanho() const { return v6_ ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }

  int fd_ = -1;
  bool v6_ = false;
  std::string ip_;
};

// Receber with a deadline: a stuck test ends in a failure, not a hang.
Resultado<std::size_t> receberComPrazo(SocketUDP& s, std::span<std::uint8_t> buffer, Endereco& remetente) {
  Sinal pronto;
  std::thread vigia([&] {
    if (!pronto.esperar()) s.Encerrar();
  });
  auto r = s.Receber(buffer, remetente);
  pronto.dar();
  vigia.join();
  return r;
}

// Runs `corpo` on a thread of its own inside a new network namespace with
// its loopback up, where every port is free. False when the process may not
// make one (then nothing ran).
bool emRedePropria(const std::function<void()>& corpo) {
  bool feito = false;
  std::thread t([&] {
    if (unshare(CLONE_NEWNET) != 0) return;
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && ((ifr.ifr_flags |= IFF_UP), true) &&
                    ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    if (fd >= 0) close(fd);
    if (!up) return;
    feito = true;
    corpo();
  });
  t.join();
  return feito;
}

std::shared_ptr<SocketUDP> abrir(std::uint16_t porta = 0) {
  auto s = SocketUDP::Abrir(porta);
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.erro().texto);
  return s.ok() ? s.valor() : nullptr;
}

}  // namespace

TEST(Endereco, DeTexto) {
  struct {
    const char* texto;
    bool ok;
    const char* ip;
    bool v6;
  } casos[] = {
      {"127.0.0.1", true, "127.0.0.1", false},
      {"10.1.2.3", true, "10.1.2.3", false},
      {"0.0.0.0", true, "0.0.0.0", false},
      {"255.255.255.255", true, "255.255.255.255", false},
      {"192.168.100.9", true, "192.168.100.9", false},
      {"1.20.103.250", true, "1.20.103.250", false},
      {"::ffff:10.1.2.3", true, "10.1.2.3", false},  // a mapped IPv4 is IPv4
      {"::1", true, "::1", true},
      {"2001:db8:0:0:0:0:0:1", true, "2001:db8::1", true},
      {"", false, "", false},
      {"10.1.2", false, "", false},
      {"10.1.2.3:10024", false, "", false},
      {"nome.exemplo", false, "", false},
  };
  for (const auto& c : casos) {
    auto e = Endereco::DeTexto(c.texto, 10024);
    ASSERT_EQ(e.ok(), c.ok) << c.texto;
    if (!c.ok) continue;
    EXPECT_EQ(e.valor().TextoIP(), c.ip) << c.texto;
    EXPECT_EQ(e.valor().IPv6(), c.v6) << c.texto;
    EXPECT_EQ(e.valor().Porta(), 10024);
  }
}

TEST(SocketUDP, RemetenteIPv4EmDecimalPontuado) {
  auto servidor = abrir();
  ASSERT_TRUE(servidor);
  Unidade unidade;
  ASSERT_TRUE(unidade.ok());
  unidade.enviar({1, 2, 3}, servidor->Porta());

  Bytes buffer(256);
  Endereco remetente;
  auto n = receberComPrazo(*servidor, buffer, remetente);
  ASSERT_TRUE(n.ok()) << n.erro().texto;
  EXPECT_EQ(n.valor(), 3u);
  EXPECT_EQ(remetente.TextoIP(), "127.0.0.1");  // never "::ffff:127.0.0.1"
  EXPECT_FALSE(remetente.IPv6());
  EXPECT_EQ(remetente.Porta(), unidade.porta());
}

TEST(SocketUDP, RemetenteIPv6) {
  auto servidor = abrir();
  ASSERT_TRUE(servidor);
  Unidade unidade("::1");
  if (!unidade.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  unidade.enviar({9}, servidor->Porta());

  Bytes buffer(256);
  Endereco remetente;
  auto n = receberComPrazo(*servidor, buffer, remetente);
  ASSERT_TRUE(n.ok()) << n.erro().texto;
  EXPECT_EQ(remetente.TextoIP(), "::1");
  EXPECT_TRUE(remetente.IPv6());

  // The answer finds its way back to an IPv6 peer too.
  ASSERT_TRUE(servidor->Enviar(Bytes{7, 7}, remetente, unidade.porta()).ok());
  auto volta = unidade.receber();
  ASSERT_TRUE(volta);
  EXPECT_EQ(volta->dados, (Bytes{7, 7}));
}

// An acknowledgement goes to port 10024 of the sender's IP, whatever its
// source port, and leaves from the receiving socket's port.
void verificarConfirmacao(std::uint16_t portaServico, std::uint16_t portaOrigem, std::uint16_t portaConfirmacao,
                          bool portaPadrao) {
  auto servidor = abrir(portaServico);
  ASSERT_TRUE(servidor);
  Unidade emissor("127.0.0.1", portaOrigem);
  Unidade ouvinte("127.0.0.1", portaConfirmacao);
  ASSERT_TRUE(emissor.ok() && ouvinte.ok());
  if (portaOrigem != 0) {
    ASSERT_EQ(emissor.porta(), portaOrigem);
  }

  const Bytes evento = {kHeaderOcorrencia, 33, 0, 0, 1, 9, 3, 24, 14, 5, 0, 0xAB, 0xCD};
  emissor.enviar(evento, servidor->Porta());
  Bytes buffer(kBufferOcorrencia);
  Endereco remetente;
  ASSERT_TRUE(receberComPrazo(*servidor, buffer, remetente).ok());
  EXPECT_EQ(remetente.Porta(), emissor.porta());

  const auto ack = MontarConfirmacao(kHeaderOcorrencia, 33, 0xAB, 0xCD);
  auto enviado = portaPadrao ? servidor->Enviar(ack, remetente) : servidor->Enviar(ack, remetente, ouvinte.porta());
  ASSERT_TRUE(enviado.ok()) << enviado.erro().texto;

  auto chegou = ouvinte.receber();
  ASSERT_TRUE(chegou) << "no acknowledgement at the listening port";
  EXPECT_EQ(chegou->dados, (Bytes{0x3E, 33, 0xAB, 0xCD}));
  EXPECT_EQ(chegou->portaOrigem, servidor->Porta());
}

TEST(SocketUDP, ConfirmacaoVaiParaAPorta10024DoRemetente) {
  const bool isolado = emRedePropria([] { verificarConfirmacao(kPortaOcorrencia, 40000, kPortaConfirmacao, true); });
  if (!isolado) {
    // No namespace allowed: the same road on free ports, the listening port given explicitly.
    verificarConfirmacao(0, 0, 0, false);
  }
}

TEST(SocketUDP, DatagramaMaiorQueOBufferChegaCortado) {
  auto servidor = abrir();
  ASSERT_TRUE(servidor);
  Unidade unidade;
  Bytes grande(300);
  for (std::size_t i = 0; i < grande.size(); ++i) grande[i] = static_cast<std::uint8_t>(i);
  unidade.enviar(grande, servidor->Porta());

  Bytes buffer(kBufferKeepAlive);
  Endereco remetente;
  auto n = receberComPrazo(*servidor, buffer, remetente);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.valor(), kBufferKeepAlive);
  EXPECT_EQ(buffer, Bytes(grande.begin(), grande.begin() + kBufferKeepAlive));
}

TEST(SocketUDP, LoteTomaOQueEstaNaFilaComRemetenteETamanhoDeCada) {
  auto servidor = abrir();
  ASSERT_TRUE(servidor);
  Unidade a;
  Unidade b;
  Bytes grande(300);
  for (std::size_t i = 0; i < grande.size(); ++i) grande[i] = static_cast<std::uint8_t>(i);
  const std::vector<std::pair<Unidade*, Bytes>> enviados = {
      {&a, Bytes{1, 2, 3}}, {&b, grande}, {&a, Bytes{}}, {&b, Bytes(kBufferKeepAlive, 7)}, {&a, Bytes{9}}};
  for (const auto& [unidade, dados] : enviados) unidade->enviar(dados, servidor->Porta());

  // Room for two at a time: three receives take the five, in order.
  LoteRecepcao lote(2, kBufferKeepAlive);
  std::vector<std::pair<std::uint16_t, Bytes>> recebidos;
  std::vector<std::size_t> tamanhos;
  while (recebidos.size() < enviados.size()) {
    Sinal pronto;
    std::thread vigia([&] {
      if (!pronto.esperar()) servidor->Encerrar();
    });
    auto n = servidor->ReceberLote(lote);
    pronto.dar();
    vigia.join();
    ASSERT_TRUE(n.ok()) << recebidos.size() << " received";
    ASSERT_EQ(n.valor(), lote.Tamanho());
    tamanhos.push_back(lote.Tamanho());
    for (std::size_t i = 0; i < lote.Tamanho(); ++i) {
      const auto d = lote.Datagrama(i);
      recebidos.emplace_back(lote.Remetente(i).Porta(), Bytes(d.begin(), d.end()));
      EXPECT_EQ(lote.Remetente(i).TextoIP(), "127.0.0.1");
    }
  }
  EXPECT_EQ(tamanhos, (std::vector<std::size_t>{2, 2, 1}));
  for (std::size_t i = 0; i < enviados.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(recebidos[i].first, enviados[i].first->porta());
    // Longer than the buffer: cut to it, as Receber cuts.
    const Bytes& e = enviados[i].second;
    EXPECT_EQ(recebidos[i].second, Bytes(e.begin(), e.begin() + static_cast<long>(std::min(e.size(), kBufferKeepAlive))));
  }
}

// The kernel's time of arrival comes with each datagram of a socket whose
// datagrams are answered, on every address or on one; a socket that never
// answers is spared it. A datagram held in the buffer keeps the time it
// came in, not the time it was read.
TEST(SocketUDP, ChegadaTrazOInstanteDoKernelQuandoHaResposta) {
  struct Caso {
    const char* nome;
    std::optional<Endereco> local;
    bool semResposta;
  };
  const Caso casos[] = {{"todos os enderecos", std::nullopt, false},
                        {"um endereco", Endereco::DeTexto("127.0.0.1").valor(), false},
                        {"sem resposta", std::nullopt, true}};
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    auto aberto = SocketUDP::Abrir(0, c.local, c.semResposta);
    ASSERT_TRUE(aberto) << aberto.erro().texto;
    auto servidor = std::move(aberto).valor();
    ASSERT_TRUE(servidor->LimitarEspera(5s));
    Unidade u;
    const auto antes = std::chrono::system_clock::now();
    u.enviar(Bytes{1, 2, 3}, servidor->Porta());
    const auto enviado = std::chrono::system_clock::now();
    // Read well after it came in: the time is the arrival's.
    std::this_thread::sleep_for(50ms);
    LoteRecepcao lote(4, 64);
    ASSERT_TRUE(servidor->ReceberLote(lote));
    const auto recebida = lote.ChegadaDe(0).Recebida();
    if (c.semResposta) {
      EXPECT_EQ(recebida, std::chrono::system_clock::time_point{});
    } else {
      EXPECT_GE(recebida, antes);
      EXPECT_LE(recebida, enviado);
    }
  }
}

TEST(Receptor, ConfirmacaoSoDentroDaJanelaDeReenvio) {
  const auto agora = std::chrono::system_clock::now();
  struct Caso {
    const char* nome;
    std::optional<std::chrono::milliseconds> idade;  // nullopt: no time known
    bool devida;
  };
  const Caso casos[] = {{"sem instante", std::nullopt, true},
                        {"agora", 0ms, true},
                        {"na janela", kJanelaReenvio, true},
                        {"passada a janela", kJanelaReenvio + 1ms, false},
                        {"vinte segundos", 20s, false},
                        {"do futuro (relogio atrasado)", -5s, true}};
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    Chegada chegada;
    if (c.idade) chegada = Chegada::RecebidaEm(agora - *c.idade);
    EXPECT_EQ(ConfirmacaoDevida(chegada, agora), c.devida);
  }
}

TEST(SocketUDP, PortaOcupadaDizPorque) {
  auto primeiro = abrir();
  ASSERT_TRUE(primeiro);
  auto segundo = SocketUDP::Abrir(primeiro->Porta());
  ASSERT_FALSE(segundo.ok());
  EXPECT_EQ(segundo.erro().texto, fmt::format("listen udp :{}: bind: address already in use", primeiro->Porta()));
}

// A flood nobody reads: every datagram sent on loopback is either still
// queued or dropped by the kernel for a full receive buffer, so the two add
// up to what was sent. The same must hold where /proc shows only processes
// (the unit's ProcSubset=pid), which hides the kernel's socket tables.
TEST(SocketUDP, DescartesDoKernelContamCadaDatagramaPerdido) {
  struct Caso {
    const char* nome;
    bool procSoDeProcessos;
  };
  for (const Caso caso : {Caso{"/proc inteiro", false}, Caso{"/proc so de processos", true}}) {
    SCOPED_TRACE(caso.nome);
    bool pulado = false;
    // Its own thread: a private mount namespace belongs to the thread that made it.
    std::thread t([&] {
      if (caso.procSoDeProcessos) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "subset=pid") != 0) {
          pulado = true;
          return;
        }
        ASSERT_FALSE(std::ifstream("/proc/net/udp").is_open()) << "/proc/net still visible";
      }
      auto servidor = abrir();
      ASSERT_TRUE(servidor);
      Unidade unidade;
      constexpr int kEnviados = 20000;
      const Bytes d(1000, 0x55);
      for (int i = 0; i < kEnviados; ++i) unidade.enviar(d, servidor->Porta());
      const std::uint64_t descartes = servidor->DescartesDoKernel();
      ASSERT_TRUE(servidor->LimitarEspera(100ms).ok());
      Bytes buffer(2048);
      Endereco remetente;
      std::uint64_t enfileirados = 0;
      while (servidor->Receber(buffer, remetente).ok()) ++enfileirados;
      EXPECT_GT(descartes, 0u);
      EXPECT_EQ(descartes + enfileirados, static_cast<std::uint64_t>(kEnviados));
      EXPECT_EQ(servidor->DescartesDoKernel(), descartes) << "reading the queue dropped nothing more";
    });
    t.join();
    if (pulado) std::printf("[ note ] %s: no private mount namespace here (needs root)\n", caso.nome);
  }
}

// Bound to one address, the port stays free on the others (another
// server takes it there), and what cannot be bound says where.
TEST(SocketUDP, LigadoAUmEnderecoSoOcupaAquele) {
  auto primeiro = SocketUDP::Abrir(0, Endereco::DeTexto("127.0.0.1").valor());
  ASSERT_TRUE(primeiro.ok()) << primeiro.erro().texto;
  const std::uint16_t porta = primeiro.valor()->Porta();
  struct Caso {
    const char* ip;  // nullptr: every local address
    const char* erro;  // nullptr: opens
  };
  const Caso casos[] = {
      {"127.0.0.2", nullptr},
      {"127.0.0.1", "listen udp 127.0.0.1:{}: bind: address already in use"},
      {nullptr, "listen udp :{}: bind: address already in use"},
      {"192.0.2.1", "listen udp 192.0.2.1:{}: bind: cannot assign requested address"},
      {"2001:db8::1", "listen udp [2001:db8::1]:{}: bind: cannot assign requested address"},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.ip ? caso.ip : "todos");
    auto s = caso.ip ? SocketUDP::Abrir(porta, Endereco::DeTexto(caso.ip).valor()) : SocketUDP::Abrir(porta);
    if (!caso.erro) {
      ASSERT_TRUE(s.ok()) << s.erro().texto;
      EXPECT_EQ(s.valor()->Porta(), porta);
      continue;
    }
    ASSERT_FALSE(s.ok());
    if (s.erro().texto.find("address family not supported") != std::string::npos) continue;  // no IPv6 here
    EXPECT_EQ(s.erro().texto, fmt::format(fmt::runtime(caso.erro), porta));
  }

  // A datagram to the bound address arrives, with its sender.
  Unidade unidade;
  unidade.enviar(Bytes{0x2E, 7}, porta);
  Bytes buffer(16);
  Endereco remetente;
  auto n = receberComPrazo(*primeiro.valor(), buffer, remetente);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.valor(), 2u);
  EXPECT_EQ(remetente.Porta(), unidade.porta());
}

// One batch receive with a deadline.
Resultado<std::size_t> receberLoteComPrazo(SocketUDP& s, LoteRecepcao& lote) {
  Sinal pronto;
  std::thread vigia([&] {
    if (!pronto.esperar()) s.Encerrar();
  });
  auto r = s.ReceberLote(lote);
  pronto.dar();
  vigia.join();
  return r;
}

// On every local address, a datagram's arrival is the address it was sent
// to, and the reply leaves from it: all of 127/8 is this host's, so a
// datagram to 127.0.0.2 would otherwise be answered from 127.0.0.1. Bound
// to one address, the arrival is not asked for and the reply leaves from
// that address as before; nor on a socket that never answers.
TEST(SocketUDP, RespostaSaiDoEnderecoDeChegada) {
  struct Caso {
    const char* unidade;  // the sender's own address
    const char* para;     // where it sends
    const char* ligado;   // the server's one address; nullptr: every local address
    bool semResposta;     // a socket whose datagrams are never answered
    bool conhecida;
    const char* origem;   // the reply's source
  };
  const Caso casos[] = {
      {"127.0.0.1", "127.0.0.2", nullptr, false, true, "127.0.0.2"},
      {"127.0.0.1", "127.0.0.1", nullptr, false, true, "127.0.0.1"},
      {"::1", "::1", nullptr, false, true, "::1"},
      {"127.0.0.1", "127.0.0.3", "127.0.0.3", false, false, "127.0.0.3"},
      {"127.0.0.1", "127.0.0.2", nullptr, true, false, "127.0.0.1"},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.para);
    std::optional<Endereco> ligado;
    if (caso.ligado) ligado = Endereco::DeTexto(caso.ligado).valor();
    auto aberto = SocketUDP::Abrir(0, ligado, caso.semResposta);
    ASSERT_TRUE(aberto.ok()) << aberto.erro().texto;
    auto& servidor = *aberto.valor();
    Unidade unidade(caso.unidade);
    if (!unidade.ok()) continue;  // no IPv6 loopback here
    unidade.enviar(Bytes{0x3E, 7}, servidor.Porta(), caso.para);
    LoteRecepcao lote(4, kBufferOcorrencia);
    ASSERT_TRUE(receberLoteComPrazo(servidor, lote).ok());
    ASSERT_EQ(lote.Tamanho(), 1u);
    const Chegada& chegada = lote.ChegadaDe(0);
    EXPECT_EQ(chegada.Conhecida(), caso.conhecida);
    if (caso.conhecida) {
      EXPECT_EQ(chegada.Local().TextoIP(), caso.para);
      EXPECT_EQ(chegada.Interface(), if_nametoindex("lo"));
    }
    ASSERT_TRUE(servidor.Responder(Bytes{0x3E, 7, 1, 2}, lote.Remetente(0), chegada, unidade.porta()).ok());
    auto resposta = unidade.receber();
    ASSERT_TRUE(resposta);
    EXPECT_EQ(resposta->dados, (Bytes{0x3E, 7, 1, 2}));
    EXPECT_EQ(resposta->ipOrigem, caso.origem);
    EXPECT_EQ(resposta->portaOrigem, servidor.Porta());
  }
}

// An arrival address that has left the host since (a floating address
// taken over by another server) can be no source: the reply leaves as it
// would without it, from an address the host still has.
TEST(SocketUDP, RespostaDeEnderecoQueSaiuSaiDeOutro) {
  if (const char* motivo = telvora::e2e::SemNamespaces()) GTEST_SKIP() << motivo;
  struct Caso {
    const char* unidade;
    const char* flutuante;
    const char* cidr;
  };
  for (const Caso& caso : {Caso{"127.0.0.1", "10.88.0.1", "10.88.0.1/32"}, Caso{"::1", "fd88::1", "fd88::1/128"}}) {
    SCOPED_TRACE(caso.flutuante);
    const bool feito = emRedePropria([&] {
      // std::system's child runs in this thread's namespace.
      const std::string ip = std::string("ip addr {} ") + caso.cidr + " dev lo";
      const bool v6 = std::strchr(caso.cidr, ':') != nullptr;
      ASSERT_EQ(std::system(fmt::format(fmt::runtime(ip + (v6 ? " nodad" : "")), "add").c_str()), 0);
      auto servidor = SocketUDP::Abrir(0).valor();
      Unidade unidade(caso.unidade);
      ASSERT_TRUE(unidade.ok());
      unidade.enviar(Bytes{0x3E, 7}, servidor->Porta(), caso.flutuante);
      LoteRecepcao lote(1, kBufferOcorrencia);
      ASSERT_TRUE(receberLoteComPrazo(*servidor, lote).ok());
      ASSERT_EQ(lote.ChegadaDe(0).Local().TextoIP(), caso.flutuante);
      ASSERT_EQ(std::system(fmt::format(fmt::runtime(ip), "del").c_str()), 0);
      auto enviado = servidor->Responder(Bytes{0x3E, 7, 1, 2}, lote.Remetente(0), lote.ChegadaDe(0), unidade.porta());
      ASSERT_TRUE(enviado.ok()) << enviado.erro().texto;
      auto resposta = unidade.receber();
      ASSERT_TRUE(resposta);
      EXPECT_EQ(resposta->ipOrigem, caso.unidade);
    });
    if (!feito) GTEST_SKIP() << "no network namespace here";
  }
}

TEST(SocketUDP, EncerrarAcordaQuemRecebe) {
  auto servidor = abrir();
  ASSERT_TRUE(servidor);
  std::atomic<bool> voltou{false};
  Resultado<std::size_t> r = Erro{""};
  std::thread receptor([&] {
    Bytes buffer(64);
    Endereco remetente;
    r = servidor->Receber(buffer, remetente);
    voltou = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(voltou);
  servidor->Encerrar();
  receptor.join();
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(servidor->Encerrado());
  EXPECT_FALSE(servidor->Enviar(Bytes{1}, Endereco::DeTexto("127.0.0.1").valor(), 9).ok());
}

TEST(SocketUDP, EnviosConcorrentesEnquantoRecebe) {
  constexpr int kEmissores = 4;
  constexpr int kPorEmissor = 50;
  auto servidor = abrir();
  ASSERT_TRUE(servidor);
  Unidade unidade;
  ASSERT_TRUE(unidade.ok());
  const Endereco destino = Endereco::DeTexto("127.0.0.1").valor();

  std::atomic<int> recebidos{0};
  std::thread receptor([&] {
    Bytes buffer(64);
    Endereco remetente;
    while (servidor->Receber(buffer, remetente).ok()) recebidos.fetch_add(1);
  });
  std::vector<std::thread> emissores;
  for (int e = 0; e < kEmissores; ++e) {
    emissores.emplace_back([&, e] {
      for (int i = 0; i < kPorEmissor; ++i) {
        const Bytes d = {static_cast<std::uint8_t>(e), static_cast<std::uint8_t>(i)};
        EXPECT_TRUE(servidor->Enviar(d, destino, unidade.porta()).ok());
      }
    });
  }
  std::vector<int> vistos(kEmissores, 0);
  for (int i = 0; i < kEmissores * kPorEmissor; ++i) {
    unidade.enviar({0}, servidor->Porta());
    auto c = unidade.receber();
    ASSERT_TRUE(c) << "after " << i;
    ASSERT_EQ(c->dados.size(), 2u);
    ASSERT_LT(c->dados[0], kEmissores);
    EXPECT_EQ(c->dados[1], vistos[c->dados[0]]++) << "sends of one thread arrive in order";
  }
  for (auto& t : emissores) t.join();
  for (auto fim = std::chrono::steady_clock::now() + 5s;
       recebidos.load() < kEmissores * kPorEmissor && std::chrono::steady_clock::now() < fim;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(recebidos.load(), kEmissores * kPorEmissor);
  servidor->Encerrar();
  receptor.join();
}

// ---------------------------------------------------------------------------
// The receive loop.

namespace {

// Lines written through loggerGlobal during a test, read back from its file.
class LogCapturado {
 public:
  LogCapturado()
      : arquivo_(std::filesystem::temp_directory_path() /
                 fmt::format("telvora-test-udp-{}-{}.log", getpid(), contador_++)),
        logger_(arquivo_.string(), 1 << 30, 1) {
    EXPECT_TRUE(logger_.abrirArquivo().ok());
    nulo_ = open("/dev/null", O_WRONLY | O_CLOEXEC);
    logger_.definirSaida(nulo_);
    loggerGlobal = &logger_;
  }
  ~LogCapturado() {
    loggerGlobal = nullptr;
    close(nulo_);
    std::filesystem::remove(arquivo_);
  }

  // Each line cut after its time stamp: "LEVEL - [module] - message".
  std::vector<std::string> linhas() const {
    std::ifstream in(arquivo_);
    std::vector<std::string> r;
    for (std::string l; std::getline(in, l);) {
      const auto p = l.find(" - ");
      r.push_back(p == std::string::npos ? l : l.substr(p + 3));
    }
    return r;
  }

  bool aguardar(const std::function<bool(const std::vector<std::string>&)>& condicao) const {
    for (auto fim = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < fim;) {
      if (condicao(linhas())) return true;
      std::this_thread::sleep_for(2ms);
    }
    return condicao(linhas());
  }

 private:
  static inline int contador_ = 0;
  std::filesystem::path arquivo_;
  LoggerRotativo logger_;
  int nulo_ = -1;
};

Bytes selado(Bytes d, std::size_t coberto, std::size_t pos) {
  const std::uint16_t crc = CalcularCRC(std::span(d).first(coberto));
  d[pos] = ByteAlto(crc);
  d[pos + 1] = ByteBaixo(crc);
  return d;
}

Bytes keepAlive(std::uint8_t unidade) { return selado({kHeaderKeepAlive, unidade, 1, 12, 5, 13, 80, 0, 0}, 7, 7); }
Bytes ocorrencia(std::uint8_t unidade) {
  return selado({kHeaderOcorrencia, unidade, 0, 0, 4, 9, 3, 24, 14, 5, 0, 0, 0}, 11, 11);
}
Bytes amostra(std::uint8_t unidade, std::size_t tamanho = kTamanhoAmostra8) {
  Bytes d(tamanho, 0x21);
  d[0] = kHeaderAmostra;
  d[1] = unidade;
  return tamanho >= kTamanhoAmostra8 ? selado(d, 404, 416) : selado(d, 384, 384);
}
Bytes valido(TipoDatagrama tipo, std::uint8_t unidade) {
  switch (tipo) {
    case TipoDatagrama::KeepAlive:
      return keepAlive(unidade);
    case TipoDatagrama::Ocorrencia:
      return ocorrencia(unidade);
    case TipoDatagrama::Amostra:
      return amostra(unidade);
  }
  return {};
}
Bytes comCRCErrado(Bytes d, std::size_t pos) {
  d[pos] ^= 0xFF;
  return d;
}

DefinicaoReceptor definicao(TipoDatagrama tipo) {
  switch (tipo) {
    case TipoDatagrama::KeepAlive:
      return {tipo, 0, "KeepAlive", "Monitorando KeepAlive na porta 10024...", kBufferKeepAlive};
    case TipoDatagrama::Ocorrencia:
      return {tipo, 0, "Ocorrencia", "Monitorando Ocorrencias na porta 10025...", kBufferOcorrencia};
    case TipoDatagrama::Amostra:
      return {tipo, 0, "Amostra", "Monitorando Amostras na porta 10026...", kBufferAmostra};
  }
  return {};
}

// One datagram handed over by the loop, as its task saw it.
struct Entregue {
  Bytes dados;
  Verificacao verificacao;
  std::string ip;
  std::uint16_t porta = 0;
};

// A loop of one kind running on its own thread, on a free port, with a
// runtime of its own; every hand-over is recorded.
class LoopEmTeste {
 public:
  explicit LoopEmTeste(TipoDatagrama tipo, int trabalhadores = 4, std::size_t limite = 1000,
                       std::function<void(const Entregue&)> aoRodar = {}, std::size_t cota = kLimitePorChavePadrao)
      : LoopEmTeste(definicao(tipo), trabalhadores, limite, std::move(aoRodar), cota) {}
  LoopEmTeste(DefinicaoReceptor def, int trabalhadores, std::size_t limite,
              std::function<void(const Entregue&)> aoRodar = {}, std::size_t cota = kLimitePorChavePadrao,
              Runtime::Relogio relogio = &std::chrono::steady_clock::now)
      : def_(std::move(def)), runtime_(trabalhadores, limite, cota, relogio), aoRodar_(std::move(aoRodar)) {
    socket_ = AbrirReceptor(def_);
    if (!socket_) return;
    thread_ = std::thread([this] {
      ReceberDatagramas(def_, socket_, runtime_,
                        [this](std::span<const std::uint8_t>, const Verificacao& v, const Endereco&) -> TarefaRecebido {
                          // What the task is given when it runs, not what the loop saw.
                          return [this, v](const Recebido& r) {
                            const Entregue e{r.bytes, v, r.remetente.TextoIP(), r.remetente.Porta()};
                            if (aoRodar_) aoRodar_(e);
                            std::lock_guard lk(mu_);
                            entregues_.push_back(e);
                            cv_.notify_all();
                          };
                        });
    });
  }
  ~LoopEmTeste() {
    if (socket_) socket_->Encerrar();
    if (thread_.joinable()) thread_.join();
    runtime_.Parar();
  }

  std::uint16_t porta() const { return socket_->Porta(); }
  Runtime& runtime() { return runtime_; }

  // Waits until `n` tasks have run.
  std::vector<Entregue> aguardar(std::size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 5s, [&] { return entregues_.size() >= n; });
    return entregues_;
  }

 private:
  DefinicaoReceptor def_;
  Runtime runtime_;
  std::function<void(const Entregue&)> aoRodar_;
  std::shared_ptr<SocketUDP> socket_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entregue> entregues_;
};

// The runtime's drops once there are `n` of them, or after a few seconds.
std::uint64_t descartadas(Runtime& runtime, std::uint64_t n) {
  for (auto fim = std::chrono::steady_clock::now() + 5s;
       runtime.Descartadas() < n && std::chrono::steady_clock::now() < fim;) {
    std::this_thread::sleep_for(1ms);
  }
  return runtime.Descartadas();
}

}  // namespace

TEST(Receptor, AbrirRegistraInicioOuErro) {
  LogCapturado log;
  const DefinicaoReceptor def = definicao(TipoDatagrama::Amostra);
  auto socket = AbrirReceptor(def);
  ASSERT_TRUE(socket);

  DefinicaoReceptor ocupada = definicao(TipoDatagrama::Ocorrencia);
  ocupada.porta = socket->Porta();
  EXPECT_EQ(AbrirReceptor(ocupada), nullptr);

  EXPECT_EQ(log.linhas(), (std::vector<std::string>{
                              "INFO - [Amostra] - Monitorando Amostras na porta 10026...",
                              fmt::format("ERROR - [Ocorrencia] - Erro ao abrir socket: listen udp :{}: bind: "
                                          "address already in use",
                                          socket->Porta()),
                          }));
}

TEST(Receptor, DescartesEMensagensPorTipo) {
  struct Caso {
    TipoDatagrama tipo;
    const char* nome;
    Bytes datagrama;
    std::string linha;  // the expected line, or empty for a silent drop
  };
  const std::vector<Caso> casos = {
      {TipoDatagrama::KeepAlive, "8 bytes", [] { auto d = keepAlive(1); d.pop_back(); return d; }(),
       "WARNING - [KeepAlive] - Pacote inválido ou header incorreto de 127.0.0.1"},
      {TipoDatagrama::KeepAlive, "vazio", Bytes{}, "WARNING - [KeepAlive] - Pacote inválido ou header incorreto de 127.0.0.1"},
      {TipoDatagrama::KeepAlive, "header de ocorrencia", [] { auto d = keepAlive(1); d[0] = kHeaderOcorrencia; return d; }(),
       "WARNING - [KeepAlive] - Pacote inválido ou header incorreto de 127.0.0.1"},
      {TipoDatagrama::KeepAlive, "CRC", comCRCErrado(keepAlive(1), 8),
       "WARNING - [KeepAlive] - CRC Inválido recebido de 127.0.0.1. Descartado."},
      {TipoDatagrama::Ocorrencia, "12 bytes", Bytes(12, kHeaderOcorrencia), ""},
      {TipoDatagrama::Ocorrencia, "header de amostra", [] { auto d = ocorrencia(1); d[0] = kHeaderAmostra; return d; }(), ""},
      {TipoDatagrama::Ocorrencia, "CRC", comCRCErrado(ocorrencia(1), 11), "WARNING - [Ocorrencia] - CRC Inválido de 127.0.0.1"},
      {TipoDatagrama::Amostra, "385 bytes", Bytes(385, kHeaderAmostra), ""},
      {TipoDatagrama::Amostra, "header errado", [] { auto d = amostra(1); d[0] = kHeaderKeepAlive; return d; }(), ""},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    LogCapturado log;
    LoopEmTeste loop(c.tipo);
    Unidade unidade;
    unidade.enviar(c.datagrama, loop.porta());
    // A valid datagram behind it: once its task ran, the loop has judged the first.
    unidade.enviar(valido(c.tipo, 2), loop.porta());
    const auto entregues = loop.aguardar(1);
    ASSERT_EQ(entregues.size(), 1u);
    EXPECT_EQ(entregues[0].dados, valido(c.tipo, 2));

    std::vector<std::string> esperadas = {"INFO - [" + definicao(c.tipo).modulo + "] - " + definicao(c.tipo).mensagemInicio};
    if (!c.linha.empty()) esperadas.push_back(c.linha);
    EXPECT_EQ(log.linhas(), esperadas);
  }
}

// A sender outside UDP_ALLOW: dropped before the check (its wrong CRC
// writes no line of its own) and counted exactly; the sender inside is
// handed over as ever. The drops are told at once in one line with their
// count, the later ones when the interval is over: with an interval of an
// hour, one line; with a short one, every drop told once.
TEST(Receptor, ForaDaListaDescartadoSemLerContadoEAvisadoDeTempoEmTempo) {
  constexpr int kFora = 6;
  const std::string inicio = "WARNING - [KeepAlive] - ";
  const std::string fim = " datagramas de remetentes fora de UDP_ALLOW descartados (o ultimo de 127.0.0.1)";
  const auto avisos = [&](const std::vector<std::string>& linhas, int* contados) {
    int n = 0;
    *contados = 0;
    for (const std::string& l : linhas) {
      if (!l.starts_with(inicio) || !l.ends_with(fim)) continue;
      ++n;
      *contados += std::stoi(l.substr(inicio.size()));
    }
    return n;
  };
  for (const auto intervalo : {std::chrono::milliseconds(1h), std::chrono::milliseconds(300ms)}) {
    SCOPED_TRACE(intervalo.count());
    LogCapturado log;
    Metricas metricas;
    DefinicaoReceptor def = definicao(TipoDatagrama::KeepAlive);
    def.metricas = &metricas;
    def.permitidas = LerRedesPermitidas("10.0.0.0/8, 127.0.0.2").valor();
    def.avisoForaDaLista = intervalo;
    LoopEmTeste loop(def, 4, 1000);
    Unidade fora;  // 127.0.0.1
    Unidade dentro("127.0.0.2");
    ASSERT_TRUE(dentro.ok());
    int contados = 0;
    // Half, told at once; then the other half within the interval.
    for (int i = 0; i < kFora; ++i) {
      if (i == kFora / 2) {
        ASSERT_TRUE(log.aguardar([&](const auto& linhas) { return avisos(linhas, &contados) == 1; }));
      }
      fora.enviar(i % 2 ? keepAlive(1) : comCRCErrado(keepAlive(1), 8), loop.porta());
    }
    dentro.enviar(keepAlive(2), loop.porta());
    const auto entregues = loop.aguardar(1);
    ASSERT_EQ(entregues.size(), 1u);
    EXPECT_EQ(entregues[0].ip, "127.0.0.2");
    const MetricasRecepcao& m = metricas.Recepcao(TipoDatagrama::KeepAlive);
    EXPECT_EQ(m.descartadosForaDaLista.Ler(), static_cast<std::uint64_t>(kFora));
    EXPECT_EQ(m.recebidos.Ler(), static_cast<std::uint64_t>(kFora + 1));
    EXPECT_EQ(m.invalidos[static_cast<std::size_t>(MotivoInvalido::CRC)].Ler(), 0u);

    if (intervalo == 1h) {
      const auto linhas = log.linhas();
      EXPECT_EQ(avisos(linhas, &contados), 1);
      EXPECT_LE(contados, kFora / 2);
      EXPECT_EQ(linhas.size(), 2u) << "the start line and one line on the drops, nothing per datagram";
    } else {
      EXPECT_TRUE(log.aguardar([&](const auto& linhas) { return avisos(linhas, &contados), contados == kFora; }))
          << contados << " drops told";
      EXPECT_GE(avisos(log.linhas(), &contados), 2);
    }
  }
}

// Each reason's lines under a limit of their own: two of each, then a
// summary when the loop's limit ends, and the valid datagram behind the
// flood still handed over. The counters are not limited.
TEST(Receptor, LimiteDeLinhasPorMotivo) {
  struct Caso {
    TipoDatagrama tipo;
    const char* nome;
    std::vector<Bytes> enxurrada;  // sent in turn, four times over
    std::vector<std::string> esperadas;  // after the start line
  };
  const Bytes curto = [] { auto d = keepAlive(1); d.pop_back(); return d; }();
  const Bytes header = [] { auto d = keepAlive(1); d[0] = kHeaderOcorrencia; return d; }();
  Bytes amostraErrada = amostra(3);
  amostraErrada[417] ^= 0x5A;
  const std::uint16_t crc = CalcularCRC(std::span(amostraErrada).first(404));
  const std::string avisoAmostra =
      fmt::format("WARNING - [Amostra] - CRC Inválido de 127.0.0.1. Esperado: [{},{}] | Calc: [{},{}]",
                  amostraErrada[416], amostraErrada[417], crc >> 8, crc & 0xFF);
  const std::string pacote = "WARNING - [KeepAlive] - Pacote inválido ou header incorreto de 127.0.0.1";
  const std::string crcKeepAlive = "WARNING - [KeepAlive] - CRC Inválido recebido de 127.0.0.1. Descartado.";
  const auto resumo = [](const char* modulo, int n, const char* motivo) {
    return fmt::format("WARNING - [{}] - Linhas omitidas pelo limite de 2 a cada 3600 s: {} de datagrama inválido ({})",
                       modulo, n, motivo);
  };
  const std::vector<Caso> casos = {
      {TipoDatagrama::KeepAlive, "CRC", {comCRCErrado(keepAlive(1), 8)},
       {crcKeepAlive, crcKeepAlive, resumo("KeepAlive", 2, "CRC")}},
      {TipoDatagrama::KeepAlive, "length and header, each its own kind", {curto, header},
       {pacote, pacote, pacote, pacote, resumo("KeepAlive", 2, "tamanho"), resumo("KeepAlive", 2, "header")}},
      {TipoDatagrama::Ocorrencia, "CRC", {comCRCErrado(ocorrencia(1), 11)},
       {"WARNING - [Ocorrencia] - CRC Inválido de 127.0.0.1", "WARNING - [Ocorrencia] - CRC Inválido de 127.0.0.1",
        resumo("Ocorrencia", 2, "CRC")}},
      {TipoDatagrama::Ocorrencia, "silent drops are no lines to leave out",
       {Bytes(12, kHeaderOcorrencia)}, {}},
      {TipoDatagrama::Amostra, "CRC", {amostraErrada}, {avisoAmostra, avisoAmostra, resumo("Amostra", 2, "CRC")}},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    LogCapturado log;
    Metricas metricas;
    DefinicaoReceptor def = definicao(c.tipo);
    def.limite = {2, std::chrono::hours(1)};
    def.metricas = &metricas;
    {
      LoopEmTeste loop(def, 4, 1000);
      Unidade unidade;
      for (int i = 0; i < 4; ++i)
        for (const Bytes& d : c.enxurrada) unidade.enviar(d, loop.porta());
      unidade.enviar(valido(c.tipo, 2), loop.porta());
      ASSERT_EQ(loop.aguardar(1).size(), 1u);
    }
    std::vector<std::string> esperadas = {"INFO - [" + def.modulo + "] - " + def.mensagemInicio};
    esperadas.insert(esperadas.end(), c.esperadas.begin(), c.esperadas.end());
    EXPECT_EQ(log.linhas(), esperadas);
    std::uint64_t invalidos = 0;
    for (const auto& contador : metricas.Recepcao(c.tipo).invalidos) invalidos += contador.Ler();
    EXPECT_EQ(invalidos, 4 * c.enxurrada.size());
  }
}

TEST(Receptor, CRCDeAmostraMostraEsperadoECalculado) {
  LogCapturado log;
  LoopEmTeste loop(TipoDatagrama::Amostra);
  Unidade unidade;
  Bytes d = amostra(3);
  const std::uint16_t crc = CalcularCRC(std::span(d).first(404));
  d[416] = 1;
  d[417] = 200;
  unidade.enviar(d, loop.porta());
  ASSERT_TRUE(log.aguardar([](const auto& l) { return l.size() >= 2; }));
  EXPECT_EQ(log.linhas().at(1), fmt::format("WARNING - [Amostra] - CRC Inválido de 127.0.0.1. Esperado: [1,200] | "
                                            "Calc: [{},{}]",
                                            crc >> 8, crc & 0xFF));
}

TEST(Receptor, EntregaCopiaDosBytesComRemetente) {
  // The first task is held until a second datagram has overwritten the
  // loop's buffer, and must still see its own bytes.
  Sinal segundoChegou;
  LogCapturado log;
  LoopEmTeste loop(TipoDatagrama::Amostra, 4, 1000, [&](const Entregue& e) {
    if (e.dados[1] == 1) {
      segundoChegou.esperar();
    } else {
      segundoChegou.dar();
    }
  });
  Unidade unidade;
  Bytes primeiro = amostra(1, 420);  // 8-lane class with two bytes after its CRC
  primeiro[419] = 0x99;
  const Bytes segundo = amostra(2, kTamanhoAmostra4);
  unidade.enviar(primeiro, loop.porta());
  unidade.enviar(segundo, loop.porta());

  auto entregues = loop.aguardar(2);
  ASSERT_EQ(entregues.size(), 2u);
  // Once released, the held task may record itself before the other does:
  // look at them by unit.
  std::sort(entregues.begin(), entregues.end(),
            [](const Entregue& a, const Entregue& b) { return a.dados[1] < b.dados[1]; });
  EXPECT_EQ(entregues[0].dados, primeiro);
  EXPECT_EQ(entregues[0].verificacao.faixas, 8);
  EXPECT_EQ(entregues[0].verificacao.crcAlto, primeiro[416]);
  EXPECT_EQ(entregues[0].verificacao.crcBaixo, primeiro[417]);
  EXPECT_EQ(entregues[1].dados, segundo);
  EXPECT_EQ(entregues[1].verificacao.faixas, 4);
  for (const auto& e : entregues) {
    EXPECT_EQ(e.ip, "127.0.0.1");
    EXPECT_EQ(e.porta, unidade.porta());
  }
}

TEST(Receptor, TarefasDaMesmaUnidadeEmOrdem) {
  // Unit 5's first task blocks; unit 6 runs meanwhile and unit 5's second
  // waits behind its first.
  Sinal liberar;
  LogCapturado log;
  LoopEmTeste loop(TipoDatagrama::KeepAlive, 4, 1000, [&](const Entregue& e) {
    if (e.dados[1] == 5 && e.dados[2] == 1) liberar.esperar();
  });
  Unidade unidade;
  Bytes quintoA = keepAlive(5);
  Bytes quintoB = selado({kHeaderKeepAlive, 5, 2, 0, 0, 0, 0, 0, 0}, 7, 7);
  unidade.enviar(quintoA, loop.porta());
  unidade.enviar(quintoB, loop.porta());
  unidade.enviar(keepAlive(6), loop.porta());

  auto entregues = loop.aguardar(1);
  ASSERT_EQ(entregues.size(), 1u);
  EXPECT_EQ(entregues[0].dados[1], 6);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(loop.aguardar(1).size(), 1u) << "unit 5's second task ran before its first";
  liberar.dar();
  entregues = loop.aguardar(3);
  ASSERT_EQ(entregues.size(), 3u);
  EXPECT_EQ(entregues[1].dados, quintoA);
  EXPECT_EQ(entregues[2].dados, quintoB);
}

TEST(Receptor, FilaCheiaAvisaNoMaximoUmaVezPorSegundo) {
  Sinal comecou;
  Sinal liberar;
  LogCapturado log;
  // One worker, one waiting place: the first task blocks the worker, the
  // second waits, the rest are dropped.
  LoopEmTeste loop(TipoDatagrama::Ocorrencia, 1, 1, [&](const Entregue&) {
    comecou.dar();
    liberar.esperar(10s);
  });
  Unidade unidade;
  unidade.enviar(ocorrencia(0), loop.porta());
  ASSERT_TRUE(comecou.esperar());
  for (std::uint8_t u = 1; u < 6; ++u) unidade.enviar(ocorrencia(u), loop.porta());
  for (auto fim = std::chrono::steady_clock::now() + 5s;
       loop.runtime().Descartadas() < 4 && std::chrono::steady_clock::now() < fim;) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(loop.runtime().Descartadas(), 4u);
  const std::string cheia = "WARNING - [Ocorrencia] - Fila de processamento cheia: ";
  // The first drop is told at once; the three after it wait for the second to pass.
  EXPECT_EQ(log.linhas(), (std::vector<std::string>{"INFO - [Ocorrencia] - Monitorando Ocorrencias na porta 10025...",
                                                     cheia + "1 datagramas descartados sem confirmacao"}));

  std::this_thread::sleep_for(1100ms);
  unidade.enviar(comCRCErrado(ocorrencia(9), 12), loop.porta());  // any datagram brings the count out
  ASSERT_TRUE(log.aguardar([](const auto& l) { return l.size() >= 4; }));
  const auto linhas = log.linhas();
  EXPECT_EQ(linhas.at(2), cheia + "3 datagramas descartados sem confirmacao");
  EXPECT_EQ(linhas.at(3), "WARNING - [Ocorrencia] - CRC Inválido de 127.0.0.1");

  liberar.dar();
  EXPECT_EQ(loop.aguardar(2).size(), 2u);
}

// A replayed keep-alive of unit 5 beside unit 6, each unit two waiting
// places: unit 5's excess is dropped without costing unit 6 its places, and
// each unit's drops get a line of their own, at most one a second.
TEST(Receptor, CotaDaUnidadeCheiaDescartaSoElaEAvisaPorUnidade) {
  Sinal comecou;
  Sinal liberar;
  LogCapturado log;
  LoopEmTeste loop(
      TipoDatagrama::KeepAlive, 1, 1000,
      [&](const Entregue& e) {
        if (e.dados[1] != 0) return;
        comecou.dar();
        liberar.esperar(10s);
      },
      2);
  Unidade unidade;
  unidade.enviar(keepAlive(0), loop.porta());
  ASSERT_TRUE(comecou.esperar());
  for (int i = 0; i < 4; ++i) unidade.enviar(keepAlive(5), loop.porta());
  ASSERT_EQ(descartadas(loop.runtime(), 2), 2u);
  for (int i = 0; i < 3; ++i) unidade.enviar(keepAlive(6), loop.porta());
  ASSERT_EQ(descartadas(loop.runtime(), 3), 3u);
  const std::string inicio = "INFO - [KeepAlive] - Monitorando KeepAlive na porta 10024...";
  const auto parte = [](int rk, int n) {
    return fmt::format("WARNING - [KeepAlive] - Parte da fila do RK {} cheia: {} datagramas descartados sem "
                       "confirmacao",
                       rk, n);
  };
  // Unit 5's second drop waits for its second to pass; unit 6's first is
  // told at once all the same (the loop writes it just after the runtime
  // counts the drop).
  ASSERT_TRUE(log.aguardar([](const auto& l) { return l.size() >= 3; }));
  EXPECT_EQ(log.linhas(), (std::vector<std::string>{inicio, parte(5, 1), parte(6, 1)}));

  std::this_thread::sleep_for(1100ms);
  unidade.enviar(comCRCErrado(keepAlive(9), 7), loop.porta());  // any datagram brings the count out
  ASSERT_TRUE(log.aguardar([](const auto& l) { return l.size() >= 5; }));
  EXPECT_EQ(log.linhas(), (std::vector<std::string>{
                              inicio, parte(5, 1), parte(6, 1), parte(5, 1),
                              "WARNING - [KeepAlive] - CRC Inválido recebido de 127.0.0.1. Descartado."}));

  liberar.dar();
  const auto entregues = loop.aguardar(5);
  ASSERT_EQ(entregues.size(), 5u);
  EXPECT_EQ(std::count_if(entregues.begin(), entregues.end(), [](const Entregue& e) { return e.dados[1] == 6; }), 2);
}

namespace {
// The runtime's clock in the test of the home addresses, set by the test.
std::atomic<std::int64_t> segundosDoLoop{1000};
std::chrono::steady_clock::time_point relogioDoLoop() {
  return std::chrono::steady_clock::time_point(std::chrono::seconds(segundosDoLoop.load()));
}
}  // namespace

// Units 1-4 have their home at 127.0.0.1 (a minute of keep-alives on the
// runtime's clock), whose unit 0 then holds the one worker; 127.0.0.2
// sends keep-alives for units 1-4, twice each, and a key's side holds one.
// Its excess is dropped as not from the units' home, the home address
// still gets in, and the drops get the address's line, at most one a
// second, and its place in the metrics' list.
TEST(Receptor, ParteDoEnderecoCheiaDescartaSoEleEAvisaPorEndereco) {
  Sinal comecou;
  Sinal liberar;
  LogCapturado log;
  Metricas metricas;
  DefinicaoReceptor def = definicao(TipoDatagrama::KeepAlive);
  def.metricas = &metricas;
  LoopEmTeste loop(
      def, 1, 8,
      [&](const Entregue& e) {
        if (e.dados[1] != 0) return;
        comecou.dar();
        liberar.esperar(10s);
      },
      1, &relogioDoLoop);
  Unidade honesta("127.0.0.1");
  Unidade inunda("127.0.0.2");
  ASSERT_TRUE(inunda.ok());
  for (const std::int64_t t : {0, 60}) {
    segundosDoLoop.store(1000 + t);
    for (std::uint8_t u = 1; u <= 4; ++u) honesta.enviar(keepAlive(u), loop.porta());
    ASSERT_EQ(loop.aguardar(t == 0 ? 4 : 8).size(), t == 0 ? 4u : 8u);
  }
  ASSERT_TRUE(loop.runtime().CasaDe(4).has_value());
  honesta.enviar(keepAlive(0), loop.porta());
  ASSERT_TRUE(comecou.esperar());
  for (int vez = 0; vez < 2; ++vez)
    for (std::uint8_t u = 1; u <= 4; ++u) inunda.enviar(keepAlive(u), loop.porta());
  ASSERT_EQ(descartadas(loop.runtime(), 4), 4u);
  honesta.enviar(keepAlive(9), loop.porta());
  const auto parte = [](int n) {
    return fmt::format("WARNING - [KeepAlive] - Parte da fila do endereco 127.0.0.2 cheia: {} datagramas "
                       "descartados sem confirmacao",
                       n);
  };
  const std::string inicio = "INFO - [KeepAlive] - Monitorando KeepAlive na porta 10024...";
  ASSERT_TRUE(log.aguardar([](const auto& l) { return l.size() >= 2; }));
  EXPECT_EQ(log.linhas(), (std::vector<std::string>{inicio, parte(1)}));

  std::this_thread::sleep_for(1100ms);
  honesta.enviar(comCRCErrado(keepAlive(10), 7), loop.porta());  // any datagram brings the count out
  ASSERT_TRUE(log.aguardar([](const auto& l) { return l.size() >= 4; }));
  EXPECT_EQ(log.linhas(),
            (std::vector<std::string>{inicio, parte(1), parte(3),
                                      "WARNING - [KeepAlive] - CRC Inválido recebido de 127.0.0.1. Descartado."}));
  const Retrato r = metricas.Ler();
  EXPECT_EQ(r.servicos[0].descartadosEndereco, 4u);
  EXPECT_EQ(r.servicos[0].descartadosCota + r.servicos[0].descartadosFila, 0u);
  ASSERT_EQ(r.enderecosDescartados.size(), 1u);
  EXPECT_EQ(r.enderecosDescartados[0].ip, "127.0.0.2");
  EXPECT_EQ(r.enderecosDescartados[0].descartados, (std::array<std::uint64_t, kServicos>{4, 0, 0}));

  liberar.dar();
  // The homes' eight, unit 0's, the first four of 127.0.0.2 and unit 9's.
  const auto entregues = loop.aguardar(14);
  ASSERT_EQ(entregues.size(), 14u);
  EXPECT_EQ(std::count_if(entregues.begin(), entregues.end(), [](const Entregue& e) { return e.dados[1] == 9; }), 1);
}

namespace {

// A loop with one worker, which unit 0's first datagram holds until
// liberar(): whatever comes after it waits in the runtime's queues.
class LoopPreso {
 public:
  explicit LoopPreso(TipoDatagrama tipo)
      : loop_(tipo, 1, 1000, [this](const Entregue& e) {
          if (e.dados[1] == 0) {
            comecou_.dar();
            liberar_.esperar();
          }
        }) {}
  ~LoopPreso() { liberar(); }

  // Sends unit 0's datagram from `unidade` and waits until it holds the worker.
  bool prender(Unidade& unidade, const Bytes& datagrama) {
    unidade.enviar(datagrama, loop_.porta());
    return comecou_.esperar();
  }
  void liberar() { liberar_.dar(); }
  LoopEmTeste& loop() { return loop_; }

 private:
  Sinal comecou_;
  Sinal liberar_;
  LoopEmTeste loop_;
};

}  // namespace

TEST(Receptor, RetransmissaoQueEncontraAGemeaEsperandoERespondidaUmaVezNoRemetenteNovo) {
  // The only worker is held by unit 0's event, so unit 1's waits; the unit
  // sends it again from a new address (port), and then a different event.
  LoopPreso preso(TipoDatagrama::Ocorrencia);
  LoopEmTeste& loop = preso.loop();
  Unidade antes;
  Unidade depois;
  ASSERT_TRUE(preso.prender(antes, ocorrencia(0)));
  const Bytes evento = ocorrencia(1);
  Bytes outro = ocorrencia(1);
  outro[4] = 9;  // another code: other bytes, another CRC
  outro = selado(outro, 11, 11);
  antes.enviar(evento, loop.porta());
  depois.enviar(evento, loop.porta());
  depois.enviar(outro, loop.porta());
  for (auto fim = std::chrono::steady_clock::now() + 5s;
       loop.runtime().Fundidas() < 1 && std::chrono::steady_clock::now() < fim;) {
    std::this_thread::sleep_for(1ms);
  }
  preso.liberar();
  const auto entregues = loop.aguardar(3);
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(loop.aguardar(3).size(), 3u) << "the merged copy ran on its own";
  EXPECT_EQ(entregues[1].dados, evento);
  EXPECT_EQ(entregues[1].porta, depois.porta()) << "answered at the old address";
  EXPECT_EQ(entregues[2].dados, outro);
  EXPECT_EQ(loop.runtime().Fundidas(), 1u);
}

TEST(Receptor, KeepAliveRepetidoNuncaEFundido) {
  LoopPreso preso(TipoDatagrama::KeepAlive);
  LoopEmTeste& loop = preso.loop();
  Unidade unidade;
  ASSERT_TRUE(preso.prender(unidade, keepAlive(0)));
  for (int i = 0; i < 3; ++i) unidade.enviar(keepAlive(1), loop.porta());
  std::this_thread::sleep_for(50ms);
  preso.liberar();
  EXPECT_EQ(loop.aguardar(4).size(), 4u);
  EXPECT_EQ(loop.runtime().Fundidas(), 0u);
}

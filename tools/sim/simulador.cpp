/*
 * Runs the simulated fleet over two UDP sockets, one that sends everything and one on the unit
 * port that receives acknowledgements, and formats the result. Abrir resolves the addresses and
 * opens both sockets; Executar builds a fresh Execucao, whose single loop sends new datagrams,
 * repeats overdue ones, takes in acknowledgements and sleeps until the next thing is due.
 * Datagrams that expect an acknowledgement wait in Pendentes, and each one leaves it through
 * assentar, which does the counting. The loop ends when sending is over and nothing waits.
 */
#include "simulador.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <deque>
#include <random>

namespace telvora::sim {

namespace {

using Relogio = std::chrono::steady_clock;
using Tempo = Relogio::time_point;
using std::chrono::microseconds;

// Enough for the acknowledgements of a few seconds of a full fleet while the
// loop is busy sending; the kernel caps it at its own limit.
constexpr int kBufferSocket = 8 << 20;
// New datagrams sent in one go before the loop looks at acknowledgements
// again, so a rate the loop cannot keep up with does not starve receiving.
constexpr int kLoteEnvio = 256;

std::string textoErrno(int erro) { return std::strerror(erro); }

// Holds an IPv4 or IPv6 address alike; `tamanho` is the length actually used, which bind and
// sendto need.
struct Endereco {
  sockaddr_storage sa{};
  socklen_t tamanho = 0;
};

// With `passivo` the host must be a numeric address, or empty for the wildcard address. The
// service '0' is given because getaddrinfo refuses a call with neither host nor service. Otherwise
// names are looked up too, and the port is left for porPorta to set. The first address found is
// the one used.
Resultado<Endereco> resolver(const std::string& host, int familia, bool passivo) {
  addrinfo dicas{};
  dicas.ai_family = familia;
  dicas.ai_socktype = SOCK_DGRAM;
  dicas.ai_flags = passivo ? (AI_PASSIVE | AI_NUMERICHOST) : 0;
  addrinfo* lista = nullptr;
  const int r = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), passivo ? "0" : nullptr, &dicas, &lista);
  if (r != 0) return Erro{fmt::format("cannot resolve '{}': {}", host, ::gai_strerror(r))};
  Endereco e;
  // Copied out because the list is freed before returning.
  std::memcpy(&e.sa, lista->ai_addr, lista->ai_addrlen);
  e.tamanho = lista->ai_addrlen;
  ::freeaddrinfo(lista);
  return e;
}

// Takes the port in host byte order and changes it in place. Any family but IPv6 is treated as
// IPv4, as in portaDe.
void porPorta(Endereco& e, std::uint16_t porta) {
  if (e.sa.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&e.sa)->sin6_port = htons(porta);
  } else {
    reinterpret_cast<sockaddr_in*>(&e.sa)->sin_port = htons(porta);
  }
}

std::uint16_t portaDe(const sockaddr_storage& sa) {
  if (sa.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&sa)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&sa)->sin_port);
}

// IPv6 goes in brackets, as in [::1]:10024, to set the port apart from the colons of the address.
std::string textoEndereco(const Endereco& e) {
  char host[INET6_ADDRSTRLEN] = {};
  char porta[8] = {};
  ::getnameinfo(reinterpret_cast<const sockaddr*>(&e.sa), e.tamanho, host, sizeof host, porta, sizeof porta,
                NI_NUMERICHOST | NI_NUMERICSERV);
  return e.sa.ss_family == AF_INET6 ? fmt::format("[{}]:{}", host, porta) : fmt::format("{}:{}", host, porta);
}

// A UDP socket bound to `local`; the descriptor, or why not.
Resultado<int> abrirSocket(const Endereco& local, int opcaoBuffer) {
  const int fd = ::socket(local.sa.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Erro{fmt::format("socket: {}", textoErrno(errno))};
  // A refusal only leaves the kernel's default size.
  (void)::setsockopt(fd, SOL_SOCKET, opcaoBuffer, &kBufferSocket, sizeof kBufferSocket);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local.sa), local.tamanho) != 0) {
    // Saved first, since close may overwrite errno before the message is built.
    const int erro = errno;
    ::close(fd);
    return Erro{fmt::format("bind {}: {}", textoEndereco(local), textoErrno(erro))};
  }
  return fd;
}

// The wall clock as local date and time, in the same count of seconds that SegundosDe gives for
// --start.
std::int64_t segundosAgoraLocal() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  Instante i;
  i.dia = tm.tm_mday;
  i.mes = tm.tm_mon + 1;
  // tm_year counts from 1900 and the instant holds two digits from 2000: 2024 is 124 and becomes
  // 24. The clamp keeps other years in 0..99.
  i.ano = std::clamp(tm.tm_year - 100, 0, 99);
  i.hora = tm.tm_hour;
  i.minuto = tm.tm_min;
  // tm_sec can be 60 in a leap second.
  i.segundo = std::min(tm.tm_sec, 59);
  return SegundosDe(i);
}

// Sleeps until `ate`, or until a datagram can be read from `fd` or a signal
// arrives, whichever comes first.
void aguardar(int fd, Tempo ate) {
  // A moment already past becomes a zero wait, because ppoll rejects a negative timeout. Then it
  // only looks at the socket and returns.
  const auto resta = std::max(Relogio::duration::zero(), ate - Relogio::now());
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(resta).count();
  // ppoll takes nanoseconds where poll takes whole milliseconds, which matters at high rates.
  // 1500000000 ns splits into 1 s and 500000000 ns.
  timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  pollfd p{fd, POLLIN, 0};
  ::ppoll(&p, 1, &ts, nullptr);
}

double milissegundos(microseconds us) { return static_cast<double>(us.count()) / 1000.0; }

std::string_view nomeTipo(Tipo tipo) {
  switch (tipo) {
    case Tipo::KeepAlive:
      return "keep-alive";
    case Tipo::Ocorrencia:
      return "event";
    case Tipo::Amostra:
      break;
  }
  return "sample";
}

}  // namespace

// Nearest-rank percentile: the smallest sample with at least a share `p` of all samples at or
// below it. Of 10 samples, p 0.50 gives rank 5, index 4, and p 0.99 gives ceil(9.9) = 10, the
// largest. No samples give zero. The vector is taken by value because nth_element reorders it.
std::chrono::microseconds Percentil(std::vector<microseconds> amostras, double p) {
  if (amostras.empty()) return microseconds{0};
  const double posicao = std::ceil(p * static_cast<double>(amostras.size()));
  // The clamp keeps the rank in 1..size, so p = 0 gives the smallest sample and does not wrap
  // below index 0.
  const std::size_t k = std::clamp<std::size_t>(static_cast<std::size_t>(posicao), 1, amostras.size()) - 1;
  std::nth_element(amostras.begin(), amostras.begin() + static_cast<std::ptrdiff_t>(k), amostras.end());
  return amostras[k];
}

// One record of seven tab-separated columns without a line end. The fifth means lanes for a sample
// and the code for an event, so it has to be read together with the kind.
std::string LinhaDesfecho(const Desfecho& d) {
  const int extra = d.item.tipo == Tipo::Amostra ? d.item.faixas : d.item.codigo;
  return fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}", d.confirmado ? "acked" : "given-up", nomeTipo(d.item.tipo),
                     d.item.unidade, TextoInstante(d.item.instante), extra, d.envios,
                     d.item.defeito ? NomeDefeito(*d.item.defeito) : "-");
}

std::string TextoResumo(const Resumo& r) {
  // The total is the sum of the outcomes of well-formed datagrams, not of the sent counters, which
  // include malformed ones.
  const std::uint64_t bons = r.confirmados + r.desistidos + r.abandonados;
  std::string t = fmt::format(
      "telvora-sim: {} units, {:.1f} s ({:.1f} s sending, {:.1f} new datagrams/s)\n"
      "  sent           {} keep-alive, {} event, {} sample (4-lane), {} sample (8-lane)\n"
      "  retransmitted  {}\n"
      "  acknowledged   {} of {} well-formed events and samples\n"
      "  given up       {} after every try",
      r.unidades, r.segundos, r.segundosEnvio,
      r.segundosEnvio > 0 ? static_cast<double>(r.novos) / r.segundosEnvio : 0.0, r.keepAlives, r.ocorrencias,
      r.amostras4, r.amostras8, r.retransmissoes, r.confirmados, bons, r.desistidos);
  // Continues the 'given up' line, which is why the format above ends without a newline and the
  // next one begins with it.
  if (r.abandonados > 0) t += fmt::format(", {} abandoned when stopped", r.abandonados);
  t += fmt::format("\n  ack latency    p50 {:.3f} ms, p99 {:.3f} ms, max {:.3f} ms\n", milissegundos(r.p50),
                   milissegundos(r.p99), milissegundos(r.maximo));
  if (r.malformados > 0) {
    t += fmt::format("  malformed      {} sent, {} acknowledged\n", r.malformados, r.malformadosConfirmados);
  }
  if (r.confirmacoesSemPar + r.confirmacoesInvalidas + r.errosEnvio > 0) {
    t += fmt::format("  other          {} unmatched acks, {} invalid datagrams on the unit port, {} send errors\n",
                     r.confirmacoesSemPar, r.confirmacoesInvalidas, r.errosEnvio);
  }
  return t;
}

// Unlike the text summary, every field is present even when zero, so a reader can rely on the
// keys. The values are all numbers and need no escaping; doubled braces are fmt's way to write
// one. The line end is left to the caller.
std::string JsonResumo(const Resumo& r) {
  return fmt::format(
      "{{\"units\":{},\"seconds\":{:.3f},\"sending_seconds\":{:.3f},\"new\":{},"
      "\"sent\":{{\"keepalive\":{},\"event\":{},\"sample4\":{},\"sample8\":{}}},"
      "\"retransmitted\":{},\"acked\":{},\"given_up\":{},\"abandoned\":{},"
      "\"malformed\":{},\"malformed_acked\":{},\"unmatched_acks\":{},\"invalid_acks\":{},\"send_errors\":{},"
      "\"latency_ms\":{{\"p50\":{:.3f},\"p99\":{:.3f},\"max\":{:.3f}}}}}",
      r.unidades, r.segundos, r.segundosEnvio, r.novos, r.keepAlives, r.ocorrencias, r.amostras4, r.amostras8,
      r.retransmissoes, r.confirmados, r.desistidos, r.abandonados, r.malformados, r.malformadosConfirmados,
      r.confirmacoesSemPar, r.confirmacoesInvalidas, r.errosEnvio, milissegundos(r.p50), milissegundos(r.p99),
      milissegundos(r.maximo));
}

// The order of the lookups keeps both ends in one address family: a --bind address fixes the
// family the server is looked up in, and without one the server's family picks the wildcard
// address to bind.
Resultado<std::unique_ptr<Simulador>> Simulador::Abrir(const Opcoes& opcoes) {
  int familia = AF_UNSPEC;
  Endereco local;
  if (!opcoes.bind.empty()) {
    auto l = resolver(opcoes.bind, AF_UNSPEC, true);
    if (!l) return Erro{fmt::format("--bind: {}", l.erro().texto)};
    local = l.valor();
    familia = local.sa.ss_family;
  }
  auto servidor = resolver(opcoes.servidor, familia, false);
  if (!servidor) return Erro{fmt::format("--host: {}", servidor.erro().texto)};
  if (opcoes.bind.empty()) {
    auto l = resolver("", servidor.valor().sa.ss_family, true);
    if (!l) return l.erro();
    local = l.valor();
  }

  // Acknowledgements come to a fixed port, so this socket needs exactly that one and fails if it
  // is taken. The sending socket below asks for port 0 and gets a free one from the kernel.
  Endereco unidade = local;
  porPorta(unidade, opcoes.portaLocal);
  auto fdUnidade = abrirSocket(unidade, SO_RCVBUF);
  if (!fdUnidade) {
    return Erro{fmt::format("unit port: {} (on the server's own host and address this port is the server's: "
                            "run the simulator from another machine or network namespace, or --bind another "
                            "local address)",
                            fdUnidade.erro().texto)};
  }
  Endereco envio = local;
  porPorta(envio, 0);
  auto fdEnvio = abrirSocket(envio, SO_SNDBUF);
  // No Simulador owns the first descriptor yet, so it has to be closed by hand.
  if (!fdEnvio) {
    ::close(fdUnidade.valor());
    return Erro{fmt::format("sending socket: {}", fdEnvio.erro().texto)};
  }

  // Asks for the port really bound, which is the only way to know it if portaLocal is 0.
  sockaddr_storage ligado{};
  socklen_t tamanho = sizeof ligado;
  ::getsockname(fdUnidade.valor(), reinterpret_cast<sockaddr*>(&ligado), &tamanho);
  // Kept as raw bytes of exactly the address length; Execucao copies them back into an Endereco.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&servidor.valor().sa);
  std::vector<std::uint8_t> destino(bytes, bytes + servidor.valor().tamanho);
  return std::unique_ptr<Simulador>(
      new Simulador(opcoes, fdUnidade.valor(), fdEnvio.valor(), std::move(destino), portaDe(ligado)));
}

// Takes over both descriptors; the destructor closes them.
Simulador::Simulador(const Opcoes& opcoes, int fdUnidade, int fdEnvio, std::vector<std::uint8_t> destino,
                     std::uint16_t portaUnidade)
    : opcoes_(opcoes),
      fdUnidade_(fdUnidade),
      fdEnvio_(fdEnvio),
      destino_(std::move(destino)),
      portaUnidade_(portaUnidade) {}

Simulador::~Simulador() {
  ::close(fdUnidade_);
  ::close(fdEnvio_);
}

// The state of one run, alive for the duration of Executar.
class Simulador::Execucao {
 public:
  // Members are initialised in the order they are declared, so `o_` has to stay ahead of those
  // built from it: `pendentes_`, `gerador_`, `contadores_` and `base_`.
  Execucao(Simulador& s, std::FILE* progresso)
      : s_(s),
        o_(s.opcoes_),
        progresso_(progresso),
        pendentes_(o_.prazo, o_.tentativas),
        gerador_(o_.semente),
        contadores_(static_cast<std::size_t>(o_.unidades)),
        base_(o_.inicio ? SegundosDe(*o_.inicio) : segundosAgoraLocal()) {
    // A copy of its own, because enviar rewrites the port in it.
    std::memcpy(&destino_.sa, s.destino_.data(), s.destino_.size());
    destino_.tamanho = static_cast<socklen_t>(s.destino_.size());
    resumo_.unidades = o_.unidades;
    for (unsigned m : o_.mistura) somaMistura_ += m;
  }

  Resumo Rodar();

 private:
  // Per unit. Events and samples count separately, each giving the offset in seconds of its next
  // instant, so an event and a sample of one unit may share an instant. `novos` counts keep-alives
  // too and is what cota limits.
  struct Contadores {
    std::int64_t ocorrencias = 0;
    std::int64_t amostras = 0;
    std::uint64_t novos = 0;
  };

  // Stop requests so far: one ends the sending but still waits for what is pending, two abandon
  // that as well. Relaxed order is enough, as no other data is read on the strength of this
  // number.
  int paradas() const { return s_.paradas_.load(std::memory_order_relaxed); }
  void enviar(const Bytes& d, std::uint16_t porta);
  Bytes keepAlive(std::uint8_t unidade);
  bool enviarNovo(std::size_t indice);
  std::uint64_t cota(std::size_t indice) const;
  std::optional<Defeito> sortearDefeito(Tipo tipo);
  void receber();
  void assentar(Desfecho d, bool abandonado = false);
  void esperar(Tempo ate);
  void mostrarProgresso(Tempo agora);

  Simulador& s_;
  const Opcoes& o_;
  std::FILE* const progresso_;
  Pendentes pendentes_;
  std::mt19937 gerador_;
  std::vector<Contadores> contadores_;
  // With a window: one entry per free place in a unit's window, the unit's
  // index, oldest first, so the units take turns.
  std::deque<std::size_t> livres_;
  const std::int64_t base_;  // seconds since 2000 of every unit's first instant
  Endereco destino_;
  unsigned somaMistura_ = 0;
  Resumo resumo_;
  // One entry per acknowledged well-formed datagram of the whole run, for the final percentiles.
  std::vector<microseconds> latencias_;
  std::vector<microseconds> janela_;  // of the last progress second
  Tempo inicio_;
};

// One address serves all the server's ports, with the port set before each send. A failed send is
// only counted: the caller goes on as if it had gone out, and an event or sample is then recovered
// by its deadline.
void Simulador::Execucao::enviar(const Bytes& d, std::uint16_t porta) {
  porPorta(destino_, porta);
  const ssize_t r = ::sendto(s_.fdEnvio_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&destino_.sa),
                             destino_.tamanho);
  if (r < 0) ++resumo_.errosEnvio;
}

Bytes Simulador::Execucao::keepAlive(std::uint8_t unidade) {
  // Drawn in separate statements, since the order in which function arguments are evaluated is not
  // fixed and the same seed should give the same values.
  const auto fonte = static_cast<std::uint8_t>(gerador_() % 10);
  const auto bateria = static_cast<std::uint8_t>(gerador_() % 100);
  return MontarKeepAlive(unidade, 1, 12, fonte, 13, bateria);
}

// Decides whether the next datagram goes out malformed, and how. At a zero share it returns
// without drawing, so the generator's sequence is not touched.
std::optional<Defeito> Simulador::Execucao::sortearDefeito(Tipo tipo) {
  if (o_.fracaoMalformada <= 0) return std::nullopt;
  // The generator gives 0 .. 2^32-1 and 4294967296 is 2^32: a share of 0.25 accepts draws below
  // 1073741824, and a share of 1 accepts all.
  if (static_cast<double>(gerador_()) >= o_.fracaoMalformada * 4294967296.0) return std::nullopt;
  std::vector<Defeito> possiveis;
  for (Defeito d : o_.defeitos) {
    if (Aplicavel(d, tipo)) possiveis.push_back(d);
  }
  // When none of the chosen malformations fits this kind, the datagram goes out well-formed, so
  // the real share can be lower than the one asked for.
  if (possiveis.empty()) return std::nullopt;
  return possiveis[gerador_() % possiveis.size()];
}

// Whether the datagram now waits for its acknowledgement.
bool Simulador::Execucao::enviarNovo(std::size_t indice) {
  const auto unidade = static_cast<std::uint8_t>(o_.primeiraUnidade + static_cast<int>(indice));
  ++resumo_.novos;
  ++contadores_[indice].novos;

  // The kind, by the shares of the mix.
  unsigned sorteio = gerador_() % somaMistura_;
  // Walks the shares until the draw falls inside one. With 1,1,4,4 the sum is 10; a draw of 5
  // becomes 4, then 3, which is below 4, so index 2: a 4-lane sample. The draw is below the sum,
  // so the walk stays in bounds, and a zero share is never chosen.
  std::size_t escolha = 0;
  while (sorteio >= o_.mistura[escolha]) sorteio -= o_.mistura[escolha++];
  const Tipo tipo = escolha == 0 ? Tipo::KeepAlive : escolha == 1 ? Tipo::Ocorrencia : Tipo::Amostra;
  const int faixas = escolha == 3 ? 8 : escolha == 2 ? 4 : 0;
  const std::optional<Defeito> defeito = sortearDefeito(tipo);
  if (defeito) ++resumo_.malformados;

  // A keep-alive is not registered as waiting. Returning false lets a windowed run put the unit's
  // place back at once.
  if (tipo == Tipo::KeepAlive) {
    Bytes d = keepAlive(unidade);
    if (defeito) Estragar(d, tipo, 0, *defeito);
    ++resumo_.keepAlives;
    enviar(d, o_.portasServidor[0]);
    return false;
  }

  Item item;
  item.tipo = tipo;
  item.unidade = unidade;
  item.faixas = faixas;
  item.defeito = defeito;
  Bytes valido;
  Contadores& c = contadores_[indice];
  if (tipo == Tipo::Ocorrencia) {
    // The same counter sets the instant and the code: with codes 5,7 the events carry 5, 7, 5 and
    // so on, one second apart.
    const std::int64_t k = c.ocorrencias++;
    item.instante = InstanteDe(base_ + k);
    item.codigo = o_.codigos[static_cast<std::size_t>(k) % o_.codigos.size()];
    valido = MontarOcorrencia(unidade, static_cast<std::uint8_t>(item.codigo), item.instante);
    ++resumo_.ocorrencias;
  } else {
    item.instante = InstanteDe(base_ + c.amostras++);
    std::vector<Faixa> registros(static_cast<std::size_t>(faixas));
    for (std::size_t j = 0; j < registros.size(); ++j) {
      Faixa& f = registros[j];
      f.byteFaixa = static_cast<std::uint8_t>(j);
      for (auto& v : f.categorias) v = static_cast<std::uint16_t>(gerador_() % 200);
      for (auto& v : f.velocidades) v = static_cast<std::uint16_t>(gerador_() % 200);
      f.velocMedia = static_cast<std::uint16_t>(gerador_() % 130);
      f.comprMedio = static_cast<std::uint16_t>(gerador_() % 2000);
      f.gapMedio = static_cast<std::uint16_t>(gerador_() % 5000);
      f.ocupMedia = static_cast<std::uint16_t>(gerador_() % 100);
    }
    valido = MontarAmostra(unidade, item.instante, item.instante, 60, registros).valor();
    ++(faixas == 8 ? resumo_.amostras8 : resumo_.amostras4);
  }

  // Two datagrams of one unit and kind waiting at once with the same CRC
  // could not be told apart by their acknowledgements; a tag in the unread
  // bytes 2 and 3 changes the CRC of the later one. The key of a malformed
  // datagram is the one its acknowledgement would carry were it wrongly
  // accepted: that of its well-formed self, or for a zero date (which the
  // server accepts and acknowledges) of the resealed datagram.
  Bytes d;
  Chave chave = 0;
  for (std::uint32_t marca = 0; marca <= 0xFFFF; ++marca) {
    // Each try starts again from the valid datagram, because Marcar and Estragar change `d` in
    // place and damage from the last try must not pile up. Tag 0 stands for the untouched
    // datagram.
    d = valido;
    if (marca != 0) Marcar(d, tipo, faixas, static_cast<std::uint16_t>(marca));
    chave = ChaveDoDatagrama(d, tipo, faixas);
    if (defeito) {
      Estragar(d, tipo, faixas, *defeito);
      if (*defeito == Defeito::DataZero) chave = ChaveDoDatagrama(d, tipo, faixas);
    }
    if (!pendentes_.Ocupada(chave)) break;
  }
  // Every tag taken means 65536 datagrams of one unit and kind waiting,
  // far beyond any rate a timeout of seconds allows; such a datagram is
  // not sent.
  if (pendentes_.Ocupada(chave)) return false;
  const std::uint16_t porta = o_.portasServidor[tipo == Tipo::Ocorrencia ? 1 : 2];
  enviar(d, porta);
  // Registered after the send, so the latency leaves out the time spent in sendto. No
  // acknowledgement can be missed in between, as receber runs on this same thread.
  pendentes_.Registrar(chave, std::move(d), porta, std::move(item), Relogio::now());
  return true;
}

// How many new datagrams unit `indice` sends in all.
std::uint64_t Simulador::Execucao::cota(std::size_t indice) const {
  // Without a count the share is in effect unlimited.
  if (!o_.total) return UINT64_MAX;
  const auto unidades = static_cast<std::uint64_t>(o_.unidades);
  // The first units take the remainder: 10 over 3 units gives 4, 3 and 3. The shares add up to the
  // total, which is how a windowed run gets there and stops.
  return *o_.total / unidades + (indice < *o_.total % unidades ? 1 : 0);
}

// Each registered datagram comes through here once, when acknowledged, given up or abandoned.
// Malformed ones stay out of the normal counters and latencies, and one that goes unanswered, as
// intended, is not counted at all.
void Simulador::Execucao::assentar(Desfecho d, bool abandonado) {
  if (d.item.defeito) {
    if (d.confirmado) ++resumo_.malformadosConfirmados;
  } else if (d.confirmado) {
    ++resumo_.confirmados;
    latencias_.push_back(d.latencia);
    janela_.push_back(d.latencia);
  } else {
    ++(abandonado ? resumo_.abandonados : resumo_.desistidos);
  }
  // Gives the place back for malformed datagrams too, since they took one; otherwise the window
  // would shrink with each of them.
  if (o_.janela > 0) livres_.push_back(static_cast<std::size_t>(d.item.unidade - o_.primeiraUnidade));
  // Last, because the outcome is moved away here.
  if (o_.guardarDesfechos) resumo_.desfechos.push_back(std::move(d));
}

// Reads until the socket has nothing more, without blocking, and settles what it can. A datagram
// that is too long, not an acknowledgement, or from the wrong port counts as invalid; a valid one
// with nothing waiting, such as the second answer to a repeated datagram, counts as unmatched.
void Simulador::Execucao::receber() {
  for (;;) {
    std::uint8_t buffer[64];
    sockaddr_storage de{};
    socklen_t tamanho = sizeof de;
    // MSG_TRUNC returns the real length even when it exceeds the buffer, so a long datagram is
    // recognised below and not taken for its first 64 bytes.
    const ssize_t n = ::recvfrom(s_.fdUnidade_, buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&de), &tamanho);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    const Tempo agora = Relogio::now();
    std::optional<Chave> chave;
    if (static_cast<std::size_t>(n) <= sizeof buffer) {
      chave = ChaveDaConfirmacao(std::span(buffer, static_cast<std::size_t>(n)));
    }
    // An acknowledgement leaves from the port its datagram went to.
    if (chave) {
      // The top byte of the key is the header byte, which tells an event from a sample.
      const std::uint16_t esperada = o_.portasServidor[(*chave >> 24) == kHeaderOcorrencia ? 1 : 2];
      if (portaDe(de) != esperada) chave.reset();
    }
    if (!chave) {
      ++resumo_.confirmacoesInvalidas;
      continue;
    }
    if (auto d = pendentes_.Confirmar(*chave, agora)) {
      assentar(std::move(*d));
    } else {
      ++resumo_.confirmacoesSemPar;
    }
  }
}

// Waits until `ate` (or a stop request) while taking in what arrives.
void Simulador::Execucao::esperar(Tempo ate) {
  // Looped because aguardar also returns early, for a datagram or a signal.
  while (paradas() == 0) {
    const Tempo agora = Relogio::now();
    if (agora >= ate) return;
    aguardar(s_.fdUnidade_, ate);
    receber();
  }
}

void Simulador::Execucao::mostrarProgresso(Tempo agora) {
  if (progresso_ != nullptr && !o_.silencioso) {
    const double t = std::chrono::duration<double>(agora - inicio_).count();
    fmt::print(progresso_,
               "[{:6.1f} s] new {}  retransmitted {}  acked {}  given up {}  waiting {}  | last second: "
               "{} acked, p50 {:.3f} ms, p99 {:.3f} ms\n",
               t, resumo_.novos, resumo_.retransmissoes, resumo_.confirmados, resumo_.desistidos,
               pendentes_.Tamanho(), janela_.size(), milissegundos(Percentil(janela_, 0.50)),
               milissegundos(Percentil(janela_, 0.99)));
    std::fflush(progresso_);
  }
  // Cleared even when nothing is printed, or it would grow through a quiet run.
  janela_.clear();
}

// The whole run: opening keep-alives, warm-up, then the loop, then the final figures. Each pass
// handles stop requests and limits first, then sends a batch, repeats or gives up overdue
// datagrams, receives, and sleeps until the earliest next event.
Resumo Simulador::Execucao::Rodar() {
  // Every unit introduces itself first: its keep-alive makes the server
  // create the unit's tables, without which its samples go unacknowledged
  // and its events unstored.
  for (int u = 0; u < o_.unidades; ++u) {
    enviar(keepAlive(static_cast<std::uint8_t>(o_.primeiraUnidade + u)), o_.portasServidor[0]);
    ++resumo_.keepAlives;
  }
  esperar(Relogio::now() + o_.aquecimento);
  // The units are the inner loop so their places alternate: two units with a window of 2 queue as
  // 0, 1, 0, 1.
  for (int k = 0; k < o_.janela; ++k) {
    for (std::size_t u = 0; u < contadores_.size(); ++u) livres_.push_back(u);
  }

  // Taken after the warm-up, which therefore counts in neither duration nor rate.
  inicio_ = Relogio::now();
  const Tempo fimEnvio = o_.duracao ? inicio_ + *o_.duracao : Tempo::max();
  const std::uint64_t total = o_.total.value_or(UINT64_MAX);
  Tempo proximoProgresso = inicio_ + std::chrono::seconds(1);
  Tempo fimDoEnvio = inicio_;
  bool enviando = true;
  std::uint64_t i = 0;
  const auto reenviar = [this](const Bytes& d, std::uint16_t porta) {
    enviar(d, porta);
    ++resumo_.retransmissoes;
  };

  for (;;) {
    Tempo agora = Relogio::now();
    // Abandoning empties the waiting set, and the next test turns sending off, so this pass is the
    // last.
    if (paradas() >= 2) {
      for (Desfecho& d : pendentes_.Abandonar()) assentar(std::move(d), true);
    }
    if (enviando && (paradas() >= 1 || i >= total || agora >= fimEnvio)) {
      enviando = false;
      fimDoEnvio = agora;
    }
    if (enviando && o_.janela > 0) {
      for (int lote = 0; lote < kLoteEnvio && !livres_.empty(); ++lote) {
        const std::size_t u = livres_.front();
        livres_.pop_front();
        // A unit done with its share gives its place up for good.
        if (contadores_[u].novos >= cota(u)) continue;
        ++i;
        // False means nothing waits for this datagram, so no later outcome would return the place.
        if (!enviarNovo(u)) livres_.push_back(u);
      }
      agora = Relogio::now();
    } else if (enviando) {
      const double decorrido = std::chrono::duration<double>(agora - inicio_).count();
      // The extra 1 makes the first datagram due at time zero: at 100 a second, 0.25 s makes 26
      // due, numbers 0 to 25. The cap stays below 2^64, since converting a larger double would be
      // undefined.
      const auto devidos = static_cast<std::uint64_t>(std::min(decorrido * o_.taxa + 1, 1.8e19));
      const auto unidades = static_cast<std::uint64_t>(o_.unidades);
      for (int lote = 0; lote < kLoteEnvio && i < std::min(devidos, total); ++lote) {
        enviarNovo(static_cast<std::size_t>(i++ % unidades));
      }
      agora = Relogio::now();
    }
    for (Desfecho& d : pendentes_.Vencer(agora, reenviar)) assentar(std::move(d));
    receber();
    if (agora >= proximoProgresso) {
      mostrarProgresso(agora);
      // After a stall the next line is due now and not at each missed second, so no burst of old
      // lines follows.
      proximoProgresso = std::max(proximoProgresso + std::chrono::seconds(1), agora);
    }
    if (!enviando && pendentes_.Tamanho() == 0) break;

    Tempo acordar = proximoProgresso;
    if (enviando && o_.janela > 0) {
      // Places are still free because the batch limit was reached, so the loop must not sleep.
      if (!livres_.empty()) acordar = agora;
    } else if (enviando) {
      // The moment datagram `i` falls due, matching the count above. When the loop lags behind,
      // this lies in the past and aguardar returns at once. `fimEnvio` is included so sending also
      // ends on time at low rates.
      const auto proximoEnvio =
          inicio_ + std::chrono::duration_cast<Relogio::duration>(
                        std::chrono::duration<double>(static_cast<double>(i) / o_.taxa));
      acordar = std::min({acordar, proximoEnvio, fimEnvio});
    }
    if (const auto prazo = pendentes_.ProximoPrazo()) acordar = std::min(acordar, *prazo);
    aguardar(s_.fdUnidade_, acordar);
  }

  const Tempo fim = Relogio::now();
  // Includes the wait for the last acknowledgements, which the sending time leaves out.
  resumo_.segundos = std::chrono::duration<double>(fim - inicio_).count();
  resumo_.segundosEnvio = std::chrono::duration<double>(fimDoEnvio - inicio_).count();
  resumo_.p50 = Percentil(latencias_, 0.50);
  resumo_.p99 = Percentil(latencias_, 0.99);
  resumo_.maximo = latencias_.empty() ? microseconds{0} : *std::max_element(latencias_.begin(), latencias_.end());
  // A member is not moved on return by itself. This empties the summary, so Rodar can run only
  // once per Execucao.
  return std::move(resumo_);
}

// Counters, generator and waiting set start afresh at each call, but stop requests live in the
// Simulador and are not reset here.
Resumo Simulador::Executar(std::FILE* progresso) { return Execucao(*this, progresso).Rodar(); }

}  // namespace telvora::sim

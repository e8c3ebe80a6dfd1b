// The server's counters: what the receive loops, the handling tasks and the
// database pool report, read by the status listener (status.h) for the
// Prometheus text, the page and its JSON. One table, Metricas, holds them
// all; a reader takes a Retrato of it. It also keeps the last hour: the
// server's in steps of 10 s, which the listener's sampler ends, and each
// unit's minute by minute, which its handled datagrams fill in.
//
// Cost on the receive path: each receive loop owns its MetricasRecepcao and
// is the only thread that writes it, so a count is a plain relaxed load and
// store (no locked instruction, no lock), on a cache line of its own. The
// tasks' counters are relaxed fetch_adds; the per-unit state, written once
// per handled datagram by a task, takes a short lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "telvora/crc.h"
#include "telvora/udp.h"

namespace telvora {

inline constexpr std::size_t kServicos = 3;  // indexed by TipoDatagrama
inline constexpr std::array<TipoDatagrama, kServicos> kTiposServico = {
    TipoDatagrama::KeepAlive, TipoDatagrama::Ocorrencia, TipoDatagrama::Amostra};
inline constexpr std::size_t kUnidades = 256;

// A unit number as a path or a table name writes it: plain decimal (no
// sign, no leading zero), below kUnidades; nullopt for anything else.
std::optional<int> LerNumeroUnidade(std::string_view texto);

// Why a datagram failed the validity test; also the `reason` label.
enum class MotivoInvalido { Tamanho, Header, CRC };
inline constexpr std::size_t kMotivos = 3;

// The module tag of a service ("KeepAlive", "Ocorrencia", "Amostra").
std::string_view NomeServico(TipoDatagrama tipo);
// "length", "header", "crc".
std::string_view NomeMotivo(MotivoInvalido motivo);

// A count written by one thread only: no read-modify-write is needed, so
// none is paid for. Any thread may read it.
class ContadorProprio {
 public:
  void Somar(std::uint64_t n = 1) { v_.store(v_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
  std::uint64_t Ler() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> v_{0};
};

// A count any thread may bump.
class Contador {
 public:
  void Somar(std::uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Ler() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> v_{0};
};

// What one receive loop counts; written by that loop alone.
struct alignas(64) MetricasRecepcao {
  ContadorProprio recebidos;                    // every datagram read, valid or not
  std::array<ContadorProprio, kMotivos> invalidos;
  ContadorProprio descartadosFila;              // valid, dropped because the backlog was full
  ContadorProprio descartadosCota;              // valid, dropped because its unit held its share of it
  ContadorProprio descartadosEndereco;          // valid, dropped because its sender's address held its share
  ContadorProprio descartadosForaDaLista;       // from a sender outside UDP_ALLOW, dropped unread
};

// A sender address whose datagrams were dropped at its share of the
// backlog, as the page lists it.
struct EnderecoDescartado {
  std::string ip;
  std::array<std::uint64_t, kServicos> descartados{};  // since it entered the list, per service
  std::int64_t ultimo = 0;                             // unix seconds of the last report
};
// The addresses the list keeps, the latest reported first; an address that
// comes when it is full takes the place of the one reported longest ago,
// so a sender that forges its source address cannot make it grow.
inline constexpr std::size_t kEnderecosDescartados = 16;

// The kinds of statement the duration histogram tells apart; also the
// `statement` label ("select", "insert", "update", "create_table", "other").
enum class TipoComando { Select, Insert, Update, CriarTabela, Outro };
inline constexpr std::size_t kTiposComando = 5;
std::string_view NomeComando(TipoComando tipo);
// The kind of a statement text, from its first keyword; the per-unit
// tables' "IF NOT EXISTS ... CREATE TABLE" counts as create_table.
TipoComando ClassificarComando(std::string_view sql);

// Upper bounds, in seconds, of the duration histogram's buckets (+Inf after).
inline constexpr std::array<double, 12> kLimitesDuracao = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                           0.05,   0.1,   0.25,   0.5,   1.0,  5.0};

// The most kept of the last database error's text, in bytes.
inline constexpr std::size_t kMaxErroBanco = 300;

// The unit state the page shows, from the handled datagrams.
struct EstadoUnidade {
  bool vista = false;                             // any valid datagram handled since the start
  std::int64_t vistaDesde = 0;                    // unix seconds of the first of them
  std::string ip;                                 // the last sender's address
  std::int64_t ipDesde = 0;                       // unix seconds since which it is the address
  int versao = -1;                                // from the last keep-alive; -1 before one
  std::string bateria, fonte;                     // the keep-alive's texts, e.g. "13,80"
  std::array<std::int64_t, kServicos> ultimo{};   // unix seconds of the last datagram per service; 0: none
  std::array<std::uint64_t, kServicos> contagem{};  // datagrams handled per service
  std::int64_t intervaloKeepAlive = 0;            // seconds between its last two keep-alives; 0: unknown
};

// One step of the last hour: rates over the step, gauges at its end.
inline constexpr std::int64_t kPassoSegundos = 10;
inline constexpr std::size_t kPassosHora = 3600 / kPassoSegundos;

struct Passo {
  std::int64_t fim = 0;                          // unix seconds at the end of the step
  std::array<float, kServicos> recebidos{};      // datagrams read a second, valid or not
  float confirmacoes = 0, invalidos = 0;         // a second, all services
  // A second, all services; the backlog's drops: full, or a unit's or an address's share.
  float descartadosFila = 0, descartesSocket = 0;
  std::uint32_t fila = 0, conexoesEmUso = 0;     // at the end of the step
  float latenciaP50 = 0, latenciaP99 = 0;        // seconds, statements that ended in the step; NaN: none
  std::uint32_t errosBanco = 0;                  // in the step
};

// The q-quantile (0..1) of a histogram of buckets over kLimitesDuracao (not
// cumulative, last one +Inf), interpolated within its bucket as Prometheus'
// histogram_quantile does; the last finite bound when it falls in +Inf;
// NaN when the histogram is empty.
double QuantilDuracao(const std::array<std::uint64_t, kLimitesDuracao.size() + 1>& baldes, double q);

// A unit's minute of the last hour, kept for its page.
struct MinutoUnidade {
  std::int32_t minuto = -1;                         // unix minutes; -1: none
  std::array<std::uint16_t, kServicos> contagem{};  // handled datagrams (saturating)
  // The last keep-alive's readings in the minute, as the unit sent them
  // ("255,255" at most); empty: no keep-alive.
  std::array<char, 8> bateria{}, fonte{};
};
inline constexpr std::size_t kMinutosHora = 60;

// A unit's last hour, minute by minute, the oldest first; the last minute
// is the one of `agora`. Minutes without a datagram have `minuto` set and
// zero counts.
struct HoraUnidade {
  EstadoUnidade estado;
  std::array<MinutoUnidade, kMinutosHora> minutos;
};

// A reading of every counter at one moment (each counter read on its own:
// counters bumped meanwhile may or may not be in it).
struct Retrato {
  struct Servico {
    bool escutando = false;
    std::uint64_t recebidos = 0;
    std::array<std::uint64_t, kMotivos> invalidos{};
    std::uint64_t descartadosFila = 0;
    std::uint64_t descartadosCota = 0;
    std::uint64_t descartadosEndereco = 0;
    std::uint64_t descartadosForaDaLista = 0;
    std::uint64_t descartesSocket = 0;
    std::uint64_t confirmacoes = 0;
    std::uint64_t semConfirmacao = 0;
    std::uint64_t confirmacoesVencidas = 0;
  };
  std::array<Servico, kServicos> servicos;

  std::uint64_t faixasGravadas = 0, faixasJaGravadas = 0, amostrasDataInvalida = 0;
  std::uint64_t ocorrenciasGravadas = 0, ocorrenciasJaGravadas = 0, ocorrenciasDesconhecidas = 0;

  struct Histograma {
    std::array<std::uint64_t, kLimitesDuracao.size() + 1> baldes{};  // not cumulative; last: +Inf
    double somaSegundos = 0;
    std::uint64_t total = 0;
  };
  std::array<Histograma, kTiposComando> duracoes;
  std::uint64_t errosBanco = 0;
  std::uint64_t errosBancoSemResposta = 0;  // of those, statements unanswered within kPrazoDoComando
  std::string ultimoErroBanco;           // empty: none since the start; valid UTF-8, at most kMaxErroBanco bytes
  std::int64_t ultimoErroBancoQuando = 0;  // unix seconds

  std::array<EstadoUnidade, kUnidades> unidades;
  std::vector<EnderecoDescartado> enderecosDescartados;  // at most kEnderecosDescartados, the latest first
};

class Metricas {
 public:
  // The receive loop of `tipo` writes this alone (see DefinicaoReceptor).
  MetricasRecepcao& Recepcao(TipoDatagrama tipo) { return recepcao_[indice(tipo)]; }

  // The service's port is open; its socket is read for the kernel's drops.
  void RegistrarEscuta(TipoDatagrama tipo, std::shared_ptr<SocketUDP> socket);

  // `n` datagrams of `tipo` from `ip` dropped at the address's share, told
  // at `quando` (unix seconds): the receive loop reports each address at
  // most once a second, with its drop line.
  void RegistrarDescarteEndereco(TipoDatagrama tipo, const std::string& ip, std::uint64_t n, std::int64_t quando);

  void ContarConfirmacao(TipoDatagrama tipo) { tarefas_[indice(tipo)].confirmacoes.Somar(); }
  void ContarSemConfirmacao(TipoDatagrama tipo) { tarefas_[indice(tipo)].semConfirmacao.Somar(); }
  // Settled, but older than the units' resend window: not acknowledged.
  void ContarConfirmacaoVencida(TipoDatagrama tipo) { tarefas_[indice(tipo)].confirmacoesVencidas.Somar(); }

  Contador faixasGravadas, faixasJaGravadas, amostrasDataInvalida;
  Contador ocorrenciasGravadas, ocorrenciasJaGravadas, ocorrenciasDesconhecidas;

  // One statement's run through the pool, failed or not.
  void RegistrarComando(TipoComando tipo, std::chrono::nanoseconds duracao);
  // Keeps the text as the last error: whatever bytes the driver gave, cut
  // to kMaxErroBanco bytes between two characters, and each invalid UTF-8
  // sequence replaced by U+FFFD, so that every page showing it is valid text.
  // `semResposta`: the statement went unanswered within kPrazoDoComando.
  void RegistrarErroBanco(std::string_view texto, bool semResposta = false);

  // A handled datagram of `tipo` from `unidade`, at `quando` (unix seconds).
  void RegistrarDatagrama(TipoDatagrama tipo, int unidade, const std::string& ip, std::int64_t quando);
  // The readings of a handled keep-alive (after RegistrarDatagrama).
  void RegistrarKeepAlive(int unidade, int versao, const std::string& bateria, const std::string& fonte);

  Retrato Ler() const;

  // Ends a step of the last hour at `agora` (unix seconds) with the gauges
  // only the caller knows; the first call only marks where the first step
  // starts. Meant for one caller every kPassoSegundos (the status
  // listener's sampler): the receive loops never pay for the hour.
  void Avancar(std::int64_t agora, std::uint32_t fila, std::uint32_t conexoesEmUso);
  // The steps kept, the oldest first (at most kPassosHora).
  std::vector<Passo> LerHora() const;
  // A seen unit's last hour up to `agora`; nullopt for a unit never seen
  // or out of range.
  std::optional<HoraUnidade> LerUnidade(int unidade, std::int64_t agora) const;

 private:
  static std::size_t indice(TipoDatagrama tipo) { return static_cast<std::size_t>(tipo); }

  struct alignas(64) MetricasTarefas {
    Contador confirmacoes, semConfirmacao, confirmacoesVencidas;
  };
  struct HistogramaAtomico {
    std::array<Contador, kLimitesDuracao.size() + 1> baldes;
    Contador somaNanos;
  };

  std::array<MetricasRecepcao, kServicos> recepcao_;
  std::array<MetricasTarefas, kServicos> tarefas_;
  std::array<HistogramaAtomico, kTiposComando> duracoes_;
  Contador errosBanco_;
  Contador errosBancoSemResposta_;

  mutable std::mutex mu_;  // what follows
  std::array<std::shared_ptr<SocketUDP>, kServicos> sockets_;
  std::string ultimoErroBanco_;
  std::int64_t ultimoErroBancoQuando_ = 0;
  std::array<EstadoUnidade, kUnidades> unidades_;
  // Ring of minutes, slot = minute % kMinutosHora; allocated when the unit
  // is first seen: 1.7 KB a unit, 430 KB at most.
  std::array<std::unique_ptr<std::array<MinutoUnidade, kMinutosHora>>, kUnidades> minutos_;
  std::vector<EnderecoDescartado> enderecosDescartados_;  // as Retrato has it

  // The last hour: a ring of kPassosHora steps (about 20 KB), and the
  // counters at the end of the last step, to take differences from.
  mutable std::mutex muHora_;
  std::array<Passo, kPassosHora> passos_;
  std::size_t proximo_ = 0, cheios_ = 0;
  struct Marco {
    std::int64_t quando = 0;  // 0: no step started yet
    std::array<std::uint64_t, kServicos> recebidos{};
    std::uint64_t confirmacoes = 0, invalidos = 0, descartadosFila = 0, descartesSocket = 0, errosBanco = 0;
    std::array<std::uint64_t, kLimitesDuracao.size() + 1> baldes{};
  } marco_;
};

// The table the services and the pool of the process report into. Created on
// first use, never destroyed.
Metricas& MetricasGlobal();

// Unix seconds now.
std::int64_t AgoraUnix();

// A unit's reading text ("13,80") as a number (13.8); NaN when it is none.
double LerTensao(std::string_view texto);

}  // namespace telvora

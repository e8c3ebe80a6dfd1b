// telvora-resistencia: the two long runs that watch the server process
// rather than only count rows, run by scripts/carga (minutes each, never
// in CI):
//
//   - Resistencia.Prolongada, the soak: 256 units at 80 % of the rate the
//     fleet's mix can be stored at (measured first, in the same run), in
//     rounds of 30 s for TELVORA_RESISTENCIA_MINUTOS minutes (11 by
//     default), with a database outage in the first round past half-time;
//     units retransmit after TELVORA_RESISTENCIA_ESPERA_MS (2000 by
//     default, the units' own wait).
//     Resident memory, threads and open descriptors are read every 5 s and
//     their least-squares slope per hour given, and so is this process's
//     resident memory (devdb's, beside the fleet's); every acknowledged lane
//     and event must be stored once, no round may give a datagram up, and
//     no ERROR line may come outside the outage.
//   - Resistencia.Enxurrada, the flood: a normal fleet before, during and
//     after 60 s of invalid datagrams of every kind that gets a WARNING
//     line (CRC-invalid samples, events and keep-alives, short and
//     wrong-header keep-alives), each sent as fast as one thread can. The
//     fleet's acknowledgement latency during the flood against before it,
//     nothing of the fleet lost, and what the limit on repeated lines
//     leaves of the log: every line from before the flood (the banner
//     first), at most 1 MiB added by the flood, no honest line left out.
//   - Resistencia.Repeticao, the replay: one unit's valid keep-alive sent
//     12 000 times a second beside 20 honest units at 100 datagrams a
//     second, and the same units without it: what the honest units lose
//     (nothing) and their acknowledgement p99 with against without.
//   - Resistencia.Endereco, one address's flood: a keep-alive for each of
//     the unit numbers 20-255 from one address, then distinct valid 8-lane
//     samples and events under those numbers at 10 000 a second each,
//     beside 20 honest units (0-19, another address, 100 a second), and the
//     same units without it. With TELVORA_SEM_COTA_ENDERECO=1 the server is
//     the comparison build without the share per address.
//   - Resistencia.RajadaPorEndereco, the catch-up burst of 256 units from
//     an address each (a window of 4), with and without the share per
//     address, in turns: the time to drain of each.
//
// Between rounds the per-unit tables are checked and dropped, and each
// round's opening keep-alives make them again: the limit was measured on
// small tables. What rows cost devdb as they pile up is devdb-memoria's
// to show. The server runs on through the rounds.
//
// A GoogleTest program because it drives the real binary through the
// end-to-end harness (network namespaces: run as root).
#include <time.h>
#include <unistd.h>

#include <climits>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "enxurrada.h"
#include "forjada.h"
#include "frota.h"
#include "recursos.h"
#include "telvora/logger.h"

namespace telvora::carga {
namespace {

using namespace std::chrono_literals;
using Relogio = std::chrono::steady_clock;

constexpr int kUnidades = 256;
// Short enough that the per-unit tables stay near the size the limit was
// measured at.
constexpr auto kRodada = 30s;
constexpr auto kLeitura = 5s;
// The outage: this far into the middle round, this long.
constexpr auto kQuedaInicio = 20s;
constexpr auto kQuedaDuracao = 10s;
// Failures of statements already on their way when the database came back
// may still be logged this long after.
constexpr double kFolgaQueda = 5;
constexpr auto kEnxurrada = 60s;
// The comparison build without the shares by unit and home address.
const char* const kSemCotaEndereco = TELVORA_SEM_COTA_BINARIO;
constexpr std::int64_t kBytesLog = 10485760;  // each log file, as the server rotates it
constexpr int kBackupsLog = 10;
const char* const kArquivoLog = "vorn-telvora.log";

// Round n's instants start n years after 2000, so no two rounds meet.
sim::Instante InicioDaRodada(int n) { return sim::InstanteDe(366LL * 86400 * n); }

// Seconds since local midnight, as the log's stamps give them
// ("YYYY-MM-DD HH:MM:SS,mmm - ..."); negative when the line has none.
double SegundosDoCarimbo(std::string_view linha) {
  if (linha.size() < 23 || linha[13] != ':' || linha[19] != ',') return -1;
  const auto n = [&](std::size_t p, std::size_t k) { return std::strtol(std::string(linha.substr(p, k)).c_str(), nullptr, 10); };
  return n(11, 2) * 3600.0 + n(14, 2) * 60.0 + n(17, 2) + n(20, 3) / 1000.0;
}

// a / b of two latencies; 0 when b is.
double Razao(std::chrono::microseconds a, std::chrono::microseconds b) {
  return b.count() > 0 ? static_cast<double>(a.count()) / static_cast<double>(b.count()) : 0;
}

double SegundosAgora() {
  timespec agora{};
  clock_gettime(CLOCK_REALTIME, &agora);
  tm local{};
  localtime_r(&agora.tv_sec, &local);
  return local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec + agora.tv_nsec / 1e9;
}

// Every line of a file, streamed: the console of a long run is hundreds of MiB.
void PorLinha(const std::string& caminho, const std::function<void(const std::string&)>& f) {
  std::ifstream in(caminho);
  for (std::string linha; std::getline(in, linha);) f(linha);
}

// The readings of one quantity and what a report says of them.
struct Serie {
  const char* nome;
  const char* unidade;
  double escala;  // reading -> reported unit
  std::vector<Ponto> pontos;

  // Over the readings from `desde` on, but for those between `foraDe`
  // and `foraAte`.
  std::string Texto(double desde, double foraDe = 0, double foraAte = -1) const {
    std::vector<Ponto> depois;
    double menor = 1e300, maior = -1e300;
    for (const Ponto& p : pontos) {
      if (p.segundos < desde || (p.segundos >= foraDe && p.segundos <= foraAte)) continue;
      depois.push_back(p);
      menor = std::min(menor, p.valor);
      maior = std::max(maior, p.valor);
    }
    if (depois.empty()) return fmt::format("{}: no readings after warm-up", nome);
    return fmt::format("{}: {} readings after warm-up, {:.1f} to {:.1f} {}, slope {:+.2f} {} an hour", nome,
                       depois.size(), menor * escala, maior * escala, unidade,
                       Inclinacao(depois) * 3600 * escala, unidade);
  }
};

class Resistencia : public TesteFrota {
 protected:
  void SetUp() override {
    TesteFrota::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    IniciarFrota();
  }

  sim::Opcoes Rodada(double taxa, std::chrono::milliseconds duracao, int n) const {
    auto o = Frota(kUnidades, taxa,
                   static_cast<std::uint64_t>(taxa * std::chrono::duration<double>(duracao).count()));
    o.inicio = InicioDaRodada(n);
    // The opening keep-alives make the tables EsvaziarTabelas dropped; a
    // second is too short for all 256 behind what the server still does.
    o.aquecimento = 3s;
    return o;
  }

  // Drops the event and sample tables of units 0 .. ate-1, checked
  // already; the next round's opening keep-alives make them again.
  void EsvaziarTabelas(int ate = kUnidades) {
    for (int u = 0; u < ate; ++u) {
      for (const char* tipo : {"Amostra", "Ocorrencia"})
        ASSERT_EQ(Banco().Executar(fmt::format("DROP TABLE RK3_{}_{}", u, tipo)), "");
    }
  }

  // Datagrams a second the fleet's mix is stored at: offered at more than
  // devdb can take, never sent twice, counted from the first send to the
  // last acknowledgement. telvora-carga shows the end-to-end rate is
  // devdb's own limit through the pool (docs/benchmarks.md), so this is
  // devdb's limit for this mix.
  double Limite(int n) {
    auto o = Rodada(5000, 4s, n);
    o.prazo = 120s;
    o.tentativas = 1;
    o.guardarDesfechos = false;
    const sim::Resumo r = Simular(o);
    EXPECT_TRUE(r.Completo()) << sim::TextoResumo(r);
    EsperarSilencio();
    EsvaziarTabelas();
    return r.segundos > 0 ? static_cast<double>(r.novos) / r.segundos : 0;
  }

  // Until the server has written no line for a second: what it still had
  // queued (copies of datagrams sent again, keep-alives) is done, and no
  // task of the round ends after its tables are dropped.
  void EsperarSilencio() {
    std::uintmax_t tamanho = 0;
    auto mudou = Relogio::now();
    while (Relogio::now() - mudou < 1s) {
      std::error_code ec;
      const auto agora = std::filesystem::file_size(CaminhoConsole(), ec);
      if (agora != tamanho) {
        tamanho = agora;
        mudou = Relogio::now();
      }
      std::this_thread::sleep_for(50ms);
      Banco().LimparRequisicoes();
    }
  }

  std::string CaminhoConsole() const { return DiretorioTrabalho() + "/console.txt"; }

  // The honest units' outcomes without and with what runs beside them.
  static void ImprimirHonestas(const char* beside, const sim::Resumo& sem, const sim::Resumo& com) {
    for (const auto& [nome, r] : {std::pair{"without", &sem}, std::pair{"with", &com}})
      fmt::print(
          "  {} honest units {:7} {}: {} acknowledged, {} retransmissions, {} given up, ack p50 {:.2f} ms "
          "p99 {:.2f} ms\n",
          r->unidades, nome, beside, r->confirmados, r->retransmissoes, r->desistidos + r->abandonados,
          r->p50.count() / 1000.0, r->p99.count() / 1000.0);
  }

  // The datagrams the drop lines of `trecho` + "<who> cheia: N" count for
  // `quem`, and the lines of everyone else.
  std::pair<std::uint64_t, int> Descartes(std::string_view trecho, const std::string& quem) {
    const std::string deQuem = fmt::format("{}{} cheia: ", trecho, quem);
    std::uint64_t n = 0;
    int outras = 0;
    PorLinha(CaminhoConsole(), [&](const std::string& linha) {
      if (linha.find(" - WARNING - [") == std::string::npos) return;
      if (const auto p = linha.find(deQuem); p != std::string::npos) {
        n += std::strtoull(linha.c_str() + p + deQuem.size(), nullptr, 10);
      } else if (linha.find(trecho) != std::string::npos) {
        ++outras;
      }
    });
    return {n, outras};
  }

 public:
  // The honest units of the forged-source runs: six groups of 20 units,
  // each unit from an address of its own, three cadences started before
  // the flood and the same three after it.
  struct Grupo {
    const char* nome;
    double segundosEntre;  // a unit's wait between two datagrams
    bool antes;            // started before the flood
  };
  static constexpr int kPorGrupo = 20;
  static constexpr Grupo kGrupos[] = {{"5/s", 0.2, true},   {"1/20 s", 20, true},  {"1/60 s", 60, true},
                                      {"5/s", 0.2, false},  {"1/20 s", 20, false}, {"1/60 s", 60, false}};
  static constexpr int kHonestasForjadas = kPorGrupo * 6;
  // What a run of them gives, a group each, in kGrupos' order.
  struct Corrida {
    std::vector<sim::Resumo> grupos;
    Enxurrada::Contagem forjadas;
  };

  // The groups for `duracao` of flood (the groups' instants from round
  // `rodada` on, the flood's from round rodada + 4: the year byte ends at
  // round 99; forged sources from
  // kPrimeiraForjada, `origens` of them, `porSegundo` samples a second
  // under `numeros`, 0: none), the groups before it started `antes` ahead
  // of it and those after it `depois` into it, every one ending with it.
  Corrida CorrerForjadas(int rodada, std::uint32_t origens, double porSegundo, std::vector<std::uint8_t> numeros,
                         std::chrono::seconds antes, std::chrono::seconds depois, std::chrono::seconds duracao) {
    Corrida c;
    const std::vector<std::string> enderecos = EnderecosDasHonestas();
    if (enderecos.size() != static_cast<std::size_t>(kHonestasForjadas)) return c;
    std::vector<sim::Opcoes> frotas;
    std::vector<std::chrono::milliseconds> atrasos;
    for (int g = 0; g < 6; ++g) {
      const Grupo& grupo = kGrupos[g];
      for (int i = 0; i < kPorGrupo; ++i) {
        const int u = g * kPorGrupo + i;
        auto o = Frota(1, 1.0 / grupo.segundosEntre, UINT64_MAX);
        o.primeiraUnidade = u;
        o.bind = enderecos[static_cast<std::size_t>(u)];
        o.mistura = {0, 1, 0, 1};
        o.inicio = InicioDaRodada(rodada);
        o.duracao = std::chrono::duration_cast<std::chrono::milliseconds>(grupo.antes ? antes + duracao
                                                                                      : duracao - depois);
        o.prazo = 1s;
        o.tentativas = 5;
        o.semente = static_cast<std::uint32_t>(u + 1);
        frotas.push_back(o);
        atrasos.push_back(grupo.antes ? 0ms : std::chrono::duration_cast<std::chrono::milliseconds>(antes + depois));
      }
    }
    std::unique_ptr<Forjada> forjada;
    if (porSegundo > 0) {
      Forjada::Opcoes f;
      f.primeiraOrigem = kPrimeiraForjada;
      f.origens = origens;
      f.unidades = std::move(numeros);
      f.inicio = InicioDaRodada(rodada + 4);
      forjada = AbrirForjada(f);
      if (!forjada) return c;
    }
    std::thread remetente;
    bool comecou = false, parou = false;
    const auto resumos = Simular(
        frotas,
        [&](std::chrono::milliseconds t, sim::Simulador&) {
          if (!forjada) return;
          if (!comecou && t >= antes) {
            comecou = true;
            remetente = std::thread([&] {
              forjada->EnviarKeepAlives();
              c.forjadas = forjada->Executar(porSegundo);
            });
          } else if (comecou && !parou && t >= antes + duracao) {
            parou = true;
            forjada->Parar();
          }
        },
        atrasos);
    if (forjada) {
      forjada->Parar();
      if (remetente.joinable()) remetente.join();
    }
    for (int g = 0; g < 6; ++g)
      c.grupos.push_back(Juntar({resumos.begin() + g * kPorGrupo, resumos.begin() + (g + 1) * kPorGrupo}));
    return c;
  }

  // Addresses of the unit namespace for the honest units, made once.
  std::vector<std::string> EnderecosDasHonestas() {
    if (honestas_.empty()) honestas_ = EnderecosExtras(kHonestasForjadas);
    return honestas_;
  }

  // One line a group: its outcome and its p99 against the goal.
  static void ImprimirGrupos(const char* caso, const Corrida& c, const std::vector<sim::Resumo>& base) {
    if (c.forjadas.segundos > 0)
      fmt::print("{}: {:.0f} forged samples/s sent for {:.1f} s ({}{})\n", caso,
                 static_cast<double>(c.forjadas.enviados) / c.forjadas.segundos, c.forjadas.segundos,
                 c.forjadas.enviados, c.forjadas.erro.empty() ? "" : ", error " + c.forjadas.erro);
    else
      fmt::print("{}:\n", caso);
    for (std::size_t g = 0; g < c.grupos.size(); ++g) {
      const sim::Resumo& r = c.grupos[g];
      const auto meta = std::max<std::chrono::microseconds>(2 * base[g].p99, 50ms);
      // A group that gave datagrams up has no p99 of them to hold to it.
      const bool cumprida = r.Completo() && r.confirmados > 0 && r.p99 <= meta;
      fmt::print("  {:2} units {:6} started {:6} the flood: {:5} acknowledged, {:3} retransmissions, {:3} given up, "
                 "p50 {:7.2f} ms p99 {:7.2f} ms (baseline {:6.2f} ms, goal <= {:6.2f} ms: {})\n",
                 r.unidades, kGrupos[g].nome, kGrupos[g].antes ? "before" : "after", r.confirmados,
                 r.retransmissoes, r.desistidos + r.abandonados, r.p50.count() / 1000.0, r.p99.count() / 1000.0,
                 base[g].p99.count() / 1000.0, meta.count() / 1000.0, cumprida ? "met" : "NOT MET");
    }
    std::fflush(stdout);
  }

  // Valid datagrams the server dropped unacknowledged so far, as its drop
  // lines count them: the whole backlog's, the units' shares', the
  // addresses'.
  std::uint64_t DescartadasNoConsole() {
    std::uint64_t n = 0;
    PorLinha(CaminhoConsole(), [&](const std::string& linha) {
      if (linha.find(" - WARNING - [") == std::string::npos) return;
      for (const std::string_view trecho : {kTrechoFilaCheia, kTrechoParteDaFila, kTrechoParteDoEndereco,
                                            std::string_view("] - Parte da fila de outros enderecos ")}) {
        const auto p = linha.find(trecho);
        if (p == std::string::npos) continue;
        const auto c = linha.find(" cheia: ", p);
        if (c != std::string::npos) n += std::strtoull(linha.c_str() + c + 8, nullptr, 10);
        return;
      }
    });
    return n;
  }

  // The comparison build named by TELVORA_FORJADAS_BINARIO, if any.
  static std::string BinarioDeComparacao() {
    const char* v = std::getenv("TELVORA_FORJADAS_BINARIO");
    return v != nullptr ? v : "";
  }

  // The server again, `binario` or the real one; the same database.
  void Reiniciar(const std::string& binario) {
    ASSERT_EQ(Parar(SIGINT), 0);
    e2e::Partida p;
    p.binario = binario;
    IniciarServidor(p);
    ++partidas_;
    const auto prontas = [&] {
      return LinhasNoConsole({"Monitorando KeepAlive na porta 10024..."}) >= partidas_ &&
             LinhasNoConsole({"Monitorando Ocorrencias na porta 10025..."}) >= partidas_ &&
             LinhasNoConsole({"Monitorando Amostras na porta 10026..."}) >= partidas_;
    };
    for (const auto fim = Relogio::now() + e2e::kLimite; !prontas();) {
      ASSERT_LT(Relogio::now(), fim) << "the server's three ports after a new start";
      std::this_thread::sleep_for(50ms);
    }
  }
  void Reiniciar(bool semCota) { Reiniciar(std::string(semCota ? kSemCotaEndereco : "")); }

 private:
  int partidas_ = 1;
  std::vector<std::string> honestas_;
};

TEST_F(Resistencia, Prolongada) {
  if (IsSkipped() || HasFatalFailure()) return;
  int minutos = 11;
  if (const char* v = std::getenv("TELVORA_RESISTENCIA_MINUTOS")) minutos = std::max(2, std::atoi(v));
  const auto duracao = std::chrono::minutes(minutos);
  // The units' own wait: the outage's backlog outlasts it, so its copies
  // come while their twins still wait and are merged into them. A longer
  // wait (15 000) shows the server without copies.
  std::chrono::milliseconds espera = 2s;
  if (const char* v = std::getenv("TELVORA_RESISTENCIA_ESPERA_MS"))
    espera = std::chrono::milliseconds(std::max(100, std::atoi(v)));

  const double limite = Limite(1);
  ASSERT_GT(limite, 0);
  const double taxa = 0.8 * limite;
  fmt::print("soak: {} units, limit of the mix {:.0f} datagrams/s, sending {:.0f}/s; rounds of {} s for {} min, "
             "an outage in the first round past half-time, from {} s for {} s; units retransmit after {} ms\n",
             kUnidades, limite, taxa, kRodada.count(), minutos, kQuedaInicio.count(), kQuedaDuracao.count(),
             espera.count());
  std::fflush(stdout);

  Serie series[] = {{"resident memory", "MiB", 1.0 / 1024, {}},
                    {"threads", "", 1, {}},
                    {"open descriptors", "", 1, {}},
                    {"devdb's process resident memory", "MiB", 1.0 / 1024, {}}};
  const auto inicio = Relogio::now();
  auto proximaLeitura = inicio;
  const auto ler = [&] {
    if (Relogio::now() < proximaLeitura) return;
    proximaLeitura += kLeitura;
    const auto r = LerRecursos(Pid());
    if (!r) return;
    const double t = std::chrono::duration<double>(Relogio::now() - inicio).count();
    series[0].pontos.push_back({t, static_cast<double>(r->residenteKiB)});
    series[1].pontos.push_back({t, static_cast<double>(r->threads)});
    series[2].pontos.push_back({t, static_cast<double>(r->descritores)});
    if (const auto d = LerRecursos(getpid())) series[3].pontos.push_back({t, static_cast<double>(d->residenteKiB)});
  };

  double quedaDe = -1, quedaAte = -1;
  // The outage round's span in seconds since `inicio`.
  double rodadaQuedaDe = 0, rodadaQuedaAte = -1;
  Conferencia total;
  std::uint64_t retransmissoes = 0, incompletas = 0;
  int rodadaDaQueda = -1;
  for (int n = 0; Relogio::now() - inicio < duracao && !HasFatalFailure(); ++n) {
    if (rodadaDaQueda < 0 && Relogio::now() - inicio >= duracao / 2) rodadaDaQueda = n;
    auto o = Rodada(taxa, kRodada, 10 + n);
    o.prazo = espera;
    o.tentativas = 12;
    bool caiu = false, voltou = false;
    const double comeco = std::chrono::duration<double>(Relogio::now() - inicio).count();
    const sim::Resumo r = Simular(o, [&](std::chrono::milliseconds t, sim::Simulador&) {
      ler();
      if (n != rodadaDaQueda) return;
      if (!caiu && t >= kQuedaInicio) {
        quedaDe = SegundosAgora();
        Banco().PararDeEscutar();
        caiu = true;
      } else if (caiu && !voltou && t >= kQuedaInicio + kQuedaDuracao) {
        NaUnidade([&] { voltou = Banco().VoltarAEscutar(); });
        quedaAte = SegundosAgora();
        ASSERT_TRUE(voltou);
      }
    });
    const Conferencia c = Conferir(r, kUnidades);
    total.faixasConfirmadas += c.faixasConfirmadas;
    total.ocorrenciasConfirmadas += c.ocorrenciasConfirmadas;
    total.faixasGravadas += c.faixasGravadas;
    total.ocorrenciasGravadas += c.ocorrenciasGravadas;
    total.faltas += c.faltas;
    for (const auto& e : c.exemplos)
      if (total.exemplos.size() < 10) total.exemplos.push_back(fmt::format("round {}: {}", n + 1, e));
    retransmissoes += r.retransmissoes;
    if (!r.Completo()) ++incompletas;
    fmt::print("  round {:2}: {} acknowledged, {} retransmissions, {} given up, ack p50 {:.1f} ms p99 {:.1f} ms; "
               "resident {:.1f} MiB, {} threads, {} descriptors; devdb's process {:.1f} MiB{}\n",
               n + 1, r.confirmados, r.retransmissoes, r.desistidos, r.p50.count() / 1000.0, r.p99.count() / 1000.0,
               series[0].pontos.empty() ? 0 : series[0].pontos.back().valor / 1024,
               series[1].pontos.empty() ? 0 : series[1].pontos.back().valor,
               series[2].pontos.empty() ? 0 : series[2].pontos.back().valor,
               series[3].pontos.empty() ? 0 : series[3].pontos.back().valor / 1024, n == rodadaDaQueda ? " (outage)" : "");
    std::fflush(stdout);
    EsperarSilencio();
    if (n == rodadaDaQueda) {
      rodadaQuedaDe = comeco;
      rodadaQuedaAte = std::chrono::duration<double>(Relogio::now() - inicio).count();
    }
    EsvaziarTabelas();
  }
  ASSERT_TRUE(Rodando());
  ASSERT_GE(rodadaDaQueda, 0) << "no round for the outage";

  // Warm-up: the first 30 s (the pool, the allocator's arenas and the
  // backlog reach their working size).
  const double aquecido = std::chrono::duration<double>(kRodada).count();
  for (const Serie& s : series) fmt::print("  {}\n", s.Texto(aquecido));
  fmt::print("  without the outage round ({:.0f} s to {:.0f} s):\n", rodadaQuedaDe, rodadaQuedaAte);
  for (const Serie& s : series) fmt::print("    {}\n", s.Texto(aquecido, rodadaQuedaDe, rodadaQuedaAte));
  // Growth that settles shows as a slope falling from the whole run to its
  // second half; a leak keeps its slope.
  const double metade = std::chrono::duration<double>(Relogio::now() - inicio).count() / 2;
  fmt::print("  the second half ({:.0f} s on):\n", metade);
  for (const Serie& s : series) fmt::print("    {}\n", s.Texto(metade));
  std::fflush(stdout);

  int errosNaQueda = 0, errosLogoDepois = 0, errosFora = 0, resumos = 0;
  std::vector<std::string> fora;
  PorLinha(CaminhoConsole(), [&](const std::string& linha) {
    if (linha.find(kTrechoOmitidas) != std::string::npos) ++resumos;
    if (linha.find(" - ERROR - [") == std::string::npos) return;
    const double t = SegundosDoCarimbo(linha);
    if (t >= quedaDe && t <= quedaAte) {
      ++errosNaQueda;
    } else if (t > quedaAte && t <= quedaAte + kFolgaQueda) {
      ++errosLogoDepois;
    } else {
      ++errosFora;
      if (fora.size() < 5) fora.push_back(linha);
    }
  });
  fmt::print("  ERROR lines: {} during the outage, {} in the {:.0f} s after it, {} elsewhere\n", errosNaQueda,
             errosLogoDepois, kFolgaQueda, errosFora);
  fmt::print("  {} retransmissions in all; {}\n", retransmissoes, Descrever(total));
  // The outage's retransmissions and ERROR lines are honest traffic too.
  fmt::print("  lines left out by the limit on repeated lines: {} summaries (goal 0)\n", resumos);

  EXPECT_EQ(total.faltas, 0u) << Descrever(total);
  EXPECT_EQ(incompletas, 0u) << "rounds with datagrams given up";
  EXPECT_GT(errosNaQueda, 0);
  EXPECT_EQ(errosFora, 0) << (fora.empty() ? "" : fora.front());
  EXPECT_EQ(resumos, 0);
  EXPECT_EQ(Parar(SIGINT), 0);
}

// The invalid datagrams that get a WARNING line each, one kind per reason
// and port: what a flood can put in the log.
struct Invalido {
  const char* nome;
  std::uint16_t porta;
  std::vector<std::uint8_t> datagrama;
  const char* trecho;  // in its WARNING line
};

std::vector<Invalido> Invalidos() {
  std::vector<sim::Faixa> faixas(8);
  for (std::size_t j = 0; j < faixas.size(); ++j) faixas[j].byteFaixa = static_cast<std::uint8_t>(j);
  // CRC-invalid 8-lane samples: of the three ports' invalid datagrams the
  // most work for the server (the CRC over 404 bytes, the longest WARNING
  // line), on the receive thread that also takes the bulk of the fleet's
  // traffic.
  auto amostra = sim::MontarAmostra(7, InicioDaRodada(50), InicioDaRodada(50), 60, faixas).valor();
  amostra.back() ^= 0x5A;
  auto ocorrencia = sim::MontarOcorrencia(7, 1, InicioDaRodada(50));
  ocorrencia.back() ^= 0x5A;
  auto keepAlive = sim::MontarKeepAlive(7, 1, 12, 5, 13, 80);
  auto crcKeepAlive = keepAlive;
  crcKeepAlive.back() ^= 0x5A;
  const std::vector<std::uint8_t> curto(keepAlive.begin(), keepAlive.end() - 1);
  auto header = keepAlive;
  header[0] = 0x3E;
  return {
      {"sample CRC", sim::kPortaAmostra, amostra, "] - CRC Inválido de "},
      {"event CRC", sim::kPortaOcorrencia, ocorrencia, "] - CRC Inválido de "},
      {"keep-alive CRC", sim::kPortaKeepAlive, crcKeepAlive, "] - CRC Inválido recebido de "},
      {"keep-alive length", sim::kPortaKeepAlive, curto, "] - Pacote inválido ou header incorreto de "},
      {"keep-alive header", sim::kPortaKeepAlive, header, "] - Pacote inválido ou header incorreto de "},
  };
}

TEST_F(Resistencia, Enxurrada) {
  if (IsSkipped() || HasFatalFailure()) return;
  // A normal fleet, well below what devdb stores.
  const auto fase = [&](int n, std::chrono::milliseconds duracao) {
    auto o = Rodada(400, duracao, n);
    o.prazo = 1s;
    o.tentativas = 30;
    return o;
  };
  const sim::Resumo antes = Simular(fase(1, 8s));
  EsperarSilencio();
  // Every line up to here must outlive the flood in the log files.
  std::vector<std::string> linhasAntes;
  PorLinha(CaminhoConsole(), [&](const std::string& l) { linhasAntes.push_back(l); });

  // Every kind of invalid datagram with a line, each from a thread of its
  // own as fast as it can send: three on the keep-alive port, whose loop
  // takes more than the kernel's buffer holds.
  const std::vector<Invalido> invalidos = Invalidos();
  std::vector<std::unique_ptr<Enxurrada>> enxurradas;
  for (const Invalido& inv : invalidos) {
    Resultado<std::unique_ptr<Enxurrada>> aberta = Erro{"not opened"};
    NaUnidade([&] { aberta = Enxurrada::Abrir(e2e::kIpServidor, inv.porta, inv.datagrama); });
    ASSERT_TRUE(aberta) << inv.nome << ": " << aberta.erro().texto;
    enxurradas.push_back(std::move(aberta).valor());
  }
  std::vector<Enxurrada::Contagem> enviadas(enxurradas.size());
  const double floodDe = SegundosAgora();
  const auto inicio = Relogio::now();
  std::vector<std::thread> remetentes;
  for (std::size_t i = 0; i < enxurradas.size(); ++i)
    remetentes.emplace_back([&, i] { enviadas[i] = enxurradas[i]->Executar(); });
  const auto pararTodas = [&] {
    for (auto& e : enxurradas) e->Parar();
  };
  const sim::Resumo durante = Simular(fase(2, kEnxurrada - 2s), [&](std::chrono::milliseconds t, sim::Simulador&) {
    if (t >= kEnxurrada) pararTodas();
  });
  std::this_thread::sleep_until(inicio + kEnxurrada);
  pararTodas();
  for (auto& t : remetentes) t.join();
  const double floodAte = SegundosAgora();
  const sim::Resumo depois = Simular(fase(3, 8s));
  // The last interval's summaries come when it ends.
  std::this_thread::sleep_for(kRegraLimite.intervalo + 1s);
  ASSERT_TRUE(Rodando());

  const Conferencia c = Conferir(Juntar({antes, durante, depois}), kUnidades);

  // What the flood put in the log: its WARNING lines and the summaries of
  // what was left out, their bytes, and what the summaries count.
  std::uint64_t linhas = 0, bytes = 0, omitidas = 0;
  std::vector<std::string> resumosHonestos;
  const std::string kResumo(kTrechoOmitidas);
  PorLinha(CaminhoConsole(), [&](const std::string& linha) {
    const double t = SegundosDoCarimbo(linha);
    if (t < floodDe) return;
    // "...] - Linhas omitidas pelo limite de 200 a cada 10 s: N de <kind>"
    if (const auto r = linha.find(kResumo); r != std::string::npos) {
      if (linha.find("de datagrama inválido (", r) == std::string::npos) {
        resumosHonestos.push_back(linha);
        return;
      }
      omitidas += std::strtoull(linha.c_str() + linha.find(": ", r + kResumo.size()) + 2, nullptr, 10);
    } else if (std::none_of(invalidos.begin(), invalidos.end(),
                            [&](const Invalido& inv) { return linha.find(inv.trecho) != std::string::npos; })) {
      return;
    }
    ++linhas;
    bytes += linha.size() + 1;
  });

  // The log files: every line from before the flood still in them, the
  // banner first of all.
  const auto arquivo = [&](int n) {
    return DiretorioTrabalho() + "/" + kArquivoLog + (n == 0 ? "" : fmt::format(".{}", n));
  };
  std::vector<std::string> noLog;
  int arquivos = 0;
  for (int n = kBackupsLog; n >= 0; --n) {
    if (!std::filesystem::exists(arquivo(n))) continue;
    ++arquivos;
    EXPECT_LE(std::filesystem::file_size(arquivo(n)), static_cast<std::uintmax_t>(kBytesLog)) << arquivo(n);
    PorLinha(arquivo(n), [&](const std::string& l) { noLog.push_back(l); });
  }
  std::size_t guardadas = 0;
  while (guardadas < linhasAntes.size() && guardadas < noLog.size() && noLog[guardadas] == linhasAntes[guardadas])
    ++guardadas;
  const bool banner = !noLog.empty() && noLog.front().find("[Sistema] - ****") != std::string::npos;

  const double segundos = floodAte - floodDe;
  std::uint64_t enviadosTodos = 0;
  for (std::size_t i = 0; i < invalidos.size(); ++i) {
    const auto& e = enviadas[i];
    enviadosTodos += e.enviados;
    fmt::print("flood {:17}: {:.0f}/s sent for {:.1f} s ({}{})\n", invalidos[i].nome, e.enviados / e.segundos,
               e.segundos, e.enviados, e.erro.empty() ? "" : ", error " + e.erro);
  }
  const double recebidas = static_cast<double>(linhas + omitidas);
  fmt::print("  {:.0f} invalid datagrams/s sent, {:.0f}/s taken by the server ({:.0f} % of sent; logged lines plus "
             "those the summaries count as left out)\n",
             enviadosTodos / segundos, recebidas / segundos, 100 * recebidas / static_cast<double>(enviadosTodos));
  fmt::print("  the flood's log lines: {} ({} bytes = {:.3f} MiB; goal <= 1 MiB), {:.1f} bytes a second; "
             "logged / taken {:.5f}\n",
             linhas, bytes, bytes / 1048576.0, bytes / segundos, static_cast<double>(linhas) / std::max(recebidas, 1.0));
  fmt::print("  log files {} of {}; lines from before the flood still in them: {} of {}{}\n", arquivos, kBackupsLog + 1,
             guardadas, linhasAntes.size(), banner ? ", the banner first" : ", NO BANNER");
  fmt::print("  summaries of honest lines left out: {}\n", resumosHonestos.size());
  for (const auto& [nome, r] : {std::pair{"before", &antes}, std::pair{"during", &durante}, std::pair{"after", &depois}})
    fmt::print("  fleet {:6}: {} acknowledged, {} retransmissions, ack p50 {:.2f} ms p99 {:.2f} ms\n", nome,
               r->confirmados, r->retransmissoes, r->p50.count() / 1000.0, r->p99.count() / 1000.0);
  fmt::print("  ack p99 during / before {:.2f}, after / before {:.2f}; p50 during / before {:.2f}\n",
             Razao(durante.p99, antes.p99), Razao(depois.p99, antes.p99), Razao(durante.p50, antes.p50));

  EXPECT_GT(linhas, 0u);
  EXPECT_LE(bytes, 1048576u);
  EXPECT_TRUE(banner);
  EXPECT_EQ(guardadas, linhasAntes.size()) << "first line lost: "
                                           << (guardadas < linhasAntes.size() ? linhasAntes[guardadas] : "");
  EXPECT_TRUE(resumosHonestos.empty()) << resumosHonestos.front();
  for (const sim::Resumo* r : {&antes, &durante, &depois}) EXPECT_TRUE(r->Completo()) << sim::TextoResumo(*r);
  EXPECT_TRUE(c.Exata()) << Descrever(c);
  EXPECT_EQ(Parar(SIGINT), 0);
}

// One unit's valid keep-alive replayed from one address at 12 000 a second
// (anyone who can reach the port can do it; the CRC is no secret) beside a
// small honest fleet, and the same fleet without it, side by side. The
// replayed unit may hold only its share of the backlog: the honest units
// lose nothing, none of their datagrams is dropped, and their
// acknowledgements come about as fast as without the flood.
TEST_F(Resistencia, Repeticao) {
  if (IsSkipped() || HasFatalFailure()) return;
  constexpr int kHonestas = 20;
  constexpr std::uint8_t kRepetida = 200;  // not one of the honest units
  constexpr double kTaxaRepeticao = 12000;
  // Without the share the flood fills the whole backlog in about this long
  // (the unit's tasks run one at a time, a few thousand a second), so the
  // honest phase starts after it.
  constexpr auto kEnchimento = 12s;
  const auto fase = [&](int n) {
    auto o = Frota(kHonestas, 100, 100 * 15);
    o.inicio = InicioDaRodada(n);
    o.prazo = 1s;
    o.tentativas = 30;
    return o;
  };
  const sim::Resumo sem = Simular(fase(1));

  Resultado<std::unique_ptr<Enxurrada>> aberta = Erro{"not opened"};
  NaUnidade([&] {
    aberta =
        Enxurrada::Abrir(e2e::kIpServidor, sim::kPortaKeepAlive, sim::MontarKeepAlive(kRepetida, 1, 12, 5, 13, 80));
  });
  ASSERT_TRUE(aberta) << aberta.erro().texto;
  Enxurrada& enxurrada = *aberta.valor();
  Enxurrada::Contagem enviada;
  std::thread remetente([&] { enviada = enxurrada.Executar(kTaxaRepeticao); });
  std::this_thread::sleep_for(kEnchimento);
  const sim::Resumo com = Simular(fase(2));
  enxurrada.Parar();
  remetente.join();
  ASSERT_TRUE(Rodando());
  EsperarSilencio();

  const Conferencia c = Conferir(Juntar({sem, com}), kHonestas);

  // A valid datagram is dropped only with one of these lines: the whole
  // backlog's, or a unit's share's.
  const int filaCheia = LinhasNoConsole({" - WARNING - [", kTrechoFilaCheia});
  const auto [descartadasRepetida, parteOutras] = Descartes(kTrechoParteDaFila, std::to_string(kRepetida));

  const double porSegundo = enviada.segundos > 0 ? static_cast<double>(enviada.enviados) / enviada.segundos : 0;
  fmt::print(
      "replay: unit {}'s keep-alive sent {:.0f}/s for {:.1f} s ({}{}); {} of them dropped at its share "
      "({:.0f} %)\n",
      kRepetida, porSegundo, enviada.segundos, enviada.enviados, enviada.erro.empty() ? "" : ", error " + enviada.erro,
      descartadasRepetida,
      enviada.enviados > 0 ? 100.0 * static_cast<double>(descartadasRepetida) / static_cast<double>(enviada.enviados)
                           : 0);
  ImprimirHonestas("the replay", sem, com);
  const auto limite = std::max<std::chrono::microseconds>(2 * sem.p99, 10ms);
  fmt::print(
      "  ack p99 with / without {:.2f} (goal: at most {:.2f} ms, 2x or 10 ms); full-backlog lines {}, "
      "other units' share lines {}\n",
      Razao(com.p99, sem.p99), limite.count() / 1000.0, filaCheia, parteOutras);

  for (const sim::Resumo* r : {&sem, &com}) {
    EXPECT_TRUE(r->Completo()) << sim::TextoResumo(*r);
    EXPECT_EQ(r->retransmissoes, 0u) << sim::TextoResumo(*r);
  }
  EXPECT_TRUE(c.Exata()) << Descrever(c);
  EXPECT_EQ(filaCheia, 0);
  EXPECT_EQ(parteOutras, 0);
  EXPECT_GT(descartadasRepetida, 0u) << "the replay never reached its share: no figure";
  EXPECT_LE(com.p99, limite);
  EXPECT_EQ(Parar(SIGINT), 0);
}

// One address floods with valid distinct datagrams under 236 unit numbers
// (its keep-alives first, so each has its tables), beside 20 honest units
// from another address, and the same units without it, side by side. The
// flood's numbers may hold only their own shares of the backlog and the
// rest, and get the workers only in their turns: the honest units lose
// nothing (none of their datagrams is dropped, so none is sent again) and
// their acknowledgements come about as fast as without the flood. The
// figures are printed; what is asserted is what the honest units lose.
TEST_F(Resistencia, Endereco) {
  if (IsSkipped() || HasFatalFailure()) return;
  const bool semCota = [] {
    const char* v = std::getenv("TELVORA_SEM_COTA_ENDERECO");
    return v != nullptr && std::string_view(v) == "1";
  }();
  if (semCota) Reiniciar(true);
  if (HasFatalFailure()) return;
  constexpr int kHonestas = 20;
  constexpr int kPrimeiraInundada = 20;
  constexpr double kTaxaPorTipo = 10000;
  // Long enough for the flood to fill the backlog without the share: it
  // sends twice what the server stores (see kLatenciaBanco).
  constexpr auto kEnchimento = 15s;
  constexpr auto kLatenciaBanco = 2ms;
  // devdb keeps no request log (the flood's would fill the memory), and
  // answers each request late, as a database across a network does: the
  // server then stores about half of what the flood sends, and its
  // backlog comes under pressure, as on a server whose database is its
  // bottleneck. On its own, this machine's devdb stores nearly all of it.
  Banco().GuardarRequisicoes(0);
  Banco().Latencia(kLatenciaBanco);
  const std::vector<std::string> extra = EnderecosExtras(1);
  ASSERT_EQ(extra.size(), 1u);
  const auto fase = [&](int n) {
    auto o = Frota(kHonestas, 100, 100 * 15);
    o.bind = e2e::kIpUnidade;
    o.inicio = InicioDaRodada(n);
    o.prazo = 1s;
    o.tentativas = 30;
    return o;
  };
  const sim::Resumo sem = Simular(fase(1));

  auto inunda = Frota(kUnidades - kPrimeiraInundada, 2 * kTaxaPorTipo, UINT64_MAX);
  inunda.primeiraUnidade = kPrimeiraInundada;
  inunda.bind = extra[0];
  inunda.mistura = {0, 1, 0, 1};
  inunda.inicio = InicioDaRodada(60);
  inunda.duracao = std::chrono::duration_cast<std::chrono::milliseconds>(24h);
  inunda.aquecimento = 3s;
  inunda.tentativas = 1;
  inunda.prazo = 2s;
  inunda.guardarDesfechos = false;
  Resultado<std::unique_ptr<sim::Simulador>> aberta = Erro{"not opened"};
  NaUnidade([&] { aberta = sim::Simulador::Abrir(inunda); });
  ASSERT_TRUE(aberta) << aberta.erro().texto;
  sim::Simulador& frotaInunda = *aberta.valor();
  sim::Resumo inundou;
  std::thread remetente([&] { inundou = frotaInunda.Executar(nullptr); });
  // Meanwhile the honest units send their keep-alives (one every 2 s each),
  // as units do: their address is active all along.
  auto presentes = Frota(kHonestas, kHonestas / 2.0, UINT64_MAX);
  presentes.bind = e2e::kIpUnidade;
  presentes.mistura = {1, 0, 0, 0};
  presentes.duracao = std::chrono::duration_cast<std::chrono::milliseconds>(inunda.aquecimento + kEnchimento);
  presentes.guardarDesfechos = false;
  Simular(presentes);
  const sim::Resumo com = Simular(fase(2));
  // Twice: the flood's datagrams still waiting for an acknowledgement are
  // abandoned too, so its run ends now.
  frotaInunda.Parar();
  frotaInunda.Parar();
  remetente.join();
  ASSERT_TRUE(Rodando());
  EsperarSilencio();

  const Conferencia c = Conferir(Juntar({sem, com}), kHonestas);
  const int filaCheia = LinhasNoConsole({" - WARNING - [", kTrechoFilaCheia});
  const auto [descartadasInunda, outrosEnderecos] = Descartes(kTrechoParteDoEndereco, extra[0]);
  const int partesDeUnidade = LinhasNoConsole({" - WARNING - [", kTrechoParteDaFila});
  int partesHonestas = 0;
  for (int u = 0; u < kHonestas; ++u)
    partesHonestas += LinhasNoConsole({" - WARNING - [", fmt::format("{}{} cheia: ", kTrechoParteDaFila, u)});

  const double enviados = static_cast<double>(inundou.ocorrencias + inundou.amostras8);
  fmt::print(
      "one address ({}) for units {}-{}{}: {:.0f} events and 8-lane samples a second sent ({:.0f} in {:.1f} s), "
      "{} acknowledged within its 2 s, {} dropped at its share ({:.0f} %)\n",
      extra[0], kPrimeiraInundada, kUnidades - 1, semCota ? ", the server WITHOUT the share per address" : "",
      inundou.segundosEnvio > 0 ? enviados / inundou.segundosEnvio : 0, enviados, inundou.segundosEnvio,
      inundou.confirmados, descartadasInunda,
      enviados > 0 ? 100.0 * static_cast<double>(descartadasInunda) / enviados : 0);
  ImprimirHonestas("the flood", sem, com);
  const auto limite = std::max<std::chrono::microseconds>(2 * sem.p99, 10ms);
  fmt::print(
      "  ack p99 with / without {:.2f}: {:.2f} ms against the goal of at most {:.2f} ms (2x or 10 ms): {}; "
      "full-backlog lines {}, other addresses' share lines {}, units' share lines {}\n",
      Razao(com.p99, sem.p99), com.p99.count() / 1000.0, limite.count() / 1000.0,
      com.p99 <= limite ? "met" : "NOT MET", filaCheia, outrosEnderecos, partesDeUnidade);
  if (semCota) return;  // the figure before the share: nothing to hold it to

  for (const sim::Resumo* r : {&sem, &com}) {
    EXPECT_TRUE(r->Completo()) << sim::TextoResumo(*r);
    EXPECT_EQ(r->retransmissoes, 0u) << "an honest datagram dropped: " << sim::TextoResumo(*r);
  }
  EXPECT_TRUE(c.Exata()) << Descrever(c);
  EXPECT_EQ(partesHonestas, 0);
  EXPECT_EQ(outrosEnderecos, 0);
  EXPECT_GT(filaCheia + partesDeUnidade + static_cast<int>(descartadasInunda), 0)
      << "the flood never reached its shares: no figure";
  EXPECT_EQ(Parar(SIGINT), 0);
}

// The catch-up burst of the whole fleet, each unit from an address of its
// own, through the server with the share per address and through the
// comparison build without it, in turns (the machine's other work falls on
// both alike): nothing dropped, nothing lost, and the time to drain of each.
TEST_F(Resistencia, RajadaPorEndereco) {
  if (IsSkipped() || HasFatalFailure()) return;
  constexpr int kAmostras = 800;  // a unit's backlog: some 200 000 datagrams a run
  constexpr int kPares = 4;
  Banco().GuardarRequisicoes(0);
  const std::vector<std::string> enderecos = EnderecosExtras(kUnidades);
  ASSERT_EQ(enderecos.size(), static_cast<std::size_t>(kUnidades));

  std::vector<double> segundos[2];  // [0]: with the share, [1]: without
  for (int n = 0; n < 2 * kPares && !HasFatalFailure(); ++n) {
    const bool semCota = n % 2 == 1;
    Reiniciar(semCota);
    if (HasFatalFailure()) return;
    std::vector<sim::Opcoes> frotas;
    for (int u = 0; u < kUnidades; ++u) {
      auto o = Frota(1, 1, kAmostras);
      o.primeiraUnidade = u;
      o.bind = enderecos[u];
      o.mistura = {0, 0, 0, 1};
      o.inicio = InicioDaRodada(70 + n);
      o.janela = 4;
      o.prazo = 10s;
      o.tentativas = INT_MAX;
      frotas.push_back(o);
    }
    const sim::Resumo r = Juntar(Simular(frotas));
    const Conferencia c = Conferir(r, kUnidades);
    const int linhasDescarte = LinhasNoConsole({" - WARNING - [", kTrechoFilaCheia}) +
                               LinhasNoConsole({" - WARNING - [", kTrechoParteDaFila}) +
                               LinhasNoConsole({" - WARNING - [", kTrechoParteDoEndereco});
    segundos[semCota].push_back(r.segundos);
    fmt::print("  burst {} ({}): {} datagrams from {} addresses drained in {:.2f} s ({:.0f}/s), {} retransmitted, "
               "ack p99 {:.1f} ms, drop lines {}\n",
               n + 1, semCota ? "without the share per address" : "with the share per address   ", r.confirmados,
               kUnidades, r.segundos, r.segundos > 0 ? static_cast<double>(r.confirmados) / r.segundos : 0,
               r.retransmissoes, r.p99.count() / 1000.0, linhasDescarte);
    std::fflush(stdout);
    EXPECT_TRUE(r.Completo()) << sim::TextoResumo(r);
    EXPECT_EQ(r.confirmados, static_cast<std::uint64_t>(kUnidades) * kAmostras);
    EXPECT_TRUE(c.Exata()) << Descrever(c);
    EXPECT_EQ(linhasDescarte, 0);
    EsperarSilencio();
    EsvaziarTabelas();
  }
  const auto media = [](const std::vector<double>& v) {
    double t = 0;
    for (double x : v) t += x;
    return v.empty() ? 0 : t / static_cast<double>(v.size());
  };
  const double com = media(segundos[0]), sem = media(segundos[1]);
  fmt::print("burst from an address a unit: mean time to drain with the share per address {:.2f} s, without {:.2f} s: "
             "with / without {:.3f} (goal <= 1.1); best of each {:.2f} / {:.2f} s = {:.3f}\n",
             com, sem, sem > 0 ? com / sem : 0, *std::min_element(segundos[0].begin(), segundos[0].end()),
             *std::min_element(segundos[1].begin(), segundos[1].end()),
             *std::min_element(segundos[0].begin(), segundos[0].end()) /
                 *std::min_element(segundos[1].begin(), segundos[1].end()));
  EXPECT_EQ(Parar(SIGINT), 0);
}

// Forged sources, any number of them: valid distinct 8-lane samples under
// the unit numbers no honest unit uses (120-255) at 20 000 a second from
// 900, 1 100, 5 000 and 65 000 forged source addresses, devdb answering
// each request 2 ms late so that the flood is twice what the server
// stores, beside 120 honest units, each from an address of its own, in
// six groups of 20 (5 datagrams a second, one every 20 s and one every
// 60 s, started before the flood and 10 s into it). First the same groups
// without a flood: their baseline. Each case on a new start of the server,
// so the groups after the flood are newcomers to it. What must hold: no
// honest datagram given up, everything acknowledged stored once; the p99
// of each group against max(2x its baseline, 50 ms) is printed.
// TELVORA_FORJADAS_BINARIO runs it against another build (an earlier one:
// the figures before), without holding it to anything;
// TELVORA_FORJADAS_SEGUNDOS sets the flood's length (default 100 s).
TEST_F(Resistencia, Forjadas) {
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string outro = BinarioDeComparacao();
  if (!outro.empty()) Reiniciar(outro);
  if (HasFatalFailure()) return;
  std::chrono::seconds duracao = 100s;
  if (const char* v = std::getenv("TELVORA_FORJADAS_SEGUNDOS")) duracao = std::chrono::seconds(std::max(20, std::atoi(v)));
  Banco().GuardarRequisicoes(0);
  Banco().Latencia(2ms);
  std::vector<std::uint8_t> alheios;
  for (int u = kHonestasForjadas; u < kUnidades; ++u) alheios.push_back(static_cast<std::uint8_t>(u));
  constexpr double kTaxa = 20000;
  constexpr auto kAntes = 5s, kDepois = 10s;

  const Corrida base = CorrerForjadas(85, 0, 0, {}, kAntes, kDepois, duracao);
  std::vector<sim::Resumo> referencia = base.grupos;
  ASSERT_EQ(referencia.size(), 6u);
  ImprimirGrupos("forged sources, baseline without a flood", base, referencia);
  EXPECT_TRUE(Conferir(Juntar(base.grupos), kHonestasForjadas).Exata());
  EsperarSilencio();
  EsvaziarTabelas(kHonestasForjadas);
  int rodada = 86;
  for (const std::uint32_t origens : {900u, 1100u, 5000u, 65000u}) {
    Reiniciar(outro);
    if (HasFatalFailure()) return;
    const std::uint64_t antes = DescartadasNoConsole();
    const Corrida c = CorrerForjadas(rodada++, origens, kTaxa, alheios, kAntes, kDepois, duracao);
    ASSERT_TRUE(Rodando());
    EsperarSilencio();
    const std::string caso =
        fmt::format("{} forged sources under units {}-255{}", origens, kHonestasForjadas,
                    outro.empty() ? "" : ", the server " + outro);
    ImprimirGrupos(caso.c_str(), c, referencia);
    fmt::print("  the server dropped {} valid datagrams unacknowledged (its drop lines)\n",
               DescartadasNoConsole() - antes);
    const Conferencia conf = Conferir(Juntar(c.grupos), kHonestasForjadas);
    if (outro.empty()) {
      for (const sim::Resumo& r : c.grupos) EXPECT_TRUE(r.Completo()) << caso << ": " << sim::TextoResumo(r);
      EXPECT_TRUE(conf.Exata()) << caso << ": " << Descrever(conf);
      EXPECT_GT(c.forjadas.enviados, 0u);
      // Another build may have made no tables for the units it dropped
      // every datagram of; each case has instants of its own anyway.
      EsvaziarTabelas();
    }
  }
  EXPECT_EQ(Parar(SIGINT), 0);
}

// The forged flood under the honest units' own numbers (0-119), from
// 5 000 forged sources at 20 000 a second, devdb 2 ms late. The groups
// started before the flood have sent for 70 s, more than kProvaCasa, so
// each unit's address is its home: the flood is the units' traffic from
// elsewhere and may take only the rest. The groups started after it are
// newcomers whose numbers the flood used first: at the UDP level nothing
// tells them from the flood, and their figures are printed, not held to
// anything (see Runtime's design).
TEST_F(Resistencia, ForjadasComOsNumerosDasHonestas) {
  if (IsSkipped() || HasFatalFailure()) return;
  Banco().GuardarRequisicoes(0);
  Banco().Latencia(2ms);
  std::vector<std::uint8_t> numeros;
  for (int u = 0; u < kHonestasForjadas; ++u) numeros.push_back(static_cast<std::uint8_t>(u));
  const Corrida base = CorrerForjadas(94, 0, 0, {}, 70s, 10s, 60s);
  ImprimirGrupos("forged sources under the honest numbers, baseline without a flood", base, base.grupos);
  EsperarSilencio();
  EsvaziarTabelas(kHonestasForjadas);
  Reiniciar(std::string());
  if (HasFatalFailure()) return;
  const Corrida c = CorrerForjadas(95, 5000, 20000, numeros, 70s, 10s, 60s);
  ASSERT_TRUE(Rodando());
  EsperarSilencio();
  ImprimirGrupos("5000 forged sources under the honest units' own numbers 0-119", c, base.grupos);
  fmt::print("  the server dropped {} valid datagrams unacknowledged (its drop lines)\n", DescartadasNoConsole());
  for (int g = 0; g < 3; ++g) EXPECT_TRUE(c.grupos[g].Completo()) << kGrupos[g].nome << ": " << sim::TextoResumo(c.grupos[g]);
  // The flood's samples under the honest numbers are stored too: only
  // what was acknowledged to the units is checked.
  const Conferencia conf = Conferir(Juntar(c.grupos), kHonestasForjadas);
  EXPECT_EQ(conf.faltas, 0u) << Descrever(conf);
  EXPECT_EQ(Parar(SIGINT), 0);
}

// A site of 20 units behind one address (a NAT) at 200 datagrams a second
// together, beside 300 forged sources flooding units 20-255 at 20 000 a
// second, devdb 2 ms late: the site has its 20 units' shares and turns,
// and gives up nothing.
TEST_F(Resistencia, SitioAtrasDeUmEndereco) {
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string outro = BinarioDeComparacao();
  if (!outro.empty()) Reiniciar(outro);
  if (HasFatalFailure()) return;
  Banco().GuardarRequisicoes(0);
  Banco().Latencia(2ms);
  const auto sitio = [&](int rodada) {
    auto o = Frota(20, 200, 200 * 30);
    o.mistura = {0, 1, 0, 1};
    o.inicio = InicioDaRodada(rodada);
    o.prazo = 1s;
    o.tentativas = 5;
    return o;
  };
  const sim::Resumo sem = Simular(sitio(97));
  Forjada::Opcoes f;
  f.primeiraOrigem = kPrimeiraForjada;
  f.origens = 300;
  for (int u = 20; u < kUnidades; ++u) f.unidades.push_back(static_cast<std::uint8_t>(u));
  f.inicio = InicioDaRodada(99);
  std::unique_ptr<Forjada> forjada = AbrirForjada(f);
  ASSERT_TRUE(forjada);
  Enxurrada::Contagem enviadas;
  std::thread remetente([&] {
    forjada->EnviarKeepAlives();
    enviadas = forjada->Executar(20000);
  });
  std::this_thread::sleep_for(10s);  // the flood fills the backlog first
  const sim::Resumo com = Simular(sitio(98));
  forjada->Parar();
  remetente.join();
  ASSERT_TRUE(Rodando());
  EsperarSilencio();
  fmt::print("site of 20 units behind one address{}: 300 forged sources sent {:.0f} samples/s for {:.1f} s\n",
             outro.empty() ? "" : ", the server " + outro,
             enviadas.segundos > 0 ? static_cast<double>(enviadas.enviados) / enviadas.segundos : 0,
             enviadas.segundos);
  ImprimirHonestas("the forged flood", sem, com);
  fmt::print("  the server dropped {} valid datagrams unacknowledged (its drop lines)\n", DescartadasNoConsole());
  if (!outro.empty()) return;
  EXPECT_TRUE(com.Completo()) << sim::TextoResumo(com);
  const Conferencia conf = Conferir(Juntar({sem, com}), 20);
  EXPECT_TRUE(conf.Exata()) << Descrever(conf);
  EXPECT_EQ(Parar(SIGINT), 0);
}

}  // namespace
}  // namespace telvora::carga

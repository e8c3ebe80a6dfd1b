// telvora-carga: the end-to-end figures of docs/benchmarks.md, measured
// side by side in one run against one devdb, so that only their ratios
// matter and not how fast this machine is:
//
//   - 8-lane sample datagrams stored per second, fleet of 256 units ->
//     telvora -> devdb, against devdb's own limit for the same three
//     statements per datagram sent straight through the pool on 60 threads
//     from telvora's network namespace (each end-to-end run between two
//     direct ones, against their mean);
//   - telvora's CPU time (user and system, from /proc) per stored datagram
//     in those end-to-end runs, against the CPU time the direct pool
//     client's own threads spend per datagram on the same three
//     statements (devdb's threads, in this same process, left out): what
//     telvora adds to the driver's work;
//   - acknowledgement latency p50/p99 at half that limit, against the time
//     of those three statements one after another on an idle database, and
//     against the same three sent straight through the pool at that rate
//     (what devdb's own queueing costs at half load);
//   - telvora's resident peak idle and after the full load.
// Each figure is measured kRodadas times and the median is given last.
//
// The three statements are not written here: they are captured from devdb
// as telvora sends them for one datagram, and replayed with each
// datagram's unit and instant, so the limit is that of exactly the work
// telvora asks for. Every measured run starts from empty sample tables.
// devdb's request log is off after the capture: it is a test's window,
// not part of the server being measured.
//
// A GoogleTest program because it drives the real binary through the
// end-to-end harness (network namespaces: run as root); it fails when a
// run cannot be made, never because a figure misses its target.
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "limite.h"

namespace telvora::carga {
namespace {

using namespace std::chrono_literals;
using Relogio = std::chrono::steady_clock;

// Per throughput run: 39 instants of every unit, some 10 s at devdb's limit
// on a 15-core machine.
constexpr int kDatagramas = 10000;
// Each half-load run.
constexpr auto kMeiaCarga = 5s;
// Every figure is measured this many times; the machine's other work moves
// single runs.
constexpr int kRodadas = 3;
// Against the yardstick: each unit keeps this many samples waiting (as the
// catch-up burst does), and this many datagrams a run (some 5 s).
constexpr int kJanela = 4;
constexpr std::uint64_t kDatagramasJanela = 256 * 300;

class Medida : public TesteLimite {
 protected:
  // Datagrams due at `taxa` a second, replayed on `threads` threads, each
  // timed from when it was due to its third statement's answer: p50 and
  // p99 in milliseconds. `taxa` 0: each right after the one before, timed
  // from its own start; on one thread, the round trips of an idle database.
  std::pair<double, double> Ritmado(int threads, double taxa, int total, std::int64_t base) {
    EsvaziarTabelas();
    std::vector<std::vector<std::chrono::microseconds>> tempos(static_cast<std::size_t>(threads));
    std::atomic<int> proxima{0}, numero{0};
    const auto inicio = Relogio::now() + 100ms;
    NasThreads(threads, [&] {
      auto& meus = tempos[static_cast<std::size_t>(numero++)];
      for (int i; (i = proxima++) < total;) {
        const auto devido = taxa > 0 ? inicio + std::chrono::duration_cast<Relogio::duration>(
                                                    std::chrono::duration<double>(i / taxa))
                                     : Relogio::now();
        std::this_thread::sleep_until(devido);
        Replicar(i, base);
        meus.push_back(std::chrono::duration_cast<std::chrono::microseconds>(Relogio::now() - devido));
      }
    });
    EXPECT_EQ(falhas_.load(), 0);
    std::vector<std::chrono::microseconds> todos;
    for (const auto& t : tempos) todos.insert(todos.end(), t.begin(), t.end());
    return {sim::Percentil(todos, 0.50).count() / 1000.0, sim::Percentil(todos, 0.99).count() / 1000.0};
  }

  // The fleet of 256 units sending 8-lane samples only, `total` of them at
  // `taxa` a second; its first instant `base` seconds after 2000. With
  // `cpu`, telvora's CPU seconds during the fleet's run.
  // `janela` above 0: no rate, each unit keeps that many waiting.
  sim::Resumo Amostras(double taxa, std::uint64_t total, std::int64_t base, double* cpu = nullptr, int janela = 0) {
    EsvaziarTabelas();
    auto opcoes = Frota(kUnidades, taxa, total);
    opcoes.janela = janela;
    opcoes.mistura = {0, 0, 0, 1};
    opcoes.inicio = sim::InstanteDe(base);
    // No retransmission: a datagram waiting behind the backlog would be
    // handled twice.
    opcoes.prazo = 60s;
    opcoes.tentativas = 1;
    opcoes.guardarDesfechos = false;
    const double antes = CpuDoServidor();
    sim::Resumo resumo = Simular(opcoes);
    if (cpu) *cpu = CpuDoServidor() - antes;
    return resumo;
  }

  // The pool, the captured statements, and the opening keep-alive round of
  // every unit: telvora's pool as warm as the direct one, each unit's
  // tables made and its status row in place, as every measured run needs.
  void Preparar() {
    ASSERT_NO_FATAL_FAILURE(AbrirPool());
    ASSERT_NO_FATAL_FAILURE(Capturar());
    Banco().GuardarRequisicoes(0);
    auto aquecimento = Frota(kUnidades, 2000, kUnidades);
    aquecimento.mistura = {1, 0, 0, 0};
    Simular(aquecimento);
  }
};

TEST_F(Medida, Figuras) {
  if (IsSkipped() || HasFatalFailure()) return;
  const Memoria ociosa = MemoriaDoServidor();
  ASSERT_NO_FATAL_FAILURE(Preparar());

  // Each run its own instants, a year apart.
  std::int64_t base = 10;
  const auto proximaBase = [&base] { return 366LL * 86400 * base++; };
  fmt::print("telvora-carga: {} units, 8-lane samples, {} rounds (median last)\n", kUnidades, kRodadas);

  // Every end-to-end run between two direct ones, against their mean: the
  // machine's other work changes both alike.
  fmt::print("  stored a second, end to end / devdb's limit through the pool on {} threads ({} datagrams a run)\n",
             kThreads, kDatagramas);
  // CPU per datagram: telvora's in each end-to-end run against the direct
  // client's, the mean of the two runs around it.
  std::vector<Direto> diretos{Limite(proximaBase(), kDatagramas)};
  std::vector<double> limites{diretos.back().porSegundo}, razoesVazao, razoesCpu;
  std::vector<std::string> linhasCpu;
  for (int r = 0; r < kRodadas; ++r) {
    double cpu = 0;
    const sim::Resumo cheia = Amostras(1.25 * limites.back(), kDatagramas, proximaBase(), &cpu);
    EXPECT_EQ(cheia.confirmados, static_cast<std::uint64_t>(kDatagramas)) << sim::TextoResumo(cheia);
    diretos.push_back(Limite(proximaBase(), kDatagramas));
    limites.push_back(diretos.back().porSegundo);
    const double limite = (limites[r] + limites[r + 1]) / 2;
    const double fimAFim = cheia.segundos > 0 ? static_cast<double>(cheia.confirmados) / cheia.segundos : 0;
    razoesVazao.push_back(fimAFim / limite);
    fmt::print("    {:.0f}/s / {:.0f}/s = {:.2f}\n", fimAFim, limite, razoesVazao.back());
    const double cpuDireto = (diretos[r].cpuPorDatagrama + diretos[r + 1].cpuPorDatagrama) / 2;
    const double cpuTelvora = cheia.confirmados > 0 ? cpu / static_cast<double>(cheia.confirmados) : 0;
    razoesCpu.push_back(cpuTelvora / cpuDireto);
    linhasCpu.push_back(fmt::format("    {:.1f} us / {:.1f} us = {:.2f}", cpuTelvora * 1e6, cpuDireto * 1e6,
                                    razoesCpu.back()));
  }
  fmt::print("    ratio {:.2f} (target >= 0.90)\n", Mediana(razoesVazao));
  fmt::print("  CPU per stored datagram, telvora (user + system) / the direct pool client's threads, same runs\n");
  for (const auto& linha : linhasCpu) fmt::print("{}\n", linha);
  fmt::print("    ratio {:.2f} (target <= 1.25)\n", Mediana(razoesCpu));
  const Memoria aposCarga = MemoriaDoServidor();

  const double meia = Mediana(limites) / 2;
  const int totalMeia = static_cast<int>(meia * std::chrono::duration<double>(kMeiaCarga).count());
  fmt::print(
      "  at half the limit ({:.0f}/s): ack latency end to end, and the three statements straight through the "
      "pool,\n  against the three on an idle database (p50)\n",
      meia);
  std::vector<double> razoes99, razoes50, razoesPool;
  for (int r = 0; r < kRodadas; ++r) {
    const auto [ociosa50, ociosa99] = Ritmado(1, 0, 1000, proximaBase());
    const auto [pool50, pool99] = Ritmado(kThreads, meia, totalMeia, proximaBase());
    const sim::Resumo metade = Amostras(meia, static_cast<std::uint64_t>(totalMeia), proximaBase());
    EXPECT_TRUE(metade.Completo()) << sim::TextoResumo(metade);
    const double p50 = metade.p50.count() / 1000.0, p99 = metade.p99.count() / 1000.0;
    razoes99.push_back(p99 / ociosa50);
    razoes50.push_back(p50 / ociosa50);
    razoesPool.push_back(p99 / pool99);
    fmt::print(
        "    idle p50 {:.3f} ms (p99 {:.3f}); end to end p50 {:.3f} ms, p99 {:.3f} ms = {:.2f} x idle; "
        "pool p50 {:.3f} ms, p99 {:.3f} ms = {:.2f} x end-to-end p99\n",
        ociosa50, ociosa99, p50, p99, razoes99.back(), pool50, pool99, 1 / razoesPool.back());
  }
  fmt::print(
      "    ratio end-to-end p99 / idle p50 {:.2f} (target < 2.00); end-to-end p50 / idle p50 {:.2f}; "
      "end-to-end p99 / pool p99 {:.2f}\n",
      Mediana(razoes99), Mediana(razoes50), Mediana(razoesPool));

  fmt::print("  telvora resident peak: idle {:.1f} MiB, after the full-load runs {:.1f} MiB ({:.2f} x idle)\n",
             MiB(ociosa.pico), MiB(aposCarga.pico),
             static_cast<double>(aposCarga.pico) / static_cast<double>(ociosa.pico));
  fmt::print("  lines left out by the limit on repeated lines: {} summaries (goal 0)\n", ResumosDeOmitidas());
  EXPECT_EQ(ResumosDeOmitidas(), 0);
  EXPECT_EQ(Parar(SIGINT), 0);
}

// Against the lean client of the yardstick (TELVORA_REGUA names its C
// source, kept outside the project; skipped without it): the fleet, each
// unit keeping kJanela samples waiting, as fast as telvora answers, between
// two runs of the yardstick's three statements on 60 threads, every round
// from empty tables. Two ratios a round, the median last: telvora's whole
// CPU (user + system) a stored datagram against the yardstick's whole CPU a
// datagram, and the rate stored end to end against the yardstick's.
TEST_F(Medida, Regua) {
  if (IsSkipped() || HasFatalFailure()) return;
  const char* fonte = FonteDaRegua();
  if (fonte == nullptr) GTEST_SKIP() << "TELVORA_REGUA names no yardstick source";
  const std::string programa = CompilarRegua(fonte);
  ASSERT_FALSE(programa.empty());
  ASSERT_NO_FATAL_FAILURE(Preparar());
  std::int64_t base = 10;
  fmt::print("telvora-carga: {} units keeping {} 8-lane samples waiting, against the yardstick on {} threads, "
             "{} rounds (median last)\n",
             kUnidades, kJanela, kThreads, kRodadas);
  std::vector<Direto> reguas{Regua(programa, kSegundosRegua)};
  std::vector<double> razoesCpu, razoesVazao;
  for (int r = 0; r < kRodadas; ++r) {
    double cpu = 0;
    const sim::Resumo cheia = Amostras(0, kDatagramasJanela, 366LL * 86400 * base++, &cpu, kJanela);
    EXPECT_EQ(cheia.confirmados, kDatagramasJanela) << sim::TextoResumo(cheia);
    reguas.push_back(Regua(programa, kSegundosRegua));
    const double cpuRegua = (reguas[r].cpuPorDatagrama + reguas[r + 1].cpuPorDatagrama) / 2;
    const double limite = (reguas[r].porSegundo + reguas[r + 1].porSegundo) / 2;
    const double cpuTelvora = cheia.confirmados > 0 ? cpu / static_cast<double>(cheia.confirmados) : 0;
    const double fimAFim = cheia.segundos > 0 ? static_cast<double>(cheia.confirmados) / cheia.segundos : 0;
    razoesCpu.push_back(cpuTelvora / cpuRegua);
    razoesVazao.push_back(fimAFim / limite);
    fmt::print("    CPU a datagram {:.1f} us / {:.1f} us = {:.2f}; stored {:.0f}/s / {:.0f}/s = {:.2f}\n",
               cpuTelvora * 1e6, cpuRegua * 1e6, razoesCpu.back(), fimAFim, limite, razoesVazao.back());
  }
  fmt::print("  CPU a stored datagram, telvora's whole process / the yardstick's: ratio {:.2f} (target <= 1.00)\n",
             Mediana(razoesCpu));
  fmt::print("  stored a second, end to end / the yardstick's: ratio {:.2f} (target >= 0.90)\n",
             Mediana(razoesVazao));
  EXPECT_EQ(Parar(SIGINT), 0);
}

// devdb's limit alone, kRodadas runs: run it from two builds one after the
// other (--gtest_filter=Medida.LimiteDoBanco), again and again, to set one
// devdb against another on an equally busy machine.
TEST_F(Medida, LimiteDoBanco) {
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_NO_FATAL_FAILURE(Preparar());
  std::int64_t base = 10;
  std::vector<double> limites, cpus;
  for (int r = 0; r < kRodadas; ++r) {
    const Direto d = Limite(366LL * 86400 * base++, kDatagramas);
    limites.push_back(d.porSegundo);
    cpus.push_back(d.cpuDoBanco);
    fmt::print("  devdb's limit: {:.0f}/s; CPU a datagram: devdb {:.1f} us, the client {:.1f} us\n", d.porSegundo,
               d.cpuDoBanco * 1e6, d.cpuPorDatagrama * 1e6);
  }
  fmt::print("  median {:.0f}/s; devdb's CPU a datagram {:.1f} us\n", Mediana(limites), Mediana(cpus) * 1e6);
  EXPECT_EQ(Parar(SIGINT), 0);
}

// A slow and lossy link between telvora and devdb: a second path beside
// the veth pair, tap tA in telvora's namespace through a vde hub and
// wirefilter to tap tB in devdb's, 5 ms +- 2 ms each way and 1 % of the
// packets lost each way. Only the database's traffic takes it (devdb is
// reached at 10.214.0.2 over it); the units' datagrams stay on the veth.
class MedidaNoEnlace : public Medida {
 protected:
  static constexpr const char* kIpBancoNoEnlace = "10.214.0.2";

  void AjustarBanco(devdb::Opcoes& opcoes) override { opcoes.endereco = "0.0.0.0"; }

  void TearDown() override {
    // The hub and the filter's session, by the pids they wrote.
    for (const char* arquivo : {"/vde.pid", "/wirefilter.sid"}) {
      int pid = 0;
      std::ifstream(DiretorioTrabalho() + arquivo) >> pid;
      if (pid > 1) ::kill(std::string_view(arquivo) == "/vde.pid" ? pid : -pid, SIGTERM);
    }
    Medida::TearDown();
  }

  static bool rodar(const std::string& comando) { return std::system(comando.c_str()) == 0; }

  // Builds the path and starts telvora again with DB_SERVER over it.
  void MontarEnlace() {
    const std::string pasta = DiretorioTrabalho();
    const std::string noServidor = fmt::format("nsenter --net=/proc/{}/ns/net", Pid());
    const std::string naUnidade = fmt::format("ip netns exec {}", NamespaceDaUnidade());
    ASSERT_TRUE(rodar(fmt::format("{} vde_switch --daemon --hub --tap tA --sock {}/vde --pidfile {}/vde.pid "
                                  "</dev/null >{}/vde.log 2>&1",
                                  noServidor, pasta, pasta, pasta)));
    ASSERT_TRUE(rodar(fmt::format("{} setsid -f sh -c 'echo $$ > {}/wirefilter.sid; sleep infinity | "
                                  "exec wirefilter -v {}/vde:tap://tB -d 5+2 -l 1' </dev/null >{}/wirefilter.log 2>&1",
                                  naUnidade, pasta, pasta, pasta)));
    // The filter makes tB once it has joined the hub.
    bool pronta = false;
    for (int i = 0; i < 100 && !pronta; ++i) {
      pronta = rodar(fmt::format("{} ip link show tB >/dev/null 2>&1", naUnidade));
      if (!pronta) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(pronta) << "wirefilter made no tap tB";
    ASSERT_TRUE(rodar(fmt::format("{} ip addr add 10.214.0.1/24 dev tA && {} ip link set tA up", noServidor,
                                  noServidor)));
    ASSERT_TRUE(rodar(fmt::format("{} ip addr add {}/24 dev tB && {} ip link set tB up", naUnidade,
                                  kIpBancoNoEnlace, naUnidade)));
    ASSERT_EQ(Parar(SIGINT), 0);
    e2e::Partida p;
    p.ambiente = {{"DB_SERVER", fmt::format("{},{}", kIpBancoNoEnlace, Banco().Porta())}};
    IniciarServidor(p);
    ASSERT_TRUE(EsperarLinha("Monitorando Amostras na porta 10026...", 60s));
    hostDaRegua_ = kIpBancoNoEnlace;
  }
};

// The slow and lossy link: throughput beside the yardstick over the same
// link, and a mixed fleet with the units' ten tries every 2 s, whose
// acknowledgements must all stand for records stored exactly once, with no
// ERROR line. Needs TELVORA_REGUA and Debian's vde-switch and
// vde-wirefilter.
TEST_F(MedidaNoEnlace, EnlaceLentoComPerdas) {
  if (IsSkipped() || HasFatalFailure()) return;
  const char* fonte = FonteDaRegua();
  if (fonte == nullptr) GTEST_SKIP() << "TELVORA_REGUA names no yardstick source";
  if (!rodar("command -v vde_switch >/dev/null && command -v wirefilter >/dev/null"))
    GTEST_SKIP() << "vde_switch or wirefilter is not installed";
  const std::string programa = CompilarRegua(fonte);
  ASSERT_FALSE(programa.empty());
  ASSERT_NO_FATAL_FAILURE(MontarEnlace());
  ASSERT_NO_FATAL_FAILURE(Preparar());
  constexpr std::uint64_t kDatagramasNoEnlace = 256 * 20;
  fmt::print("telvora-carga: the database over 5 ms +- 2 ms and 1 % loss each way; {} units keeping {} 8-lane "
             "samples waiting, against the yardstick on {} threads over the same link, {} rounds (median last)\n",
             kUnidades, kJanela, kThreads, kRodadas);
  std::int64_t base = 10;
  std::vector<Direto> reguas{Regua(programa, kSegundosRegua)};
  std::vector<double> razoes;
  for (int r = 0; r < kRodadas; ++r) {
    const sim::Resumo cheia = Amostras(0, kDatagramasNoEnlace, 366LL * 86400 * base++, nullptr, kJanela);
    EXPECT_EQ(cheia.confirmados, kDatagramasNoEnlace) << sim::TextoResumo(cheia);
    reguas.push_back(Regua(programa, kSegundosRegua));
    const double limite = (reguas[r].porSegundo + reguas[r + 1].porSegundo) / 2;
    const double fimAFim = cheia.segundos > 0 ? static_cast<double>(cheia.confirmados) / cheia.segundos : 0;
    razoes.push_back(fimAFim / limite);
    fmt::print("    stored {:.0f}/s / the yardstick's {:.0f}/s = {:.2f}\n", fimAFim, limite, razoes.back());
  }
  fmt::print("  stored a second over the link, end to end / the yardstick's: ratio {:.2f}\n", Mediana(razoes));

  // Stored tables from the rounds above are the fleet's own units'; the
  // mixed fleet starts on empty ones.
  EsvaziarTabelas();
  auto mista = Frota(50, 200, 200 * 15);
  mista.inicio = sim::InstanteDe(366LL * 86400 * base++);
  mista.prazo = 2s;
  mista.tentativas = 10;
  const sim::Resumo resumo = Simular(mista);
  const Conferencia c = Conferir(resumo, 50);
  const int erros = LinhasNoConsole({" - ERROR - ["});
  fmt::print("  a mixed fleet of 50 units at 200/s over the link:\n{}{}\n  ERROR lines: {}\n",
             sim::TextoResumo(resumo), Descrever(c), erros);
  EXPECT_TRUE(resumo.Completo()) << sim::TextoResumo(resumo);
  EXPECT_EQ(c.faltas, 0u) << Descrever(c);
  EXPECT_EQ(erros, 0);
  EXPECT_EQ(Parar(SIGINT), 0);
}

}  // namespace
}  // namespace telvora::carga

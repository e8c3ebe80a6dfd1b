// Load and fault runs of the real binary: a simulated fleet against telvora
// and devdb, and afterwards every acknowledgement the fleet received held
// against the tables. CTest runs the short versions; scripts/carga runs the
// same with TELVORA_CARGA=longa, bigger and longer, and prints their figures.
//
// The rates stay below what devdb itself can store, and the overload run
// never gives a datagram up: a unit that gives one up while its
// acknowledgement is still on its way may take that late acknowledgement
// for a newer datagram with the same CRC (acknowledgements carry nothing
// else), and the record would then list as acknowledged what was never
// stored.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "frota.h"
#include "recursos.h"

namespace telvora::carga {
namespace {

using namespace std::chrono_literals;
using Relogio = std::chrono::steady_clock;

// The server's resident peak in the overload run stays under this. The
// backlog holds at most 100 000 datagrams, each a copy of at most 418 bytes
// in a task of about 150 bytes more: some 55 MiB on top of an idle server
// (about 10 MiB) and the heap its 60 workers and 60 connections keep. A
// sanitizer build adds its shadow memory and its quarantine of freed
// blocks, hence its own bound.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kLimiteMemoriaKiB = 1536 * 1024;
#else
constexpr long kLimiteMemoriaKiB = 256 * 1024;
#endif

// The fleets' opening keep-alive round (Opcoes::aquecimento) comes before
// their first new datagram.
constexpr auto kAquecimento = 1s;

class Carga : public TesteFrota {
 protected:
  void SetUp() override {
    TesteFrota::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The driver's settings folders go into the working directory, where
    // a run can count what a killed server leaves behind and TearDown
    // removes it.
    temporaria_ = DiretorioTrabalho() + "/tmp";
    std::filesystem::create_directory(temporaria_);
    partida_.ambiente = {{"TMPDIR", temporaria_}};
    IniciarFrota(partida_);
  }

  // Units below `unidades` whose keep-alive has not been handled yet: no
  // status row, or no event table (the last thing the keep-alive makes).
  int NaoApresentadas(int unidades) {
    std::set<long> comLinha;
    if (const auto status = Banco().LerTabela("RK3_Status")) {
      for (const auto& linha : status->linhas)
        if (linha.at(0)) comLinha.insert(std::strtol(linha.at(0)->c_str(), nullptr, 10));
    }
    int faltam = 0;
    for (int u = 0; u < unidades; ++u)
      faltam += !comLinha.contains(u) || !Banco().LerTabela(fmt::format("RK3_{}_Ocorrencia", u));
    return faltam;
  }

  // Folders left in the server's temporary folder.
  int PastasTemporarias() const {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(temporaria_)) n += e.is_directory();
    return n;
  }

  // The figures of a long run.
  void Relatar(const sim::Resumo& resumo, const Conferencia& c) {
    if (kLonga) fmt::print("{}{}\n", sim::TextoResumo(resumo), Descrever(c));
  }

  // The whole fleet, each unit keeping a window of datagrams waiting (no
  // rate), against statements of 2 ms: the server's backlog stays full
  // whatever the machine's speed.
  static constexpr int kUnidadesComFila = 256;
  sim::Opcoes FrotaComFila() {
    Banco().Latencia(2ms);
    sim::Opcoes opcoes = Frota(kUnidadesComFila, 0, UINT64_MAX);
    opcoes.janela = 16;
    return opcoes;
  }

  // Runs the fleet, sends `sinal` a while into it and stops the fleet; then
  // the stop's lines and the acknowledgements: exit status 0, one shutdown
  // line, no ERROR after it, between resumos.first and resumos.second lines
  // counting what the stop cut short, and nothing acknowledged unstored.
  // `antes` runs just before the request. Result: the console from the
  // shutdown line on.
  std::string PararSobCarga(const sim::Opcoes& opcoes, int unidades, int sinal, std::pair<int, int> resumos,
                            const std::function<void()>& antes = {}) {
    const auto pedido = kAquecimento + (kLonga ? 20s : 1s);
    std::optional<int> status;
    std::string atrasado;
    const sim::Resumo resumo = Simular(opcoes, [&](std::chrono::milliseconds t, sim::Simulador& frota) {
      if (status || t < pedido) return;
      // The request comes once every unit has been introduced: a keep-alive
      // still waiting then is cut off with its status row unwritten, which
      // is no acknowledgement lost but would read as one below.
      if (const int faltam = NaoApresentadas(unidades); faltam > 0) {
        if (t < pedido + e2e::kLimite) return;
        atrasado = fmt::format("{} of {} units had no status row and tables {} ms into the run ({})", faltam,
                               unidades, t.count(), e2e::CargaDaMaquina());
      }
      if (antes) antes();
      status = Parar(sinal);
      // Twice: what still waits for an acknowledgement will not get one.
      frota.Parar();
      frota.Parar();
    });
    const Conferencia c = Conferir(resumo, unidades);
    Relatar(resumo, c);

    EXPECT_TRUE(status);
    EXPECT_EQ(atrasado, "") << "the fleet's opening keep-alives were late";
    EXPECT_EQ(status.value_or(-1), 0);
    const std::string kParada =
        " - INFO - [Sistema] - Sistema encerrado manualmente pelo usuario. Finalizando tarefas...";
    EXPECT_EQ(LinhasNoConsole({kParada}), 1);
    const std::string console = Console();
    const std::string depois = console.substr(std::min(console.find(kParada), console.size()));
    const std::size_t erro = depois.find(" - ERROR - ");
    // An ERROR on the first line has no line feed before it: npos + 1 is 0.
    EXPECT_EQ(erro, std::string::npos) << depois.substr(depois.rfind('\n', erro) + 1, 1500);
    int linhas = 0;
    const std::string kResumo = " - INFO - [Sistema] - Parada: ";
    for (std::size_t i = depois.find(kResumo); i != std::string::npos; i = depois.find(kResumo, i + 1)) {
      if (kLonga && linhas == 0) fmt::print("{}\n", depois.substr(i + 22, depois.find('\n', i) - i - 22));
      ++linhas;
    }
    EXPECT_GE(linhas, resumos.first) << depois.substr(0, 3000);
    EXPECT_LE(linhas, resumos.second) << depois.substr(0, 3000);
    EXPECT_EQ(c.faltas, 0u) << Descrever(c);
    EXPECT_GT(c.faixasConfirmadas, 0u);
    return depois;
  }

  e2e::Partida partida_;
  std::string temporaria_;
};

// Every unit sends keep-alives, events and samples side by side; each
// acknowledged lane and event must be in its table once, and nothing else.
TEST_F(Carga, NadaConfirmadoSePerde) {
  if (IsSkipped() || HasFatalFailure()) return;
  const int unidades = 256;
  auto opcoes = Frota(unidades, kLonga ? 800 : 500, kLonga ? 80000 : 2000);
  // A unit's patience outlasts the backlog of a slow (sanitizer) build.
  opcoes.prazo = 5s;
  opcoes.tentativas = 8;
  const sim::Resumo resumo = Simular(opcoes);
  const Conferencia c = Conferir(resumo, unidades);
  Relatar(resumo, c);

  EXPECT_TRUE(resumo.Completo()) << sim::TextoResumo(resumo);
  EXPECT_TRUE(c.Exata()) << Descrever(c);
  EXPECT_GT(c.faixasConfirmadas, 0u);
  EXPECT_GT(c.ocorrenciasConfirmadas, 0u);
  EXPECT_EQ(Parar(SIGINT), 0);
}

// A catch-up burst of the whole fleet with each unit behind an address of
// its own, as a field network has it: the backlog's share per address
// drops nothing of it, and every acknowledged lane is stored once.
// scripts/carga runs it long, against the server without that share
// (Resistencia.RajadaPorEndereco), for the time to drain of each.
TEST_F(Carga, RajadaDeUmEnderecoPorUnidade) {
  if (IsSkipped() || HasFatalFailure()) return;
  constexpr int kUnidades = 256;
  const std::vector<std::string> enderecos = EnderecosExtras(kUnidades);
  ASSERT_EQ(enderecos.size(), static_cast<std::size_t>(kUnidades));
  std::vector<sim::Opcoes> frotas;
  for (int u = 0; u < kUnidades; ++u) {
    auto o = Frota(1, 1, 8);
    o.primeiraUnidade = u;
    o.bind = enderecos[u];
    o.mistura = {0, 0, 0, 1};
    o.janela = 4;
    o.prazo = 10s;
    o.tentativas = 30;
    frotas.push_back(o);
  }
  const sim::Resumo r = Juntar(Simular(frotas));
  const Conferencia c = Conferir(r, kUnidades);
  Relatar(r, c);
  EXPECT_TRUE(r.Completo()) << sim::TextoResumo(r);
  EXPECT_EQ(r.confirmados, kUnidades * 8u);
  EXPECT_TRUE(c.Exata()) << Descrever(c);
  EXPECT_EQ(LinhasNoConsole({" - WARNING - [", kTrechoParteDoEndereco}), 0);
  EXPECT_EQ(LinhasNoConsole({" - WARNING - [", kTrechoParteDaFila}), 0);
  EXPECT_EQ(LinhasNoConsole({" - WARNING - [", kTrechoFilaCheia}), 0);
  EXPECT_EQ(Parar(SIGINT), 0);
}

// A database ten times too slow for the offered rate: the backlog takes
// the excess, a full backlog drops with its WARNING (the long run gets
// there; the short one stays below the 100 000 datagrams it holds),
// memory stays bounded, and the backlog is worked through once the load
// stops and the database is fast again.
TEST_F(Carga, SobrecargaFicaLimitada) {
  if (IsSkipped() || HasFatalFailure()) return;
  const Memoria ociosa = MemoriaDoServidor();
  // Each datagram costs about three statements and the pool holds 60
  // connections, so the database absorbs 60 / (3 x latency) datagrams a
  // second, below what devdb stores at full speed.
  const auto latencia = kLonga ? 40ms : 50ms;
  const double absorvidos = 60.0 / (3 * std::chrono::duration<double>(latencia).count());
  // The long run: 100 000 waiting after about 22 s, then 5 s of drops.
  const auto carga = kLonga ? 27s : 1s;
  Banco().Latencia(latencia);
  const int unidades = 256;
  auto opcoes = Frota(unidades, 10 * absorvidos,
                      static_cast<std::uint64_t>(10 * absorvidos * std::chrono::duration<double>(carga).count()));
  // Nothing is sent twice or given up while its acknowledgement may still
  // come: the run ends when the server has gone quiet.
  opcoes.prazo = 600s;
  opcoes.tentativas = 1;
  const std::string console = DiretorioTrabalho() + "/console.txt";
  bool rapido = false;
  std::uintmax_t tamanho = 0;
  Relogio::time_point mudou = Relogio::now();
  const sim::Resumo resumo = Simular(opcoes, [&](std::chrono::milliseconds t, sim::Simulador& frota) {
    if (t < kAquecimento + carga) return;
    if (!rapido) {
      Banco().Latencia(0ms);
      rapido = true;
    }
    // What the backlog dropped is never acknowledged; once no line is
    // written for two seconds, everything else has been.
    std::error_code ec;
    const auto agora = std::filesystem::file_size(console, ec);
    if (agora != tamanho) {
      tamanho = agora;
      mudou = Relogio::now();
    } else if (Relogio::now() - mudou > 2s) {
      frota.Parar();
      frota.Parar();
    }
  });

  ASSERT_TRUE(Rodando());
  const Memoria m = MemoriaDoServidor();
  const Conferencia c = Conferir(resumo, unidades);
  Relatar(resumo, c);
  const int avisos = LinhasNoConsole({" - WARNING - [", "] - Fila de processamento cheia: "});
  if (kLonga) {
    fmt::print("memory: idle {:.1f} MiB, overload peak {:.1f} MiB (bound {:.0f} MiB); {} backlog WARNING lines\n",
               MiB(ociosa.residente), MiB(m.pico), MiB(kLimiteMemoriaKiB), avisos);
    EXPECT_GT(avisos, 0);
  } else {
    EXPECT_TRUE(resumo.Completo()) << sim::TextoResumo(resumo);
  }
  EXPECT_LT(m.pico, kLimiteMemoriaKiB) << "idle " << ociosa.residente << " KiB";
  EXPECT_EQ(c.faltas, 0u) << Descrever(c);
  EXPECT_GT(c.faixasConfirmadas, 0u);
  EXPECT_EQ(Parar(SIGINT), 0);
}

// devdb drops every connection and stops listening for a while mid-run:
// nothing is acknowledged that is not stored, the failures are logged with
// the driver's text, and what the units send again once the database is
// back is stored without anyone's help.
TEST_F(Carga, QuedaDoBancoSemConfirmacaoFalsa) {
  if (IsSkipped() || HasFatalFailure()) return;
  const int unidades = 64;
  const auto quedaInicio = kLonga ? 10s : 1s;
  const auto quedaFim = kLonga ? 20s : 3s;
  auto opcoes = Frota(unidades, kLonga ? 300 : 200, kLonga ? 12000 : 1000);
  // The units keep retrying for longer than the outage lasts.
  // A sanitizer build on a busy machine needs long after the outage to
  // work through what piled up; a unit that gives up too early would leave
  // stored but unacknowledged rows behind.
  opcoes.prazo = 1s;
  opcoes.tentativas = 30;
  bool caiu = false;
  bool voltou = false;
  const sim::Resumo resumo = Simular(opcoes, [&](std::chrono::milliseconds t, sim::Simulador&) {
    if (!caiu && t >= quedaInicio) {
      Banco().PararDeEscutar();
      caiu = true;
    } else if (caiu && !voltou && t >= quedaFim) {
      NaUnidade([&] { voltou = Banco().VoltarAEscutar(); });
      ASSERT_TRUE(voltou);
    }
  });
  const Conferencia c = Conferir(resumo, unidades);
  Relatar(resumo, c);

  ASSERT_TRUE(voltou);
  EXPECT_TRUE(Rodando());
  // What failed during the outage was stored once the units sent it again.
  EXPECT_TRUE(resumo.Completo()) << sim::TextoResumo(resumo);
  EXPECT_GT(resumo.retransmissoes, 0u);
  EXPECT_TRUE(c.Exata()) << Descrever(c);
  EXPECT_GT(LinhasNoConsole({" - ERROR - [", "mssql: Unable to connect"}), 0);
  EXPECT_EQ(Parar(SIGINT), 0);
}

// A stop request while tasks are running: exit status 0 after the
// shutdown line, no ERROR after it, and every acknowledgement sent before
// the end stands for stored rows.
TEST_F(Carga, SigtermSobCarga) {
  if (IsSkipped() || HasFatalFailure()) return;
  const int unidades = kLonga ? 256 : 64;
  // Statements that take a while keep tasks in flight when the request comes.
  Banco().Latencia(2ms);
  // Tasks the stop cut short are counted in one line at most, never
  // logged as faults one by one.
  PararSobCarga(Frota(unidades, 1000, UINT64_MAX), unidades, SIGTERM, {0, 1});
}

// A stop request (a closed terminal's SIGHUP here) while the units keep a
// backlog that the database cannot store as fast as it comes: the tasks
// the stop cuts short leave their datagrams unacknowledged without an
// ERROR each, one line counts them, and every acknowledgement sent before
// the end stands for stored rows.
TEST_F(Carga, ParadaSobRajadaEmSilencio) {
  if (IsSkipped() || HasFatalFailure()) return;
  // A backlog was there to cut short, and one line says how much.
  PararSobCarga(FrotaComFila(), kUnidadesComFila, SIGHUP, {1, 1});
}

// The same when the database stalls just before the stop: the tasks
// caught inside a statement are given their bound, counted in the same
// line, and end with the process without a line of their own.
TEST_F(Carga, ParadaComBancoParado) {
  if (IsSkipped() || HasFatalFailure()) return;
  // Longer than the stop waits, short enough for devdb to end soon after.
  const std::string depois =
      PararSobCarga(FrotaComFila(), kUnidadesComFila, SIGTERM, {1, 1}, [this] { Banco().Latencia(6s); });
  EXPECT_NE(depois.find(" terminam com o processo"), std::string::npos) << depois.substr(0, 3000);
}

// kill -9 under load, then a new start on the same database and
// namespaces while the units go on sending: what the killed process
// acknowledged is stored once, what it stored without acknowledging is
// found stored when the units send it again, every unit keeps one status
// row, and the new start is clean: no ERROR line, its three services
// listening.
TEST_F(Carga, SigkillSobCarga) {
  if (IsSkipped() || HasFatalFailure()) return;
  const int unidades = 256;
  // Statements that take a while keep tasks in flight when the signal comes.
  Banco().Latencia(2ms);
  auto opcoes = Frota(unidades, kLonga ? 800 : 500, kLonga ? 40000 : 2500);
  // The units keep trying for longer than the new start takes.
  opcoes.prazo = 1s;
  opcoes.tentativas = 30;
  const auto morte = kAquecimento + (kLonga ? 20s : 2s);
  const char* const kServicos[] = {"Monitorando KeepAlive na porta 10024...",
                                   "Monitorando Ocorrencias na porta 10025...",
                                   "Monitorando Amostras na porta 10026..."};
  std::optional<int> status;
  std::size_t inicioDoConsole = 0;
  bool escutando = false;
  std::chrono::milliseconds ateEscutar{0};
  int pastasAposMorte = -1;
  const sim::Resumo resumo = Simular(opcoes, [&](std::chrono::milliseconds t, sim::Simulador&) {
    if (status || t < morte) return;
    const auto morto = Relogio::now();
    status = Parar(SIGKILL);
    pastasAposMorte = PastasTemporarias();
    inicioDoConsole = Console().size();
    IniciarServidor(partida_);
    // The log file holds both processes' lines; the console part of the
    // new one tells when its services listen.
    while (!escutando && Relogio::now() - morto < e2e::kLimite && Rodando()) {
      const std::string novo = Console().substr(inicioDoConsole);
      escutando = std::all_of(std::begin(kServicos), std::end(kServicos),
                              [&](const char* l) { return novo.find(l) != std::string::npos; });
      if (!escutando) std::this_thread::sleep_for(5ms);
    }
    ateEscutar = std::chrono::duration_cast<std::chrono::milliseconds>(Relogio::now() - morto);
  });
  const Conferencia c = Conferir(resumo, unidades);
  const std::string novo = Console().substr(std::min(inicioDoConsole, Console().size()));
  const int pastasAgora = PastasTemporarias();
  Relatar(resumo, c);
  if (kLonga) {
    fmt::print("killed after {} ms; the new start listened {} ms after the kill; driver folders left: {} after "
               "the kill, {} with the new process running\n",
               morte.count() * 1000, ateEscutar.count(), pastasAposMorte, pastasAgora);
  }

  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 128 + SIGKILL);
  EXPECT_TRUE(escutando) << "the new start's console:\n" << novo.substr(0, 4000);
  const auto erro = novo.find(" - ERROR - ");
  // An ERROR on the first line has no line feed before it: npos + 1 is 0.
  EXPECT_EQ(erro, std::string::npos) << novo.substr(novo.rfind('\n', erro) + 1, 600);
  EXPECT_TRUE(resumo.Completo()) << sim::TextoResumo(resumo);
  // The kill cut acknowledgements off, so the units had to send again.
  EXPECT_GT(resumo.retransmissoes, 0u);
  EXPECT_TRUE(c.Exata()) << Descrever(c);
  EXPECT_EQ(Parar(SIGINT), 0);
}

// The soak's verdict of "flat" rests on this slope.
TEST(Inclinacao, MinimosQuadrados) {
  struct Caso {
    const char* nome;
    std::vector<Ponto> pontos;
    double esperada;
  };
  const Caso casos[] = {
      {"none", {}, 0},
      {"one point", {{5, 9}}, 0},
      {"all at one instant", {{5, 1}, {5, 9}}, 0},
      {"flat with noise around it", {{0, 10}, {1, 12}, {2, 8}, {3, 8}, {4, 12}, {5, 10}}, 0},
      {"a line, unevenly spaced", {{0, 3}, {1, 5}, {4, 11}, {10, 23}}, 2},
      {"falling, far from zero", {{1e6, 500}, {1e6 + 10, 490}, {1e6 + 20, 480}}, -1},
      // Every reading counts, not only the first and the last (2.5).
      {"a late jump", {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 10}}, 2},
  };
  for (const Caso& c : casos) EXPECT_NEAR(Inclinacao(c.pontos), c.esperada, 1e-9) << c.nome;
}

}  // namespace
}  // namespace telvora::carga

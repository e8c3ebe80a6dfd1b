// The counters and the status listener: what the receive loop counts, the
// Prometheus text and the listener in-process, then the real binary with a
// scripted mix of datagrams whose every counter is checked on /metrics.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "datagramas.h"
#include "support/e2e.h"
#include "support/http.h"
#include "telvora/config.h"
#include "telvora/metricas.h"
#include "telvora/receptor.h"
#include "telvora/paginas.h"
#include "telvora/status.h"

namespace telvora {
namespace {

using namespace std::chrono_literals;
using teste::LerAmostrasPrometheus;
using teste::PedidoHttp;
using teste::PedirHttp;

// Tests the condition before it looks at the clock, so the condition runs at least once and a
// result that is already there costs no sleep. The limit is checked only between calls: a
// condition that blocks, such as an HTTP request, can overrun it. The steady clock keeps a change
// of the system's time from cutting the wait short.
bool esperarAte(const std::function<bool()>& condicao, std::chrono::milliseconds limite = 15s) {
  const auto fim = std::chrono::steady_clock::now() + limite;
  while (!condicao()) {
    if (std::chrono::steady_clock::now() > fim) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A well-formed datagram of the given type. The sample leaves the switch because it needs a list
// of lanes first, so the code after the switch belongs to that type alone. In the keep-alive the
// arguments 12, 5 are the supply reading "12,5" and 13, 80 the battery reading "13,80", as the
// tests of the readings further down show.
sim::Bytes valido(sim::Tipo tipo, std::uint8_t unidade) {
  switch (tipo) {
    case sim::Tipo::KeepAlive: return sim::MontarKeepAlive(unidade, 1, 12, 5, 13, 80);
    case sim::Tipo::Ocorrencia: return sim::MontarOcorrencia(unidade, 1, sim::Instante{9, 3, 24, 14, 5, 0});
    case sim::Tipo::Amostra: break;
  }
  std::vector<sim::Faixa> faixas(4);
  // Gives the four lanes the distinct lane bytes 0 to 3, so that they are four different lanes of
  // one sample and not one lane repeated.
  for (std::size_t i = 0; i < faixas.size(); ++i) faixas[i].byteFaixa = static_cast<std::uint8_t>(i);
  return sim::MontarAmostra(unidade, sim::Instante{9, 3, 24, 14, 5, 30}, sim::Instante{9, 3, 24, 14, 5, 0}, 60,
                            faixas)
      .valor();
}

// Starts from a valid datagram and spoils one thing in it, so a refusal can only come from the
// fault asked for. Unit 3 is kept for these: the end-to-end test sends its valid datagrams as
// units 1 and 2 and then checks that unit 3 was never marked as seen.
sim::Bytes estragado(sim::Tipo tipo, sim::Defeito defeito) {
  sim::Bytes d = valido(tipo, 3);
  sim::Estragar(d, tipo, 4, defeito);
  return d;
}

// ---------------------------------------------------------------------------
// The receive loop

struct CasoRecepcao {
  const char* nome;
  TipoDatagrama tipo;
  sim::Tipo tipoSim;
  std::size_t buffer;
  std::size_t limiteFila;  // 0: every valid datagram finds the backlog full
  // Last and with a default, so that the cases about other limits can leave it out; only the case
  // that fills the unit's share sets it.
  std::size_t cota = kLimitePorChavePadrao;  // 0: every valid datagram finds its unit's share full
};
// GoogleTest finds this overload by the argument's namespace and uses it to print the parameter.
// Without it a failing case would be described by the raw bytes of the struct.
void PrintTo(const CasoRecepcao& caso, std::ostream* os) { *os << caso.nome; }

class Recepcao : public ::testing::TestWithParam<CasoRecepcao> {};

// Two valid datagrams and one of each fault; the loop counts each datagram
// once, each fault under its reason, and a valid one refused by a full
// backlog, or by its unit's full share of it, as dropped for that reason.
TEST_P(Recepcao, ContaCadaDatagramaUmaVezPorMotivo) {
  const CasoRecepcao& c = GetParam();
  Metricas metricas;
  // Both limits come from the case. With a limit of 0 no task can be queued, so each of the two
  // valid datagrams is refused without any timing or load being needed to fill the backlog.
  Runtime runtime(1, c.limiteFila, c.cota);
  // Port 0 lets the system choose a free port, which the sender then reads with Porta(). Test runs
  // side by side thus do not collide on a fixed number.
  auto socket = SocketUDP::Abrir(0).valor();
  const DefinicaoReceptor def{c.tipo, 0, std::string(NomeServico(c.tipo)), "", c.buffer, &metricas};
  // Counts calls of the handler that makes the task, not runs of the task. It must reach 2 even in
  // the cases where the runtime refuses the work: the handler is asked for a task first, and only
  // then is the task turned away.
  std::atomic<int> entregues{0};
  // The loop blocks while it waits for datagrams, so it gets a thread of its own. It captures the
  // socket, the runtime and the counters by reference; these must therefore live until the join
  // below.
  std::thread laco([&] {
    ReceberDatagramas(def, socket, runtime, [&](auto, const Verificacao&, const Endereco&) -> TarefaRecebido {
      ++entregues;
      return [](const Recebido&) {};
    });
  });
  auto emissor = SocketUDP::Abrir(0).valor();
  const Endereco destino = Endereco::DeTexto("127.0.0.1").valor();
  // Six datagrams: two valid ones from different units, one each that is short, has a bad header
  // or a bad CRC, and an empty one. The received counter must reach 6, for faulty and empty
  // datagrams count as received too.
  const std::vector<sim::Bytes> enviados = {valido(c.tipoSim, 1), valido(c.tipoSim, 2),
                                            estragado(c.tipoSim, sim::Defeito::Curto),
                                            estragado(c.tipoSim, sim::Defeito::Header),
                                            estragado(c.tipoSim, sim::Defeito::CRC), sim::Bytes{}};
  for (const auto& d : enviados) ASSERT_TRUE(emissor->Enviar(d, destino, socket->Porta()));
  const MetricasRecepcao& m = metricas.Recepcao(c.tipo);
  // Waits for all six before the socket is closed, since datagrams still unread in a closed socket
  // would be lost. The received counter may move before the last datagram is fully judged, so the
  // other counters are read only after the join.
  EXPECT_TRUE(esperarAte([&] { return m.recebidos.Ler() == enviados.size(); })) << m.recebidos.Ler();
  // The order matters: closing the socket ends the blocking loop, the join then guarantees that it
  // hands over no more work, and only after that is the runtime stopped. From here on nothing
  // changes the counters.
  socket->Encerrar();
  laco.join();
  runtime.Parar();

  EXPECT_EQ(m.invalidos[static_cast<std::size_t>(MotivoInvalido::Tamanho)].Ler(), 2u);  // short and empty
  EXPECT_EQ(m.invalidos[static_cast<std::size_t>(MotivoInvalido::Header)].Ler(), 1u);
  EXPECT_EQ(m.invalidos[static_cast<std::size_t>(MotivoInvalido::CRC)].Ler(), 1u);
  EXPECT_EQ(entregues.load(), 2);
  // The two drop reasons exclude each other. With a backlog limit of 0 this is 2 and the share
  // counter 0; with a share of 0 and a backlog of 100 it is the other way round; in the three
  // ordinary cases both stay 0.
  EXPECT_EQ(m.descartadosFila.Ler(), c.limiteFila == 0 ? 2u : 0u);
  EXPECT_EQ(m.descartadosCota.Ler(), c.cota == 0 ? 2u : 0u);
  // The runtime keeps its own total without a reason. It must equal the sum of the two counters,
  // which shows that no refusal went uncounted or was counted under both reasons.
  EXPECT_EQ(runtime.Descartadas(), m.descartadosFila.Ler() + m.descartadosCota.Ler());
  // Only the loop's own table was written.
  for (TipoDatagrama outro : {TipoDatagrama::KeepAlive, TipoDatagrama::Ocorrencia, TipoDatagrama::Amostra})
    if (outro != c.tipo) {
      EXPECT_EQ(metricas.Recepcao(outro).recebidos.Ler(), 0u);
    }
}

// The first three cases run each service with its own buffer size and room for 100 tasks. The last
// two repeat one service with a single limit set to 0, so that exactly one drop counter moves.
INSTANTIATE_TEST_SUITE_P(
    Servicos, Recepcao,
    ::testing::Values(CasoRecepcao{"KeepAlive", TipoDatagrama::KeepAlive, sim::Tipo::KeepAlive, kBufferKeepAlive, 100},
                      CasoRecepcao{"Ocorrencia", TipoDatagrama::Ocorrencia, sim::Tipo::Ocorrencia, kBufferOcorrencia,
                                   100},
                      CasoRecepcao{"Amostra", TipoDatagrama::Amostra, sim::Tipo::Amostra, kBufferAmostra, 100},
                      CasoRecepcao{"FilaCheia", TipoDatagrama::Amostra, sim::Tipo::Amostra, kBufferAmostra, 0},
                      CasoRecepcao{"CotaCheia", TipoDatagrama::KeepAlive, sim::Tipo::KeepAlive, kBufferKeepAlive, 100,
                                   0}),
    [](const auto& info) { return std::string(info.param.nome); });

// Services are indexed in the order keep-alive, event, sample, so index 1 is the one registered
// here. Index 0 is checked as well, to show that registering one socket does not mark a neighbour
// as listening.
TEST(Metricas, SocketRegistradoMostraEscutaEDescartesDoKernel) {
  Metricas metricas;
  EXPECT_FALSE(metricas.Ler().servicos[1].escutando);
  auto socket = SocketUDP::Abrir(0).valor();
  metricas.RegistrarEscuta(TipoDatagrama::Ocorrencia, socket);
  EXPECT_TRUE(metricas.Ler().servicos[1].escutando);
  EXPECT_FALSE(metricas.Ler().servicos[0].escutando);

  // Nobody receives: past the receive buffer, the kernel drops.
  auto emissor = SocketUDP::Abrir(0).valor();
  const Endereco destino = Endereco::DeTexto("127.0.0.1").valor();
  // 20,000 datagrams of 1,000 bytes make 20 MB that nobody reads. Their content does not matter,
  // since no loop ever examines it. The result of a send is ignored for the same reason: only the
  // kernel's drop count is of interest, not how many got away.
  const sim::Bytes d(1000, 0x55);
  for (int i = 0; i < 20000; ++i) (void)emissor->Enviar(d, destino, socket->Porta());
  EXPECT_TRUE(esperarAte([&] { return metricas.Ler().servicos[1].descartesSocket > 0; }));
  socket->Encerrar();
  // Nothing is unregistered here. The table looks at the state of the socket when it is read, so
  // closing the socket is enough for the service to show as not listening.
  EXPECT_FALSE(metricas.Ler().servicos[1].escutando);
}

// ---------------------------------------------------------------------------
// Small readings

TEST(Metricas, ClassificaComandosPelaPrimeiraPalavra) {
  // Case and leading blanks, tabs and line breaks do not matter. "IF NOT EXISTS" counts as a table
  // creation only when a CREATE TABLE follows the condition: the SELECT inside the brackets must
  // not decide it, nor the one after them in "IF NOT EXISTS (SELECT 1) SELECT 2". The word must
  // also be complete, so "SEL" is not a select.
  const std::pair<const char*, TipoComando> casos[] = {
      {"SELECT TOP(1) id FROM RK3_Status WHERE id = @p1", TipoComando::Select},
      {"select 1", TipoComando::Select},
      {"INSERT INTO RK3_7_Amostra (\n\t\t\tid) VALUES (@p1)", TipoComando::Insert},
      {"  UPDATE RK3_Status SET ip = @p1", TipoComando::Update},
      {"\n\t\tIF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_NAME = 'RK3_7_Amostra')"
       "\n\t\tCREATE TABLE RK3_7_Amostra(",
       TipoComando::CriarTabela},
      {"IF NOT EXISTS (SELECT 1) SELECT 2", TipoComando::Outro},
      {"EXEC sp_who", TipoComando::Outro},
      {"", TipoComando::Outro},
      {"SEL", TipoComando::Outro},
  };
  for (const auto& [sql, tipo] : casos) EXPECT_EQ(ClassificarComando(sql), tipo) << sql;
}

TEST(Metricas, LeTensaoDoTextoDaUnidade) {
  // The text uses a decimal comma, and exactly one comma with digits on both sides is accepted:
  // "13,80" gives 13.8, while "13", ",5", "13," and "1,2,3" give NaN. NaN marks a missing reading,
  // which 0 could not do because "0,0" is a valid one.
  const std::pair<const char*, double> casos[] = {
      {"13,80", 13.8}, {"12,5", 12.5}, {"0,0", 0.0}, {"255,255", 255.255},
      {"", NAN},       {"13", NAN},    {",5", NAN},  {"13,", NAN},         {"1,2,3", NAN}, {"a,b", NAN},
  };
  for (const auto& [texto, esperado] : casos) {
    const double v = LerTensao(texto);
    // NaN compares unequal to everything, itself included, so an equality check would fail even on
    // the right answer. The expected value decides which kind of check applies.
    if (std::isnan(esperado))
      EXPECT_TRUE(std::isnan(v)) << texto << " -> " << v;
    else
      EXPECT_DOUBLE_EQ(v, esperado) << texto;
  }
}

// The last database error as kept: whatever bytes the driver gave, valid
// UTF-8 of at most kMaxErroBanco bytes, cut between characters.
TEST(Metricas, UltimoErroDoBancoEUtf8ValidoECortadoEntreCaracteres) {
  // Filler of exactly the limit's length. Taking n bytes of it puts the character that follows at
  // offset n: after limit - 1 bytes, the two-byte "ç" would end one byte past the limit, so it is
  // dropped whole and limit - 1 bytes remain.
  const std::string a(kMaxErroBanco, 'a');
  const auto as = [&](std::size_t n) { return a.substr(0, n); };
  // The replacement character U+FFFD takes three bytes in UTF-8, so a bad byte can grow the text.
  // After limit - 3 bytes of filler it just fits; after limit - 1 it does not and is left out, not
  // cut.
  const std::string fffd = "\xEF\xBF\xBD";
  const struct Caso {
    const char* nome;
    // What the driver gave and what must be kept. A sequence that began correctly but broke off,
    // such as E2 82 before "x", becomes one replacement. Bytes that can never form a character are
    // replaced one by one: the five bytes of the overlong case give five. The literal "a\xFF"
    // "b\x80" is split because "b" would otherwise be read as a further hexadecimal digit.
    std::string driver, guardado;
  } casos[] = {
      {"ascii", "mssql: login failed", "mssql: login failed"},
      {"portugues", "Violação da restrição PRIMARY KEY", "Violação da restrição PRIMARY KEY"},
      {"cabe exato", as(kMaxErroBanco - 2) + "ç", as(kMaxErroBanco - 2) + "ç"},
      {"2 bytes no corte", as(kMaxErroBanco - 1) + "ção", as(kMaxErroBanco - 1)},
      {"3 bytes no corte", as(kMaxErroBanco - 2) + "€", as(kMaxErroBanco - 2)},
      {"4 bytes no corte", as(kMaxErroBanco - 3) + "\xF0\x9F\x98\x80", as(kMaxErroBanco - 3)},
      {"4 bytes validos", "x\xF0\x9F\x98\x80y", "x\xF0\x9F\x98\x80y"},
      {"latin-1", "Viola\xE7\xE3o", "Viola" + fffd + fffd + "o"},
      {"byte solto", "a\xFF" "b\x80", "a" + fffd + "b" + fffd},
      {"sequencia truncada no fim", "erro \xC3", "erro " + fffd},
      {"sequencia truncada no meio", "\xE2\x82x", fffd + "x"},
      {"overlong", "\xC0\xAF\xE0\x80\xAF", fffd + fffd + fffd + fffd + fffd},
      {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"alem de U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"substituto nao cabe", as(kMaxErroBanco - 1) + "\xFF", as(kMaxErroBanco - 1)},
      {"substituto cabe", as(kMaxErroBanco - 3) + "\xFF", as(kMaxErroBanco - 3) + fffd},
  };
  for (const Caso& c : casos) {
    // A new table for each case, so an error that was not stored at all shows up as empty text and
    // cannot be covered by the one before it.
    Metricas m;
    m.RegistrarErroBanco(c.driver);
    EXPECT_EQ(m.Ler().ultimoErroBanco, c.guardado) << c.nome;
  }

  // A long Portuguese message shifted so that the limit falls at every
  // byte of its characters: the longest prefix that fits and ends between
  // two characters.
  constexpr std::string_view kFrase = "Não foi possível inserir a duplicação €; ";
  // Built to at least twice the limit, so that the message is cut for every shift and the byte
  // just past the limit, which the search below reads, exists.
  std::string mensagem;
  while (mensagem.size() < 2 * kMaxErroBanco) mensagem += kFrase;
  int cortesNoMeio = 0;
  // Puts n dashes in front, which moves the whole message by n bytes. size() counts bytes, not
  // characters, so over one full length of the phrase each of its bytes stands exactly once at the
  // limit.
  for (std::size_t n = 0; n < kFrase.size(); ++n) {
    const std::string driver = std::string(n, '-') + mensagem;
    Metricas m;
    m.RegistrarErroBanco(driver);
    const std::string guardado = m.Ler().ultimoErroBanco;
    // Looks for the expected length independently of the code under test. The byte at this index
    // is the first one left out; as long as it is a continuation byte (binary 10xxxxxx) the cut
    // would split a character, so it moves back. With the third byte of "€" at the limit it goes
    // back two places.
    std::size_t esperado = kMaxErroBanco;
    while ((static_cast<unsigned char>(driver[esperado]) & 0xC0) == 0x80) --esperado;
    cortesNoMeio += esperado < kMaxErroBanco;
    EXPECT_EQ(guardado, driver.substr(0, esperado)) << n;
  }
  // The letters ã, í, ç and ã have one continuation byte each and "€" has two, which makes six. A
  // different count would mean that the shifts no longer place the limit inside every character,
  // and the comparison above would prove less than it seems to.
  EXPECT_EQ(cortesNoMeio, 6);  // once per continuation byte of the phrase
}

TEST(Metricas, EnderecoStatusValido) {
  // An expected port of 0 is this table's mark for "must be refused", free for that use because
  // port 0 is no valid setting. It applies to the IPv6 address with a zone. An empty host, as in
  // ":9100", is valid and is kept empty.
  const std::pair<const char*, EnderecoStatus> casos[] = {
      {"127.0.0.1:9100", {"127.0.0.1", 9100}},     {":9100", {"", 9100}},
      {"[::1]:80", {"::1", 80}},                   {"[fe80::1%eth0]:80", {"", 0}},
      {"localhost:65535", {"localhost", 65535}},  {"status.example.com:1", {"status.example.com", 1}},
  };
  for (const auto& [texto, esperado] : casos) {
    auto e = LerEnderecoStatus(texto);
    if (esperado.porta == 0) {
      EXPECT_FALSE(e) << texto;
      continue;
    }
    ASSERT_TRUE(e) << texto << ": " << e.erro().texto;
    EXPECT_EQ(e.valor(), esperado) << texto;
  }
}

TEST(Metricas, EnderecoStatusInvalidoDizPorque) {
  // The second text is a fragment of the reason, so the message may be reworded around it. The
  // rows stop at different checks: no port at all, an IPv6 address without brackets, brackets left
  // open or followed by something other than a colon, a port that is no number from 1 to 65535,
  // and a host that is neither address nor name.
  const std::pair<const char*, const char*> casos[] = {
      {"9100", "falta \":porta\""},
      {"localhost", "falta \":porta\""},
      {"::1:9100", "entre colchetes"},
      {"[::1]9100", "depois do \"]\""},
      {"[::1:80", "falta o \"]\""},
      {"[10.0.0.1]:80", "endereco IPv6"},
      {"host:0", "de 1 a 65535"},
      {"host:65536", "de 1 a 65535"},
      {"host:", "de 1 a 65535"},
      {"host:80x", "de 1 a 65535"},
      {"host:-1", "de 1 a 65535"},
      {"1.2.3.999:80", "nem nome"},
      {"a b:80", "nem nome"},
      {"-x:80", "nem nome"},
      {"http://h:80", "nem nome"},
  };
  for (const auto& [texto, motivo] : casos) {
    auto e = LerEnderecoStatus(texto);
    ASSERT_FALSE(e) << texto;
    // The message must also repeat the value exactly as it was set, so that whoever reads the log
    // can find it in the settings.
    EXPECT_NE(e.erro().texto.find(fmt::format("STATUS_ADDR invalido (\"{}\")", texto)), std::string::npos)
        << e.erro().texto;
    EXPECT_NE(e.erro().texto.find(motivo), std::string::npos) << texto << ": " << e.erro().texto;
  }
}

TEST(Metricas, UnidadeSilenciosaDepoisDeAlgunsIntervalos) {
  EstadoUnidade u;
  u.vista = true;
  // The last sightings by service: the keep-alive at 1000, no event, a sample at 1100. The latest
  // of them counts, whatever its service, so all the limits in the cases below are measured from
  // 1100.
  u.ultimo = {1000, 0, 1100};
  struct Caso {
    std::int64_t intervalo, agora;
    bool silenciosa;
  } casos[] = {
      {0, 1100 + kSilencioSemIntervalo, false},     {0, 1101 + kSilencioSemIntervalo, true},
      {30, 1190, false},                            {30, 1191, true},
      {600, 1100 + 1800, false},                    {600, 1101 + 1800, true},
  };
  // A unit is silent after more than three of its keep-alive intervals. With 30 s the limit is 90
  // s: at 1190 it is not silent yet, at 1191 it is. With 600 s the same step lies at 1,800 s. An
  // interval of 0 means that none is known, and the fixed limit is used.
  for (const Caso& c : casos) {
    u.intervaloKeepAlive = c.intervalo;
    EXPECT_EQ(Silenciosa(u, c.agora), c.silenciosa) << c.intervalo << " " << c.agora;
  }
  // A unit never seen is not silent, however late it is: there was nothing to fall silent.
  EXPECT_FALSE(Silenciosa(EstadoUnidade{}, 1 << 30));
}

// ---------------------------------------------------------------------------
// The last hour

TEST(Hora, QuantilDaDuracaoInterpolaNoBalde) {
  using Baldes = std::array<std::uint64_t, kLimitesDuracao.size() + 1>;
  // One bucket more than there are limits; the last one takes the durations above the largest
  // limit. The counts are per bucket here, not cumulative as in the Prometheus text.
  Baldes primeiro{}, dois{}, infinito{}, vazio{};
  primeiro[0] = 10;                // (0, 0.5 ms]
  dois[0] = 50, dois[3] = 50;      // (0, 0.5 ms] and (2.5, 5 ms]
  // This bucket has no upper end to interpolate to, so the quantile is answered with the largest
  // limit, 5 s.
  infinito[kLimitesDuracao.size()] = 3;
  const struct {
    const Baldes& baldes;
    // The rank is q times the total, placed proportionally within its bucket. With 50 + 50
    // durations, q = 0.51 is rank 51, the first of 50 in the bucket from 2.5 to 5 ms: 0.0025 +
    // 0.0025 * 1/50 = 0.00255. Rank 50 falls exactly on the upper end of the first bucket, 0.0005.
    // Without any durations there is no quantile, hence NaN.
    double q, esperado;
  } casos[] = {
      {primeiro, 0.5, 0.00025}, {primeiro, 1, 0.0005},         {dois, 0.5, 0.0005},
      {dois, 0.51, 0.00255},    {dois, 0.99, 0.0025 + 0.0025 * 0.98}, {infinito, 0.5, 5.0},
      {vazio, 0.5, NAN},
  };
  for (const auto& c : casos) {
    const double v = QuantilDuracao(c.baldes, c.q);
    if (std::isnan(c.esperado))
      EXPECT_TRUE(std::isnan(v)) << v;
    else
      EXPECT_NEAR(v, c.esperado, 1e-12) << c.q;
  }
}

TEST(Hora, CadaPassoTemAsTaxasEOsMedidoresDoSeuIntervalo) {
  Metricas m;
  constexpr std::int64_t t0 = 1700000000;
  m.Avancar(t0, 9, 9);  // only marks the start
  EXPECT_TRUE(m.LerHora().empty());

  m.Recepcao(TipoDatagrama::Amostra).recebidos.Somar(100);
  m.Recepcao(TipoDatagrama::KeepAlive).invalidos[0].Somar(10);
  m.Recepcao(TipoDatagrama::Ocorrencia).invalidos[2].Somar(10);
  m.Recepcao(TipoDatagrama::Amostra).descartadosFila.Somar(40);
  m.Recepcao(TipoDatagrama::KeepAlive).descartadosCota.Somar(20);  // a unit's share full: backlog drops too
  m.Recepcao(TipoDatagrama::Ocorrencia).descartadosEndereco.Somar(20);  // and an address's
  m.ContarConfirmacao(TipoDatagrama::Ocorrencia);
  m.ContarConfirmacao(TipoDatagrama::Amostra);
  for (int i = 0; i < 100; ++i) m.RegistrarComando(TipoComando::Insert, 300us);
  m.RegistrarErroBanco("x");
  m.Avancar(t0 + 20, 4, 3);  // a step of 20 s: a late sampler

  for (int i = 0; i < 100; ++i) m.RegistrarComando(TipoComando::Select, 2ms);
  m.Avancar(t0 + 30, 0, 1);
  m.Avancar(t0 + 40, 0, 0);  // nothing happened
  m.Recepcao(TipoDatagrama::KeepAlive).recebidos.Somar(7);
  m.Avancar(t0 + 35, 0, 0);  // the clock set back: the rate over a second

  const std::vector<Passo> hora = m.LerHora();
  ASSERT_EQ(hora.size(), 4u);
  const Passo& a = hora[0];
  EXPECT_EQ(a.fim, t0 + 20);
  EXPECT_FLOAT_EQ(a.recebidos[2], 5);
  EXPECT_FLOAT_EQ(a.recebidos[0], 0);
  EXPECT_FLOAT_EQ(a.invalidos, 1);
  EXPECT_FLOAT_EQ(a.descartadosFila, 4);
  EXPECT_FLOAT_EQ(a.confirmacoes, 0.1f);
  EXPECT_EQ(a.fila, 4u);
  EXPECT_EQ(a.conexoesEmUso, 3u);
  EXPECT_EQ(a.errosBanco, 1u);
  EXPECT_NEAR(a.latenciaP50, 0.00025, 1e-7);
  // Only the statements of its own step, whatever their kind.
  const Passo& b = hora[1];
  EXPECT_NEAR(b.latenciaP50, 0.00175, 1e-7);
  EXPECT_NEAR(b.latenciaP99, 0.001 + 0.0015 * 0.99, 1e-7);
  EXPECT_EQ(b.errosBanco, 0u);
  EXPECT_FLOAT_EQ(b.recebidos[2], 0);
  EXPECT_TRUE(std::isnan(hora[2].latenciaP50));
  EXPECT_FLOAT_EQ(hora[3].recebidos[0], 7);
}

TEST(Hora, AnelGuardaAUltimaHora) {
  Metricas m;
  constexpr std::int64_t t0 = 1700000000;
  m.Avancar(t0, 0, 0);
  for (std::int64_t i = 1; i <= 400; ++i) {
    // Step i receives i times the step's length in datagrams, so its rate is exactly i. Each step
    // can then be recognised by its value, both before and after the ring has wrapped.
    m.Recepcao(TipoDatagrama::KeepAlive).recebidos.Somar(static_cast<std::uint64_t>(i) * kPassoSegundos);
    m.Avancar(t0 + i * kPassoSegundos, static_cast<std::uint32_t>(i), 0);
    const std::vector<Passo> hora = m.LerHora();
    ASSERT_EQ(hora.size(), std::min<std::size_t>(static_cast<std::size_t>(i), kPassosHora));
    EXPECT_EQ(hora.back().fim, t0 + i * kPassoSegundos);
    // Until the ring is full the oldest step stays the first one; afterwards it moves along with
    // the newest. At i = 400 the oldest is 400 - 359 = 41, which makes 360 steps.
    EXPECT_EQ(hora.front().fim, t0 + std::max<std::int64_t>(1, i - 359) * kPassoSegundos);
  }
  // In order, each its own.
  const std::vector<Passo> hora = m.LerHora();
  for (std::size_t k = 0; k < hora.size(); ++k) {
    // After 400 steps the numbers 41 to 400 remain. Checking the stored values and not only the
    // times shows that the reading starts at the oldest slot of the ring and does not mix
    // neighbouring slots.
    EXPECT_EQ(hora[k].fila, 41 + k);
    EXPECT_FLOAT_EQ(hora[k].recebidos[0], static_cast<float>(41 + k));
  }
}

TEST(Hora, UnidadeMinutoAMinuto) {
  Metricas m;
  // Rounded down to a full minute plus 30 s, so the offsets from +1 to +25 s used below all fall
  // into the current minute, and -59 s surely into the one before. With the unrounded value they
  // could straddle a boundary.
  constexpr std::int64_t agora = 1700000000 / 60 * 60 + 30;
  const std::int64_t minuto = agora / 60 * 60;
  // A unit not seen yet and a number outside the table both give nothing: -1 is just below the
  // range, kUnidades just above it.
  EXPECT_FALSE(m.LerUnidade(3, agora));
  EXPECT_FALSE(m.LerUnidade(-1, agora));
  EXPECT_FALSE(m.LerUnidade(static_cast<int>(kUnidades), agora));

  m.RegistrarDatagrama(TipoDatagrama::KeepAlive, 3, "10.0.0.1", minuto - 3600);  // the same slot, an hour ago
  // The readings carry no time of their own, so this call has to follow the keep-alive they belong
  // to. The values differ from the later ones, so that anything left over from an hour ago in the
  // shared slot would show.
  m.RegistrarKeepAlive(3, 1, "11,0", "10,0");
  m.RegistrarDatagrama(TipoDatagrama::KeepAlive, 3, "10.0.0.1", minuto - 600);
  m.RegistrarDatagrama(TipoDatagrama::KeepAlive, 3, "10.0.0.2", minuto + 1);
  // The battery comes first and the supply second, the reverse of the order in which the
  // simulator's keep-alive takes them.
  m.RegistrarKeepAlive(3, 1, "13,80", "12,5");
  m.RegistrarDatagrama(TipoDatagrama::Ocorrencia, 3, "10.0.0.2", minuto + 2);
  m.RegistrarDatagrama(TipoDatagrama::Ocorrencia, 3, "10.0.0.2", minuto - 59);  // handled late: its own minute
  m.RegistrarDatagrama(TipoDatagrama::Ocorrencia, 3, "10.0.0.2", minuto - 3601);  // a clock set back: left out

  auto h = m.LerUnidade(3, agora);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->estado.ip, "10.0.0.2");
  EXPECT_EQ(h->estado.ipDesde, minuto + 1);
  // The running total holds all three events, including the one that was too old for the minute
  // history. The two counts may therefore differ.
  EXPECT_EQ(h->estado.contagem[1], 3u);
  // The last entry is the current minute and the first is 59 minutes back. The keep-alive at +1 s
  // and the event at +2 s make its counts 1, 1, 0.
  const MinutoUnidade& atual = h->minutos[kMinutosHora - 1];
  EXPECT_EQ(atual.minuto, minuto / 60);
  EXPECT_EQ(atual.contagem, (std::array<std::uint16_t, kServicos>{1, 1, 0}));
  EXPECT_STREQ(atual.bateria.data(), "13,80");
  EXPECT_STREQ(atual.fonte.data(), "12,5");
  EXPECT_EQ(h->minutos[kMinutosHora - 2].contagem, (std::array<std::uint16_t, kServicos>{0, 1, 0}));
  // Eleven from the end is ten minutes ago, the place of the keep-alive at -600 s.
  EXPECT_EQ(h->minutos[kMinutosHora - 11].contagem, (std::array<std::uint16_t, kServicos>{1, 0, 0}));
  EXPECT_STREQ(h->minutos[kMinutosHora - 11].bateria.data(), "");  // that keep-alive's readings came with none
  std::uint32_t total = 0;
  for (std::size_t i = 0; i < kMinutosHora; ++i) {
    // Minutes without a datagram are filled in with their own number, so the sequence has no gaps
    // and a reader can draw the hour without checking for holes.
    EXPECT_EQ(h->minutos[i].minuto, minuto / 60 - static_cast<std::int32_t>(kMinutosHora - 1 - i));
    for (auto c : h->minutos[i].contagem) total += c;
  }
  EXPECT_EQ(total, 4u);  // the datagram of an hour ago is no longer in the hour

  // An address back to a former one is a change too; the same one is not.
  m.RegistrarDatagrama(TipoDatagrama::KeepAlive, 3, "10.0.0.1", minuto + 20);
  m.RegistrarDatagrama(TipoDatagrama::KeepAlive, 3, "10.0.0.1", minuto + 25);
  // The change back at +20 s counts as new, although the unit had that address before; the repeat
  // at +25 s leaves the time as it is.
  EXPECT_EQ(m.LerUnidade(3, agora)->estado.ipDesde, minuto + 20);

  // A minute's count saturates rather than wrapping.
  for (int i = 0; i < 70000; ++i) m.RegistrarDatagrama(TipoDatagrama::Amostra, 4, "10.0.0.4", minuto);
  // The count has 16 bits. 70,000 datagrams stop at 65,535, where a wrapping counter would show
  // 70,000 - 65,536 = 4,464, a believable but wrong figure.
  EXPECT_EQ(m.LerUnidade(4, agora)->minutos[kMinutosHora - 1].contagem[2], 65535u);
}

// ---------------------------------------------------------------------------
// The Prometheus text of a filled table

Vista vistaDeExemplo() {
  Metricas m;
  m.Recepcao(TipoDatagrama::Amostra).recebidos.Somar(7);
  m.Recepcao(TipoDatagrama::Amostra).invalidos[2].Somar(3);
  m.Recepcao(TipoDatagrama::KeepAlive).descartadosFila.Somar(2);
  m.Recepcao(TipoDatagrama::KeepAlive).descartadosCota.Somar(5);
  m.Recepcao(TipoDatagrama::KeepAlive).descartadosEndereco.Somar(3);
  m.RegistrarDescarteEndereco(TipoDatagrama::Amostra, "fd00::9", 40, 1700000140);
  m.RegistrarDescarteEndereco(TipoDatagrama::KeepAlive, "10.0.0.66", 3, 1700000150);
  m.RegistrarDescarteEndereco(TipoDatagrama::Amostra, "fd00::9", 2, 1700000160);
  m.ContarConfirmacao(TipoDatagrama::Ocorrencia);
  m.ContarSemConfirmacao(TipoDatagrama::Amostra);
  m.faixasGravadas.Somar(8);
  m.RegistrarComando(TipoComando::Insert, 300us);   // 0.0005 bucket
  m.RegistrarComando(TipoComando::Insert, 2ms);     // 0.0025
  m.RegistrarComando(TipoComando::Insert, 30s);     // +Inf
  m.RegistrarErroBanco("mssql: falha \"injetada\" <b>");
  m.RegistrarDatagrama(TipoDatagrama::KeepAlive, 7, "10.0.0.7", 1700000000);
  m.RegistrarKeepAlive(7, 3, "13,80", "12,5");
  m.RegistrarDatagrama(TipoDatagrama::Amostra, 255, "10.0.0.9", 1700000100);
  m.RegistrarDatagrama(TipoDatagrama::Amostra, 256, "10.0.0.9", 1700000100);  // no such unit: ignored
  Vista p;
  p.retrato = m.Ler();
  p.banco = {5, 2, 1, 20};
  p.fila = 4;
  p.capacidadeFila = 1000;
  p.cotaPorChave = 3;
  p.agora = 1700000200;
  p.processo = {1699999000, 1.5, 1 << 20, 12};
  return p;
}

TEST(Exposicao, CadaFamiliaComSeusValores) {
  const auto amostras = LerAmostrasPrometheus(TextoPrometheus(vistaDeExemplo()));
  const std::pair<const char*, double> esperadas[] = {
      {"telvora_datagrams_received_total{service=\"Amostra\"}", 7},
      {"telvora_datagrams_received_total{service=\"KeepAlive\"}", 0},
      {"telvora_datagrams_invalid_total{service=\"Amostra\",reason=\"crc\"}", 3},
      {"telvora_datagrams_invalid_total{service=\"Amostra\",reason=\"length\"}", 0},
      {"telvora_datagrams_dropped_total{service=\"KeepAlive\",reason=\"backlog_full\"}", 2},
      {"telvora_datagrams_dropped_total{service=\"KeepAlive\",reason=\"unit_share_full\"}", 5},
      {"telvora_datagrams_dropped_total{service=\"Amostra\",reason=\"unit_share_full\"}", 0},
      {"telvora_datagrams_dropped_total{service=\"KeepAlive\",reason=\"address_share_full\"}", 3},
      {"telvora_datagrams_dropped_total{service=\"Amostra\",reason=\"address_share_full\"}", 0},
      {"telvora_socket_drops_total{service=\"Ocorrencia\"}", 0},
      {"telvora_acks_sent_total{service=\"Ocorrencia\"}", 1},
      {"telvora_unacknowledged_total{service=\"Amostra\"}", 1},
      {"telvora_lanes_stored_total", 8},
      {"telvora_samples_discarded_total{reason=\"invalid_date\"}", 0},
      {"telvora_events_discarded_total{reason=\"unknown_code\"}", 0},
      {"telvora_db_statement_duration_seconds_bucket{statement=\"insert\",le=\"0.0005\"}", 1},
      {"telvora_db_statement_duration_seconds_bucket{statement=\"insert\",le=\"0.001\"}", 1},
      {"telvora_db_statement_duration_seconds_bucket{statement=\"insert\",le=\"0.0025\"}", 2},
      {"telvora_db_statement_duration_seconds_bucket{statement=\"insert\",le=\"5\"}", 2},
      {"telvora_db_statement_duration_seconds_bucket{statement=\"insert\",le=\"+Inf\"}", 3},
      {"telvora_db_statement_duration_seconds_count{statement=\"insert\"}", 3},
      {"telvora_db_statement_duration_seconds_sum{statement=\"insert\"}", 30.0023},
      {"telvora_db_statement_duration_seconds_count{statement=\"select\"}", 0},
      {"telvora_db_errors_total{kind=\"error\"}", 1},
      {"telvora_db_errors_total{kind=\"timeout\"}", 0},
      {"telvora_db_connections{state=\"open\"}", 5},
      {"telvora_db_connections{state=\"idle\"}", 2},
      {"telvora_db_waiting_tasks", 1},
      {"telvora_db_connections_max", 20},
      {"telvora_backlog_tasks", 4},
      {"telvora_backlog_capacity", 1000},
      {"telvora_backlog_unit_share", 3},
      {"telvora_unit_last_seen_timestamp_seconds{unit=\"7\",service=\"KeepAlive\"}", 1700000000},
      {"telvora_unit_last_seen_timestamp_seconds{unit=\"255\",service=\"Amostra\"}", 1700000100},
      {"telvora_unit_battery_volts{unit=\"7\"}", 13.8},
      {"telvora_unit_supply_volts{unit=\"7\"}", 12.5},
      {"telvora_build_info{version=\"2.0.0\"}", 1},
      {"process_start_time_seconds", 1699999000},
      {"process_cpu_seconds_total", 1.5},
      {"process_resident_memory_bytes", 1 << 20},
      {"process_open_fds", 12},
  };
  for (const auto& [nome, valor] : esperadas) {
    auto it = amostras.find(nome);
    ASSERT_NE(it, amostras.end()) << nome;
    EXPECT_NEAR(it->second, valor, 1e-9 * std::max(1.0, valor)) << nome;
  }
  // Units never seen, and services a unit never used, make no series; a
  // unit without a keep-alive has no readings.
  for (const char* ausente : {"telvora_unit_last_seen_timestamp_seconds{unit=\"7\",service=\"Amostra\"}",
                              "telvora_unit_last_seen_timestamp_seconds{unit=\"0\",service=\"KeepAlive\"}",
                              "telvora_unit_battery_volts{unit=\"255\"}"})
    EXPECT_EQ(amostras.count(ausente), 0u) << ausente;
  std::size_t unidades = 0;
  for (const auto& [nome, v] : amostras) unidades += nome.starts_with("telvora_unit_last_seen");
  EXPECT_EQ(unidades, 2u);
}

TEST(Exposicao, PromtoolAceita) {
  if (!teste::NoPath("promtool")) GTEST_SKIP() << "promtool is not installed (Debian's prometheus; scripts/setup testes installs it)";
  const std::string arquivo = ::testing::TempDir() + "/telvora-metricas.txt";
  {
    std::FILE* f = std::fopen(arquivo.c_str(), "w");
    ASSERT_NE(f, nullptr);
    const std::string texto = TextoPrometheus(vistaDeExemplo());
    std::fwrite(texto.data(), 1, texto.size(), f);
    std::fclose(f);
  }
  std::string saida;
  const int status = teste::Executar({"sh", "-c", "promtool check metrics < " + arquivo}, saida);
  EXPECT_EQ(status, 0) << saida;
  EXPECT_EQ(saida, "") << "lint findings";
}

TEST(Exposicao, JsonEPaginaEscapamTextos) {
  const Vista p = vistaDeExemplo();
  const std::string json = TextoJson(p);
  EXPECT_NE(json.find(R"("ultimo_erro":"mssql: falha \"injetada\" <b>")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("unidade":7,"ip":"10.0.0.7","versao":3,"bateria":"13,80","fonte":"12,5")"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("unidade":255,"ip":"10.0.0.9","versao":null,"bateria":null)"), std::string::npos) << json;
  // The three kinds of backlog drop, in the JSON apart and in the page's table together.
  EXPECT_NE(json.find(R"("descartados_fila":2,"descartados_cota":5,"descartados_endereco":3,)"), std::string::npos)
      << json;
  // The addresses dropped at their share, the latest reported first, each with its counts per service.
  EXPECT_NE(json.find(R"("enderecos_descartados":[)"
                      R"({"ip":"fd00::9","descartados":{"KeepAlive":0,"Ocorrencia":0,"Amostra":42},)"
                      R"("ultimo":1700000160},)"
                      R"({"ip":"10.0.0.66","descartados":{"KeepAlive":3,"Ocorrencia":0,"Amostra":0},)"
                      R"("ultimo":1700000150}],)"),
            std::string::npos)
      << json;
  const std::string pagina = PaginaHtml(p);
  EXPECT_NE(pagina.find("<td title=\"fila cheia 2 · parte da unidade 5 · parte do endereço 3\">10</td>"),
            std::string::npos)
      << pagina;
  const auto enderecos = pagina.find("<table id=\"enderecos\"");
  ASSERT_NE(enderecos, std::string::npos) << pagina;
  const auto linha9 = pagina.find("<tr><td>fd00::9</td><td>0</td><td>0</td><td>42</td>", enderecos);
  const auto linha66 = pagina.find("<tr><td>10.0.0.66</td><td>3</td><td>0</td><td>0</td>", enderecos);
  EXPECT_NE(linha9, std::string::npos) << pagina;
  EXPECT_LT(linha9, linha66) << pagina;
  // None yet: the table with its head and one row saying so.
  const std::string vazia = PaginaHtml(Vista{});
  EXPECT_EQ(vazia.find("<table id=\"enderecos\" class=\"estreita\"><tr><th>Endereço</th><th>KeepAlive</th>"
                       "<th>Ocorrencia</th><th>Amostra</th><th>Último descarte</th></tr>\n<tr><td>nenhum</td>"),
            vazia.find("<table id=\"enderecos\""));
  EXPECT_NE(vazia.find("<table id=\"enderecos\""), std::string::npos);
  EXPECT_EQ(pagina.find("<b>"), std::string::npos);
  EXPECT_NE(pagina.find("falha &quot;injetada&quot; &lt;b&gt;"), std::string::npos);
  // No script, and nothing from elsewhere: the policy allows 'self' only.
  EXPECT_EQ(pagina.find("<script"), std::string::npos);
  EXPECT_EQ(pagina.find("http"), pagina.find("http-equiv"));
}

// However many addresses a sender forges, the list keeps the latest
// kEnderecosDescartados; one reported again moves to the front.
TEST(Metricas, ListaDeEnderecosDescartadosLimitada) {
  Metricas m;
  for (int i = 0; i < 40; ++i)
    m.RegistrarDescarteEndereco(TipoDatagrama::Ocorrencia, fmt::format("10.1.0.{}", i), 1, 1700000000 + i);
  m.RegistrarDescarteEndereco(TipoDatagrama::Ocorrencia, "10.1.0.30", 5, 1700000100);
  const auto lista = m.Ler().enderecosDescartados;
  ASSERT_EQ(lista.size(), kEnderecosDescartados);
  EXPECT_EQ(lista[0].ip, "10.1.0.30");
  EXPECT_EQ(lista[0].descartados[1], 6u);
  EXPECT_EQ(lista[0].ultimo, 1700000100);
  EXPECT_EQ(lista[1].ip, "10.1.0.39");
  EXPECT_EQ(lista.back().ip, fmt::format("10.1.0.{}", 40 - kEnderecosDescartados));
}

// ---------------------------------------------------------------------------
// The listener in-process

class Listener : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 takes any free port. Only the counters are supplied and the other two sources are
    // null, so the listener has to answer without a database or a runtime behind it.
    auto s = ServidorStatus::Iniciar({"127.0.0.1", 0}, {&metricas_, nullptr, nullptr});
    ASSERT_TRUE(s) << s.erro().texto;
    servidor_ = std::move(s).valor();
    ASSERT_NE(servidor_->Porta(), 0);
  }
  std::optional<teste::RespostaHttp> pedir(const PedidoHttp& p) {
    return PedirHttp("127.0.0.1", servidor_->Porta(), p);
  }

  // Declared before the server, which holds a pointer to it. Members are destroyed in reverse
  // order, so the server ends first and never reads a table that is gone. Swapping the two lines
  // would break this.
  Metricas metricas_;
  std::unique_ptr<ServidorStatus> servidor_;
};

TEST_F(Listener, RotasMetodosECabecalhos) {
  struct Caso {
    const char* metodo;
    const char* caminho;
    int status;
    const char* tipo;
    const char* trecho;
  } casos[] = {
      {"GET", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8", "# TYPE telvora_acks_sent_total counter"},
      {"GET", "/status.json", 200, "application/json", "\"servicos\":["},
      {"GET", "/", 200, "text/html; charset=utf-8", "<table id=\"unidades\">"},
      {"GET", "/estilo.css", 200, "text/css; charset=utf-8", "table{"},
      {"GET", "/metrics/", 404, "text/plain; charset=utf-8", ""},
      {"GET", "/../etc/passwd", 404, "text/plain; charset=utf-8", ""},
      // Decoded, but never cut short by a NUL.
      {"GET", "/estilo%2Ecss", 200, "text/css; charset=utf-8", "table{"},
      {"GET", "/metrics%00junk", 404, "text/plain; charset=utf-8", ""},
      {"GET", "/metrics%00", 404, "text/plain; charset=utf-8", ""},
      {"GET", "/%00", 404, "text/plain; charset=utf-8", ""},
      {"GET", "/status.json%00.css", 404, "text/plain; charset=utf-8", ""},
      {"POST", "/metrics", 405, "text/plain; charset=utf-8", ""},
      {"PUT", "/", 405, "text/plain; charset=utf-8", ""},
      {"DELETE", "/", 405, "text/plain; charset=utf-8", ""},
  };
  for (const Caso& c : casos) {
    auto r = pedir({c.metodo, c.caminho, ""});
    ASSERT_TRUE(r) << c.metodo << " " << c.caminho;
    EXPECT_EQ(r->status, c.status) << c.metodo << " " << c.caminho;
    EXPECT_EQ(r->cabecalhos["content-type"], c.tipo) << c.metodo << " " << c.caminho;
    // An empty fragment is found at position 0 of any text, so for the 404 and 405 rows only the
    // status and the headers are really checked.
    EXPECT_NE(r->corpo.find(c.trecho), std::string::npos) << c.metodo << " " << c.caminho;
    // The protective headers and the closing of the connection are expected on errors too, not
    // only on the pages that exist.
    EXPECT_EQ(r->cabecalhos["x-content-type-options"], "nosniff");
    EXPECT_EQ(r->cabecalhos["x-frame-options"], "DENY");
    EXPECT_TRUE(r->cabecalhos["content-security-policy"].starts_with("default-src 'self';"));
    EXPECT_EQ(r->cabecalhos["connection"], "close");
    // HTTP requires a 405 answer to name the methods that are allowed.
    if (c.status == 405) {
      EXPECT_EQ(r->cabecalhos["allow"], "GET, HEAD");
    }
  }
}

// HEAD: GET's status and headers, no body.
TEST_F(Listener, HeadComoGetSemCorpo) {
  // The list includes two paths that do not exist, since an error must follow the same rule as a
  // page.
  for (const char* caminho : {"/metrics", "/status.json", "/", "/estilo.css", "/nao-existe", "/metrics%00"}) {
    auto get = pedir({"GET", caminho, ""});
    auto head = pedir({"HEAD", caminho, ""});
    ASSERT_TRUE(get && head) << caminho;
    EXPECT_EQ(head->status, get->status) << caminho;
    EXPECT_EQ(head->corpo, "") << caminho;
    EXPECT_FALSE(get->corpo.empty()) << caminho;
    for (const char* nome : {"content-type", "cache-control", "content-security-policy", "connection"})
      EXPECT_EQ(head->cabecalhos[nome], get->cabecalhos[nome]) << caminho << " " << nome;
    // The length GET's body has; where it changes between two requests
    // (the process's own figures), a length all the same.
    const std::string comprimento = head->cabecalhos["content-length"];
    // The stylesheet and the error text do not change between two requests, so their length must
    // match exactly. A missing header would be read as an empty text, which atoi turns into 0, and
    // the check for a positive length would fail.
    if (std::string_view(caminho) == "/estilo.css" || get->status == 404)
      EXPECT_EQ(comprimento, std::to_string(get->corpo.size())) << caminho;
    else
      EXPECT_GT(std::atoi(comprimento.c_str()), 0) << caminho;
  }
}

TEST_F(Listener, PaginaDaUnidadeSoDeUnidadeVista) {
  // Units 0 and 255 are the two ends of the range, where a mistake by one would show; 7 is an
  // ordinary one. Unit 8 is left unseen, so its page must be missing although the number itself is
  // valid.
  metricas_.RegistrarDatagrama(TipoDatagrama::KeepAlive, 7, "10.0.0.7", AgoraUnix());
  metricas_.RegistrarDatagrama(TipoDatagrama::KeepAlive, 0, "10.0.0.1", AgoraUnix());
  metricas_.RegistrarDatagrama(TipoDatagrama::KeepAlive, 255, "10.0.0.2", AgoraUnix());
  const std::pair<const char*, int> casos[] = {
      {"/unidade/7", 200},   {"/unidade/0", 200},    {"/unidade/255", 200},  {"/unidade/8", 404},
      {"/unidade/256", 404}, {"/unidade/07", 404},   {"/unidade/-1", 404},   {"/unidade/+7", 404},
      {"/unidade/7x", 404},  {"/unidade/7/", 404},   {"/unidade/", 404},     {"/unidade", 404},
      {"/unidade/1000", 404}, {"/unidade/99999999999999999999", 404},
  };
  // Only the plain decimal form is accepted, so each unit has a single address: "07" and "+7" are
  // refused although they have the value 7. The twenty-digit number exceeds 64 bits and must not
  // wrap round to a valid unit.
  for (const auto& [caminho, status] : casos) {
    auto r = pedir({"GET", caminho, ""});
    ASSERT_TRUE(r) << caminho;
    EXPECT_EQ(r->status, status) << caminho;
    if (status == 200) {
      EXPECT_EQ(r->cabecalhos["content-type"], "text/html; charset=utf-8");
      // Nine is the length of "/unidade/", so what remains is the number that the heading has to
      // show.
      EXPECT_NE(r->corpo.find(fmt::format("<h1>Unidade {}", std::string_view(caminho).substr(9))),
                std::string::npos)
          << caminho;
      EXPECT_TRUE(r->cabecalhos["content-security-policy"].starts_with("default-src 'self';"));
    }
  }
}

TEST_F(Listener, PedidoGrandeDemaisRecusadoEOServidorSegue) {
  auto r = pedir({"GET", "/metrics", "X-Enchimento: " + std::string(64 * 1024, 'a') + "\r\n"});
  if (r) {
    EXPECT_GE(r->status, 400);  // or the connection is closed unanswered
  }
  // The real point of the test: after the oversized header of 64 KiB, a new connection is served
  // as usual.
  auto depois = pedir({"GET", "/metrics", ""});
  ASSERT_TRUE(depois);
  EXPECT_EQ(depois->status, 200);
}

TEST_F(Listener, ConexoesSimultaneasLimitadas) {
  // Connections held open without a request use up the limit; the server
  // refuses further ones rather than taking them all, and serves again
  // once they close.
  std::vector<int> abertas;
  // A successful connect does not yet mean that the server took the connection, as the kernel
  // completes it on its own. All 40 can therefore succeed here even when the server's limit is
  // lower.
  for (int i = 0; i < 40; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(servidor_->Porta());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    abertas.push_back(fd);
  }
  // A refusal may be a closed connection, another status or silence. The short limit of 2 s keeps
  // the last of these from holding up the test, and only a 200 would be wrong.
  auto durante = PedirHttp("127.0.0.1", servidor_->Porta(), {"GET", "/metrics", ""}, {}, 2s);
  EXPECT_FALSE(durante && durante->status == 200) << "a 41st connection was served";
  for (int fd : abertas) close(fd);
  // The server learns of the closed connections only by and by, so the request is repeated until
  // one gets through.
  EXPECT_TRUE(esperarAte([&] {
    auto r = pedir({"GET", "/metrics", ""});
    return r && r->status == 200;
  }));
}

TEST_F(Listener, EnderecoOcupadoOuInexistenteEErro) {
  // Asks for the port that the fixture's own server already holds, so the failure needs no other
  // program. The message must name the address as well as the system's reason.
  auto ocupado = ServidorStatus::Iniciar({"127.0.0.1", servidor_->Porta()}, {&metricas_, nullptr, nullptr});
  ASSERT_FALSE(ocupado);
  EXPECT_NE(ocupado.erro().texto.find(fmt::format("listen tcp 127.0.0.1:{}: ", servidor_->Porta())),
            std::string::npos)
      << ocupado.erro().texto;
  EXPECT_NE(ocupado.erro().texto.find("in use"), std::string::npos) << ocupado.erro().texto;

  // The top-level domain "invalid" is reserved and never resolves, so this fails on any network.
  // The message starts with the name alone, because there is no address to report yet.
  auto semNome = ServidorStatus::Iniciar({"nao-existe.invalid", 9100}, {&metricas_, nullptr, nullptr});
  ASSERT_FALSE(semNome);
  EXPECT_TRUE(semNome.erro().texto.starts_with("nao-existe.invalid: ")) << semNome.erro().texto;
}

TEST_F(Listener, TaxaDoUltimoMinuto) {
  // Counted after the listener's first reading: within the minute.
  metricas_.Recepcao(TipoDatagrama::KeepAlive).recebidos.Somar(1000);
  EXPECT_TRUE(esperarAte([&] { return servidor_->Ler().porSegundo[0] > 0; }));
  // Only keep-alives were counted, so the rate of the next service must stay at 0.
  EXPECT_EQ(servidor_->Ler().porSegundo[1], 0);
}

// Clients that send their request head a line a second (each line starts
// libmicrohttpd's idle timeout again), from five addresses, each with more
// connections than one address may hold and opening each again once it is
// closed: the server closes every one once its head is late, and a sixth
// address is answered all along.
TEST_F(Listener, ClientesLentosNaoSeguramAPagina) {
  std::vector<std::string> origens;
  for (int i = 2; i <= 6; ++i) origens.push_back(fmt::format("127.0.0.{}", i));
  teste::ClientesLentos lentos("127.0.0.1", servidor_->Porta(), origens, 8, 1s);
  const auto inicio = std::chrono::steady_clock::now();
  int pedidos = 0, respondidos = 0;
  std::string falhas;
  // The 14 s cover the 5 s deadline more than twice, so the connections that the slow clients open
  // again are included and not only the first wave.
  while (std::chrono::steady_clock::now() - inicio < 14s) {
    ++pedidos;
    auto r = PedirHttp("127.0.0.1", servidor_->Porta(), {"GET", "/metrics", ""}, {}, 3s, "127.0.0.7");
    if (r && r->status == 200)
      ++respondidos;
    else
      falhas += fmt::format(" {:.1f}s", std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count());
    std::this_thread::sleep_for(200ms);
  }
  const teste::ClientesLentos::Estado e = lentos.Ler();
  EXPECT_EQ(respondidos, pedidos) << "the sixth address unanswered at" << falhas;
  // Shows that the attack really took place: more than 30 lines were sent. Otherwise the honest
  // client would be answered even by a listener without any limits.
  EXPECT_GT(e.linhas, 5 * 6) << "the slow clients sent nothing";
  // Held until the deadline of their heads (5 s), and not much longer.
  EXPECT_GE(e.maisLonga, 4s);
  EXPECT_LT(e.maisLonga, 10s);
  // The connections still open at the end are measured as well. One that was never closed would
  // not appear among the finished ones and would only be noticed here.
  EXPECT_LT(e.maisAntiga, 10s) << e.abertas << " open";
}

// Runs `f` in a child process (forked here, its own mount namespace when
// `montagens`); its exit status, and what it wrote to `texto`'s end.
struct Filho {
  // Stays -1 when the pipe or the fork failed or the child was ended by a signal, so a crash is
  // not taken for one of the child's own exit codes.
  int status = -1;
  std::string texto;
};
// The child gets a copy of the test process, so a failed expectation inside it would not reach the
// parent. The function therefore reports only through its return value, which becomes the exit
// status, and the text it writes to the descriptor it is given.
Filho emFilho(const std::function<int(int)>& f) {
  Filho r;
  int canal[2];
  if (pipe(canal) != 0) return r;
  const pid_t pid = fork();
  if (pid < 0) return r;
  if (pid == 0) {
    close(canal[0]);
    // Leaves without running exit handlers or flushing the output buffers inherited from the
    // parent; exit() could print the parent's pending output a second time.
    _exit(f(canal[1]));
  }
  // The parent has to give up its own copy of the writing end. The reading below ends only when no
  // writer is left, so without this it would wait for ever.
  close(canal[1]);
  char bloco[512];
  // Everything is read before the child is waited for. A child that fills the pipe blocks until
  // someone reads, and waiting for it first would lock up both processes.
  ssize_t n;
  while ((n = read(canal[0], bloco, sizeof bloco)) > 0) r.texto.append(bloco, static_cast<std::size_t>(n));
  close(canal[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  return r;
}

// The exit status with which a child says that this machine does not allow the set-up. It differs
// from the other codes that the children return (0, 2 and 3) and turns the test into a skipped
// one, not a failed one.
constexpr int kSemNamespace = 77;

// In the child: a mount namespace of its own, / private to it.
bool namespaceDeMontagem() {
  // A new namespace can still share its mounts with the old one. Making everything below / private
  // first keeps what the child mounts from appearing on the host. Both steps need privileges, so
  // false is an ordinary outcome.
  return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// write() may take only part of the text, so it goes on from where the last call stopped. On an
// error it gives up silently; the parent then sees a shortened text and its comparison fails.
void escrever(int fd, const std::string& texto) {
  std::size_t feito = 0;
  while (feito < texto.size()) {
    const ssize_t n = write(fd, texto.data() + feito, texto.size() - feito);
    if (n <= 0) return;
    feito += static_cast<std::size_t>(n);
  }
}

// The start time, as the listener tells it, of a child forked here (so the
// real start lies between the instants around the fork), with all of /proc
// and with the view a unit with ProcSubset=pid gets: its own processes only,
// no /proc/stat.
TEST(Processo, InicioDoProprioRelogioMesmoSemProcStat) {
  const auto agora = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  // The full view comes first, so its check has already been made when the restricted one has to
  // be skipped for lack of privileges.
  for (const bool soProcessos : {false, true}) {
    const double antes = agora();
    const Filho filho = emFilho([&](int saida) {
      if (soProcessos) {
        if (!namespaceDeMontagem() || mount("proc", "/proc", "proc", 0, "subset=pid") != 0) return kSemNamespace;
        // Makes sure that the restricted view really is in force, with the system-wide file gone
        // and the process's own one still readable. Otherwise the second round would repeat the
        // first and prove nothing.
        if (access("/proc/stat", F_OK) == 0 || access("/proc/self/stat", R_OK) != 0) return 2;
      }
      Metricas m;
      auto s = ServidorStatus::Iniciar({"127.0.0.1", 0}, {&m, nullptr, nullptr});
      if (!s) return 3;
      escrever(saida, fmt::format("{:.3f}", s.valor()->Ler().processo.inicio));
      return 0;
    });
    const double depois = agora();
    if (filho.status == kSemNamespace) GTEST_SKIP() << "no mount namespace with a proc of processes only here";
    ASSERT_EQ(filho.status, 0) << soProcessos;
    // Text that cannot be read gives 0, which lies far before the fork and so fails the check that
    // follows.
    const double inicio = std::strtod(filho.texto.c_str(), nullptr);
    // A tick (1/CLK_TCK s) of rounding, and the two clocks read apart.
    EXPECT_GE(inicio, antes - 0.5) << fmt::format("so processos {}: {:.3f} before the fork at {:.3f}", soProcessos,
                                                  inicio, antes);
    EXPECT_LE(inicio, depois + 0.5) << fmt::format("so processos {}: {:.3f} after the child ended at {:.3f}",
                                                   soProcessos, inicio, depois);
  }
}

// A name is listened on at every address it resolves to (a hosts file of
// the child's own): each address that can be bound answers, each that
// cannot is told, and only when none can is it an error.
TEST(Processo, NomeEscutadoEmCadaEndereco) {
  const struct Caso {
    const char* nome;
    std::vector<std::string> enderecos;  // what the hosts file gives the name
    std::vector<std::string> escutados;
    std::vector<std::string> falhas;
  } casos[] = {
      {"IPv6 e IPv4", {"::1", "127.0.0.1"}, {"::1", "127.0.0.1"}, {}},
      {"repetido", {"127.0.0.1", "127.0.0.1"}, {"127.0.0.1"}, {}},
      {"um fora da maquina", {"192.0.2.1", "127.0.0.1"}, {"127.0.0.1"}, {"listen tcp 192.0.2.1:"}},
      {"nenhum da maquina", {"192.0.2.1"}, {}, {"listen tcp 192.0.2.1:"}},
  };
  for (const Caso& c : casos) {
    const Filho filho = emFilho([&](int saida) {
      // Only the child binds this file over /etc/hosts, so the name exists there alone and the
      // host's own name resolution is untouched.
      const std::string hosts = ::testing::TempDir() + "/telvora-hosts";
      {
        // The inner block closes the file before it is mounted and read, so the resolver finds all
        // of its lines.
        std::ofstream f(hosts);
        for (const std::string& e : c.enderecos) f << e << " status-teste\n";
      }
      if (!namespaceDeMontagem() || mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
        return kSemNamespace;
      Metricas m;
      // The port is left to the system, yet there is one Porta() for all the addresses: the
      // listeners of one name share the same number.
      auto s = ServidorStatus::Iniciar({"status-teste", 0}, {&m, nullptr, nullptr});
      std::string relato;
      if (!s) {
        relato = "erro " + s.erro().texto + "\n";
      } else {
        for (const std::string& e : s.valor()->Enderecos()) {
          auto r = PedirHttp(e, s.valor()->Porta(), {"GET", "/metrics", ""}, {}, 5s);
          // Each address is asked in turn, which shows that it really answers and is not merely
          // listed. The 0 stands for no answer and can never equal the expected 200.
          relato += fmt::format("escuta {} {}\n", e, r ? r->status : 0);
        }
        for (const std::string& f : s.valor()->Falhas()) relato += "falha " + f + "\n";
      }
      escrever(saida, relato);
      return 0;
    });
    if (filho.status == kSemNamespace) GTEST_SKIP() << "no mount namespace here";
    ASSERT_EQ(filho.status, 0) << c.nome;
    std::string esperado;
    // Compared as one text, so the number and the order of the addresses count too: a repeated
    // address must give one line, and ::1 comes before 127.0.0.1.
    for (const std::string& e : c.escutados) esperado += fmt::format("escuta {} 200\n", e);
    std::istringstream linhas(filho.texto);
    std::string linha, escutas;
    std::vector<std::string> falhas;
    while (std::getline(linhas, linha)) {
      if (linha.starts_with("escuta "))
        escutas += linha + "\n";
      else
        falhas.push_back(linha);
    }
    EXPECT_EQ(escutas, esperado) << c.nome << "\n" << filho.texto;
    // A fatal check, because the loop below uses the same index in both lists and must not run
    // past the end of the shorter one.
    ASSERT_EQ(falhas.size(), c.falhas.size()) << c.nome << "\n" << filho.texto;
    for (std::size_t i = 0; i < falhas.size(); ++i) {
      // An error when nothing could be had, else one told beside the rest.
      EXPECT_TRUE(falhas[i].starts_with(c.escutados.empty() ? "erro " : "falha ")) << c.nome << ": " << falhas[i];
      EXPECT_NE(falhas[i].find(c.falhas[i]), std::string::npos) << c.nome << ": " << falhas[i];
    }
  }
}

// ---------------------------------------------------------------------------
// The real binary

constexpr std::uint16_t kPortaStatus = 9100;

class MetricasE2E : public e2e::TesteE2E {
 protected:
  void SetUp() override {
    TesteE2E::SetUp();
    // A skip or a fatal failure in the base class only returns from its own SetUp. Without this
    // line the code would go on to use a database that was not started.
    if (IsSkipped() || HasFatalFailure()) return;
    // Gives event code 1 a description. Code 99 has none, which makes it the unknown code further
    // down. An empty text from Executar means success.
    ASSERT_EQ(Banco().Executar("INSERT INTO RK3_DescrOcorr VALUES (1, 'Porta aberta', 'gabinete')"), "");
  }

  // Returns only when all three services listen, since a datagram sent earlier would be lost
  // without a trace. A fatal check here leaves only this function, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE.
  void Iniciar(const std::string& statusAddr) {
    e2e::Partida p;
    p.dotEnvExtra = "STATUS_ADDR=" + statusAddr + "\n";
    IniciarServidor(p);
    for (const char* linha : {"Monitorando KeepAlive na porta 10024...", "Monitorando Ocorrencias na porta 10025...",
                              "Monitorando Amostras na porta 10026..."})
      ASSERT_TRUE(EsperarLinha(linha));
  }

  // Empty when nobody answers. The test without STATUS_ADDR relies on that to show that the port
  // is closed.
  std::optional<teste::RespostaHttp> pedir(const std::string& caminho) {
    return PedirHttp(e2e::kIpServidor, kPortaStatus, {"GET", caminho, ""},
                     [this](const std::function<void()>& f) { NaUnidade(f); });
  }

  // A failed request is recorded, but an empty map is returned, so that the caller can go on
  // without handling a missing answer.
  std::map<std::string, double> metricas() {
    auto r = pedir("/metrics");
    EXPECT_TRUE(r && r->status == 200);
    return r ? LerAmostrasPrometheus(r->corpo) : std::map<std::string, double>{};
  }

  void enviar(sim::Tipo tipo, const sim::Bytes& d) {
    // Indexed by the value of the type, so the ports have to stand in the order in which sim::Tipo
    // declares its values.
    static constexpr std::uint16_t kPortas[] = {10024, 10025, 10026};
    Enviar(d, kPortas[static_cast<int>(tipo)]);
  }

  // The next acknowledgement is `d`'s.
  void confirmado(const sim::Bytes& d, sim::Tipo tipo) {
    // Takes whichever acknowledgement arrives next. Callers therefore wait for one before they
    // send the next datagram; with two under way, the order of arrival would decide the result.
    auto r = Receber();
    ASSERT_TRUE(r);
    EXPECT_EQ(sim::ChaveDaConfirmacao(r->bytes), sim::ChaveDoDatagrama(d, tipo, 4));
  }
};

// Four lanes from lane byte `primeira` on.
sim::Bytes amostra(std::uint8_t unidade, sim::Instante instante, int primeira = 0) {
  std::vector<sim::Faixa> faixas(4);
  // With `primeira` = 2 the lanes are 2 to 5. At the same instant they overlap a sample that
  // starts at 0 in lanes 2 and 3 and bring 4 and 5 as new ones.
  for (std::size_t i = 0; i < faixas.size(); ++i) faixas[i].byteFaixa = static_cast<std::uint8_t>(primeira + i);
  return sim::MontarAmostra(unidade, instante, instante, 60, faixas).valor();
}

// Every kind of outcome once or more, each waited for by its log line or
// its acknowledgement, then every counter read from /metrics.
TEST_F(MetricasE2E, CadaContadorIgualAoEnviado) {
  ASSERT_NO_FATAL_FAILURE(Iniciar(fmt::format("{}:{}", e2e::kIpServidor, kPortaStatus)));
  ASSERT_TRUE(EsperarLinha(fmt::format("[Status] - Pagina de status e metricas na porta {} de {}", kPortaStatus,
                                       e2e::kIpServidor)));
  // Keep-alives: unit 1 twice, unit 2 once.
  enviar(sim::Tipo::KeepAlive, sim::MontarKeepAlive(1, 4, 12, 5, 13, 80));
  enviar(sim::Tipo::KeepAlive, sim::MontarKeepAlive(2, 4, 11, 0, 12, 9));
  enviar(sim::Tipo::KeepAlive, sim::MontarKeepAlive(1, 4, 12, 6, 13, 70));
  ASSERT_TRUE(EsperarLinha("[KeepAlive] - ID: 1 - IP: ", e2e::kLimite, 2));
  ASSERT_TRUE(EsperarLinha("[KeepAlive] - ID: 2 - IP: "));

  // Events of unit 1: stored, already stored, unknown code, failed insert.
  const sim::Instante a{9, 3, 24, 14, 5, 0}, b{9, 3, 24, 14, 5, 1}, c{9, 3, 24, 14, 5, 2};
  const auto evento = sim::MontarOcorrencia(1, 1, a);
  const auto repetido = sim::MontarOcorrencia(1, 1, a, 0x0101);
  const auto desconhecido = sim::MontarOcorrencia(1, 99, b);
  for (const auto& d : {evento, repetido, desconhecido}) {
    enviar(sim::Tipo::Ocorrencia, d);
    ASSERT_NO_FATAL_FAILURE(confirmado(d, sim::Tipo::Ocorrencia));
  }
  Banco().FalharProximas("INSERT INTO RK3_1_Ocorrencia", 1, 547, "falha injetada pelo teste");
  enviar(sim::Tipo::Ocorrencia, sim::MontarOcorrencia(1, 1, c));
  ASSERT_TRUE(EsperarLinha("[Ocorrencia] - Insert: mssql: falha injetada pelo teste"));

  // Samples of unit 2: 4 lanes stored, the same 4 already stored, a zero
  // date, a failed insert of 2 new lanes beside 2 stored ones (left
  // unacknowledged, so none of its lanes counts yet).
  const auto lote = amostra(2, a);
  const auto loteRepetido = amostra(2, a);
  auto dataZero = amostra(2, b);
  sim::Estragar(dataZero, sim::Tipo::Amostra, 4, sim::Defeito::DataZero);
  for (const auto& d : {lote, loteRepetido, dataZero}) {
    enviar(sim::Tipo::Amostra, d);
    ASSERT_NO_FATAL_FAILURE(confirmado(d, sim::Tipo::Amostra));
  }
  Banco().FalharProximas("INSERT INTO RK3_2_Amostra", 1, 547, "falha injetada pelo teste");
  enviar(sim::Tipo::Amostra, amostra(2, a, 2));
  ASSERT_TRUE(EsperarLinha("[Amostra] - Erro ao processar amostra do RK 2"));

  // One of each fault on each port, and an empty datagram on the keep-alive port.
  for (sim::Tipo tipo : {sim::Tipo::KeepAlive, sim::Tipo::Ocorrencia, sim::Tipo::Amostra})
    for (sim::Defeito defeito : {sim::Defeito::Curto, sim::Defeito::Header, sim::Defeito::CRC})
      enviar(tipo, estragado(tipo, defeito));
  enviar(sim::Tipo::KeepAlive, {});
  ASSERT_TRUE(EsperarLinha("CRC Inválido de 10.213.0.2"));
  ASSERT_TRUE(EsperarLinha("[Amostra] - CRC Inválido de 10.213.0.2"));

  std::map<std::string, double> m;
  // Each service's loop counts on its own thread, a batch's datagrams
  // before their reasons: the last WARNING line seen may be another
  // service's, so every loop's last count is waited for.
  ASSERT_TRUE(esperarAte([&] {
    m = metricas();
    for (const char* servico : {"KeepAlive", "Ocorrencia", "Amostra"}) {
      const auto invalidos = [&](const char* motivo) {
        return m[fmt::format("telvora_datagrams_invalid_total{{service=\"{}\",reason=\"{}\"}}", servico, motivo)];
      };
      const double curtos = std::string_view(servico) == "KeepAlive" ? 2 : 1;  // and the empty one
      if (m[fmt::format("telvora_datagrams_received_total{{service=\"{}\"}}", servico)] != 7 ||
          invalidos("length") != curtos || invalidos("header") != 1 || invalidos("crc") != 1)
        return false;
    }
    return true;
  })) << pedir("/metrics")->corpo;

  const std::pair<std::string, double> esperadas[] = {
      {"telvora_datagrams_received_total{service=\"KeepAlive\"}", 3 + 3 + 1},
      {"telvora_datagrams_received_total{service=\"Ocorrencia\"}", 4 + 3},
      {"telvora_datagrams_received_total{service=\"Amostra\"}", 4 + 3},
      {"telvora_datagrams_invalid_total{service=\"KeepAlive\",reason=\"length\"}", 2},
      {"telvora_datagrams_invalid_total{service=\"KeepAlive\",reason=\"header\"}", 1},
      {"telvora_datagrams_invalid_total{service=\"KeepAlive\",reason=\"crc\"}", 1},
      {"telvora_datagrams_invalid_total{service=\"Ocorrencia\",reason=\"length\"}", 1},
      {"telvora_datagrams_invalid_total{service=\"Ocorrencia\",reason=\"header\"}", 1},
      {"telvora_datagrams_invalid_total{service=\"Ocorrencia\",reason=\"crc\"}", 1},
      {"telvora_datagrams_invalid_total{service=\"Amostra\",reason=\"length\"}", 1},
      {"telvora_datagrams_invalid_total{service=\"Amostra\",reason=\"header\"}", 1},
      {"telvora_datagrams_invalid_total{service=\"Amostra\",reason=\"crc\"}", 1},
      {"telvora_datagrams_dropped_total{service=\"Amostra\",reason=\"backlog_full\"}", 0},
      {"telvora_datagrams_dropped_total{service=\"Amostra\",reason=\"unit_share_full\"}", 0},
      {"telvora_socket_drops_total{service=\"Amostra\"}", 0},
      {"telvora_acks_sent_total{service=\"KeepAlive\"}", 0},
      {"telvora_acks_sent_total{service=\"Ocorrencia\"}", 3},
      {"telvora_acks_sent_total{service=\"Amostra\"}", 3},
      {"telvora_unacknowledged_total{service=\"KeepAlive\"}", 0},
      {"telvora_unacknowledged_total{service=\"Ocorrencia\"}", 1},
      {"telvora_unacknowledged_total{service=\"Amostra\"}", 1},
      {"telvora_lanes_stored_total", 4},
      {"telvora_lanes_already_stored_total", 4},
      {"telvora_samples_discarded_total{reason=\"invalid_date\"}", 1},
      {"telvora_events_stored_total", 1},
      {"telvora_events_already_stored_total", 1},
      {"telvora_events_discarded_total{reason=\"unknown_code\"}", 1},
      {"telvora_db_errors_total{kind=\"error\"}", 2},
      {"telvora_db_errors_total{kind=\"timeout\"}", 0},
      {"telvora_db_waiting_tasks", 0},
      {"telvora_backlog_tasks", 0},
      // The limits the alert rules compare with, as the server has them.
      {"telvora_db_connections_max", kMaxConexoesBanco},
      {"telvora_backlog_capacity", static_cast<double>(kLimiteEsperaPadrao)},
      {"telvora_backlog_unit_share", static_cast<double>(kLimitePorChavePadrao)},
      {"telvora_unit_battery_volts{unit=\"1\"}", 13.7},
      {"telvora_unit_supply_volts{unit=\"1\"}", 12.6},
      {"telvora_unit_battery_volts{unit=\"2\"}", 12.9},
      {"telvora_unit_supply_volts{unit=\"2\"}", 11.0},
      {"telvora_build_info{version=\"2.0.0\"}", 1},
      // Each statement kind as often as devdb saw it.
      {"telvora_db_statement_duration_seconds_count{statement=\"insert\"}",
       static_cast<double>(RequisicoesCom("INSERT INTO").size())},
      {"telvora_db_statement_duration_seconds_count{statement=\"update\"}",
       static_cast<double>(RequisicoesCom("UPDATE RK3_Status").size())},
      {"telvora_db_statement_duration_seconds_count{statement=\"create_table\"}",
       static_cast<double>(RequisicoesCom("CREATE TABLE").size())},
  };
  for (const auto& [nome, valor] : esperadas) {
    ASSERT_TRUE(m.count(nome)) << nome;
    EXPECT_DOUBLE_EQ(m[nome], valor) << nome;
  }
  EXPECT_EQ(m["telvora_db_statement_duration_seconds_count{statement=\"create_table\"}"], 6);
  EXPECT_GE(m["telvora_db_connections{state=\"open\"}"], 1);
  EXPECT_GE(m["telvora_db_connections{state=\"open\"}"], m["telvora_db_connections{state=\"idle\"}"]);

  // Last seen: per unit, only the services it used, at about now.
  const double agora = static_cast<double>(AgoraUnix());
  for (const char* visto : {"unit=\"1\",service=\"KeepAlive\"", "unit=\"1\",service=\"Ocorrencia\"",
                            "unit=\"2\",service=\"KeepAlive\"", "unit=\"2\",service=\"Amostra\""}) {
    const double t = m[fmt::format("telvora_unit_last_seen_timestamp_seconds{{{}}}", visto)];
    EXPECT_LE(t, agora) << visto;
    EXPECT_GE(t, agora - 120) << visto;
  }
  EXPECT_EQ(m.count("telvora_unit_last_seen_timestamp_seconds{unit=\"2\",service=\"Ocorrencia\"}"), 0u);
  EXPECT_EQ(m.count("telvora_unit_last_seen_timestamp_seconds{unit=\"3\",service=\"KeepAlive\"}"), 0u)
      << "a malformed datagram made its unit seen";

  // The process's own figures.
  EXPECT_GT(m["process_open_fds"], 5);
  EXPECT_GT(m["process_resident_memory_bytes"], 1 << 20);
  EXPECT_LE(m["process_start_time_seconds"], agora + 1);
  EXPECT_GE(m["process_start_time_seconds"], agora - 120);
  EXPECT_GT(m["process_cpu_seconds_total"], 0);

  // The JSON tells the same.
  auto json = pedir("/status.json");
  ASSERT_TRUE(json && json->status == 200);
  for (const char* servico : {"KeepAlive", "Ocorrencia", "Amostra"}) {
    const std::regex objeto(fmt::format(
        "\\\"servico\\\":\\\"{}\\\",\\\"escutando\\\":true,\\\"recebidos\\\":([0-9]+),[^}}]*\\\"invalidos\\\":\\{{"
        "\\\"length\\\":([0-9]+),\\\"header\\\":([0-9]+),\\\"crc\\\":([0-9]+)\\}},\\\"descartados_fila\\\":([0-9]+),"
        "\\\"descartados_cota\\\":([0-9]+),\\\"descartados_endereco\\\":([0-9]+),\\\"descartes_socket\\\":([0-9]+),"
        "\\\"confirmacoes\\\":([0-9]+),\\\"sem_confirmacao\\\":([0-9]+)\\}}",
        servico));
    std::smatch g;
    ASSERT_TRUE(std::regex_search(json->corpo, g, objeto)) << servico << "\n" << json->corpo;
    const std::string rotulo = fmt::format("service=\"{}\"", servico);
    EXPECT_EQ(std::stod(g[1]), m["telvora_datagrams_received_total{" + rotulo + "}"]) << servico;
    EXPECT_EQ(std::stod(g[2]), m["telvora_datagrams_invalid_total{" + rotulo + ",reason=\"length\"}"]) << servico;
    EXPECT_EQ(std::stod(g[3]), m["telvora_datagrams_invalid_total{" + rotulo + ",reason=\"header\"}"]) << servico;
    EXPECT_EQ(std::stod(g[4]), m["telvora_datagrams_invalid_total{" + rotulo + ",reason=\"crc\"}"]) << servico;
    EXPECT_EQ(std::stod(g[5]), m["telvora_datagrams_dropped_total{" + rotulo + ",reason=\"backlog_full\"}"])
        << servico;
    EXPECT_EQ(std::stod(g[6]), m["telvora_datagrams_dropped_total{" + rotulo + ",reason=\"unit_share_full\"}"])
        << servico;
    EXPECT_EQ(std::stod(g[7]), m["telvora_datagrams_dropped_total{" + rotulo + ",reason=\"address_share_full\"}"])
        << servico;
    EXPECT_EQ(std::stod(g[8]), m["telvora_socket_drops_total{" + rotulo + "}"]) << servico;
    EXPECT_EQ(std::stod(g[9]), m["telvora_acks_sent_total{" + rotulo + "}"]) << servico;
    EXPECT_EQ(std::stod(g[10]), m["telvora_unacknowledged_total{" + rotulo + "}"]) << servico;
  }
  EXPECT_NE(json->corpo.find("\"faixas_gravadas\":4,\"faixas_ja_gravadas\":4,\"amostras_data_invalida\":1,"
                             "\"ocorrencias_gravadas\":1,\"ocorrencias_ja_gravadas\":1,"
                             "\"ocorrencias_codigo_desconhecido\":1"),
            std::string::npos)
      << json->corpo;
  EXPECT_NE(json->corpo.find("\"erros\":2,\"erros_sem_resposta\":0,\"prazo_segundos\":5,\"ultimo_erro\":\"mssql: falha injetada pelo teste\""), std::string::npos)
      << json->corpo;
  EXPECT_NE(json->corpo.find("{\"unidade\":1,\"ip\":\"10.213.0.2\",\"versao\":4,\"bateria\":\"13,70\",\"fonte\":"
                             "\"12,6\""),
            std::string::npos)
      << json->corpo;
  // Nothing of the settings (the database and login names here are
  // "telvora", which every metric name holds).
  for (const auto& [nome, valor] : ConfiguracaoBanco()) {
    if (nome != "DB_SERVER" && nome != "DB_PASSWORD") continue;
    EXPECT_EQ(json->corpo.find(valor), std::string::npos) << nome;
    EXPECT_EQ(pedir("/")->corpo.find(valor), std::string::npos) << nome;
    EXPECT_EQ(pedir("/metrics")->corpo.find(valor), std::string::npos) << nome;
  }
  EXPECT_EQ(Parar(SIGTERM), 0);
}

TEST_F(MetricasE2E, NomeTemUmaLinhaPorEndereco) {
  // The name's addresses as this host's resolver gives them.
  std::vector<std::string> enderecos;
  addrinfo dica{};
  // Without a socket type the resolver returns each address once for every type, stream, datagram
  // and raw.
  dica.ai_socktype = SOCK_STREAM;
  addrinfo* lista = nullptr;
  ASSERT_EQ(getaddrinfo("localhost", nullptr, &dica, &lista), 0);
  for (const addrinfo* a = lista; a; a = a->ai_next) {
    char texto[NI_MAXHOST] = "";
    ASSERT_EQ(getnameinfo(a->ai_addr, a->ai_addrlen, texto, sizeof texto, nullptr, 0, NI_NUMERICHOST), 0);
    // A hosts file may list the same address twice. The server listens on it once, so the expected
    // list must not repeat it either.
    if (std::find(enderecos.begin(), enderecos.end(), texto) == enderecos.end()) enderecos.push_back(texto);
  }
  freeaddrinfo(lista);
  ASSERT_NO_FATAL_FAILURE(Iniciar(fmt::format("localhost:{}", kPortaStatus)));
  for (const std::string& ip : enderecos)
    EXPECT_TRUE(EsperarLinha(
        fmt::format("- INFO - [Status] - Pagina de status e metricas na porta {} de localhost ({})", kPortaStatus, ip)));
  // Together with the loop above this proves one line for each address and none besides. The
  // number comes from the resolver, since "localhost" can be one address or two depending on the
  // machine.
  EXPECT_EQ(ContarLinhas("[Status] - Pagina de status e metricas"), static_cast<int>(enderecos.size()));
  EXPECT_EQ(ContarLinhas("[Status] - Erro"), 0);
  EXPECT_EQ(Parar(SIGTERM), 0);
}

TEST_F(MetricasE2E, SemStatusAddrNadaEscuta) {
  IniciarServidor();
  ASSERT_TRUE(EsperarLinha("Monitorando KeepAlive na porta 10024..."));
  // The port is asked only after the start has got as far as its services, so a listener that is
  // merely late is less likely to be taken for one that is absent.
  EXPECT_FALSE(pedir("/metrics"));
  EXPECT_EQ(ContarLinhas("[Status]"), 0);
  EXPECT_EQ(Parar(SIGTERM), 0);
}

TEST_F(MetricasE2E, ValorQueNaoEEnderecoImpedeAPartida) {
  e2e::Partida p;
  p.dotEnvExtra = "STATUS_ADDR=9100\n";
  IniciarServidor(p);
  // A value that is no address at all ends the process with status 1 before any service listens.
  // An address that is well formed but cannot be bound is treated differently, as the next test
  // shows.
  EXPECT_EQ(EsperarFim(), 1);
  EXPECT_TRUE(EsperarLinha("- ERROR - [Sistema] - Erro fatal ao ler arquivo data.ini: STATUS_ADDR invalido "
                           "(\"9100\"): falta \":porta\"; use host:porta, :porta ou [IPv6]:porta"));
  EXPECT_EQ(ContarLinhas("Monitorando"), 0);
}

TEST_F(MetricasE2E, EnderecoQueNaoSeAbreSoRegistraErro) {
  // An address of no local interface cannot be bound.
  ASSERT_NO_FATAL_FAILURE(Iniciar("10.213.99.99:9100"));
  ASSERT_TRUE(EsperarLinha("- ERROR - [Status] - Erro ao abrir a pagina de status: listen tcp 10.213.99.99:9100: "));
  // The status page is an extra: when it cannot be opened, the error is logged and the three
  // services carry on. The keep-alive shows that they do their work and that the process is not
  // merely alive.
  enviar(sim::Tipo::KeepAlive, sim::MontarKeepAlive(5, 1, 12, 5, 13, 80));
  EXPECT_TRUE(EsperarLinha("[KeepAlive] - ID: 5 - IP: 10.213.0.2"));
  EXPECT_TRUE(Rodando());
  EXPECT_EQ(Parar(SIGTERM), 0);
}

}  // namespace
}  // namespace telvora

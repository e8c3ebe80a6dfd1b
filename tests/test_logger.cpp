#include "telvora/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using telvora::LoggerRotativo;

namespace {

std::string lerArquivo(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void escreverArquivo(const fs::path& p, const std::string& conteudo) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << conteudo;
}

// Length of a line from module "M" before its message:
// "YYYY-MM-DD HH:MM:SS,mmm - INFO - [M] - " plus the final line feed.
constexpr std::size_t kMolduraInfoM = 23 + 3 + 4 + 4 + 1 + 4 + 1;

// A temporary folder holding the log file, and a console file that stands
// in for standard output.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           fmt::format("telvora-log-{}-{}", getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    console_ = dir_ / "console";
    consoleFd_ = ::open(console_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(consoleFd_, 0);
  }
  void TearDown() override {
    logger_.reset();
    ::close(consoleFd_);
    fs::remove_all(dir_);
  }

  LoggerRotativo& abrir(const fs::path& arquivo, std::int64_t maxBytes, std::int64_t backups) {
    logger_ = std::make_unique<LoggerRotativo>(arquivo.string(), maxBytes, backups);
    logger_->definirSaida(consoleFd_);
    auto r = logger_->abrirArquivo();
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.erro().texto);
    return *logger_;
  }
  fs::path log() const { return dir_ / "app.log"; }
  fs::path backup(int n) const { return dir_ / fmt::format("app.log.{}", n); }

  fs::path dir_, console_;
  int consoleFd_ = -1;
  std::unique_ptr<LoggerRotativo> logger_;
};

TEST_F(LoggerTest, LineFormatLevelsAndMessageUnchanged) {
  auto& l = abrir(log(), 1 << 20, 3);
  telvora::LoggerRotativo* antes = telvora::loggerGlobal;
  telvora::loggerGlobal = &l;
  telvora::LogInfo("Sistema", " Versão 2.0.0");
  telvora::LogWarn("Config", "taxa %d de %v 100%");
  telvora::LogError("UDP_Amostra", "falhou");
  telvora::loggerGlobal = antes;

  const std::string arquivo = lerArquivo(log());
  EXPECT_EQ(arquivo, lerArquivo(console_));
  const std::string carimbo = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3})";
  std::regex esperado(carimbo + R"( - INFO - \[Sistema\] -  Versão 2\.0\.0\n)" + carimbo +
                      R"( - WARNING - \[Config\] - taxa %d de %v 100%\n)" + carimbo +
                      R"( - ERROR - \[UDP_Amostra\] - falhou\n)");
  EXPECT_TRUE(std::regex_match(arquivo, esperado)) << arquivo;
}

TEST_F(LoggerTest, StartAppendsToExistingFileAndCountsItsSize) {
  const std::int64_t max = 1000;
  const std::string mensagem(20, 'x');  // a 60-byte line
  ASSERT_EQ(kMolduraInfoM + mensagem.size(), 60u);
  escreverArquivo(log(), std::string(max - 60, 'a'));

  auto& l = abrir(log(), max, 3);
  l.Log("INFO", "M", mensagem);
  // Exactly at the limit: the line stays in the current file.
  EXPECT_EQ(fs::file_size(log()), static_cast<std::uintmax_t>(max));
  EXPECT_FALSE(fs::exists(backup(1)));

  l.Log("INFO", "M", "y");
  EXPECT_EQ(fs::file_size(backup(1)), static_cast<std::uintmax_t>(max));
  EXPECT_EQ(fs::file_size(log()), kMolduraInfoM + 1);
}

TEST_F(LoggerTest, ElevenRotationsKeepTenBackups) {
  const std::string mensagem(20, 'x');
  auto& l = abrir(log(), 60, 10);  // every line fills the file
  for (int i = 0; i <= 11; ++i) l.Log("INFO", "M", fmt::format("{:020d}", i));

  for (int n = 1; n <= 10; ++n) {
    ASSERT_TRUE(fs::exists(backup(n))) << n;
    // Backup n holds the line written n rotations before the current one.
    EXPECT_NE(lerArquivo(backup(n)).find(fmt::format("{:020d}", 11 - n)), std::string::npos) << n;
  }
  EXPECT_FALSE(fs::exists(backup(11)));
  EXPECT_NE(lerArquivo(log()).find(fmt::format("{:020d}", 11)), std::string::npos);
  // The first file's content has left the chain.
  for (int n = 1; n <= 10; ++n)
    EXPECT_EQ(lerArquivo(backup(n)).find(fmt::format("{:020d}", 0)), std::string::npos);
}

TEST_F(LoggerTest, MissingBackupLeavesAGapThatMovesUp) {
  auto& l = abrir(log(), 60, 10);
  auto linha = [&](int i) { l.Log("INFO", "M", fmt::format("{:020d}", i)); };
  for (int i = 0; i < 11; ++i) linha(i);  // the full chain, backups 1..10
  ASSERT_TRUE(fs::exists(backup(10)));
  fs::remove(backup(4));

  std::vector<int> lacunas;
  for (int rotacao = 0; rotacao < 7; ++rotacao) {
    linha(100 + rotacao);
    std::vector<int> faltando;
    for (int n = 1; n <= 10; ++n)
      if (!fs::exists(backup(n))) faltando.push_back(n);
    lacunas.push_back(faltando.empty() ? 0 : faltando.front());
  }
  // The gap moves up one number a rotation; once it stands just below the
  // oldest backup, the next rotation's move into 10 finds nothing to move and
  // the old backup 10 stays, so no number is missing any more.
  EXPECT_EQ(lacunas, (std::vector<int>{5, 6, 7, 8, 9, 0, 0}));
}

TEST_F(LoggerTest, FailedReopenDropsTheLineThenRecovers) {
  fs::create_directories(dir_ / "sub");
  const fs::path arquivo = dir_ / "sub" / "app.log";
  auto& l = abrir(arquivo, 200, 3);
  l.Log("INFO", "M", "antes");
  // The folder disappears under the writer: the rotation cannot create the new file.
  fs::rename(dir_ / "sub", dir_ / "movida");
  l.Log("INFO", "M", std::string(200, 'z'));
  l.Log("INFO", "M", "perdida");

  const std::string console = lerArquivo(console_);
  EXPECT_NE(console.find("Erro ao reabrir arquivo de log após rotação: "), std::string::npos);
  EXPECT_EQ(console.find(std::string(200, 'z')), std::string::npos);
  EXPECT_NE(console.find("perdida"), std::string::npos);

  fs::create_directories(dir_ / "sub");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  l.Log("INFO", "M", "de volta");
  ASSERT_TRUE(fs::exists(arquivo));
  EXPECT_NE(lerArquivo(arquivo).find("de volta"), std::string::npos);
  EXPECT_EQ(lerArquivo(arquivo).find("perdida"), std::string::npos);
}

TEST_F(LoggerTest, CurrentFileThatCannotMoveDoesNotRotateOnEveryLine) {
  // A non-empty folder where backup 1 should go makes moving the current file fail.
  fs::create_directories(backup(1) / "ocupado");
  auto& l = abrir(log(), 100, 1);
  for (int i = 0; i < 20; ++i) l.Log("INFO", "M", fmt::format("{:030d}", i));

  // Every line is still in the current file, none lost, and no message about it.
  const std::string atual = lerArquivo(log());
  for (int i = 0; i < 20; ++i)
    EXPECT_NE(atual.find(fmt::format("{:030d}", i)), std::string::npos) << i;
  EXPECT_EQ(lerArquivo(console_).find("Erro"), std::string::npos);

  fs::remove_all(backup(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  l.Log("INFO", "M", "depois");
  ASSERT_TRUE(fs::is_regular_file(backup(1)));
  EXPECT_NE(lerArquivo(backup(1)).find(fmt::format("{:030d}", 19)), std::string::npos);
  EXPECT_NE(lerArquivo(log()).find("depois"), std::string::npos);
}

TEST_F(LoggerTest, ConcurrentWritersProduceWholeLinesInTheSameOrder) {
  auto& l = abrir(log(), 1 << 26, 3);
  constexpr int kThreads = 8, kLinhas = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&l, t] {
      for (int i = 0; i < kLinhas; ++i) l.Log("INFO", fmt::format("T{}", t), fmt::format("linha {}", i));
    });
  for (auto& th : threads) th.join();

  const std::string arquivo = lerArquivo(log());
  EXPECT_EQ(arquivo, lerArquivo(console_));
  std::istringstream in(arquivo);
  std::regex forma(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} - INFO - \[T(\d)\] - linha (\d+))");
  std::vector<int> proxima(kThreads, 0);
  std::string linha;
  int total = 0;
  while (std::getline(in, linha)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(linha, m, forma)) << linha;
    int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), proxima[t]++);  // each writer's lines in its own order
    ++total;
  }
  EXPECT_EQ(total, kThreads * kLinhas);
}

// The limit on repeated lines, against a clock the test moves: each kind
// takes its burst in an interval, then is left out until the interval ends,
// when one WARNING counts what was left out.
class LimiteTest : public LoggerTest {
 protected:
  using Relogio = telvora::LimiteLinhas::Relogio;
  void SetUp() override {
    LoggerTest::SetUp();
    antes_ = telvora::loggerGlobal;
    telvora::loggerGlobal = &abrir(log(), 1 << 26, 1);
  }
  void TearDown() override {
    telvora::loggerGlobal = antes_;
    LoggerTest::TearDown();
  }
  // The log's lines without their time stamps.
  std::vector<std::string> linhas() const {
    std::istringstream in(lerArquivo(log()));
    std::vector<std::string> r;
    for (std::string l; std::getline(in, l);) r.push_back(l.size() > 26 ? l.substr(26) : l);
    return r;
  }
  telvora::LoggerRotativo* antes_ = nullptr;
};

std::string nomeDoTipo(std::size_t t) { return fmt::format("teste {}", t); }

TEST_F(LimiteTest, RajadaPorTipoEResumoAoFimDoIntervalo) {
  // An interval of an hour: the limit's own thread never closes one
  // during the test, the test does, at the instants it names.
  constexpr telvora::RegraLimite kRegra{3, std::chrono::hours(1)};
  constexpr auto kHora = std::chrono::hours(1);
  const std::string resumo = "WARNING - [M] - Linhas omitidas pelo limite de 3 a cada 3600 s: ";
  struct Passo {
    int tipo;  // -1: close the intervals ended by `em`
    std::chrono::milliseconds em;
  };
  struct Caso {
    const char* nome;
    std::vector<Passo> passos;
    std::vector<std::string> esperadas;
  };
  using std::chrono::milliseconds;
  const auto l = [](int n, int tipo) { return fmt::format("INFO - [M] - linha {} de {}", n, tipo); };
  const std::vector<Caso> casos = {
      {"the burst and not one more",
       {{0, milliseconds(0)}, {0, milliseconds(1)}, {0, milliseconds(2)}, {0, milliseconds(3)}, {0, milliseconds(4)}},
       {l(0, 0), l(1, 0), l(2, 0)}},
      {"the summary only once the interval has ended",
       {{0, milliseconds(0)}, {0, milliseconds(1)}, {0, milliseconds(2)}, {0, milliseconds(3)}, {0, milliseconds(4)},
        {-1, kHora - milliseconds(1)}, {-1, kHora}, {-1, kHora + milliseconds(1)}},
       {l(0, 0), l(1, 0), l(2, 0), resumo + "2 de teste 0"}},
      {"a kind's summary before the first line of its next interval",
       {{1, milliseconds(0)}, {1, milliseconds(0)}, {1, milliseconds(0)}, {1, milliseconds(0)}, {1, kHora}},
       {l(0, 1), l(1, 1), l(2, 1), resumo + "1 de teste 1", l(4, 1)}},
      {"the interval starts at the kind's first line",
       {{0, milliseconds(0)}, {0, kHora - milliseconds(1)}, {0, kHora - milliseconds(1)},
        {0, kHora - milliseconds(1)}, {0, kHora}},
       {l(0, 0), l(1, 0), l(2, 0), resumo + "1 de teste 0", l(4, 0)}},
      {"a flooded kind leaves the others alone",
       {{0, milliseconds(0)}, {0, milliseconds(0)}, {0, milliseconds(0)}, {0, milliseconds(0)},
        {1, milliseconds(1)}, {0, milliseconds(1)}, {1, milliseconds(2)}, {-1, kHora}},
       {l(0, 0), l(1, 0), l(2, 0), l(4, 1), l(6, 1), resumo + "2 de teste 0"}},
      {"nothing left out, no summary",
       {{0, milliseconds(0)}, {0, milliseconds(1)}, {0, milliseconds(2)}, {-1, 2 * kHora}},
       {l(0, 0), l(1, 0), l(2, 0)}},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    fs::resize_file(log(), 0);
    const auto t0 = Relogio::now();
    {
      telvora::LimiteLinhas limite("M", 2, nomeDoTipo, kRegra);
      for (std::size_t i = 0; i < c.passos.size(); ++i) {
        const Passo& p = c.passos[i];
        if (p.tipo < 0) {
          (void)limite.Fechar(t0 + p.em);
        } else if (limite.Permitir(static_cast<std::size_t>(p.tipo), t0 + p.em)) {
          telvora::LogInfo("M", fmt::format("linha {} de {}", i, p.tipo));
        }
      }
      EXPECT_EQ(linhas(), c.esperadas);
    }
  }
}

TEST_F(LimiteTest, ResumoSemNenhumaLinhaDepois) {
  // No later line of the kind: the limit's own thread writes the summary
  // when the interval ends.
  telvora::LimiteLinhas limite("M", 1, nomeDoTipo, {2, std::chrono::milliseconds(100)});
  for (int i = 0; i < 5; ++i) {
    if (limite.Permitir(0)) telvora::LogWarn("M", "repetida");
  }
  const std::vector<std::string> esperadas = {
      "WARNING - [M] - repetida", "WARNING - [M] - repetida",
      "WARNING - [M] - Linhas omitidas pelo limite de 2 a cada 0.1 s: 3 de teste 0"};
  for (auto fim = Relogio::now() + std::chrono::seconds(10); linhas().size() < 3 && Relogio::now() < fim;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(linhas(), esperadas);
}

TEST_F(LimiteTest, TarefasAoMesmoTempoContamCadaLinha) {
  // Handling tasks of many units, and of one unit one after another on
  // different threads, ask at once: the burst is exact and the summary
  // counts every line left out.
  constexpr int kThreads = 8, kPorThread = 2000;
  std::atomic<int> permitidas[2] = {0, 0};
  {
    telvora::LimiteLinhas limite("M", 2, nomeDoTipo, {50, std::chrono::hours(1)});
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPorThread; ++i) {
          const std::size_t tipo = static_cast<std::size_t>((t + i) % 2);
          if (limite.Permitir(tipo)) ++permitidas[tipo];
        }
      });
    for (auto& th : threads) th.join();
  }
  EXPECT_EQ(permitidas[0].load(), 50);
  EXPECT_EQ(permitidas[1].load(), 50);
  const std::string omitidas = std::to_string(kThreads * kPorThread / 2 - 50);
  EXPECT_EQ(linhas(), (std::vector<std::string>{
                          "WARNING - [M] - Linhas omitidas pelo limite de 50 a cada 3600 s: " + omitidas + " de teste 0",
                          "WARNING - [M] - Linhas omitidas pelo limite de 50 a cada 3600 s: " + omitidas + " de teste 1"}));
}

TEST_F(LimiteTest, OFimDoLimiteEscreveOResumoPendente) {
  {
    telvora::LimiteLinhas limite("M", 1, nomeDoTipo, {1, std::chrono::hours(1)});
    for (int i = 0; i < 3; ++i) EXPECT_EQ(limite.Permitir(0), i == 0);
  }
  // Its end comes before its interval's: the count is written all the same.
  EXPECT_EQ(linhas(), (std::vector<std::string>{
                          "WARNING - [M] - Linhas omitidas pelo limite de 1 a cada 3600 s: 2 de teste 0"}));
}

TEST(IniciarLoggerTest, UnopenableFileEndsTheProcessWithTheStandardErrorLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(telvora::IniciarLogger("/nonexistent-telvora-dir/vorn-telvora.log", 100, 1),
              ::testing::ExitedWithCode(1),
              "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
              "Erro ao iniciar sistema de logs: open /nonexistent-telvora-dir/vorn-telvora.log: No such file");
}

}  // namespace

#include "telvora/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "telvora/logger.h"

namespace fs = std::filesystem;
using telvora::CarregarConfig;
using telvora::LerDotEnv;

namespace {

using Mapa = std::map<std::string, std::string>;

// Compared as a whole with the error text, whichever of the required variables is the one missing.
const char* const kErroIncompleto =
    "variaveis de ambiente de banco de dados (DB_SERVER, DB_DATABASE, etc) estao vazias ou ausentes";
// Searched for inside the log line: it starts at the separator before the level, so what precedes
// that in the line does not matter, and it ends with the newline, so nothing may follow the
// message.
const char* const kAviso =
    " - WARNING - [Config] - Arquivo .env nao encontrado. Tentando ler variaveis de ambiente "
    "nativas do SO.\n";

// A text that fails to parse has no map.
struct CasoDotEnv {
  const char* nome;
  std::string texto;
  // An empty map is not the same verdict as none: the text parses and defines nothing.
  std::optional<Mapa> esperado;
};

// The replacement character U+FFFD in UTF-8, expected once for each invalid byte of an unquoted
// value: the cut sequence E2 82 gives two of them, not one. It must stay above the table, whose
// rows use it while the globals of this file are initialised in order.
const std::string kU_FFFD = "\xEF\xBF\xBD";

// Whole maps are compared, so an unexpected key fails a row too. In double quotes \n becomes a
// newline but \t just loses its backslash; single quotes keep backslashes and dollars as written.
// References see what stands above them: B=$A before A=x gives an empty B, and between A=2 and
// A=${A}3 it gives 2. Lower-case names are not expanded, so $a stays and $Ay is the value of A
// followed by y. Literals such as "\xC2\xA0" "C=3" are split because the hex escape would
// otherwise take in the C.
const std::vector<CasoDotEnv> kCasosDotEnv = {
    // Statement boundaries and comments.
    {"vazio", "", Mapa{}},
    {"so_espacos_e_comentarios", " \n\t\n# A=1\n   # B=2\n", Mapa{}},
    {"espacos_unicode_antes_da_chave", "\xE3\x80\x80\xE2\x80\xA8" "A=1\n", Mapa{{"A", "1"}}},
    {"comentario_nao_termina_em_cr", "# c\rA=1\nB=2", Mapa{{"B", "2"}}},
    {"bom_falha", "\xEF\xBB\xBF" "A=1\n", std::nullopt},
    {"sem_separador_no_meio_falha", "A=1\nFOO\nB=2\n", std::nullopt},
    {"sem_separador_no_fim_nao_define", "A=1\nFOO BAR", Mapa{{"A", "1"}}},
    {"sem_separador_antes_de_lf_final_falha", "A=1\nFOO\n", std::nullopt},
    {"separador_no_fim_define_vazio", "A=1\nB=", Mapa{{"A", "1"}, {"B", ""}}},
    {"valores_vazios", "A=\nB=  \nC=''\nD=\"\"\n", Mapa{{"A", ""}, {"B", ""}, {"C", ""}, {"D", ""}}},
    {"chave_repetida_fica_com_a_ultima", "A=1\nA=2\n", Mapa{{"A", "2"}}},
    {"separador_sem_chave_da_chave_vazia", "=1\n", Mapa{{"", "1"}}},

    // export and the separators.
    {"export", "export A=1\nexport\t B=2\nexport\xC2\xA0" "C=3\n",
     Mapa{{"A", "1"}, {"B", "2"}, {"C", "3"}}},
    {"export_sem_branco_faz_parte_da_chave", "exportX=1\nexport=2\n",
     Mapa{{"exportX", "1"}, {"export", "2"}}},
    {"export_so_com_brancos_no_fim_falha", "A=1\nexport  ", std::nullopt},
    {"export_seguido_de_lf_falha", "export\nA=1\n", std::nullopt},
    {"dois_pontos_e_brancos_no_separador", "KEY: value\nK2 \t= v2 \nK3:v3\n",
     Mapa{{"KEY", "value"}, {"K2", "v2"}, {"K3", "v3"}}},
    {"primeiro_separador_vale", "S: tcp:h,1433\nT=a:b=c\n", Mapa{{"S", "tcp:h,1433"}, {"T", "a:b=c"}}},

    // Key bytes, judged one by one as Latin-1.
    {"bytes_latin1_permitidos", "\xC0\xD6\xD8\xF6\xF8\xFF\xAA\xB2\xB3\xB5\xB9\xBA\xBC\xBE_.a9=1\n",
     Mapa{{"\xC0\xD6\xD8\xF6\xF8\xFF\xAA\xB2\xB3\xB5\xB9\xBA\xBC\xBE_.a9", "1"}}},
    {"byte_vezes_falha", "A\xD7" "B=1\n", std::nullopt},
    {"byte_divisao_falha", "A\xF7=1\n", std::nullopt},
    {"byte_a1_falha", "\xA1" "A=1\n", std::nullopt},
    {"hifen_falha", "MY-KEY=1\n", std::nullopt},
    {"brancos_dentro_da_chave_ficam", "A B=1\nC\xA0" "D=2\nE\x85=3\n",
     Mapa{{"A B", "1"}, {"C\xA0" "D", "2"}, {"E\x85", "3"}}},

    // Unquoted values: inline comments and trimming.
    {"comentario_em_linha",
     "A=x #c\nB=x#c\nC=a #b #c\nD=#x\nE= #x\nF=a\t#c\nG=a\xC2\xA0#c\nH=x # \n",
     Mapa{{"A", "x"}, {"B", "x#c"}, {"C", "a #b"}, {"D", "#x"}, {"E", "#x"}, {"F", "a"},
          {"G", "a"}, {"H", "x"}}},
    {"brancos_unicode_nas_pontas", "A=\xC2\xA0x y\xC2\x85\n", Mapa{{"A", "x y"}}},
    {"cr_sozinho_termina_valor", "A=1\rB=2", Mapa{{"A", "1"}, {"B", "2"}}},
    {"cr_lf_vira_lf", "A=1\r\nB=\"x\r\ny\"\r\nC='p\rq'\r\n",
     Mapa{{"A", "1"}, {"B", "x\ny"}, {"C", "p\rq"}}},
    {"utf8_invalido_so_sem_aspas",
     "A=x\xFFy\nB=\xE2\x82" "z\nC=\xED\xA0\x80\nD=\"x\xFFy\"\nE='\xFF'\nF=\xC3\xA9\xE2\x82\xAC\n",
     Mapa{{"A", "x" + kU_FFFD + "y"},
          {"B", kU_FFFD + kU_FFFD + "z"},
          {"C", kU_FFFD + kU_FFFD + kU_FFFD},
          {"D", "x\xFFy"},
          {"E", "\xFF"},
          {"F", "\xC3\xA9\xE2\x82\xAC"}}},

    // Quoted values.
    {"aspas_duplas_em_varias_linhas", "A=\"l1\nl2 # nao e comentario\n\"\nB=2\n",
     Mapa{{"A", "l1\nl2 # nao e comentario\n"}, {"B", "2"}}},
    {"duas_declaracoes_na_linha", "A=\"1\" B='2' # c\nC=3\n",
     Mapa{{"A", "1"}, {"B", "2"}, {"C", "3"}}},
    {"texto_colado_na_aspa_e_outra_declaracao", "A=\"1\"x=2\n", Mapa{{"A", "1"}, {"x", "2"}}},
    {"texto_colado_na_aspa_sem_separador_falha", "A='1'x\nB=2\n", std::nullopt},
    {"aspas_sem_fechamento_falha", "A=\"abc\nB=2\n", std::nullopt},
    {"aspa_escapada_nao_fecha_falha", "A=\"abc\\\"\n", std::nullopt},
    {"escapes_em_aspas_duplas", "A=\"a\\nb\\tc\\\\d\\\"e\\rf\\\ng\"",
     Mapa{{"A", "a\nbtc\\d\"e\rf\ng"}}},
    {"aspas_simples_sao_literais", "A='a\\nb\\tc\\\\d $X ${Y}'\n", Mapa{{"A", "a\\nb\\tc\\\\d $X ${Y}"}}},
    {"aspa_escapada_no_fim_perde_a_aspa", "A=\"abc\\\"\"\nB='it\\''\n",
     Mapa{{"A", "abc\\"}, {"B", "it\\"}}},
    {"aspas_escapadas_nas_pontas", "A=\"\\\"x\\\"\"\n", Mapa{{"A", "\"x\\"}}},
    {"senha_em_aspas_simples", "DB_PASSWORD='p#a $X\\y\"z'\n", Mapa{{"DB_PASSWORD", "p#a $X\\y\"z"}}},
    {"senha_sem_aspas_corta_e_expande", "X=1\nP=a$Xb #c$X\nQ=\"s\\\\$X\\n\"\n",
     Mapa{{"X", "1"}, {"P", "a1b"}, {"Q", "s$X\n"}}},

    // Expansion: only earlier statements of the same text.
    {"referencias_de_linha_anterior",
     "A=x\nB=\"${A}y\"\nC=$A\nD=${A\nE=$Ay\nF=$A}z\nG=pre${A}pos\n",
     Mapa{{"A", "x"}, {"B", "xy"}, {"C", "x"}, {"D", "x"}, {"E", "xy"}, {"F", "xz"}, {"G", "prexpos"}}},
    {"referencia_do_ambiente_nao_vale", "B=\"${TELVORA_TESTE_AMBIENTE}\"\nC=$TELVORA_TESTE_AMBIENTE\n",
     Mapa{{"B", ""}, {"C", ""}}},
    {"referencia_posterior_nao_vale", "B=$A\nA=x\n", Mapa{{"B", ""}, {"A", "x"}}},
    {"referencia_usa_o_ultimo_valor", "A=1\nA=2\nB=$A\nA=${A}3\n", Mapa{{"A", "23"}, {"B", "2"}}},
    {"barra_antes_do_cifrao_cancela", "A=x\nB=\\$A\nC=\"\\$A\"\nD=\\${A}\nE='\\$A'\n",
     Mapa{{"A", "x"}, {"B", "$A"}, {"C", "$A"}, {"D", "${A}"}, {"E", "\\$A"}}},
    {"cifrao_sem_nome_fica", "A=$a ${b} $ x$\nB=\"${\"\n",
     Mapa{{"A", "$a ${b} $ x$"}, {"B", "${"}}},
    {"texto_trocado_nao_e_relido", "B=x\nA=\\$B\nC=$A\n", Mapa{{"B", "x"}, {"A", "$B"}, {"C", "$B"}}},
    {"cifrao_parentese", "A=x\nB=$(A)\nC=\"$({A})\"\nD=$(a)\n",
     Mapa{{"A", "x"}, {"B", "x)"}, {"C", "x)"}, {"D", "$(a)"}}},
};

// GoogleTest finds this by the type of its argument, so it must stay in the same namespace as
// CasoDotEnv. Without it a failing row would be shown as a dump of the struct's bytes.
void PrintTo(const CasoDotEnv& caso, std::ostream* os) { *os << caso.nome; }

class LerDotEnvTest : public ::testing::TestWithParam<CasoDotEnv> {};

// One row per run. A malformed text has to fail, whatever the message; what the message may
// contain is checked in LerDotEnvErro.
TEST_P(LerDotEnvTest, Caso) {
  // Present in the environment so that a lookup there would show.
  ASSERT_EQ(::setenv("TELVORA_TESTE_AMBIENTE", "do-ambiente", 1), 0);
  const CasoDotEnv& caso = GetParam();
  // The result is kept and the variable removed before any check of it, because a failing ASSERT
  // returns at once and would leave the variable set for later tests.
  auto r = LerDotEnv(caso.texto);
  ::unsetenv("TELVORA_TESTE_AMBIENTE");
  // Leaves before valor() is reached: a failed parse has no map to compare.
  if (!caso.esperado) {
    EXPECT_FALSE(r.ok()) << "parsed although malformed";
    return;
  }
  ASSERT_TRUE(r.ok()) << r.erro().texto;
  EXPECT_EQ(r.valor(), *caso.esperado);
}

// The row's name becomes part of the test's name, so nome must be unique and hold just ASCII
// letters, digits and underscores. The table has to be defined above this line, since its rows are
// copied during initialisation.
INSTANTIATE_TEST_SUITE_P(Gramatica, LerDotEnvTest, ::testing::ValuesIn(kCasosDotEnv),
                         [](const auto& info) { return std::string(info.param.nome); });

TEST(LerDotEnvErro, NomeiaALinhaSemMostrarValores) {
  auto r = LerDotEnv("A=segredo\nB=\"segredo\nC=1\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.erro().texto.find("segredo"), std::string::npos) << r.erro().texto;
  EXPECT_NE(r.erro().texto.find("linha 2"), std::string::npos) << r.erro().texto;
}

// Each line doubles A: forty of them would ask for a terabyte. The read
// fails at the first line past the limit, whichever form repeats it.
TEST(LerDotEnvErro, ReferenciasQueDobramParamNoLimite) {
  for (const char* linha : {"A=$A$A\n", "A=\"${A}${A}\"\n", "A=$(A$(A\n"}) {
    std::string texto = "A=0123456789abcdef\n";
    for (int i = 0; i < 40; ++i) texto += linha;
    auto r = LerDotEnv(texto);
    ASSERT_FALSE(r.ok()) << linha;
    // 16 bytes doubled 12 times is 64 KiB, still within; the 13th passes it.
    EXPECT_NE(r.erro().texto.find("linha 14:"), std::string::npos) << r.erro().texto;
  }
  std::string dentro = "A=0123456789abcdef\n";
  for (int i = 0; i < 12; ++i) dentro += "A=$A$A\n";
  auto r = LerDotEnv(dentro);
  ASSERT_TRUE(r.ok()) << r.erro().texto;
  EXPECT_EQ(r.valor().at("A").size(), 64u * 1024);
}

// Runs CarregarConfig in a fresh working directory with the configuration
// variables cleared and a log that writes to a file of the test.
class CarregarConfigTest : public ::testing::Test {
 protected:
  static constexpr const char* kVariaveis[] = {
      "DB_SERVER", "DB_DATABASE", "DB_USERNAME", "DB_PASSWORD",
      "DB_ENCRYPT", "DB_TRUST_SERVER_CERTIFICATE", "DEBUG", "UDP_ADDR", "UDP_ALLOW", "STATUS_ADDR",
      "CREDENTIALS_DIRECTORY", "STATUS_WEB_CONFIG"};

  // GoogleTest builds a new fixture object for each test, so all of this is done again every time.
  void SetUp() override {
    // A variable that is set but empty is saved as well; one that is absent gets no entry, and
    // that is how TearDown knows to unset it.
    for (const char* nome : kVariaveis) {
      if (const char* v = std::getenv(nome)) salvas_[nome] = v;
      ::unsetenv(nome);
    }
    anterior_ = fs::current_path();
    // The process id and the test's name keep test processes that run at the same time out of each
    // other's folder. A folder left by an earlier process with the same id is removed first, so no
    // old .env or log is read.
    dir_ = fs::temp_directory_path() /
           fmt::format("telvora-config-{}-{}", getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);

    // The console copy of the log is thrown away; the tests look at the file.
    console_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(console_, 0);
    logger_ = std::make_unique<telvora::LoggerRotativo>((dir_ / "log").string(), 1 << 20, 1);
    ASSERT_TRUE(logger_->abrirArquivo().ok());
    logger_->definirSaida(console_);
    // Saved before the global is replaced. The fixture keeps ownership of the new logger and the
    // global merely points to it.
    loggerAnterior_ = telvora::loggerGlobal;
    telvora::loggerGlobal = logger_.get();
  }

  // The order matters: the global pointer goes back before the logger it pointed to is destroyed,
  // and the logger goes before the descriptor it was given is closed.
  void TearDown() override {
    telvora::loggerGlobal = loggerAnterior_;
    logger_.reset();
    ::close(console_);
    // Needed even for tests that call no setenv, because CarregarConfig itself puts the values of
    // a .env into the environment.
    for (const char* nome : kVariaveis) {
      auto it = salvas_.find(nome);
      if (it != salvas_.end())
        ::setenv(nome, it->second.c_str(), 1);
      else
        ::unsetenv(nome);
    }
    // The process must leave the folder before it is removed, or later tests would start in a
    // directory that no longer exists.
    fs::current_path(anterior_);
    fs::remove_all(dir_);
  }

  // Replaces any earlier .env, byte for byte. The temporary stream is closed at the end of the
  // statement, so the file is complete when CarregarConfig reads it.
  void escreverDotEnv(const std::string& texto) {
    std::ofstream(dir_ / ".env", std::ios::binary | std::ios::trunc) << texto;
  }

  // Everything logged since SetUp, read while the logger still has the file open. For an empty
  // file the copy only sets the fail state of ss, and str() still gives the "" that the silent
  // tests expect.
  std::string log() const {
    std::ifstream in(dir_ / "log", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Exactly one line, the WARNING.
  void esperarSoOAviso() const {
    const std::string l = log();
    // With a single newline in the file and kAviso ending in one, the warning is the last thing in
    // the only line.
    EXPECT_EQ(std::count(l.begin(), l.end(), '\n'), 1) << l;
    EXPECT_NE(l.find(kAviso), std::string::npos) << l;
  }

  // The smallest set that makes a configuration complete. DB_PASSWORD is left out because an
  // absent password is accepted.
  static void definirTresObrigatorias() {
    ::setenv("DB_SERVER", "s", 1);
    ::setenv("DB_DATABASE", "d", 1);
    ::setenv("DB_USERNAME", "u", 1);
  }

  // Keeps an absent variable (nullopt) apart from one that is set but empty, a difference on which
  // the precedence of the environment over the file depends.
  static std::optional<std::string> ambiente(const char* nome) {
    const char* v = std::getenv(nome);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }

  // The values from before the test; no entry means the variable was not set.
  std::map<std::string, std::string> salvas_;
  fs::path anterior_, dir_;
  int console_ = -1;
  std::unique_ptr<telvora::LoggerRotativo> logger_;
  // Not owned; whoever set the earlier logger keeps it.
  telvora::LoggerRotativo* loggerAnterior_ = nullptr;
};

// The last line has an empty key: it parses, but setenv refuses an empty name, and that must
// neither stop the load nor log anything. DEBUG shows the trimming of unquoted values: the blanks
// after TRUE are gone before it is judged, whereas the same blanks in a native variable make it
// false.
TEST_F(CarregarConfigTest, DotEnvCompletoPreencheTudoSemLogarNada) {
  escreverDotEnv(
      "# settings\n"
      "export DB_SERVER=srv\\inst\n"
      "DB_DATABASE: base\n"
      "DB_USERNAME='usuario'\n"
      "DB_PASSWORD='s3nh#$A'\n"
      "DB_ENCRYPT=disable\n"
      "DB_TRUST_SERVER_CERTIFICATE=true\n"
      "DEBUG=TRUE   \n"
      "=recusada\n");
  auto r = CarregarConfig();
  ASSERT_TRUE(r.ok()) << r.erro().texto;
  const telvora::Config& c = r.valor();
  EXPECT_EQ(c.Server, "srv\\inst");
  EXPECT_EQ(c.Database, "base");
  EXPECT_EQ(c.Username, "usuario");
  EXPECT_EQ(c.Password, "s3nh#$A");
  EXPECT_EQ(c.Encrypt, "disable");
  EXPECT_EQ(c.TrustServerCertificate, "true");
  EXPECT_TRUE(c.Debug);
  // The file's values also reach the process environment, not just the returned Config.
  EXPECT_EQ(ambiente("DB_PASSWORD"), "s3nh#$A");
  EXPECT_EQ(log(), "");
}

// The environment cannot hold a NUL; a cut value would be one the file never gave.
TEST_F(CarregarConfigTest, ValorComNulNaoEntraNoAmbiente) {
  using namespace std::string_literals;
  // The s suffix keeps the whole text; from a plain literal the string would end at the NUL and
  // the password would simply be ab.
  escreverDotEnv("DB_SERVER=s\nDB_DATABASE=d\nDB_USERNAME=u\nDB_PASSWORD=ab\0cd\n"s);
  auto r = CarregarConfig();
  ASSERT_TRUE(r.ok()) << r.erro().texto;
  // The variable is left out entirely. The load still succeeds because the password is not
  // required.
  EXPECT_EQ(ambiente("DB_PASSWORD"), std::nullopt);
  EXPECT_EQ(r.valor().Username, "u");
  EXPECT_EQ(log(), "");
}

// A variable that is set, even to nothing, keeps the file's value out. DB_SERVER is therefore
// still empty after the load and the configuration is incomplete, although the file names a
// server.
TEST_F(CarregarConfigTest, AmbienteVenceMesmoVazio) {
  ::setenv("DB_SERVER", "", 1);
  ::setenv("DB_DATABASE", "do-ambiente", 1);
  ::setenv("DB_PASSWORD", "", 1);
  escreverDotEnv("DB_SERVER=do-arquivo\nDB_DATABASE=do-arquivo\nDB_USERNAME=u\nDB_PASSWORD=p\n");
  auto r = CarregarConfig();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.erro().texto, kErroIncompleto);
  EXPECT_EQ(ambiente("DB_SERVER"), "");
  EXPECT_EQ(ambiente("DB_DATABASE"), "do-ambiente");
  // The one variable that was absent is filled from the file, and it stays set although the load
  // failed.
  EXPECT_EQ(ambiente("DB_USERNAME"), "u");
  EXPECT_EQ(ambiente("DB_PASSWORD"), "");

  ::setenv("DB_SERVER", "s", 1);
  // Only the server is repaired. The user name is now in the environment from the first call, and
  // the empty password still wins over the p of the file.
  auto completo = CarregarConfig();
  ASSERT_TRUE(completo.ok()) << completo.erro().texto;
  EXPECT_EQ(completo.valor().Database, "do-ambiente");
  EXPECT_EQ(completo.valor().Password, "");
  // The file was found and parsed both times, so even the failed load logs no warning; the failure
  // is just returned.
  EXPECT_EQ(log(), "");
}

TEST_F(CarregarConfigTest, SemDotEnvAvisaELeOAmbiente) {
  definirTresObrigatorias();
  ::setenv("DB_PASSWORD", "segredo", 1);
  ::setenv("DB_ENCRYPT", "true", 1);
  auto r = CarregarConfig();
  ASSERT_TRUE(r.ok()) << r.erro().texto;
  EXPECT_EQ(r.valor().Server, "s");
  EXPECT_EQ(r.valor().Database, "d");
  EXPECT_EQ(r.valor().Username, "u");
  EXPECT_EQ(r.valor().Password, "segredo");
  EXPECT_EQ(r.valor().Encrypt, "true");
  // An optional variable that is absent comes back as an empty string, not as an error.
  EXPECT_EQ(r.valor().TrustServerCertificate, "");
  EXPECT_FALSE(r.valor().Debug);
  esperarSoOAviso();
}

// Nothing of a file that cannot be loaded applies, not even the lines before
// the fault.
TEST_F(CarregarConfigTest, DotEnvQueNaoCarregaAvisaENaoAplicaNada) {
  // The first and third texts are faulty only in their last line, after valid settings that would
  // show in the environment if lines were applied as they are read.
  const std::vector<std::pair<const char*, std::string>> casos = {
      {"linha sem separador", "DB_SERVER=s\nDB_DATABASE=d\nDB_USERNAME=u\nQUEBRADA\n"},
      {"marca de ordem de bytes", "\xEF\xBB\xBF" "DB_SERVER=s\nDB_DATABASE=d\nDB_USERNAME=u\n"},
      {"aspas sem fechamento", "DB_SERVER=s\nDB_DATABASE=d\nDB_USERNAME=\"u\n"},
  };
  for (const auto& [nome, texto] : casos) {
    SCOPED_TRACE(nome);
    escreverDotEnv(texto);
    auto r = CarregarConfig();
    ASSERT_FALSE(r.ok());
    // The parse error itself is not returned. The loader warns and goes on with the environment,
    // which holds nothing here, so the caller sees the error for missing variables.
    EXPECT_EQ(r.erro().texto, kErroIncompleto);
    EXPECT_EQ(ambiente("DB_SERVER"), std::nullopt);
    EXPECT_EQ(ambiente("DB_DATABASE"), std::nullopt);
  }
  const std::string l = log();
  // One warning for each of the three cases; they share one log, which is not cleared between
  // them.
  EXPECT_EQ(std::count(l.begin(), l.end(), '\n'), 3) << l;
}

TEST_F(CarregarConfigTest, DotEnvIlegivelAvisa) {
  // A directory by that name cannot be read as a file even by root, for whom taking away the read
  // permission would change nothing.
  fs::create_directory(dir_ / ".env");
  definirTresObrigatorias();
  EXPECT_TRUE(CarregarConfig().ok());
  esperarSoOAviso();
}

TEST_F(CarregarConfigTest, Completude) {
  struct Caso {
    const char* nome;
    std::map<std::string, std::string> ambiente;
    bool completo;
  };
  const std::map<std::string, std::string> base = {
      {"DB_SERVER", "s"}, {"DB_DATABASE", "d"}, {"DB_USERNAME", "u"}};
  // Starts from a copy of base, applies the changes and then the removals, so a name given in both
  // ends up absent.
  auto com = [&](std::map<std::string, std::string> mudancas, std::vector<std::string> sem = {}) {
    auto m = base;
    for (auto& [k, v] : mudancas) m[k] = v;
    for (auto& k : sem) m.erase(k);
    return m;
  };
  // Only presence and emptiness count: a server of one blank is accepted as it is, while an empty
  // one is refused like an absent one.
  const std::vector<Caso> casos = {
      {"tres_presentes", base, true},
      {"senha_vazia", com({{"DB_PASSWORD", ""}}), true},
      {"servidor_um_branco", com({{"DB_SERVER", " "}}), true},
      {"servidor_vazio", com({{"DB_SERVER", ""}}), false},
      {"base_ausente", com({}, {"DB_DATABASE"}), false},
      {"usuario_vazio", com({{"DB_USERNAME", ""}}), false},
      {"nenhum", {}, false},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nome);
    // The cases share one environment, so what the previous case set has to go first.
    for (const char* nome : kVariaveis) ::unsetenv(nome);
    for (const auto& [k, v] : caso.ambiente) ::setenv(k.c_str(), v.c_str(), 1);
    auto r = CarregarConfig();
    EXPECT_EQ(r.ok(), caso.completo);
    if (r.ok()) {
      EXPECT_EQ(r.valor().Server, caso.ambiente.at("DB_SERVER"));
      // An absent password and an empty one look the same to the caller.
      EXPECT_EQ(r.valor().Password, "");
    } else {
      EXPECT_EQ(r.erro().texto, kErroIncompleto);
    }
  }
}

TEST_F(CarregarConfigTest, Debug) {
  // The word true in these three spellings, or 1, turns it on. The value is compared whole and
  // untrimmed, so "true " and " 1" are off.
  const std::vector<std::pair<std::optional<std::string>, bool>> casos = {
      {"TRUE", true}, {"True", true}, {"true", true}, {"1", true},
      {"yes", false}, {"on", false},  {"2", false},   {"true ", false},
      {" 1", false},  {"", false},    {std::nullopt, false}};
  definirTresObrigatorias();
  for (const auto& [valor, ligado] : casos) {
    SCOPED_TRACE(valor ? "\"" + *valor + "\"" : std::string("ausente"));
    if (valor)
      ::setenv("DEBUG", valor->c_str(), 1);
    else
      ::unsetenv("DEBUG");
    auto r = CarregarConfig();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.valor().Debug, ligado);
  }
}

// The address the three services bind: an IP text alone; anything else
// fails the start and says why, in the ERROR line of a bad setting.
TEST_F(CarregarConfigTest, UdpAddr) {
  // A row either expects a successful load, described by ip and v6, or has a motivo and expects a
  // failure.
  struct Caso {
    std::optional<std::string> valor;
    std::optional<std::string> ip;  // the address bound; nullopt: every local address
    bool v6 = false;
    const char* motivo = nullptr;   // set: the start fails with this reason
  };
  const std::vector<Caso> casos = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"10.20.0.5", "10.20.0.5"},
      {"127.0.0.1", "127.0.0.1"},
      {"::1", "::1", true},
      {"fd00::5", "fd00::5", true},
      {"::ffff:10.20.0.5", "10.20.0.5"},  // an IPv4 address, written mapped
      {"10.20.0.5:10024", {}, false, "sem porta (as portas sao 10024, 10025 e 10026)"},
      {"[::1]", {}, false, "sem colchetes"},
      {"[::1]:10024", {}, false, "sem colchetes"},
      {"servidor.local", {}, false, "nao e um endereco IP"},
      {"10.20.0", {}, false, "nao e um endereco IP"},
      {"10.20.0.256", {}, false, "nao e um endereco IP"},
      {" 10.20.0.5", {}, false, "nao e um endereco IP"},
      {"10.20.0.5,10.20.0.6", {}, false, "nao e um endereco IP"},
      {"*", {}, false, "nao e um endereco IP"},
  };
  // UDP_ADDR is set or unset anew for each row, since the value of the row before would otherwise
  // still be there.
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.valor ? "\"" + *caso.valor + "\"" : std::string("ausente"));
    definirTresObrigatorias();
    if (caso.valor)
      ::setenv("UDP_ADDR", caso.valor->c_str(), 1);
    else
      ::unsetenv("UDP_ADDR");
    auto r = CarregarConfig();
    if (caso.motivo) {
      ASSERT_FALSE(r.ok());
      // The refused value is quoted exactly as given, blanks included. A row with a motivo must
      // therefore have a valor, which is read here without a test.
      EXPECT_EQ(r.erro().texto, fmt::format("UDP_ADDR invalido (\"{}\"): {}; use um endereco IPv4 ou IPv6 deste "
                                            "servidor, sem porta",
                                            *caso.valor, caso.motivo));
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.erro().texto;
    // An unset and an empty variable both leave UdpAddr without a value. ASSERT ends the test on a
    // mismatch, so the reads below have an address to look at.
    ASSERT_EQ(r.valor().UdpAddr.has_value(), caso.ip.has_value());
    if (caso.ip) {
      EXPECT_EQ(r.valor().UdpAddr->TextoIP(), *caso.ip);
      EXPECT_EQ(r.valor().UdpAddr->IPv6(), caso.v6);
    }
  }
}

// UDP_ALLOW as the .env file gives it (its reading is LerRedesPermitidas's,
// tested with it): absent, everyone; a list, read; malformed, no start.
TEST_F(CarregarConfigTest, UdpAllow) {
  definirTresObrigatorias();
  auto r = CarregarConfig();
  ASSERT_TRUE(r.ok()) << r.erro().texto;
  EXPECT_TRUE(r.valor().UdpAllow.Vazia());

  escreverDotEnv("UDP_ALLOW=10.20.0.0/16, fd00::/8  # the two networks\n");
  r = CarregarConfig();
  ASSERT_TRUE(r.ok()) << r.erro().texto;
  EXPECT_EQ(r.valor().UdpAllow.Texto(), "10.20.0.0/16, fd00::/8");

  ::setenv("UDP_ALLOW", "10.20.0.0/16;fd00::/8", 1);
  r = CarregarConfig();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.erro().texto.starts_with("UDP_ALLOW invalido (\"10.20.0.0/16;fd00::/8\"): ")) << r.erro().texto;
}

// An environment written from a file with CR LF line ends (an
// EnvironmentFile, docker --env-file) leaves a carriage return at the end
// of each value: the server's own settings read without the white space
// at their end, the database's reach the driver as they are.
TEST_F(CarregarConfigTest, AjustesSemBrancosEmVolta) {
  definirTresObrigatorias();
  ::setenv("DB_PASSWORD", "segredo\r", 1);
  struct Caso {
    const char* valor;
    const char* lido;  // UdpAllow.Texto()
  };
  for (const Caso& c : std::vector<Caso>{{"10.0.0.0/8\r", "10.0.0.0/8"},
                                         {"10.0.0.0/8,fd00::/8\r\n", "10.0.0.0/8, fd00::/8"},
                                         {"10.0.0.0/8 \t\v\f", "10.0.0.0/8"},
                                         {"\r", ""}}) {
    SCOPED_TRACE(c.valor);
    ::setenv("UDP_ALLOW", c.valor, 1);
    ::setenv("UDP_ADDR", "10.20.0.5\r", 1);
    ::setenv("STATUS_ADDR", ":8080\r", 1);
    auto r = CarregarConfig();
    ASSERT_TRUE(r.ok()) << r.erro().texto;
    EXPECT_EQ(r.valor().UdpAllow.Texto(), c.lido);
    ASSERT_TRUE(r.valor().UdpAddr);
    EXPECT_EQ(r.valor().UdpAddr->TextoIP(), "10.20.0.5");
    ASSERT_TRUE(r.valor().StatusAddr);
    EXPECT_EQ(r.valor().StatusAddr->porta, 8080);
    EXPECT_EQ(r.valor().Password, "segredo\r");
  }
  // A carriage return inside the value is still part of it, and named.
  ::setenv("UDP_ALLOW", "10.0.0.0/8\r,fd00::/8", 1);
  auto r = CarregarConfig();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.erro().texto.starts_with("UDP_ALLOW invalido (")) << r.erro().texto;
}

// The password as the service manager's credential db_password: read when
// DB_PASSWORD is empty or absent, one final line feed dropped, never put into
// the environment nor logged; DB_PASSWORD, when set, wins.
TEST_F(CarregarConfigTest, SenhaDaCredencial) {
  definirTresObrigatorias();
  const fs::path credenciais = dir_ / "credenciais";
  fs::create_directories(credenciais);
  struct Caso {
    std::string arquivo;                   // its text
    std::optional<std::string> ambiente;   // DB_PASSWORD
    std::string dotEnv;
    std::string senha;
  };
  const Caso casos[] = {
      {"c#edencial $A 'x'\n", std::nullopt, "", "c#edencial $A 'x'"},
      {"sem-fim-de-linha", std::nullopt, "", "sem-fim-de-linha"},
      {"duas\n\n", std::nullopt, "", "duas\n"},
      {"cr\r\n", std::nullopt, "", "cr\r"},
      {"da-credencial\n", std::nullopt, "DB_PASSWORD=\n", "da-credencial"},     // the packaged .env leaves it empty
      {"da-credencial\n", "", "", "da-credencial"},
      {"da-credencial\n", "do-ambiente", "", "do-ambiente"},
      {"da-credencial\n", std::nullopt, "DB_PASSWORD=do-arquivo\n", "do-arquivo"},
  };
  for (const Caso& c : casos) {
    std::ofstream(credenciais / "db_password", std::ios::binary | std::ios::trunc) << c.arquivo;
    escreverDotEnv(c.dotEnv);
    ::unsetenv("DB_PASSWORD");
    if (c.ambiente) ::setenv("DB_PASSWORD", c.ambiente->c_str(), 1);
    ::setenv("CREDENTIALS_DIRECTORY", credenciais.c_str(), 1);
    auto r = CarregarConfig();
    ASSERT_TRUE(r.ok()) << r.erro().texto;
    EXPECT_EQ(r.valor().Password, c.senha) << c.arquivo;
    // The environment holds what it held: a child would see no credential.
    const bool daCredencial = c.ambiente.value_or("").empty() && c.dotEnv.find("do-arquivo") == std::string::npos;
    if (daCredencial) {
      EXPECT_EQ(ambiente("DB_PASSWORD").value_or(""), "") << c.arquivo;
    }
  }
  EXPECT_EQ(log().find("credencial"), std::string::npos) << log();

  // Without the file, or without the folder: the password is empty.
  escreverDotEnv("");
  ::unsetenv("DB_PASSWORD");
  fs::remove(credenciais / "db_password");
  auto r = CarregarConfig();
  ASSERT_TRUE(r.ok()) << r.erro().texto;
  EXPECT_EQ(r.valor().Password, "");
  ::unsetenv("CREDENTIALS_DIRECTORY");
  std::ofstream(credenciais / "db_password") << "nao-lida";
  r = CarregarConfig();
  ASSERT_TRUE(r.ok()) << r.erro().texto;
  EXPECT_EQ(r.valor().Password, "");

  // One that cannot be read stops the start, saying which, not what.
  fs::remove(credenciais / "db_password");
  fs::create_directories(credenciais / "db_password");
  ::setenv("CREDENTIALS_DIRECTORY", credenciais.c_str(), 1);
  r = CarregarConfig();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.erro().texto, fmt::format("credencial db_password: read {}/db_password: Is a directory",
                                        credenciais.string()));
}

// STATUS_WEB_CONFIG read with the configuration (its format is webconfig's,
// tested with it): absent, nothing; a file, read; a bad one, no start.
TEST_F(CarregarConfigTest, StatusWebConfig) {
  definirTresObrigatorias();
  auto r = CarregarConfig();
  ASSERT_TRUE(r.ok()) << r.erro().texto;
  EXPECT_EQ(r.valor().StatusWeb, nullptr);

  // A bcrypt hash of "x".
  std::ofstream(dir_ / "web.yml")
      << "basic_auth_users:\n  prometheus: $2b$05$2rK1cQPzMnSEBAV4ZNtkL..8WfQLMlhfF5JRL2cs2oEJ.YY98GYGW\n";
  escreverDotEnv("STATUS_WEB_CONFIG=web.yml\n");
  r = CarregarConfig();
  ASSERT_TRUE(r.ok()) << r.erro().texto;
  ASSERT_NE(r.valor().StatusWeb, nullptr);
  EXPECT_EQ(r.valor().StatusWeb->usuarios.size(), 1u);

  ::setenv("STATUS_WEB_CONFIG", "nao-existe.yml", 1);
  r = CarregarConfig();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.erro().texto,
            "STATUS_WEB_CONFIG invalido (nao-existe.yml): open nao-existe.yml: No such file or directory");
}

}  // namespace

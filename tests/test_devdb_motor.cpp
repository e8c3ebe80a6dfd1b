// devdb from the inside: the parameter table, value equality and its
// index keys, WHERE through the column indices, statements parsed once and
// run many times, statements on several tables at once, and messages read
// through the connection's buffer.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devdb/canal.h"
#include "devdb/devdb.h"
#include "devdb/motor.h"

namespace {

devdb::Opcoes semTabelasBase() {
  devdb::Opcoes o;
  o.criarTabelasBase = false;
  return o;
}

// ---- parameters ----

TEST(Parametros, EveryNameIsFoundInAnyLetterCaseAndTheFirstValueWins) {
  devdb::Parametros p;
  constexpr int kNomes = 1000;  // grows the table many times over
  for (int i = 0; i < kNomes; ++i)
    ASSERT_TRUE(p.Acrescentar("@p" + std::to_string(i), devdb::Valor{std::int64_t{i}})) << i;
  EXPECT_FALSE(p.Acrescentar("@P7", devdb::Valor{std::string("outro")}));
  for (int i = 0; i < kNomes; ++i) {
    const devdb::Valor* v = p.Achar("@P" + std::to_string(i));
    ASSERT_NE(v, nullptr) << i;
    EXPECT_EQ(std::get<std::int64_t>(*v), i);
  }
  EXPECT_TRUE(p.Tem("@p999"));
  EXPECT_TRUE(p.Tem("@P0"));
  EXPECT_FALSE(p.Tem("@p1000"));
  EXPECT_EQ(p.Achar("@p1"), nullptr) << "Achar takes the upper-case name";
  EXPECT_EQ(devdb::Parametros{}.Achar("@P1"), nullptr);
}

// ---- equality ----

TEST(Valores, EqualityAndIndexKeysAgree) {
  using devdb::DataHora;
  using devdb::Guid;
  using devdb::Valor;
  struct Caso {
    Valor a, b;
    bool iguais;
  };
  const Guid g1{1, 2, 3}, g2{1, 2, 4};
  const Caso casos[] = {
      {std::int64_t{5}, std::int64_t{5}, true},
      {std::int64_t{5}, std::int64_t{-5}, false},
      {std::int64_t{256}, std::int64_t{1}, false},
      {std::string("abc"), std::string("ABC"), true},
      {std::string("abc  "), std::string("ABC"), true},  // trailing blanks do not count
      {std::string(" abc"), std::string("abc"), false},  // leading ones do
      {std::string("ab"), std::string("abc"), false},
      {std::string(""), std::string("   "), true},
      {std::string("5"), std::int64_t{5}, false},
      {DataHora{100, 300}, DataHora{100, 300}, true},
      {DataHora{100, 300}, DataHora{100, 301}, false},
      {DataHora{101, 300}, DataHora{100, 300}, false},
      {g1, g1, true},
      {g1, g2, false},
  };
  for (const auto& c : casos) {
    const auto mostrar = devdb::TextoDeValor(c.a).value_or("NULL") + " / " + devdb::TextoDeValor(c.b).value_or("NULL");
    EXPECT_EQ(devdb::Iguais(c.a, c.b), c.iguais) << mostrar;
    EXPECT_EQ(devdb::Iguais(c.b, c.a), c.iguais) << mostrar;
    EXPECT_EQ(devdb::ChaveDeIndice(c.a) == devdb::ChaveDeIndice(c.b), c.iguais) << mostrar;
  }
  // NULL equals nothing, itself included, though NULL keys are all one.
  EXPECT_FALSE(devdb::Iguais(Valor{}, Valor{}));
  EXPECT_EQ(devdb::ChaveDeIndice(Valor{}), devdb::ChaveDeIndice(Valor{}));
}

// ---- WHERE through the column indices ----

// The column `coluna` of every row, in row order.
std::vector<std::optional<std::string>> coluna(const devdb::Servidor& s, const std::string& tabela,
                                               const std::string& coluna) {
  std::vector<std::optional<std::string>> valores;
  auto t = s.LerTabela(tabela);
  if (!t) return valores;
  for (std::size_t c = 0; c < t->colunas.size(); ++c)
    if (t->colunas[c] == coluna)
      for (const auto& l : t->linhas) valores.push_back(l[c]);
  return valores;
}

TEST(Onde, RowsFoundByIndexFollowInsertsAndUpdatesOfTheColumn) {
  devdb::Servidor s(semTabelasBase());
  ASSERT_EQ(s.Executar("CREATE TABLE T (id int, nome varchar(20), n int)"), "");
  ASSERT_EQ(s.Executar("INSERT INTO T VALUES (1, 'um', 0), (2, 'dois', 0), (3, 'tres', 0), (2, 'outro', 0)"), "");
  using N = std::vector<std::optional<std::string>>;
  struct Passo {
    const char* sql;
    N n;  // column n of every row afterwards
  };
  // Each step's WHERE is answered by an index built or kept up by the
  // steps before it; a stale index shows as a wrong row touched or missed.
  const Passo passos[] = {
      {"UPDATE T SET n = 1 WHERE id = 2", {"0", "1", "0", "1"}},
      {"UPDATE T SET id = 7 WHERE nome = 'DOIS  '", {"0", "1", "0", "1"}},  // moves row 2 to key 7
      {"UPDATE T SET n = 2 WHERE id = 2", {"0", "1", "0", "2"}},
      {"UPDATE T SET n = 3 WHERE id = 7", {"0", "3", "0", "2"}},
      {"INSERT INTO T VALUES (7, 'novo', 0)", {"0", "3", "0", "2", "0"}},
      {"UPDATE T SET n = 4 WHERE id = 7", {"0", "4", "0", "2", "4"}},
      {"UPDATE T SET n = 5 WHERE id = 7 AND nome = 'NOVO'", {"0", "4", "0", "2", "5"}},
      {"UPDATE T SET id = 7, n = 6 WHERE id = 1", {"6", "4", "0", "2", "5"}},
      {"UPDATE T SET n = 8 WHERE id = 7", {"8", "8", "0", "2", "8"}},
      {"UPDATE T SET id = NULL WHERE id = 3", {"8", "8", "0", "2", "8"}},
      {"UPDATE T SET n = 9 WHERE id = NULL", {"8", "8", "0", "2", "8"}},  // = NULL is never true
      {"UPDATE T SET n = 9 WHERE id = 3", {"8", "8", "0", "2", "8"}},
      {"UPDATE T SET n = 1 WHERE n = 8", {"1", "1", "0", "2", "1"}},
      {"UPDATE T SET n = 0", {"0", "0", "0", "0", "0"}},
      {"UPDATE T SET n = 3 WHERE n = 0 AND id = 2", {"0", "0", "0", "3", "0"}},
  };
  for (const auto& p : passos) {
    ASSERT_EQ(s.Executar(p.sql), "") << p.sql;
    EXPECT_EQ(coluna(s, "T", "n"), p.n) << p.sql;
  }
  EXPECT_EQ(coluna(s, "T", "id"), (N{"7", "7", std::nullopt, "2", "7"}));
}

// ---- statements parsed once ----

TEST(Analise, AStatementSeenBeforeStillResolvesItsNamesWhenItRuns) {
  devdb::Servidor s(semTabelasBase());
  const std::string ler = "UPDATE Nova SET n = 1 WHERE id = 1";
  const std::string criar = "IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_NAME = 'Nova') "
                            "CREATE TABLE Nova (id int, n int)";
  EXPECT_EQ(s.Executar(ler), "Invalid object name 'Nova'.");
  EXPECT_EQ(s.Executar(criar), "");
  EXPECT_EQ(s.Executar(criar), "");  // the test runs again: nothing to create
  EXPECT_EQ(s.Executar("INSERT INTO Nova VALUES (1, 0)"), "");
  EXPECT_EQ(s.Executar(ler), "");
  EXPECT_EQ(coluna(s, "Nova", "n"), (std::vector<std::optional<std::string>>{"1"}));
  EXPECT_EQ(s.Executar("DROP TABLE Nova"), "");
  EXPECT_EQ(s.Executar(ler), "Invalid object name 'Nova'.");
  // A text that does not parse fails the same way every time.
  for (int vez = 0; vez < 2; ++vez) EXPECT_EQ(s.Executar("SELEC 1"), "devdb runs only a subset of T-SQL; not supported near 'SELEC'.");
}

// ---- statements on several tables at once ----

TEST(Concorrencia, InsertsKeysAndCatalogueChangesOnManyTablesAtOnce) {
  devdb::Servidor s(semTabelasBase());
  constexpr int kThreads = 8;
  constexpr int kTabelas = 4;
  constexpr int kChaves = 200;
  for (int t = 0; t < kTabelas; ++t)
    ASSERT_EQ(s.Executar("CREATE TABLE T" + std::to_string(t) + " (k int UNIQUE, quem int)"), "");
  std::atomic<int> inseridas{0}, duplicadas{0}, criadas{0}, outras{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Every thread inserts every key of every table: each key goes in
      // exactly once, the other tries are 2627.
      for (int k = 0; k < kChaves; ++k) {
        for (int t = 0; t < kTabelas; ++t) {
          const std::string erro = s.Executar("INSERT INTO T" + std::to_string(t) + " VALUES (" + std::to_string(k) +
                                              ", " + std::to_string(i) + ")");
          if (erro.empty())
            ++inseridas;
          else if (erro.find("Violation of UNIQUE KEY") != std::string::npos)
            ++duplicadas;
          else
            ++outras;
        }
        // Meanwhile the catalogue changes: all threads create the same
        // tables under IF NOT EXISTS (one of them does), and each its own.
        const std::string comum = "C" + std::to_string(k % 10);
        if (s.Executar("IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_NAME = '" + comum +
                       "') CREATE TABLE " + comum + " (x int)") != "")
          ++outras;
        const std::string propria = "P" + std::to_string(i);
        if (s.Executar("CREATE TABLE " + propria + " (x int)") == "") ++criadas;
        if (s.Executar("DROP TABLE " + propria) != "") ++outras;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(outras.load(), 0);
  EXPECT_EQ(inseridas.load(), kTabelas * kChaves);
  EXPECT_EQ(duplicadas.load(), (kThreads - 1) * kTabelas * kChaves);
  EXPECT_EQ(criadas.load(), kThreads * kChaves);
  for (int t = 0; t < kTabelas; ++t) {
    auto chaves = coluna(s, "T" + std::to_string(t), "k");
    EXPECT_EQ(chaves.size(), static_cast<std::size_t>(kChaves));
    std::sort(chaves.begin(), chaves.end(), [](const auto& a, const auto& b) { return std::stoi(*a) < std::stoi(*b); });
    for (int k = 0; k < kChaves && k < static_cast<int>(chaves.size()); ++k) EXPECT_EQ(chaves[k], std::to_string(k));
  }
  for (int c = 0; c < 10; ++c) EXPECT_TRUE(s.LerTabela("C" + std::to_string(c)).has_value());
  for (int i = 0; i < kThreads; ++i) EXPECT_FALSE(s.LerTabela("P" + std::to_string(i)).has_value());
}

// A table without a key, as the events' is: the guarded insert alone keeps
// each instant once, however many sessions insert it at the same time; the
// form without the locking hints, which SQL Server would race, is refused.
TEST(Concorrencia, AGuardedInsertStoresEachInstantOnceWithoutAKey) {
  devdb::Servidor s(semTabelasBase());
  ASSERT_EQ(s.Executar("CREATE TABLE E (id int, instante datetime, quem int)"), "");
  constexpr int kThreads = 8;
  constexpr int kInstantes = 300;
  auto guardada = [](int k, int quem, const std::string& dicas) {
    const std::string instante = fmt::format("'2024-01-01 00:{:02d}:{:02d}'", k / 60, k % 60);
    return fmt::format("INSERT INTO E (id, instante, quem) SELECT {0}, {1}, {2} WHERE NOT EXISTS (SELECT 1 FROM E {3} "
                       "WHERE instante = {1})",
                       k, instante, quem, dicas);
  };
  std::atomic<int> outras{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < kInstantes; ++k)
        if (!s.Executar(guardada(k, i, "WITH (UPDLOCK, HOLDLOCK)")).empty()) ++outras;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(outras.load(), 0);
  auto ids = coluna(s, "E", "id");
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kInstantes));
  std::sort(ids.begin(), ids.end(), [](const auto& a, const auto& b) { return std::stoi(*a) < std::stoi(*b); });
  for (int k = 0; k < kInstantes; ++k) EXPECT_EQ(ids[k], std::to_string(k));

  for (const char* dicas : {"", "WITH (UPDLOCK)", "WITH (HOLDLOCK)"})
    EXPECT_NE(s.Executar(guardada(kInstantes, 0, dicas)).find("devdb runs only a subset"), std::string::npos) << dicas;
  EXPECT_EQ(s.Executar(guardada(kInstantes, 0, "WITH (SERIALIZABLE, UPDLOCK)")), "");
  EXPECT_NE(s.Executar("INSERT INTO E (id) SELECT 1 WHERE NOT EXISTS (SELECT 1 FROM F WITH (UPDLOCK, HOLDLOCK) WHERE "
                       "id = 1)")
                .find("devdb runs only a subset"),
            std::string::npos);
  EXPECT_EQ(coluna(s, "E", "id").size(), static_cast<std::size_t>(kInstantes + 1));
}

// ---- messages through the buffered stream ----

TEST(Canal, MessagesComeWholeHoweverTheStreamCutsThem) {
  // Three messages of several packets each, back to back, written in
  // pieces of these sizes: one byte, across packet headers, more than the
  // buffer holds.
  std::vector<std::uint8_t> fluxo, esperado;
  for (std::uint8_t m = 0; m < 3; ++m) {
    for (int p = 0; p < 3; ++p) {
      const std::size_t carga = 30000 - 7 * static_cast<std::size_t>(p);
      const std::size_t tamanho = carga + 8;
      fluxo.insert(fluxo.end(), {devdb::pacote::kRpc, static_cast<std::uint8_t>(p == 2 ? 1 : 0),
                                 static_cast<std::uint8_t>(tamanho >> 8), static_cast<std::uint8_t>(tamanho), 0, 0,
                                 static_cast<std::uint8_t>(p + 1), 0});
      for (std::size_t i = 0; i < carga; ++i) {
        const auto b = static_cast<std::uint8_t>(i * 31 + p * 7 + m);
        fluxo.push_back(b);
        if (m == 0) esperado.push_back(b);
      }
    }
  }
  for (std::size_t pedaco : {std::size_t{1}, std::size_t{5}, std::size_t{8191}, std::size_t{70000}}) {
    int par[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, par), 0);
    std::thread escritor([&] {
      for (std::size_t i = 0; i < fluxo.size(); i += pedaco) {
        const std::size_t n = std::min(pedaco, fluxo.size() - i);
        for (std::size_t feito = 0; feito < n;) {
          const ssize_t w = write(par[1], fluxo.data() + i + feito, n - feito);
          if (w <= 0) return;
          feito += static_cast<std::size_t>(w);
        }
      }
      shutdown(par[1], SHUT_WR);
    });
    devdb::CanalTcp canal(par[0]);
    for (std::uint8_t m = 0; m < 3; ++m) {
      devdb::Mensagem msg;
      ASSERT_TRUE(devdb::LerMensagem(canal, msg, 1 << 20)) << pedaco << " " << int{m};
      EXPECT_EQ(msg.tipo, devdb::pacote::kRpc);
      ASSERT_EQ(msg.dados.size(), esperado.size()) << pedaco;
      std::vector<std::uint8_t> deste(esperado.size());
      for (std::size_t i = 0; i < deste.size(); ++i) deste[i] = static_cast<std::uint8_t>(esperado[i] + m);
      EXPECT_EQ(msg.dados, deste) << pedaco << " " << int{m};
    }
    devdb::Mensagem fim;
    EXPECT_FALSE(devdb::LerMensagem(canal, fim, 1 << 20)) << "the end of the stream";
    escritor.join();
    close(par[0]);
    close(par[1]);
  }
}

}  // namespace

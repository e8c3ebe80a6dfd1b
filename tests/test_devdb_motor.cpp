// devdb from the inside: the parameter table, value equality and its
// index keys, rows kept compactly in memory and in their file, the indices
// over them, WHERE through the column indices, statements parsed once and
// run many times, statements on several tables at once, and messages read
// through the connection's buffer.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "devdb/canal.h"
#include "devdb/devdb.h"
#include "devdb/linhas.h"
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

// ---- rows kept compactly ----

// Rows that hold every kind of value at its edges, each row a cell of each kind.
std::vector<std::vector<devdb::Valor>> linhasDeBorda() {
  using devdb::DataHora;
  using devdb::Guid;
  using devdb::Valor;
  const Guid g0{}, g1{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
      g2{1, 0x80, 0x7F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80};
  const Valor inteiros[] = {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1}, std::int64_t{127}, std::int64_t{128},
                            std::int64_t{std::numeric_limits<std::int32_t>::min()},
                            std::int64_t{std::numeric_limits<std::int32_t>::max()},
                            std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), Valor{}};
  const Valor textos[] = {std::string(), std::string("   "), std::string("a"), std::string("Operação às 13h — 日本語 😀"),
                          std::string(127, 'x'), std::string(128, 'y'), std::string(4000, 'z'),
                          std::string("\0meio\0", 6), std::string(300000, 'w'), Valor{}};
  const Valor datas[] = {DataHora{-53690, 0}, DataHora{2958463, 25919999}, DataHora{0, 0}, DataHora{-1, 1},
                         DataHora{46000, 300}, Valor{}, DataHora{1, 0}, DataHora{36525, 12345}, DataHora{-2, 2},
                         Valor{}};
  const Valor guids[] = {g0, g1, g2, Valor{}, g1, g0, g2, g2, g1, Valor{}};
  std::vector<std::vector<Valor>> linhas;
  for (std::size_t i = 0; i < 10; ++i) linhas.push_back({inteiros[i], textos[i], datas[i], guids[i], Valor{}});
  linhas.push_back({});  // a row of no cells (a view's, for one)
  return linhas;
}

void conferir(const devdb::Linhas& l, const std::vector<std::vector<devdb::Valor>>& esperadas, const char* onde) {
  ASSERT_EQ(l.Tamanho(), esperadas.size()) << onde;
  for (std::size_t i = 0; i < esperadas.size(); ++i) {
    EXPECT_EQ(l.Linha(i), esperadas[i]) << onde << ": row " << i;
    for (std::size_t c = 0; c < esperadas[i].size(); ++c)
      EXPECT_EQ(l.Celula(i, c), esperadas[i][c]) << onde << ": row " << i << " column " << c;
  }
  std::size_t vistas = 0;
  l.ParaCada([&](std::size_t i, const std::vector<devdb::Valor>& linha) {
    EXPECT_EQ(i, vistas++) << onde;
    if (i < esperadas.size()) {
      EXPECT_EQ(linha, esperadas[i]) << onde << ": row " << i << " read in one pass";
    }
  });
  EXPECT_EQ(vistas, esperadas.size()) << onde;
}

TEST(Linhas, EveryValueComesBackAsItWentInMemoryInTheFileAndAfterUpdates) {
  devdb::Linhas l;
  std::vector<std::vector<devdb::Valor>> esperadas;
  const auto borda = linhasDeBorda();
  // Small rows first: these stay in memory.
  auto pequenas = borda;
  pequenas.erase(std::remove_if(pequenas.begin(), pequenas.end(),
                                [](const auto& linha) {
                                  const auto* t = linha.empty() ? nullptr : std::get_if<std::string>(&linha[1]);
                                  return t && t->size() > 100000;
                                }),
                 pequenas.end());
  ASSERT_EQ(l.Acrescentar(pequenas), std::nullopt);
  esperadas = pequenas;
  ASSERT_FALSE(l.EmArquivo());
  conferir(l, esperadas, "in memory");
  // Past the limit the rows move to the file; the earlier ones with them.
  while (!l.EmArquivo()) {
    ASSERT_EQ(l.Acrescentar(borda), std::nullopt);
    esperadas.insert(esperadas.end(), borda.begin(), borda.end());
  }
  conferir(l, esperadas, "in the file");
  // Updates write rows anew, over and over, until the old bytes are dropped.
  std::mt19937 aleatorio(7);
  for (int vez = 0; vez < 400; ++vez) {
    std::vector<std::size_t> quais{aleatorio() % esperadas.size(), aleatorio() % esperadas.size()};
    if (quais[0] == quais[1]) quais.pop_back();
    std::sort(quais.begin(), quais.end());
    std::vector<std::vector<devdb::Valor>> novas;
    for (std::size_t n = 0; n < quais.size(); ++n) novas.push_back(borda[aleatorio() % borda.size()]);
    ASSERT_EQ(l.Substituir(quais, novas), std::nullopt);
    for (std::size_t n = 0; n < quais.size(); ++n) esperadas[quais[n]] = novas[n];
  }
  conferir(l, esperadas, "after updates");

  // A view's rows, however many, stay in memory.
  devdb::Linhas visao;
  visao.ManterEmMemoria();
  std::vector<std::vector<devdb::Valor>> daVisao;
  for (int vez = 0; vez < 4; ++vez) {
    ASSERT_EQ(visao.Acrescentar(borda), std::nullopt);
    daVisao.insert(daVisao.end(), borda.begin(), borda.end());
  }
  EXPECT_FALSE(visao.EmArquivo());
  conferir(visao, daVisao, "a view's");
}

TEST(Linhas, UpdatesOfARowInMemoryDropItsOldBytes) {
  // The status table: a few rows, each updated at every keep-alive.
  devdb::Linhas l;
  std::vector<std::vector<devdb::Valor>> esperadas(3, {std::int64_t{0}, std::string(2000, 'a')});
  ASSERT_EQ(l.Acrescentar(esperadas), std::nullopt);
  for (int vez = 0; vez < 5000; ++vez) {
    const std::size_t q = static_cast<std::size_t>(vez % 3);
    esperadas[q] = {std::int64_t{vez}, std::string(2000, static_cast<char>('a' + vez % 26))};
    ASSERT_EQ(l.Substituir({q}, {esperadas[q]}), std::nullopt);
  }
  // 5000 updates of 2 kB would have gone past the limit long ago.
  EXPECT_FALSE(l.EmArquivo());
  conferir(l, esperadas, "after 5000 updates");
}

// ---- the indices ----

TEST(Indice, FindsTheRowsOfEachValueInOrderThroughCollisionsMovesAndRemovals) {
  // Values whose hashes collide all the time (resumo = value % 3), against
  // a plain model: rows by value, and each row's value.
  devdb::Indice indice;
  std::vector<int> valorDe;  // by row; -1: in no chain
  std::map<int, std::set<std::uint32_t>> modelo;
  const auto tem = [&](int valor) {
    return devdb::Indice::Tem([&valorDe, valor](std::uint32_t linha) { return valorDe.at(linha) == valor; });
  };
  const auto resumo = [](int valor) { return static_cast<std::uint32_t>(valor % 3); };
  std::mt19937 aleatorio(3);
  for (int passo = 0; passo < 20000; ++passo) {
    const int valor = static_cast<int>(aleatorio() % 60);
    if (valorDe.empty() || aleatorio() % 3 != 0) {
      const auto linha = static_cast<std::uint32_t>(valorDe.size());
      valorDe.push_back(valor);
      indice.Acrescentar(linha, resumo(valor), tem(valor));
      modelo[valor].insert(linha);
    } else {
      // An UPDATE: the row leaves its chain while it holds its old value.
      const auto linha = static_cast<std::uint32_t>(aleatorio() % valorDe.size());
      const int velho = valorDe[linha];
      indice.Remover(linha, resumo(velho), tem(velho));
      modelo[velho].erase(linha);
      valorDe[linha] = valor;
      indice.Inserir(linha, resumo(valor), tem(valor));
      modelo[valor].insert(linha);
    }
    if (passo % 1000 == 0 || passo > 19900) {
      for (int v = 0; v < 60; ++v) {
        const std::vector<std::uint32_t> esperadas(modelo[v].begin(), modelo[v].end());
        ASSERT_EQ(indice.Procurar(resumo(v), tem(v)), esperadas) << "value " << v << " at step " << passo;
        EXPECT_EQ(indice.Existe(resumo(v), tem(v)), !esperadas.empty()) << v;
      }
    }
  }
  EXPECT_TRUE(indice.Procurar(resumo(61), tem(61)).empty());
  indice.Limpar();
  EXPECT_FALSE(indice.Existe(resumo(0), tem(0)));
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

// A table as telvora makes a unit's samples, big enough that its rows live in their file.
TEST(Onde, KeysAndIndicesOfATableWhoseRowsAreInTheirFile) {
  devdb::Servidor s(semTabelasBase());
  ASSERT_EQ(s.Executar("CREATE TABLE A ([UUID] uniqueidentifier PRIMARY KEY DEFAULT NEWSEQUENTIALID(), ID int, "
                       "ID_Faixa int, Instante datetime, Nome varchar(40), CONSTRAINT UQ_A UNIQUE (Instante, ID_Faixa))"),
            "");
  constexpr int kInstantes = 2500;  // of 8 lanes each: about a megabyte of rows
  for (int i = 0; i < kInstantes; ++i) {
    std::string sql = "INSERT INTO A (ID, ID_Faixa, Instante, Nome) VALUES ";
    for (int f = 1; f <= 8; ++f)
      sql += fmt::format("{}({}, {}, '2026-01-01 00:{:02}:{:02}', 'faixa {} ç')", f > 1 ? ", " : "", i, f, i / 60,
                         i % 60, f);
    ASSERT_EQ(s.Executar(sql), "") << i;
  }
  const auto ids = coluna(s, "A", "ID");
  ASSERT_EQ(ids.size(), 8u * kInstantes);
  // A lane stored again is refused by the unique key, and the statement whole.
  EXPECT_EQ(s.Executar("INSERT INTO A (ID, ID_Faixa, Instante) VALUES (9999, 9, '2026-01-01 00:00:07'), "
                       "(9999, 3, '2026-01-01 00:00:07')"),
            "Violation of UNIQUE KEY constraint 'UQ_A'. Cannot insert duplicate key in object 'dbo.A'. The duplicate "
            "key value is (2026-01-01 00:00:07.000, 3).");
  EXPECT_EQ(coluna(s, "A", "ID").size(), 8u * kInstantes);
  // The primary key refuses a UUID already there.
  const auto uuids = coluna(s, "A", "UUID");
  ASSERT_EQ(uuids.size(), 8u * kInstantes);
  EXPECT_EQ(std::set<std::optional<std::string>>(uuids.begin(), uuids.end()).size(), uuids.size());
  EXPECT_NE(s.Executar("INSERT INTO A (UUID, ID) VALUES ('" + *uuids[12345] + "', 1)")
                .find("Violation of PRIMARY KEY constraint"),
            std::string::npos);
  // WHERE by the instant finds its 8 lanes in row order; moving lanes to
  // another instant moves them in the index too.
  ASSERT_EQ(s.Executar("UPDATE A SET Nome = 'movida', Instante = '2027-01-01' WHERE Instante = '2026-01-01 00:10:00'"),
            "");
  EXPECT_EQ(s.Executar("UPDATE A SET ID = -1 WHERE Instante = '2026-01-01 00:10:00'"), "");
  EXPECT_EQ(s.Executar("UPDATE A SET ID = -2 WHERE Instante = '2027-01-01' AND ID_Faixa = 4"), "");
  EXPECT_EQ(s.Executar("UPDATE A SET Instante = '2027-01-01' WHERE Instante = '2026-01-01 00:00:01'"),
            "Violation of UNIQUE KEY constraint 'UQ_A'. Cannot insert duplicate key in object 'dbo.A'. The duplicate "
            "key value is (2027-01-01 00:00:00.000, 1).");
  const auto nomes = coluna(s, "A", "Nome");
  const auto depois = coluna(s, "A", "ID");
  for (int i = 0; i < kInstantes; ++i) {
    for (int f = 1; f <= 8; ++f) {
      const std::size_t linha = static_cast<std::size_t>(8 * i + f - 1);
      const bool movida = i == 600;
      EXPECT_EQ(nomes[linha], movida ? "movida" : fmt::format("faixa {} ç", f)) << linha;
      EXPECT_EQ(depois[linha], std::to_string(movida && f == 4 ? -2 : i)) << linha;
    }
  }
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
        // tables under IF NOT EXISTS (one of them does; another that found
        // the table missing at the same time may be told it is there now),
        // and each its own.
        const std::string comum = "C" + std::to_string(k % 10);
        const std::string erro = s.Executar("IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.TABLES WHERE "
                                            "TABLE_NAME = '" + comum + "') CREATE TABLE " + comum + " (x int)");
        if (erro != "" && erro != "There is already an object named '" + comum + "' in the database.") ++outras;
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

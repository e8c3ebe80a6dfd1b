// devdb-memoria: what devdb's rows cost as they pile up. A devdb in this
// process takes the statements telvora sends for a fleet's mix (per ten
// datagrams one keep-alive, one event, four 4-lane and four 8-lane
// samples; each sample a SELECT of its instant, the INSERT of its lanes and
// the status UPDATE) through telvora's own pool, 60 connections on 60
// threads, with the request log off. At each reading it prints the rows
// stored, this process's resident size, the bytes a row has cost since
// the tables were made and the datagrams a second of the step; at the end
// the growth of the second half and what it makes of a day of 256 units at
// 150 datagrams a second. With --esvaziar 1 each reading drops and makes
// again the units' tables first, as the soak does between its rounds, so
// that what stays resident is what the dropped rows left behind.
//
//   devdb-memoria [--linhas 1000000] [--leituras 10] [--taxa 150] [--horas 24] [--esvaziar 0|1]
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "devdb/devdb.h"
#include "telvora/amostra.h"
#include "telvora/conexao.h"
#include "telvora/database.h"

namespace {

constexpr int kUnidades = 256;
constexpr int kThreads = 60;
// The fleet's mix, by a unit's datagram number modulo 10.
enum class Tipo { KeepAlive, Ocorrencia, Amostra4, Amostra8 };
constexpr Tipo kMistura[10] = {Tipo::KeepAlive, Tipo::Ocorrencia, Tipo::Amostra4, Tipo::Amostra4,
                               Tipo::Amostra4,  Tipo::Amostra4,   Tipo::Amostra8, Tipo::Amostra8,
                               Tipo::Amostra8,  Tipo::Amostra8};
constexpr double kLinhasPorDatagrama = (1 + 4 * 4 + 4 * 8) / 10.0;  // the event's row and the lanes

[[noreturn]] void falhar(const std::string& texto) {
  std::fprintf(stderr, "devdb-memoria: %s\n", texto.c_str());
  std::exit(1);
}

double ResidenteMiB() {
  std::ifstream in("/proc/self/status");
  for (std::string linha; std::getline(in, linha);)
    if (linha.rfind("VmRSS:", 0) == 0) return std::strtod(linha.c_str() + 6, nullptr) / 1024;
  return 0;
}

// 'YYYY-MM-DD HH:MM:SS' of seconds after 2001-01-01.
std::string Instante(std::int64_t segundos) {
  const time_t t = 978307200 + segundos;
  tm u{};
  gmtime_r(&t, &u);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", u.tm_year + 1900, u.tm_mon + 1, u.tm_mday, u.tm_hour,
                     u.tm_min, u.tm_sec);
}


struct Contagem {
  std::atomic<std::uint64_t> linhas{0}, erros{0};
};

// Datagram `i` of the run: unit i % 256, its (i / 256)-th, one second after the one before.
void Datagrama(telvora::Banco& db, std::uint64_t i, std::mt19937& aleatorio, Contagem& n) {
  const int u = static_cast<int>(i % kUnidades);
  const std::int64_t k = static_cast<std::int64_t>(i / kUnidades);
  const std::string instante = Instante(k), envio = Instante(k + 1);
  const std::int64_t id = u;
  const auto conta = [&](const auto& r, std::uint64_t linhas) {
    if (r) {
      n.linhas += linhas;
    } else if (n.erros++ < 5) {
      std::fprintf(stderr, "devdb-memoria: %s\n", r.erro().texto.c_str());
    }
  };
  switch (kMistura[k % 10]) {
    case Tipo::KeepAlive:
      conta(db.Executar("UPDATE RK3_Status SET ip = @p1, Atualizado = @p2, Bateria = @p3, Fonte = @p4, typeRK = '3', "
                        "Versao = '1.0' WHERE id = @p5",
                        {std::string("10.213.0.2"), envio, std::string("12.5"), std::string("13.1"), id}),
            0);
      return;
    case Tipo::Ocorrencia: {
      auto existe = db.ConsultarUmaLinha(fmt::format("SELECT TOP(1) id FROM RK3_{}_Ocorrencia WHERE instante = @p1", u),
                                         {instante});
      conta(existe, 0);
      conta(db.Executar(fmt::format("INSERT INTO RK3_{}_Ocorrencia (id, ID_Ocorrencia, instante, Descricao) "
                                    "VALUES (@p1, @p2, @p3, @p4)",
                                    u),
                        {id, std::int64_t{1}, instante, std::string("Porta do gabinete aberta")}),
            1);
      conta(db.Executar("UPDATE RK3_Status SET EventoAtualizado = @p1 WHERE id = @p2", {instante, id}), 0);
      return;
    }
    case Tipo::Amostra4:
    case Tipo::Amostra8: {
      const int faixas = kMistura[k % 10] == Tipo::Amostra4 ? 4 : 8;
      auto consulta = db.Consultar(fmt::format("SELECT id_faixa FROM RK3_{}_Amostra WHERE instante = @p1", u),
                                   {instante});
      conta(consulta, 0);
      if (consulta) consulta.valor().Fechar();
      telvora::Argumentos args;
      for (int f = 0; f < faixas; ++f) {
        args.emplace_back(id);
        args.emplace_back(std::int64_t{f + 1});
        args.emplace_back(instante);
        args.emplace_back(envio);
        args.emplace_back(std::int64_t{60});
        for (int c = 0; c < 24; ++c) args.emplace_back(std::int64_t{static_cast<int>(aleatorio() % 200)});
      }
      conta(db.Executar(telvora::MontarInsercaoAmostra(u, faixas), args), static_cast<std::uint64_t>(faixas));
      conta(db.Executar("UPDATE RK3_Status SET DadoAtualizado = @p1 WHERE id = @p2", {instante, id}), 0);
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t linhas = 1000000;
  int leituras = 10;
  double taxa = 150, horas = 24;
  bool esvaziar = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string o = argv[i];
    if (o == "--linhas") linhas = std::strtoull(argv[i + 1], nullptr, 10);
    else if (o == "--leituras") leituras = std::max(2, std::atoi(argv[i + 1]));
    else if (o == "--taxa") taxa = std::strtod(argv[i + 1], nullptr);
    else if (o == "--horas") horas = std::strtod(argv[i + 1], nullptr);
    else if (o == "--esvaziar") esvaziar = std::atoi(argv[i + 1]) != 0;
    else falhar("unknown option " + o);
  }

  devdb::Servidor servidor;
  std::string erro;
  if (!servidor.Iniciar(&erro)) falhar("devdb: " + erro);
  servidor.GuardarRequisicoes(0);
  telvora::Config config;
  config.Server = "127.0.0.1," + std::to_string(servidor.Porta());
  config.Database = servidor.opcoes().banco;
  config.Username = servidor.opcoes().usuario;
  config.Password = servidor.opcoes().senha;
  config.Encrypt = "disable";
  auto b = telvora::AbrirBanco(telvora::DescricaoConexao(config));
  if (!b) falhar(b.erro().texto);
  telvora::Banco& db = *b.valor();
  db.DefinirLimites(kThreads, kThreads);
  const auto fazerTabelas = [&] {
    for (int u = 0; u < kUnidades; ++u)
      for (auto r : {telvora::CriarTabelaAmostra(db, u), telvora::CriarTabelaOcorrencia(db, u)})
        if (!r) falhar(r.erro().texto);
  };
  fazerTabelas();
  for (int u = 0; u < kUnidades; ++u) {
    auto r = db.Executar("INSERT INTO RK3_Status (id, ip, Atualizado, Bateria, Fonte) VALUES (@p1, @p2, @p3, @p4, @p5)",
                         {std::int64_t{u}, std::string("10.213.0.2"), Instante(0), std::string("12.5"),
                          std::string("13.1")});
    if (!r) falhar(r.erro().texto);
  }

  Contagem n;
  std::atomic<std::uint64_t> proximo{0};
  const double base = ResidenteMiB();
  fmt::print("devdb-memoria: 256 units' tables made, {:.1f} MiB resident; {} rows in {} readings\n", base, linhas,
             leituras);
  fmt::print("{:>12} {:>12} {:>14} {:>14} {:>14}\n", "rows", "datagrams", "resident MiB", "bytes/row", "datagrams/s");
  struct Leitura {
    double linhas, mib;
  };
  std::vector<Leitura> feitas;
  for (int l = 1; l <= leituras; ++l) {
    const std::uint64_t alvo = linhas * static_cast<std::uint64_t>(l) / static_cast<std::uint64_t>(leituras);
    const std::uint64_t inicio = proximo.load();
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        std::mt19937 aleatorio(static_cast<unsigned>(t + 1000 * l));
        while (n.linhas.load() < alvo) Datagrama(db, proximo++, aleatorio, n);
      });
    for (auto& t : threads) t.join();
    const double segundos = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (esvaziar) {
      for (int u = 0; u < kUnidades; ++u)
        for (const char* tipo : {"Amostra", "Ocorrencia"})
          if (auto r = db.Executar(fmt::format("DROP TABLE RK3_{}_{}", u, tipo)); !r) falhar(r.erro().texto);
      fazerTabelas();
    }
    const double mib = ResidenteMiB();
    const double feitasLinhas = static_cast<double>(n.linhas.load());
    feitas.push_back({feitasLinhas, mib});
    fmt::print("{:>12} {:>12} {:>14.1f} {:>14.1f} {:>14.0f}\n", n.linhas.load(), proximo.load(), mib,
               (mib - base) * 1048576 / feitasLinhas, static_cast<double>(proximo.load() - inicio) / segundos);
    std::fflush(stdout);
  }
  if (esvaziar) {
    fmt::print("resident after each drop (MiB): first {:.1f}, last {:.1f}\n", feitas.front().mib, feitas.back().mib);
    return n.erros > 0 ? 1 : 0;
  }
  const Leitura& meio = feitas[feitas.size() / 2 - 1];
  const Leitura& fim = feitas.back();
  const double porLinha = (fim.mib - meio.mib) * 1048576 / (fim.linhas - meio.linhas);
  const double linhasNoDia = taxa * 3600 * horas * kLinhasPorDatagrama;
  fmt::print("growth over the second half: {:.1f} bytes a row; {} h at {:.0f} datagrams/s is {:.1f} M rows: "
             "{:.2f} GiB resident\n",
             porLinha, horas, taxa, linhasNoDia / 1e6, (fim.mib + porLinha * (linhasNoDia - fim.linhas) / 1048576) / 1024);
  if (n.erros > 0) fmt::print("{} statements failed\n", n.erros.load());
  return n.erros > 0 ? 1 : 0;
}

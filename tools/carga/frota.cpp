#include "frota.h"

#include <strings.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

namespace telvora::carga {

namespace {

using namespace std::chrono_literals;

// Caps only the descriptions kept; faltas goes on counting past it.
constexpr std::size_t kExemplos = 10;
// Far from any clock a real run could read, so the instants of one run are
// the only ones in the tables.
const sim::Instante kInicio{1, 3, 24, 0, 0, 0};

// Matches the name without regard to case, so neither the column order nor the case of the table's
// definition matters to Conferir.
std::optional<std::size_t> indiceDaColuna(const devdb::Tabela& t, const char* nome) {
  for (std::size_t i = 0; i < t.colunas.size(); ++i)
    if (strcasecmp(t.colunas[i].c_str(), nome) == 0) return i;
  return std::nullopt;
}

// A datetime cell ("YYYY-MM-DD HH:MM:SS.mmm") as the instant text the fleet
// records.
std::string instanteDe(const std::optional<std::string>& celula) {
  // 19 characters end at the seconds: "2024-05-06 07:08:09.123" becomes "2024-05-06 07:08:09".
  // Rows that differ only in the fraction therefore share a key.
  return celula ? celula->substr(0, 19) : std::string("NULL");
}

long numeroDe(const std::optional<std::string>& celula) {
  // NULL becomes -1, which is no lane or unit that Conferir looks for.
  return celula ? std::strtol(celula->c_str(), nullptr, 10) : -1;
}

}  // namespace

std::optional<Memoria> LerMemoria(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  if (!status) return std::nullopt;
  Memoria m;
  bool achou = false;
  for (std::string linha; std::getline(status, linha);) {
    // "VmHWM:	   12345 kB"
    if (linha.rfind("VmRSS:", 0) == 0) {
      // Both labels are six characters long. strtol skips the blanks after them and stops at the
      // unit, so "VmRSS:   2048 kB" gives 2048.
      m.residente = std::strtol(linha.c_str() + 6, nullptr, 10);
      achou = true;
    } else if (linha.rfind("VmHWM:", 0) == 0) {
      m.pico = std::strtol(linha.c_str() + 6, nullptr, 10);
    }
  }
  // A process that has exited but is not yet reaped has no VmRSS line.
  if (!achou) return std::nullopt;
  return m;
}

std::string Descrever(const Conferencia& c) {
  std::string t = fmt::format(
      "acknowledged: {} lanes, {} events; stored: {} lanes, {} events; {} acknowledged not stored exactly once",
      c.faixasConfirmadas, c.ocorrenciasConfirmadas, c.faixasGravadas, c.ocorrenciasGravadas, c.faltas);
  for (const auto& e : c.exemplos) t += "\n  " + e;
  return t;
}

const std::vector<std::uint8_t> TesteFrota::kCodigos{1, 2, 3};

void TesteFrota::DescreverCodigos() {
  std::string valores;
  for (std::uint8_t codigo : kCodigos) {
    if (!valores.empty()) valores += ", ";
    valores += fmt::format("({0}, 'Ocorrencia {0}', 'frota')", codigo);
  }
  const std::string erro = Banco().Executar("INSERT INTO RK3_DescrOcorr VALUES " + valores);
  ASSERT_EQ(erro, "");
}

void TesteFrota::IniciarFrota(const e2e::Partida& partida) {
  ASSERT_NO_FATAL_FAILURE(DescreverCodigos());
  IniciarServidor(partida);
  for (const char* linha : {"Monitorando KeepAlive na porta 10024...", "Monitorando Ocorrencias na porta 10025...",
                            "Monitorando Amostras na porta 10026..."}) {
    ASSERT_TRUE(EsperarLinha(linha));
  }
}

sim::Opcoes TesteFrota::Frota(int unidades, double taxa, std::uint64_t total) const {
  sim::Opcoes o;
  o.servidor = e2e::kIpServidor;
  o.unidades = unidades;
  o.taxa = taxa;
  o.total = total;
  o.codigos = kCodigos;
  o.inicio = kInicio;
  // Conferir walks these outcomes; without them it would have nothing acknowledged to look up.
  o.guardarDesfechos = true;
  o.silencioso = true;
  return o;
}

sim::Resumo TesteFrota::Simular(const sim::Opcoes& opcoes, const Durante& durante) {
  std::vector<sim::Resumo> r = Simular(std::vector<sim::Opcoes>{opcoes}, durante);
  return r.empty() ? sim::Resumo{} : std::move(r.front());
}

std::vector<sim::Resumo> TesteFrota::Simular(const std::vector<sim::Opcoes>& opcoes, const Durante& durante,
                                             const std::vector<std::chrono::milliseconds>& atrasos) {
  // Two sockets a fleet: a fleet for each of 256 units comes near the
  // usual soft limit beside devdb's connections.
  rlimit arquivos{};
  if (opcoes.size() > 1 && getrlimit(RLIMIT_NOFILE, &arquivos) == 0 && arquivos.rlim_cur < arquivos.rlim_max) {
    arquivos.rlim_cur = arquivos.rlim_max;
    setrlimit(RLIMIT_NOFILE, &arquivos);
  }
  std::vector<std::unique_ptr<sim::Simulador>> frotas;
  std::string erro;
  NaUnidade([&] {
    for (const sim::Opcoes& o : opcoes) {
      auto aberto = sim::Simulador::Abrir(o);
      if (!aberto) {
        erro = aberto.erro().texto;
        return;
      }
      frotas.push_back(std::move(aberto).valor());
    }
  });
  if (!erro.empty()) {
    ADD_FAILURE() << "fleet: " << erro;
    return {};
  }
  std::vector<sim::Resumo> resumos(frotas.size());
  std::atomic<std::size_t> terminadas{0};
  std::vector<std::thread> corridas;
  for (std::size_t i = 0; i < frotas.size(); ++i) {
    corridas.emplace_back([&, i] {
      // A start at a set time of the run, not a wait for a condition.
      if (i < atrasos.size()) std::this_thread::sleep_for(atrasos[i]);
      resumos[i] = frotas[i]->Executar(nullptr);
      ++terminadas;
    });
  }
  const auto inicio = std::chrono::steady_clock::now();
  while (terminadas < frotas.size()) {
    std::this_thread::sleep_for(50ms);
    Banco().LimparRequisicoes();
    if (durante) {
      const auto t = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - inicio);
      for (auto& f : frotas) durante(t, *f);
    }
  }
  for (auto& c : corridas) c.join();
  Banco().LimparRequisicoes();
  return resumos;
}

sim::Resumo TesteFrota::Juntar(const std::vector<sim::Resumo>& resumos) {
  sim::Resumo j;
  for (const sim::Resumo& r : resumos) {
    j.unidades += r.unidades;
    j.segundos = std::max(j.segundos, r.segundos);
    j.segundosEnvio = std::max(j.segundosEnvio, r.segundosEnvio);
    j.keepAlives += r.keepAlives;
    j.ocorrencias += r.ocorrencias;
    j.amostras4 += r.amostras4;
    j.amostras8 += r.amostras8;
    j.novos += r.novos;
    j.retransmissoes += r.retransmissoes;
    j.confirmados += r.confirmados;
    j.desistidos += r.desistidos;
    j.abandonados += r.abandonados;
    j.malformados += r.malformados;
    j.malformadosConfirmados += r.malformadosConfirmados;
    j.confirmacoesSemPar += r.confirmacoesSemPar;
    j.confirmacoesInvalidas += r.confirmacoesInvalidas;
    j.errosEnvio += r.errosEnvio;
    j.p50 = std::max(j.p50, r.p50);
    j.p99 = std::max(j.p99, r.p99);
    j.maximo = std::max(j.maximo, r.maximo);
    j.desfechos.insert(j.desfechos.end(), r.desfechos.begin(), r.desfechos.end());
  }
  // Kept outcomes give the latencies of all together.
  std::vector<std::chrono::microseconds> latencias;
  for (const sim::Desfecho& d : j.desfechos)
    if (d.confirmado) latencias.push_back(d.latencia);
  if (!latencias.empty()) {
    j.p50 = sim::Percentil(latencias, 0.5);
    j.p99 = sim::Percentil(std::move(latencias), 0.99);
  }
  return j;
}

std::vector<std::string> TesteFrota::EnderecosExtras(int n) {
  std::vector<std::string> enderecos;
  std::string lote;
  for (int i = 0; i < n; ++i) {
    enderecos.push_back(fmt::format("10.213.{}.{}", 64 + i / 200, 1 + i % 200));
    lote += fmt::format("address add {}/32 dev veth1\n", enderecos.back());
  }
  const std::string arquivo = DiretorioTrabalho() + "/enderecos-extras";
  {
    std::ofstream out(arquivo);
    out << lote;
  }
  int status = -1;
  // The child of this thread inherits the unit namespace it is in.
  NaUnidade([&] { status = std::system(fmt::format("ip -batch {}", arquivo).c_str()); });
  if (status != 0) {
    ADD_FAILURE() << "ip address add in the unit namespace: " << status;
    return {};
  }
  status = std::system(fmt::format("nsenter -t {} -n ip route add 10.213.64.0/18 via {}", Pid(), e2e::kIpUnidade).c_str());
  if (status != 0) {
    ADD_FAILURE() << "ip route add in the server namespace: " << status;
    return {};
  }
  return enderecos;
}

std::unique_ptr<Forjada> TesteFrota::AbrirForjada(Forjada::Opcoes opcoes) {
  if (!rotaForjada_) {
    const int status = std::system(
        fmt::format("nsenter -t {} -n ip route add 10.214.0.0/16 via {}", Pid(), e2e::kIpUnidade).c_str());
    if (status != 0) {
      ADD_FAILURE() << "ip route add in the server namespace: " << status;
      return nullptr;
    }
    rotaForjada_ = true;
  }
  opcoes.servidor = e2e::kIpServidor;
  Resultado<std::unique_ptr<Forjada>> aberta = Erro{"not opened"};
  NaUnidade([&] { aberta = Forjada::Abrir(opcoes); });
  if (!aberta) {
    ADD_FAILURE() << "forged flood: " << aberta.erro().texto;
    return nullptr;
  }
  return std::move(aberta).valor();
}

Conferencia TesteFrota::Conferir(const sim::Resumo& resumo, int unidades) {
  Conferencia c;
  auto falta = [&c](std::string texto) {
    ++c.faltas;
    if (c.exemplos.size() < kExemplos) c.exemplos.push_back(std::move(texto));
  };

  // Per unit: instant -> lane -> rows, and instant -> the codes stored.
  using Faixas = std::map<long, int>;
  std::vector<std::unordered_map<std::string, Faixas>> amostras(static_cast<std::size_t>(unidades));
  std::vector<std::unordered_map<std::string, std::vector<long>>> ocorrencias(static_cast<std::size_t>(unidades));
  for (int u = 0; u < unidades; ++u) {
    const auto amostra = Banco().LerTabela(fmt::format("RK3_{}_Amostra", u));
    const auto ocorrencia = Banco().LerTabela(fmt::format("RK3_{}_Ocorrencia", u));
    if (!amostra || !ocorrencia) {
      // The unit's maps stay empty, so its acknowledged items count as well: one acknowledged
      // 8-lane sample makes 9 faults with this one.
      falta(fmt::format("unit {}: per-unit tables missing", u));
      continue;
    }
    const auto faixa = indiceDaColuna(*amostra, "ID_Faixa");
    const auto instanteAmostra = indiceDaColuna(*amostra, "Instante");
    const auto codigo = indiceDaColuna(*ocorrencia, "ID_Ocorrencia");
    const auto instanteOcorrencia = indiceDaColuna(*ocorrencia, "Instante");
    if (!faixa || !instanteAmostra || !codigo || !instanteOcorrencia) {
      falta(fmt::format("unit {}: per-unit tables without the expected columns", u));
      continue;
    }
    for (const auto& linha : amostra->linhas) {
      // A new key starts at 0, so a lane stored twice ends at 2 and is reported below.
      ++amostras[u][instanteDe(linha[*instanteAmostra])][numeroDe(linha[*faixa])];
      ++c.faixasGravadas;
    }
    for (const auto& linha : ocorrencia->linhas) {
      ocorrencias[u][instanteDe(linha[*instanteOcorrencia])].push_back(numeroDe(linha[*codigo]));
      ++c.ocorrenciasGravadas;
    }
  }

  std::map<long, int> linhasDeStatus;
  if (const auto status = Banco().LerTabela("RK3_Status")) {
    if (const auto id = indiceDaColuna(*status, "id")) {
      for (const auto& linha : status->linhas) ++linhasDeStatus[numeroDe(linha[*id])];
    }
  }
  for (int u = 0; u < unidades; ++u) {
    // If RK3_Status could not be read, the map is empty and each unit is reported with 0 rows.
    if (linhasDeStatus[u] != 1) falta(fmt::format("unit {}: {} status rows", u, linhasDeStatus[u]));
  }

  for (const sim::Desfecho& d : resumo.desfechos) {
    // The unit bound also keeps u inside the vectors, which are sized by `unidades`.
    if (!d.confirmado || d.item.defeito || d.item.unidade >= unidades) continue;
    const std::string instante = sim::TextoInstante(d.item.instante);
    const std::size_t u = d.item.unidade;
    if (d.item.tipo == sim::Tipo::Amostra) {
      for (long f = 1; f <= d.item.faixas; ++f) {
        ++c.faixasConfirmadas;
        const int vezes = amostras[u][instante][f];
        if (vezes != 1) falta(fmt::format("sample of unit {} at {}, lane {}: stored {} times", u, instante, f, vezes));
      }
    } else if (d.item.tipo == sim::Tipo::Ocorrencia) {
      ++c.ocorrenciasConfirmadas;
      const auto& codigos = ocorrencias[u][instante];
      // Expects a single event per unit and instant: two different events of one unit in the same
      // second would both be reported, each with 2 rows.
      if (codigos.size() != 1 || codigos[0] != d.item.codigo) {
        falta(fmt::format("event {} of unit {} at {}: {} rows{}", d.item.codigo, u, instante, codigos.size(),
                          codigos.size() == 1 ? fmt::format(" with code {}", codigos[0]) : ""));
      }
    }
  }
  return c;
}

Memoria TesteFrota::MemoriaDoServidor() {
  const auto m = LerMemoria(Pid());
  if (!m) {
    ADD_FAILURE() << "the server is not running";
    return {};
  }
  return *m;
}

int TesteFrota::LinhasNoConsole(std::initializer_list<std::string_view> trechos) const {
  std::istringstream console(Console());
  int n = 0;
  for (std::string linha; std::getline(console, linha);) {
    // The pieces may stand in any order within the line; an empty list matches every line.
    if (std::all_of(trechos.begin(), trechos.end(),
                    [&](std::string_view t) { return linha.find(t) != std::string::npos; }))
      ++n;
  }
  return n;
}

}  // namespace telvora::carga

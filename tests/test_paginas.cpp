// What the status listener serves, rendered from fixed snapshots without a
// socket: the charts' points, scales and time marks, the escaping of every
// text, the page with an empty and with a full hour, and a unit's page.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "telvora/metricas.h"
#include "telvora/paginas.h"

namespace telvora {
namespace {

using namespace std::chrono_literals;

// Local times as UTC, so the time marks' labels are known.
class Paginas : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    tzAntes_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (tzAntes_)
      setenv("TZ", tzAntes_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> tzAntes_;
};

// Every match of group 1 of `padrao` in `texto`.
std::vector<std::string> todos(const std::string& texto, const std::string& padrao) {
  std::vector<std::string> v;
  const std::regex r(padrao);
  for (auto it = std::sregex_iterator(texto.begin(), texto.end(), r); it != std::sregex_iterator(); ++it)
    v.push_back((*it)[1]);
  return v;
}

std::size_t contar(const std::string& texto, const std::string& trecho) {
  std::size_t n = 0;
  for (std::size_t i = texto.find(trecho); i != std::string::npos; i = texto.find(trecho, i + 1)) ++n;
  return n;
}

// 2023-11-14 22:20:00 UTC: a 10-minute mark, so both edges carry one.
constexpr std::int64_t kFim = 1700000400;

TEST(Escala, TopoUmDoisOuCincoVezesPotenciaDeDez) {
  const std::pair<double, double> casos[] = {
      {0, 1},     {-3, 1},    {NAN, 1},    {INFINITY, 1}, {0.3, 0.5}, {0.0007, 0.001},
      {1, 1},     {1.01, 2},  {2, 2},      {3, 5},        {7, 10},    {12, 20},
      {250, 500}, {500, 500}, {501, 1000}, {99999, 100000},
  };
  for (const auto& [maximo, topo] : casos) EXPECT_DOUBLE_EQ(TopoEscala(maximo), topo) << maximo;
}

TEST_F(Paginas, GraficoPontosEscalaEMarcasDeHora) {
  // Left edge, middle and right edge of the hour; 10 on top of the scale.
  Grafico g{"Recebidos", {kFim - 3600, kFim - 1800, kFim}, {{"KeepAlive", {0, 5, 10}}}, kFim, 1800};
  const std::string svg = DesenharGrafico(g);
  EXPECT_EQ(todos(svg, "<polyline class=\"serie s0\" points=\"([^\"]*)\""),
            std::vector<std::string>{"46.0,114.0 226.0,72.0 406.0,30.0"})
      << svg;
  EXPECT_EQ(todos(svg, "<text class=\"escala\"[^>]*>([^<]*)</text>"), (std::vector<std::string>{"0", "5", "10"}));
  EXPECT_EQ(todos(svg, "<text class=\"hora\"[^>]*>([^<]*)</text>"),
            (std::vector<std::string>{"21:20", "21:30", "21:40", "21:50", "22:00", "22:10", "22:20"}));
  EXPECT_EQ(todos(svg, "<tspan class=\"t0\">([^<]*)</tspan>"), std::vector<std::string>{"KeepAlive: 10"});
  EXPECT_EQ(svg.find("sem dados"), std::string::npos);
  EXPECT_TRUE(svg.starts_with("<svg class=\"grafico\" viewBox=\"0 0 420 132\""));
}

TEST_F(Paginas, GraficoLacunasPontosSozinhosEForaDaHora) {
  struct Caso {
    const char* nome;
    std::vector<std::int64_t> instantes;
    std::vector<double> valores;
    std::int64_t lacuna;
    std::vector<std::string> linhas, pontos;  // polyline points; circles "cx,cy"
    const char* legenda;
  } casos[] = {
      {"lacuna parte a linha",
       {kFim - 100, kFim - 90, kFim - 50, kFim - 40},
       {1, 1, 1, 1},
       15,
       {"396.0,30.0 397.0,30.0", "401.0,30.0 402.0,30.0"},
       {},
       "s: 1"},
      {"sem valor: sem ponto, e a linha parte",
       {kFim - 30, kFim - 20, kFim - 10, kFim},
       {2, NAN, 2, 2},
       15,
       {"405.0,30.0 406.0,30.0"},
       {"403.0,30.0"},
       "s: 2"},
      {"lacuna larga junta os pontos",
       {kFim - 30, kFim - 20, kFim - 10, kFim},
       {2, NAN, 2, NAN},
       3600,
       {"403.0,30.0 405.0,30.0"},
       {},
       "s: —"},
      {"antes da hora e depois do fim ficam fora",
       {kFim - 4000, kFim - 3610, kFim - 600, kFim + 10},
       {100, 100, 4, 100},
       3600,
       {},
       {"346.0,46.8"},  // 4 on a scale of 5: the values outside set no scale
       "s: 4"},
  };
  for (const Caso& c : casos) {
    const std::string svg = DesenharGrafico({"t", c.instantes, {{"s", c.valores}}, kFim, c.lacuna});
    EXPECT_EQ(todos(svg, "<polyline class=\"serie s0\" points=\"([^\"]*)\""), c.linhas) << c.nome << "\n" << svg;
    std::vector<std::string> pontos;
    const std::regex circulo("<circle class=\"p0\" cx=\"([0-9.]+)\" cy=\"([0-9.]+)\"");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), circulo); it != std::sregex_iterator(); ++it)
      pontos.push_back((*it)[1].str() + "," + (*it)[2].str());
    EXPECT_EQ(pontos, c.pontos) << c.nome;
    EXPECT_EQ(todos(svg, "<tspan class=\"t0\">([^<]*)</tspan>"), std::vector<std::string>{c.legenda}) << c.nome;
  }
}

TEST_F(Paginas, GraficoVazioTemEscalaEDiz) {
  const std::string svg = DesenharGrafico({"Fila", {}, {{"tarefas", {}}, {"outra", {}}}, kFim, 15});
  EXPECT_EQ(svg.find("<polyline"), std::string::npos);
  EXPECT_EQ(svg.find("<circle"), std::string::npos);
  EXPECT_NE(svg.find("sem dados na última hora"), std::string::npos);
  EXPECT_EQ(todos(svg, "<text class=\"escala\"[^>]*>([^<]*)</text>"), (std::vector<std::string>{"0", "0.5", "1"}));
  EXPECT_EQ(todos(svg, "<tspan class=\"t[01]\"[^>]*>([^<]*)</tspan>"),
            (std::vector<std::string>{"tarefas: —", "outra: —"}));
  EXPECT_EQ(contar(svg, "<text class=\"hora\""), 7u);
}

TEST_F(Paginas, GraficoEscapaTextos) {
  const std::string svg =
      DesenharGrafico({"<b>\"x\" & 'y'</b>", {kFim}, {{"</text><script>", {1}}}, kFim, 15});
  EXPECT_EQ(svg.find("<b>"), std::string::npos);
  EXPECT_EQ(svg.find("<script"), std::string::npos);
  EXPECT_EQ(contar(svg, "&lt;b&gt;&quot;x&quot; &amp; &#39;y&#39;&lt;/b&gt;"), 2u) << svg;  // title and heading
  EXPECT_NE(svg.find("&lt;/text&gt;&lt;script&gt;: 1"), std::string::npos) << svg;
}

// ---------------------------------------------------------------------------
// The pages

// A table with an hour of `passos` steps of 10 s ending at kFim, each step
// with 20 KeepAlive datagrams a second.
Metricas* metricasComHora(int passos) {
  auto* m = new Metricas();
  m->Avancar(kFim - passos * kPassoSegundos, 0, 0);
  for (int i = passos - 1; i >= 0; --i) {
    m->Recepcao(TipoDatagrama::KeepAlive).recebidos.Somar(200);
    m->Avancar(kFim - i * kPassoSegundos, 3, 2);
  }
  return m;
}

Vista vistaDe(const Metricas& m) {
  Vista p;
  p.retrato = m.Ler();
  p.hora = m.LerHora();
  p.agora = kFim;
  return p;
}

TEST_F(Paginas, PaginaComHoraVaziaECheia) {
  struct Caso {
    int passos;
    std::size_t pontosRecebidos;  // points of the KeepAlive line
    std::size_t vazios;  // no statement ran: the duration chart stays empty
  } casos[] = {{0, 0, 7}, {1, 0, 1}, {2, 2, 1}, {360, 360, 1}, {400, 360, 1}};
  for (const Caso& c : casos) {
    std::unique_ptr<Metricas> m(metricasComHora(c.passos));
    const std::string pagina = PaginaHtml(vistaDe(*m));
    EXPECT_EQ(contar(pagina, "<svg class=\"grafico\""), 7u) << c.passos;
    EXPECT_EQ(contar(pagina, "sem dados na última hora"), c.vazios) << c.passos;
    const auto linhas = todos(pagina, "<polyline class=\"serie s0\" points=\"([^\"]*)\"");
    const std::size_t pontos = linhas.empty() ? 0 : contar(linhas[0], ",");
    EXPECT_EQ(pontos, c.pontosRecebidos) << c.passos;
    if (c.passos >= 2) {
      EXPECT_NE(pagina.find("KeepAlive: 20</tspan>"), std::string::npos) << c.passos;
      EXPECT_NE(pagina.find("tarefas: 3</tspan>"), std::string::npos) << c.passos;
      EXPECT_NE(pagina.find("conexões: 2</tspan>"), std::string::npos) << c.passos;
      // Scale of the received chart: 20 a second has 20 on top.
      EXPECT_EQ(todos(pagina, "<text class=\"escala\"[^>]*>([^<]*)</text>")[2], "20");
    }
    // The policy admits no inline style: the charts use the sheet's classes.
    EXPECT_EQ(pagina.find("style="), std::string::npos);
    EXPECT_EQ(pagina.find("<style"), std::string::npos);
    EXPECT_EQ(pagina.find("<script"), std::string::npos);
    EXPECT_EQ(pagina.find("http"), pagina.find("http-equiv"));
  }
}

TEST_F(Paginas, SilenciosasPrimeiroMarcadasEComLink) {
  Metricas m;
  // Unit 5 keeps talking; 9 and 200 fell silent (no interval known: 180 s).
  m.RegistrarDatagrama(TipoDatagrama::KeepAlive, 5, "10.0.0.5", kFim - 10);
  m.RegistrarDatagrama(TipoDatagrama::KeepAlive, 9, "10.0.0.9", kFim - 1000);
  m.RegistrarDatagrama(TipoDatagrama::Amostra, 200, "10.0.0.200", kFim - 500);
  const std::string pagina = PaginaHtml(vistaDe(m));
  EXPECT_EQ(todos(pagina, "<tr class=\"unidade[^\"]*\"><td>([0-9]+)"), (std::vector<std::string>{"9", "200", "5"}));
  EXPECT_EQ(todos(pagina, "<tr class=\"unidade silenciosa\"><td>([0-9]+) <span class=\"marca-silenciosa\">"),
            (std::vector<std::string>{"9", "200"}));
  EXPECT_EQ(todos(pagina, "<a href=\"/unidade/([0-9]+)\">"), (std::vector<std::string>{"9", "200", "5"}));
  EXPECT_NE(pagina.find("Unidades (3 vistas desde o início, 2 silenciosas)"), std::string::npos);
}

TEST_F(Paginas, PaginaDaUnidade) {
  Metricas m;
  // Unit 7: first from one address, then another; keep-alives in three
  // minutes of the hour, samples in one, and one keep-alive an hour and
  // more ago, which the hour no longer shows.
  const std::int64_t minuto = kFim / 60 * 60;  // the current minute's start
  m.RegistrarDatagrama(TipoDatagrama::KeepAlive, 7, "10.0.0.1", minuto - 3700);
  m.RegistrarKeepAlive(7, 3, "11,0", "10,0");
  m.RegistrarDatagrama(TipoDatagrama::KeepAlive, 7, "10.0.0.1", minuto - 1800);
  m.RegistrarKeepAlive(7, 3, "13,80", "12,5");
  m.RegistrarDatagrama(TipoDatagrama::KeepAlive, 7, "10.0.0.2", minuto - 120 + 5);
  m.RegistrarKeepAlive(7, 3, "<13,7>", "12,4");
  for (int i = 0; i < 8; ++i) m.RegistrarDatagrama(TipoDatagrama::Amostra, 7, "10.0.0.2", minuto - 60 + i);
  EXPECT_FALSE(m.LerUnidade(8, kFim));

  VistaUnidade v{7, *m.LerUnidade(7, kFim), kFim};
  const std::string pagina = PaginaUnidade(v);
  EXPECT_NE(pagina.find("<h1>Unidade 7</h1>"), std::string::npos);
  EXPECT_NE(pagina.find(fmt::format("<td>10.0.0.2</td><td>2023-11-14 22:18:05 <small>há 115 s</small></td>")),
            std::string::npos)
      << pagina;
  // The readings as sent, newest first, escaped; the one of an hour ago gone.
  EXPECT_EQ(todos(pagina, "<tr><td>([0-9:]+</td><td>[^<]*</td><td>[^<]*)</td></tr>"),
            (std::vector<std::string>{"22:18</td><td>&lt;13,7&gt;</td><td>12,4", "21:50</td><td>13,80</td><td>12,5"}));
  EXPECT_EQ(pagina.find("11,0"), std::string::npos);
  EXPECT_EQ(pagina.find("<13"), std::string::npos);
  // Four charts; samples: 8 in the last full minute, on top of a scale of 10.
  EXPECT_EQ(contar(pagina, "<svg class=\"grafico\""), 4u);
  const auto legendas = todos(pagina, "<tspan class=\"t0\">([^<]*)</tspan>");
  ASSERT_EQ(legendas.size(), 4u);
  EXPECT_EQ(legendas[0], "datagramas: 0");  // keep-alives in the last full minute
  EXPECT_EQ(legendas[2], "datagramas: 8");
  EXPECT_EQ(legendas[3], "bateria: 13.8");  // "<13,7>" is no number: the one before
  EXPECT_EQ(pagina.find("style="), std::string::npos);

  // A unit first seen 3 minutes ago: nothing is drawn of the minutes before.
  m.RegistrarDatagrama(TipoDatagrama::KeepAlive, 9, "10.0.0.9", minuto - 170);
  const std::string nova = PaginaUnidade({9, *m.LerUnidade(9, kFim), kFim});
  const auto linhas = todos(nova, "<polyline class=\"serie s0\" points=\"([^\"]*)\"");
  ASSERT_EQ(linhas.size(), 3u) << nova;  // one a count chart
  EXPECT_EQ(linhas[0], "394.0,30.0 400.0,114.0 406.0,114.0") << nova;  // its minute: 1 keep-alive, then 0, 0
}

}  // namespace
}  // namespace telvora

#include "telvora/paginas.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string_view>

#include <fmt/format.h>

#include "telvora/odbc.h"
#include "telvora/versao.h"

namespace telvora {

namespace {

// Used for the refresh tag and for the footers that quote it, so the page and its text agree.
constexpr int kSegundosAtualizacao = 5;

// The order must match the indexes of Retrato::Servico::invalidos: TextoPrometheus pairs the two
// by position, while TextoJson and PaginaHtml name positions 0, 1 and 2 by hand as length, header
// and CRC.
constexpr std::array<MotivoInvalido, kMotivos> kMotivosTodos = {MotivoInvalido::Tamanho, MotivoInvalido::Header,
                                                                MotivoInvalido::CRC};

// ---------------------------------------------------------------------------
// Prometheus text

class Exposicao {
 public:
  // Call once per metric, before its samples and with no other family in between: the format wants
  // the samples of a metric in one group under its header. The help text goes in unescaped, so it
  // must hold no line break or backslash.
  void familia(std::string_view nome, std::string_view tipo, std::string_view ajuda) {
    fmt::format_to(std::back_inserter(t_), "# HELP {} {}\n# TYPE {} {}\n", nome, ajuda, nome, tipo);
  }
  // Labels come ready formatted and joined by commas, since nothing is escaped here; an empty
  // string leaves the braces out.
  template <typename V>
  void amostra(std::string_view nome, std::string_view rotulos, V valor) {
    // In the format string the doubled braces print as literal ones around the labels: name m,
    // labels service="x" and value 5 give m{service="x"} 5.
    if (rotulos.empty())
      fmt::format_to(std::back_inserter(t_), "{} {}\n", nome, valor);
    else
      fmt::format_to(std::back_inserter(t_), "{}{{{}}} {}\n", nome, rotulos, valor);
  }
  // Callable only on an rvalue because it moves the buffer out; take the text as the last step.
  std::string texto() && { return std::move(t_); }

 private:
  std::string t_;
};

// The index is a position in kTiposServico, which is also the position in the per-service arrays
// of the snapshot; it must stay below kServicos.
std::string rotuloServico(std::size_t s) { return fmt::format("service=\"{}\"", NomeServico(kTiposServico[s])); }

// Writes a whole counter family, header and then one sample per service. The callable picks the
// field out of Retrato::Servico, so a new per-service counter takes a single call.
template <typename F>
void porServico(Exposicao& e, std::string_view nome, std::string_view ajuda, const Vista& p, F valor) {
  e.familia(nome, "counter", ajuda);
  for (std::size_t s = 0; s < kServicos; ++s) e.amostra(nome, rotuloServico(s), valor(p.retrato.servicos[s]));
}

// ---------------------------------------------------------------------------
// JSON and HTML text

std::string json(std::string_view s) {
  // The surrounding quotes are part of the result, so callers must not add their own.
  std::string o = "\"";
  // Unsigned, so that the bytes of a UTF-8 sequence, 0x80 and up, do not turn negative and pass
  // the control character test below.
  for (unsigned char c : s) {
    switch (c) {
      case '"': o += "\\\""; break;
      case '\\': o += "\\\\"; break;
      case '\n': o += "\\n"; break;
      case '\r': o += "\\r"; break;
      case '\t': o += "\\t"; break;
      default:
        if (c < 0x20)
          o += fmt::format("\\u{:04x}", c);
        else
          o += static_cast<char>(c);
    }
  }
  return o + "\"";
}

// Both quote characters are escaped as well, so the result fits in a quoted attribute and not just
// between tags. One pass over the input means the ampersands it writes are not escaped again.
std::string html(std::string_view s) {
  std::string o;
  for (char c : s) {
    switch (c) {
      case '&': o += "&amp;"; break;
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '"': o += "&quot;"; break;
      case '\'': o += "&#39;"; break;
      default: o += c;
    }
  }
  return o;
}

// JSON has no NaN or infinity, so those become null.
std::string numeroJson(double v) { return std::isfinite(v) ? fmt::format("{}", v) : "null"; }

// {"KeepAlive":n,"Ocorrencia":n,"Amostra":n}'s members.
std::string porServicoJson(const std::array<std::uint64_t, kServicos>& v) {
  std::string o;
  for (std::size_t s = 0; s < kServicos; ++s)
    o += fmt::format("{}{}:{}", s > 0 ? "," : "", json(NomeServico(kTiposServico[s])), v[s]);
  return o;
}

std::string horario(std::int64_t unix) {
  // Zero stands for an instant that has not happened; haQuanto returns an empty text for it, so a
  // table cell shows just the dash.
  if (unix == 0) return "—";
  const std::time_t t = static_cast<std::time_t>(unix);
  // localtime_r fills this local struct instead of a shared static one, so calls from several
  // threads do not overwrite each other.
  std::tm local{};
  localtime_r(&t, &local);
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

std::string haQuanto(std::int64_t unix, std::int64_t agora) {
  if (unix == 0) return "";
  // An instant later than agora counts as 0 s ago rather than giving a negative age.
  std::int64_t s = std::max<std::int64_t>(agora - unix, 0);
  // Each unit takes over only from two of it on, so the plural "dias" always fits: 119 gives 119
  // s, 120 gives 2 min, 7199 gives 119 min, 7200 gives 2 h and 172800 gives 2 dias. The divisions
  // round down.
  if (s < 120) return fmt::format("há {} s", s);
  if (s < 7200) return fmt::format("há {} min", s / 60);
  if (s < 172800) return fmt::format("há {} h", s / 3600);
  return fmt::format("há {} dias", s / 86400);
}

// Adds the reasons by fixed index, so it has to be extended together with kMotivos.
std::uint64_t invalidos(const Retrato::Servico& s) { return s.invalidos[0] + s.invalidos[1] + s.invalidos[2]; }

// ---------------------------------------------------------------------------
// Charts

// The drawing's own units (the viewBox): one per 10 s of the hour across.
constexpr double kEsquerda = 46, kLargura = 360, kTopo = 30, kAltura = 84, kBase = 18, kDireita = 14;
// In seconds. It is the span of time DesenharGrafico draws, and also the lacuna of the voltage
// chart, where it means that no gap inside the window breaks the line.
constexpr std::int64_t kHora = 3600;
constexpr std::int64_t kMarcaHora = 600;  // a time mark every 10 minutes

// Maps the window onto the plot area: inicio falls on x = 46, half an hour later on 46 + 1800 *
// 360 / 3600 = 226, and the end of the hour on 406.
double xDe(std::int64_t t, std::int64_t inicio) {
  return kEsquerda + static_cast<double>(t - inicio) * kLargura / static_cast<double>(kHora);
}
// SVG's y grows downwards, so the height is subtracted from the bottom edge at 114: half of topo
// lands on 72 and topo itself on 30. The clamp holds values outside the scale on its edges. topo
// must not be zero, which TopoEscala ensures.
double yDe(double v, double topo) { return kTopo + kAltura - std::clamp(v / topo, 0.0, 1.0) * kAltura; }

std::string horaMinuto(std::int64_t unix) {
  const std::time_t t = static_cast<std::time_t>(unix);
  std::tm local{};
  localtime_r(&t, &local);
  return fmt::format("{:02d}:{:02d}", local.tm_hour, local.tm_min);
}

// Seconds to add to UTC to get local time at that instant, daylight saving included: -10800 for a
// zone three hours behind. tm_gmtoff is a glibc and BSD field, not standard C++.
std::int64_t deslocamentoLocal(std::int64_t unix) {
  const std::time_t t = static_cast<std::time_t>(unix);
  std::tm local{};
  localtime_r(&t, &local);
  return local.tm_gmtoff;
}

// A value as a person reads it: two decimals below 100 (a unit's readings
// have two), fewer above, no trailing zeros.
std::string numero(double v) {
  // The legend of a series with no current value arrives here as NaN and shows a dash.
  if (!std::isfinite(v)) return "—";
  const double a = std::fabs(v);
  std::string t = a >= 1000 ? fmt::format("{:.0f}", v) : a >= 100 ? fmt::format("{:.1f}", v) : fmt::format("{:.2f}", v);
  // Only texts with a decimal point are trimmed; without this test 1200 would lose its zeros and
  // read 12.
  if (t.find('.') != std::string::npos) {
    while (t.back() == '0') t.pop_back();
    // "5.00" has become "5." by now, so the point goes too; "12.50" stopped at "12.5".
    if (t.back() == '.') t.pop_back();
  }
  // A tiny negative such as -0.001 is formatted "-0.00" and trimmed to "-0", which would look odd
  // on a chart.
  return t == "-0" ? "0" : t;
}

// ---------------------------------------------------------------------------
// The style sheet

constexpr std::string_view kEstilo = R"(
body{font-family:system-ui,sans-serif;margin:0 auto;padding:.5em;max-width:120em;color:#1b1b1b;background:#fafafa}
h1{font-size:1.3em;margin:.3em 0}h2{font-size:1.1em;margin:1em 0 .3em}
.rolagem{overflow-x:auto}
table{border-collapse:collapse;width:100%;font-size:.9em;background:#fff}
th,td{border:1px solid #ccc;padding:.25em .45em;text-align:right;white-space:nowrap}
th:first-child,td:first-child{text-align:left}
th{background:#eee}
.sim{color:#176317;font-weight:bold}.nao{color:#a01010;font-weight:bold}
tr.silenciosa td{background:#fde8e8}
.rodape{color:#555;font-size:.8em;margin-top:1em}
.marca-silenciosa{color:#a01010;font-weight:bold}
table.estreita{width:auto;min-width:20em}
.graficos{display:grid;grid-template-columns:repeat(auto-fill,minmax(26em,1fr));gap:.5em .8em}
svg.grafico{display:block;width:100%;height:auto;background:#fff;border:1px solid #ccc}
svg.grafico text{font-size:9px;fill:#333}
svg.grafico .titulo{font-size:11px;font-weight:bold;fill:#1b1b1b}
svg.grafico .legenda{font-size:10px;font-weight:bold}
svg.grafico .escala{text-anchor:end}
svg.grafico .hora{text-anchor:middle}
svg.grafico .vazio{text-anchor:middle;fill:#888;font-size:11px}
svg.grafico .grade{stroke:#e4e4e4;stroke-width:1}
svg.grafico .eixo{stroke:#888;stroke-width:1}
svg.grafico .serie{fill:none;stroke-width:1.6;stroke-linejoin:round}
.s0{stroke:#1f5fa8}.s1{stroke:#c0392b}.s2{stroke:#2e8b3a}
svg.grafico .t0,.p0{fill:#1f5fa8}svg.grafico .t1,.p1{fill:#c0392b}svg.grafico .t2,.p2{fill:#2e8b3a}
)";

// The charts of the server's last hour.
std::string graficosDaHora(const std::vector<Passo>& hora, std::int64_t agora) {
  // Everything the charts have in common: the end of the window, the gap and one instant per step.
  // Each chart starts from a copy of it.
  Grafico base;
  base.fim = agora;
  base.lacuna = kPassoSegundos * 3 / 2;  // a step missed (no sampler) breaks the line
  for (const Passo& p : hora) base.instantes.push_back(p.fim);
  // Produces one value per step, in the order of base.instantes, because DesenharGrafico pairs
  // values with instants by index. A step must not be left out here.
  const auto serie = [&](std::string nome, auto valor) {
    Serie s{std::move(nome), {}};
    for (const Passo& p : hora) s.valores.push_back(static_cast<double>(valor(p)));
    return s;
  };
  const auto grafico = [&](std::string titulo, std::vector<Serie> series) {
    Grafico g = base;
    g.titulo = std::move(titulo);
    g.series = std::move(series);
    return DesenharGrafico(g);
  };
  // One series per service, so this list follows kServicos while the charts below name their
  // series by hand.
  std::vector<Serie> recebidos;
  for (std::size_t s = 0; s < kServicos; ++s)
    recebidos.push_back(
        serie(std::string(NomeServico(kTiposServico[s])), [s](const Passo& p) { return p.recebidos[s]; }));
  std::string o = "<h2>Última hora</h2><div class=\"graficos\" id=\"hora\">\n";
  o += grafico("Datagramas recebidos por segundo", std::move(recebidos));
  o += grafico("Confirmações por segundo", {serie("enviadas", [](const Passo& p) { return p.confirmacoes; })});
  o += grafico("Inválidos e descartados por segundo",
               {serie("inválidos", [](const Passo& p) { return p.invalidos; }),
                serie("fila", [](const Passo& p) { return p.descartadosFila; }),
                serie("kernel", [](const Passo& p) { return p.descartesSocket; })});
  o += grafico("Tarefas na fila", {serie("tarefas", [](const Passo& p) { return p.fila; })});
  o += grafico("Conexões com o banco em uso", {serie("conexões", [](const Passo& p) { return p.conexoesEmUso; })});
  // The latencies are kept in seconds; the chart shows milliseconds.
  o += grafico("Duração dos comandos no banco (ms)",
               {serie("p50", [](const Passo& p) { return p.latenciaP50 * 1000; }),
                serie("p99", [](const Passo& p) { return p.latenciaP99 * 1000; })});
  o += grafico("Erros do banco a cada 10 s", {serie("erros", [](const Passo& p) { return p.errosBanco; })});
  return o + "</div>\n";
}

// Leaves the body open: the caller appends the content and must close both body and html. The
// title is escaped here, so pass it raw.
std::string inicioPagina(std::string_view titulo) {
  return fmt::format(
      "<!DOCTYPE html>\n<html lang=\"pt-BR\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<meta http-equiv=\"refresh\" content=\"{}\"><title>{}</title>"
      "<link rel=\"stylesheet\" href=\"/estilo.css\"></head><body>\n",
      kSegundosAtualizacao, html(titulo));
}

}  // namespace

// The view points into a constant that lives as long as the program, so it can be kept without a
// copy. The pages link to it as /estilo.css, and the class names it styles are spelled out in the
// markup below, so the two change together.
std::string_view FolhaDeEstilo() { return kEstilo; }

// ---------------------------------------------------------------------------

double TopoEscala(double maximo) {
  // Written as a negation so that NaN is caught as well as zero and negatives. Returning 1 gives
  // an empty or all-zero chart a usable scale and keeps yDe from dividing by zero.
  if (!(maximo > 0) || !std::isfinite(maximo)) return 1;
  // The power of ten at or below the maximum: 10 for 37, 0.1 for 0.3.
  const double potencia = std::pow(10.0, std::floor(std::log10(maximo)));
  // Takes the first of 1, 2, 5 or 10 times that power which covers the maximum: 37 tries 10 and 20
  // and gets 50. The small tolerance keeps a maximum that equals a step, but for rounding error,
  // from being pushed up to the next one.
  for (double passo : {1.0, 2.0, 5.0, 10.0})
    if (passo * potencia >= maximo * (1 - 1e-12)) return passo * potencia;
  return 10 * potencia;
}

// Works in two passes: the first finds the largest visible value, which fixes the scale, and the
// second draws against it. Values and instants pair by index, and the instants must be in
// ascending order for both the legend and the gaps to come out right.
std::string DesenharGrafico(const Grafico& g) {
  // The window includes both of its ends; the same test decides what counts for the scale and what
  // is drawn.
  const std::int64_t inicio = g.fim - kHora;
  // All series share one scale. Starting from 0 keeps the axis at zero, so a chart of nothing but
  // zeros gets a top of 1.
  double maximo = 0;
  for (const Serie& s : g.series)
    for (std::size_t i = 0; i < s.valores.size() && i < g.instantes.size(); ++i)
      if (g.instantes[i] >= inicio && g.instantes[i] <= g.fim && std::isfinite(s.valores[i]))
        maximo = std::max(maximo, s.valores[i]);
  const double topo = TopoEscala(maximo);
  // With the present margins the viewBox is 46 + 360 + 14 = 420 wide and 30 + 84 + 18 = 132 high.
  const double largura = kEsquerda + kLargura + kDireita, altura = kTopo + kAltura + kBase;

  std::string o = fmt::format(
      "<svg class=\"grafico\" viewBox=\"0 0 {} {}\" role=\"img\">"
      "<title>{}</title><text class=\"titulo\" x=\"{}\" y=\"12\">{}</text>",
      largura, altura, html(g.titulo), kEsquerda, html(g.titulo));
  // The legend: each series with its current value.
  o += fmt::format("<text class=\"legenda\" x=\"{}\" y=\"25\">", kEsquerda);
  // The index modulo 3 picks the colour class for the legend, the line and the dot alike, since
  // the style sheet has three of each. A fourth series would repeat the first colour.
  for (std::size_t i = 0; i < g.series.size(); ++i) {
    const Serie& s = g.series[i];
    // The latest instant drawn; with legendaUltimoConhecido, back to one with a value.
    double atual = NAN;
    // Walks back from the newest pair. The test comes before the decrement, so k is a valid index
    // in the rest of the condition and in the body, and empty vectors end the loop at once. The
    // first instant older than the window ends the search.
    for (std::size_t k = std::min(s.valores.size(), g.instantes.size()); k-- > 0 && g.instantes[k] >= inicio;) {
      // Instants past the end are not drawn, so they do not count as current either; in
      // PaginaUnidade the counts of the running minute are such a case.
      if (g.instantes[k] > g.fim) continue;
      atual = s.valores[k];
      // Without the flag the newest instant in the window decides, even if its value is NaN. With
      // it the search goes on to an older finite value, and the legend shows a dash if there is
      // none.
      if (std::isfinite(atual) || !g.legendaUltimoConhecido) break;
    }
    o += fmt::format("<tspan class=\"t{}\"{}>{}: {}</tspan>", i % 3, i > 0 ? " dx=\"12\"" : "", html(s.nome),
                     numero(atual));
  }
  o += "</text>";
  // The scale: lines and labels at 0, half and the top.
  for (double f : {0.0, 0.5, 1.0}) {
    // The three lines fall on y = 114, 72 and 30, whatever the scale.
    const double y = yDe(f * topo, topo);
    // The bottom line is the axis, the others are grid. Labels end 4 units left of the plot, and
    // the 3 added to y lowers the baseline so the digits sit centred on the line.
    o += fmt::format(
        "<line class=\"{}\" x1=\"{}\" y1=\"{:.1f}\" x2=\"{}\" y2=\"{:.1f}\"/>"
        "<text class=\"escala\" x=\"{}\" y=\"{:.1f}\">{}</text>",
        f == 0 ? "eixo" : "grade", kEsquerda, y, kEsquerda + kLargura, y, kEsquerda - 4, y + 3, numero(f * topo));
  }
  // The time axis: local times on the marks.
  const std::int64_t deslocamento = deslocamentoLocal(g.fim);
  // Rounds the start of the window up to a whole ten minutes of local time, then converts back. If
  // inicio + deslocamento is 1234, (1234 + 599) / 600 is 3 and the mark falls on local 1800.
  // Rounding in UTC would miss the round minutes in a zone whose offset is not a multiple of ten
  // minutes, such as +5:45.
  std::int64_t marca = (inicio + deslocamento + kMarcaHora - 1) / kMarcaHora * kMarcaHora - deslocamento;
  for (; marca <= g.fim; marca += kMarcaHora) {
    const double x = xDe(marca, inicio);
    o += fmt::format(
        "<line class=\"grade\" x1=\"{:.1f}\" y1=\"{}\" x2=\"{:.1f}\" y2=\"{}\"/>"
        "<text class=\"hora\" x=\"{:.1f}\" y=\"{}\">{}</text>",
        x, kTopo, x, kTopo + kAltura, x, kTopo + kAltura + 12, horaMinuto(marca));
  }
  // The series: a line through points no further apart than `lacuna`,
  // a dot for a point alone.
  bool algum = false;
  for (std::size_t i = 0; i < g.series.size(); ++i) {
    const Serie& s = g.series[i];
    // The run of joined points not yet written out, already in drawing coordinates.
    std::vector<std::pair<double, double>> trecho;
    // Read only while trecho has points, by which time it holds a real instant, so the initial 0
    // has no effect.
    std::int64_t anterior = 0;
    // Writes the pending run and empties it. With no points it writes nothing, so it can be called
    // without a check.
    const auto fechar = [&] {
      if (trecho.size() == 1)
        o += fmt::format("<circle class=\"p{}\" cx=\"{:.1f}\" cy=\"{:.1f}\" r=\"2\"/>", i % 3, trecho[0].first,
                         trecho[0].second);
      // A polyline with a single point would draw nothing, which is why that case gets a circle
      // above.
      if (trecho.size() > 1) {
        o += fmt::format("<polyline class=\"serie s{}\" points=\"", i % 3);
        for (std::size_t k = 0; k < trecho.size(); ++k)
          o += fmt::format("{}{:.1f},{:.1f}", k > 0 ? " " : "", trecho[k].first, trecho[k].second);
        o += "\"/>";
      }
      trecho.clear();
    };
    for (std::size_t k = 0; k < s.valores.size() && k < g.instantes.size(); ++k) {
      const std::int64_t t = g.instantes[k];
      // A value that is not finite is skipped without ending the run; whether the line passes over
      // it depends on the distance to the next good point.
      if (t < inicio || t > g.fim || !std::isfinite(s.valores[k])) continue;
      // With instants 60 s apart and a lacuna of 90, neighbours join, but one missing point leaves
      // 120 s and starts a new run.
      if (!trecho.empty() && t - anterior > g.lacuna) fechar();
      trecho.emplace_back(xDe(t, inicio), yDe(s.valores[k], topo));
      anterior = t;
      algum = true;
    }
    // The last run has no later point to close it.
    fechar();
  }
  // Set by a point of any series, so the notice appears only when the whole chart is empty.
  if (!algum)
    o += fmt::format("<text class=\"vazio\" x=\"{}\" y=\"{}\">sem dados na última hora</text>",
                     kEsquerda + kLargura / 2, kTopo + kAltura / 2);
  return o + "</svg>";
}

bool Silenciosa(const EstadoUnidade& u, std::int64_t agora) {
  // A unit that has not been seen is not reported as silent.
  if (!u.vista) return false;
  std::int64_t ultimo = 0;
  // A datagram of any service counts as a sign of life, so the newest one decides. Services not
  // heard from hold 0 and lose to the others.
  for (std::int64_t t : u.ultimo) ultimo = std::max(ultimo, t);
  // The limit follows the unit's own keep-alive interval where one is known, so slow units get
  // more time; otherwise a fixed limit applies. An age of exactly the limit is not yet silent.
  const std::int64_t limite =
      u.intervaloKeepAlive > 0 ? kIntervalosSilencio * u.intervaloKeepAlive : kSilencioSemIntervalo;
  return agora - ultimo > limite;
}

std::string TextoPrometheus(const Vista& p) {
  const Retrato& r = p.retrato;
  Exposicao e;
  porServico(e, "telvora_datagrams_received_total", "Datagramas lidos do socket, validos ou nao.", p,
             [](const Retrato::Servico& s) { return s.recebidos; });
  e.familia("telvora_datagrams_invalid_total", "counter", "Datagramas recusados pela verificacao, por motivo.");
  for (std::size_t s = 0; s < kServicos; ++s)
    for (std::size_t m = 0; m < kMotivos; ++m)
      e.amostra("telvora_datagrams_invalid_total",
                fmt::format("{},reason=\"{}\"", rotuloServico(s), NomeMotivo(kMotivosTodos[m])),
                r.servicos[s].invalidos[m]);
  e.familia("telvora_datagrams_dropped_total", "counter",
            "Datagramas descartados: validos com a fila de tarefas cheia, ou a parte dela da unidade ou do "
            "endereco; de remetentes fora de UDP_ALLOW, sem serem lidos.");
  for (std::size_t s = 0; s < kServicos; ++s) {
    e.amostra("telvora_datagrams_dropped_total", rotuloServico(s) + ",reason=\"backlog_full\"",
              r.servicos[s].descartadosFila);
    e.amostra("telvora_datagrams_dropped_total", rotuloServico(s) + ",reason=\"unit_share_full\"",
              r.servicos[s].descartadosCota);
    e.amostra("telvora_datagrams_dropped_total", rotuloServico(s) + ",reason=\"address_share_full\"",
              r.servicos[s].descartadosEndereco);
    e.amostra("telvora_datagrams_dropped_total", rotuloServico(s) + ",reason=\"not_allowed\"",
              r.servicos[s].descartadosForaDaLista);
  }
  porServico(e, "telvora_socket_drops_total",
             "Datagramas descartados pelo kernel com o buffer de recepcao do socket cheio.", p,
             [](const Retrato::Servico& s) { return s.descartesSocket; });
  porServico(e, "telvora_acks_sent_total", "Confirmacoes enviadas as unidades.", p,
             [](const Retrato::Servico& s) { return s.confirmacoes; });
  porServico(e, "telvora_unacknowledged_total", "Datagramas deixados sem confirmacao porque um comando falhou.", p,
             [](const Retrato::Servico& s) { return s.semConfirmacao; });
  porServico(e, "telvora_stale_unacknowledged_total",
             "Datagramas resolvidos e nao confirmados: chegaram ha mais que a janela de reenvio das unidades.", p,
             [](const Retrato::Servico& s) { return s.confirmacoesVencidas; });

  e.familia("telvora_lanes_stored_total", "counter", "Faixas de amostra gravadas.");
  e.amostra("telvora_lanes_stored_total", "", r.faixasGravadas);
  e.familia("telvora_lanes_already_stored_total", "counter", "Faixas de amostra que ja estavam gravadas.");
  e.amostra("telvora_lanes_already_stored_total", "", r.faixasJaGravadas);
  e.familia("telvora_samples_discarded_total", "counter", "Datagramas de amostra descartados sem gravar.");
  e.amostra("telvora_samples_discarded_total", "reason=\"invalid_date\"", r.amostrasDataInvalida);
  e.familia("telvora_events_stored_total", "counter", "Ocorrencias gravadas.");
  e.amostra("telvora_events_stored_total", "", r.ocorrenciasGravadas);
  e.familia("telvora_events_already_stored_total", "counter", "Ocorrencias que ja estavam gravadas no instante.");
  e.amostra("telvora_events_already_stored_total", "", r.ocorrenciasJaGravadas);
  e.familia("telvora_events_discarded_total", "counter", "Ocorrencias descartadas sem gravar.");
  e.amostra("telvora_events_discarded_total", "reason=\"unknown_code\"", r.ocorrenciasDesconhecidas);

  constexpr std::string_view kDuracao = "telvora_db_statement_duration_seconds";
  e.familia(kDuracao, "histogram", "Duracao dos comandos no banco, por tipo de comando.");
  for (std::size_t t = 0; t < kTiposComando; ++t) {
    const Retrato::Histograma& h = r.duracoes[t];
    const std::string_view tipo = NomeComando(static_cast<TipoComando>(t));
    std::uint64_t acumulado = 0;
    for (std::size_t b = 0; b < h.baldes.size(); ++b) {
      acumulado += h.baldes[b];
      const std::string le = b < kLimitesDuracao.size() ? fmt::format("{}", kLimitesDuracao[b]) : "+Inf";
      e.amostra(fmt::format("{}_bucket", kDuracao), fmt::format("statement=\"{}\",le=\"{}\"", tipo, le), acumulado);
    }
    e.amostra(fmt::format("{}_sum", kDuracao), fmt::format("statement=\"{}\"", tipo), h.somaSegundos);
    e.amostra(fmt::format("{}_count", kDuracao), fmt::format("statement=\"{}\"", tipo), h.total);
  }
  e.familia("telvora_db_errors_total", "counter",
            "Comandos no banco que falharam: sem resposta no prazo (timeout) ou com erro (error).");
  e.amostra("telvora_db_errors_total", "kind=\"timeout\"", r.errosBancoSemResposta);
  e.amostra("telvora_db_errors_total", "kind=\"error\"", r.errosBanco - r.errosBancoSemResposta);
  e.familia("telvora_db_connections", "gauge", "Conexoes com o banco, abertas e, destas, ociosas.");
  e.amostra("telvora_db_connections", "state=\"open\"", p.banco.abertas);
  e.amostra("telvora_db_connections", "state=\"idle\"", p.banco.ociosas);
  e.familia("telvora_db_connections_max", "gauge", "Limite de conexoes abertas do pool (0: sem limite).");
  e.amostra("telvora_db_connections_max", "", p.banco.maxAbertas);
  e.familia("telvora_db_waiting_tasks", "gauge", "Tarefas esperando uma conexao com o banco.");
  e.amostra("telvora_db_waiting_tasks", "", p.banco.esperando);
  e.familia("telvora_backlog_tasks", "gauge", "Tarefas na fila, ainda nao iniciadas.");
  e.amostra("telvora_backlog_tasks", "", p.fila);
  e.familia("telvora_backlog_capacity", "gauge", "Tarefas que a fila comporta, de todos os servicos e unidades.");
  e.amostra("telvora_backlog_capacity", "", p.capacidadeFila);
  e.familia("telvora_backlog_unit_share", "gauge",
            "Tarefas que a fila comporta de uma unidade em um servico; alem disso, descartadas.");
  e.amostra("telvora_backlog_unit_share", "", p.cotaPorChave);

  e.familia("telvora_unit_last_seen_timestamp_seconds", "gauge",
            "Instante (unix) do ultimo datagrama tratado de cada unidade, por servico.");
  for (std::size_t u = 0; u < kUnidades; ++u)
    for (std::size_t s = 0; s < kServicos; ++s)
      if (r.unidades[u].ultimo[s] != 0)
        e.amostra("telvora_unit_last_seen_timestamp_seconds", fmt::format("unit=\"{}\",{}", u, rotuloServico(s)),
                  r.unidades[u].ultimo[s]);
  e.familia("telvora_unit_battery_volts", "gauge", "Bateria do ultimo keep-alive de cada unidade.");
  for (std::size_t u = 0; u < kUnidades; ++u)
    if (const double v = LerTensao(r.unidades[u].bateria); std::isfinite(v))
      e.amostra("telvora_unit_battery_volts", fmt::format("unit=\"{}\"", u), v);
  e.familia("telvora_unit_supply_volts", "gauge", "Fonte do ultimo keep-alive de cada unidade.");
  for (std::size_t u = 0; u < kUnidades; ++u)
    if (const double v = LerTensao(r.unidades[u].fonte); std::isfinite(v))
      e.amostra("telvora_unit_supply_volts", fmt::format("unit=\"{}\"", u), v);

  e.familia("telvora_build_info", "gauge", "Versao do telvora.");
  e.amostra("telvora_build_info", fmt::format("version=\"{}\"", kVersao), 1);
  e.familia("process_start_time_seconds", "gauge", "Inicio do processo, em segundos desde a epoca unix.");
  e.amostra("process_start_time_seconds", "", p.processo.inicio);
  e.familia("process_cpu_seconds_total", "counter", "Tempo de CPU do processo (usuario e sistema), em segundos.");
  e.amostra("process_cpu_seconds_total", "", p.processo.cpuSegundos);
  e.familia("process_resident_memory_bytes", "gauge", "Memoria residente, em bytes.");
  e.amostra("process_resident_memory_bytes", "", p.processo.residente);
  e.familia("process_open_fds", "gauge", "Descritores de arquivo abertos.");
  e.amostra("process_open_fds", "", p.processo.descritores);
  return std::move(e).texto();
}

std::string TextoJson(const Vista& p) {
  const Retrato& r = p.retrato;
  std::string o = fmt::format("{{\"versao\":{},\"agora\":{},\"inicio\":{},\"servicos\":[", json(kVersao), p.agora,
                              numeroJson(p.processo.inicio));
  for (std::size_t s = 0; s < kServicos; ++s) {
    const Retrato::Servico& v = r.servicos[s];
    if (s > 0) o += ',';
    o += fmt::format(
        "{{\"servico\":{},\"escutando\":{},\"recebidos\":{},\"por_segundo\":{},"
        "\"invalidos\":{{\"length\":{},\"header\":{},\"crc\":{}}},\"descartados_fila\":{},\"descartados_cota\":{},"
        "\"descartados_endereco\":{},\"descartes_socket\":{},\"confirmacoes\":{},\"sem_confirmacao\":{}}}",
        json(NomeServico(kTiposServico[s])), v.escutando, v.recebidos, numeroJson(p.porSegundo[s]), v.invalidos[0],
        v.invalidos[1], v.invalidos[2], v.descartadosFila, v.descartadosCota, v.descartadosEndereco, v.descartesSocket,
        v.confirmacoes, v.semConfirmacao);
  }
  o += fmt::format(
      "],\"gravacao\":{{\"faixas_gravadas\":{},\"faixas_ja_gravadas\":{},\"amostras_data_invalida\":{},"
      "\"ocorrencias_gravadas\":{},\"ocorrencias_ja_gravadas\":{},\"ocorrencias_codigo_desconhecido\":{}}},",
      r.faixasGravadas, r.faixasJaGravadas, r.amostrasDataInvalida, r.ocorrenciasGravadas, r.ocorrenciasJaGravadas,
      r.ocorrenciasDesconhecidas);
  o += fmt::format(
      "\"banco\":{{\"conexoes_abertas\":{},\"conexoes_ociosas\":{},\"tarefas_esperando\":{},\"erros\":{},"
      "\"erros_sem_resposta\":{},\"prazo_segundos\":{},\"ultimo_erro\":{},\"ultimo_erro_quando\":{}}},\"fila\":{{\"tarefas\":{}}},\"enderecos_descartados\":[",
      p.banco.abertas, p.banco.ociosas, p.banco.esperando, r.errosBanco, r.errosBancoSemResposta,
      kPrazoDoComando.count(), r.ultimoErroBanco.empty() ? "null" : json(r.ultimoErroBanco),
      r.ultimoErroBancoQuando == 0 ? "null" : std::to_string(r.ultimoErroBancoQuando), p.fila);
  bool primeira = true;
  for (const EnderecoDescartado& d : r.enderecosDescartados) {
    if (!primeira) o += ',';
    primeira = false;
    o += fmt::format("{{\"ip\":{},\"descartados\":{{{}}},\"ultimo\":{}}}", json(d.ip), porServicoJson(d.descartados),
                     d.ultimo);
  }
  o += "],\"unidades\":[";
  primeira = true;
  for (std::size_t n = 0; n < kUnidades; ++n) {
    const EstadoUnidade& u = r.unidades[n];
    if (!u.vista) continue;
    if (!primeira) o += ',';
    primeira = false;
    std::string ultimo;
    for (std::size_t s = 0; s < kServicos; ++s)
      ultimo += fmt::format("{}{}:{}", s > 0 ? "," : "", json(NomeServico(kTiposServico[s])),
                            u.ultimo[s] == 0 ? "null" : std::to_string(u.ultimo[s]));
    const std::string contagem = porServicoJson(u.contagem);
    o += fmt::format(
        "{{\"unidade\":{},\"ip\":{},\"versao\":{},\"bateria\":{},\"fonte\":{},\"bateria_volts\":{},"
        "\"fonte_volts\":{},\"ultimo\":{{{}}},\"contagem\":{{{}}},\"silenciosa\":{}}}",
        n, json(u.ip), u.versao < 0 ? "null" : std::to_string(u.versao), u.versao < 0 ? "null" : json(u.bateria),
        u.versao < 0 ? "null" : json(u.fonte), numeroJson(LerTensao(u.bateria)), numeroJson(LerTensao(u.fonte)),
        ultimo, contagem, Silenciosa(u, p.agora));
  }
  return o + "]}\n";
}

std::string PaginaHtml(const Vista& p) {
  const Retrato& r = p.retrato;
  std::string o = inicioPagina("telvora: estado");
  o += fmt::format("<h1>telvora {}</h1>\n", kVersao);
  o += graficosDaHora(p.hora, p.agora);
  o += fmt::format(
      "<h2>Serviços</h2><div class=\"rolagem\"><table id=\"servicos\">"
      "<tr><th>Serviço</th><th>Escutando</th><th>Datagramas/s (último minuto)</th><th>Recebidos</th>"
      "<th>Inválidos</th><th>Descartados (fila)</th><th>Descartados (socket)</th><th>Confirmados</th>"
      "<th>Sem confirmação</th></tr>\n");
  for (std::size_t s = 0; s < kServicos; ++s) {
    const Retrato::Servico& v = r.servicos[s];
    o += fmt::format(
        "<tr><td>{}</td><td class=\"{}\">{}</td><td>{:.1f}</td><td>{}</td><td title=\"tamanho {} · header {} · "
        "CRC {}\">{}</td><td title=\"fila cheia {} · parte da unidade {} · parte do endereço {}\">{}</td><td>{}</td>"
        "<td>{}</td><td>{}</td></tr>\n",
        NomeServico(kTiposServico[s]), v.escutando ? "sim" : "nao", v.escutando ? "sim" : "não", p.porSegundo[s],
        v.recebidos, v.invalidos[0], v.invalidos[1], v.invalidos[2], invalidos(v), v.descartadosFila,
        v.descartadosCota, v.descartadosEndereco, v.descartadosFila + v.descartadosCota + v.descartadosEndereco,
        v.descartesSocket, v.confirmacoes, v.semConfirmacao);
  }
  o += "</table></div>\n<h2>Endereços com datagramas descartados (parte da fila)</h2><div class=\"rolagem\">"
       "<table id=\"enderecos\" class=\"estreita\"><tr><th>Endereço</th>";
  for (TipoDatagrama t : kTiposServico) o += fmt::format("<th>{}</th>", NomeServico(t));
  o += "<th>Último descarte</th></tr>\n";
  for (const EnderecoDescartado& d : r.enderecosDescartados) {
    o += fmt::format("<tr><td>{}</td>", html(d.ip));
    for (std::uint64_t n : d.descartados) o += fmt::format("<td>{}</td>", n);
    o += fmt::format("<td>{} <small>{}</small></td></tr>\n", horario(d.ultimo), haQuanto(d.ultimo, p.agora));
  }
  if (r.enderecosDescartados.empty()) o += "<tr><td>nenhum</td><td></td><td></td><td></td><td></td></tr>\n";
  o += fmt::format(
      "</table></div>\n<h2>Banco de dados</h2><div class=\"rolagem\"><table id=\"banco\">"
      "<tr><th>Conexões abertas</th><th>Ociosas</th><th>Tarefas esperando conexão</th><th>Tarefas na fila</th>"
      "<th>Erros</th><th>Sem resposta em {} s</th><th>Último erro</th></tr>\n<tr><td>{}</td><td>{}</td><td>{}</td>"
      "<td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr></table></div>\n",
      kPrazoDoComando.count(), p.banco.abertas, p.banco.ociosas, p.banco.esperando, p.fila, r.errosBanco,
      r.errosBancoSemResposta,
      r.ultimoErroBanco.empty()
          ? std::string("nenhum")
          : fmt::format("{} ({}): {}", horario(r.ultimoErroBancoQuando), haQuanto(r.ultimoErroBancoQuando, p.agora),
                        html(r.ultimoErroBanco)));

  // Silent units first: they are what a person looks for.
  std::size_t vistas = 0, silenciosas = 0;
  std::string linhas, linhasSilenciosas;
  for (std::size_t n = 0; n < kUnidades; ++n) {
    const EstadoUnidade& u = r.unidades[n];
    if (!u.vista) continue;
    ++vistas;
    const bool silenciosa = Silenciosa(u, p.agora);
    silenciosas += silenciosa;
    std::string& linha = silenciosa ? linhasSilenciosas : linhas;
    linha += fmt::format("<tr class=\"unidade{}\"><td>{}{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td>",
                          silenciosa ? " silenciosa" : "", n,
                         silenciosa ? " <span class=\"marca-silenciosa\">(silenciosa)</span>" : "", html(u.ip),
                          u.versao < 0 ? "—" : std::to_string(u.versao), u.versao < 0 ? "—" : html(u.bateria),
                          u.versao < 0 ? "—" : html(u.fonte));
    for (std::size_t s = 0; s < kServicos; ++s)
      linha += fmt::format("<td>{} <small>{}</small></td><td>{}</td>", horario(u.ultimo[s]),
                           haQuanto(u.ultimo[s], p.agora), u.contagem[s]);
    linha += fmt::format("<td><a href=\"/unidade/{}\">última hora</a></td></tr>\n", n);
  }
  o += fmt::format(
      "<h2>Unidades ({} vistas desde o início, {} silenciosas)</h2><div class=\"rolagem\"><table id=\"unidades\">"
      "<tr><th>Unidade</th><th>IP</th><th>Versão</th><th>Bateria</th><th>Fonte</th><th>Último keep-alive</th>"
      "<th>Keep-alives</th><th>Última ocorrência</th><th>Ocorrências</th><th>Última amostra</th><th>Amostras</th>"
      "<th></th></tr>\n",
      vistas, silenciosas);
  o += linhasSilenciosas;
  o += linhas;
  o += fmt::format(
      "</table></div>\n<p class=\"rodape\">Atualizado em {}; a página se atualiza a cada {} s. "
      "Também em <a href=\"/status.json\">/status.json</a> e <a href=\"/metrics\">/metrics</a>.</p>\n"
      "</body></html>\n",
      horario(p.agora), kSegundosAtualizacao);
  return o;
}

// Shows one unit: its state now, a chart of counts per service, a chart of voltages and a table of
// raw readings. The charts and the table all come from the same list of minutes, which must be in
// ascending order.
std::string PaginaUnidade(const VistaUnidade& v) {
  const EstadoUnidade& u = v.hora.estado;
  const auto& minutos = v.hora.minutos;
  const bool silenciosa = Silenciosa(u, v.agora);
  std::string o = inicioPagina(fmt::format("telvora: unidade {}", v.numero));
  o += fmt::format("<h1>Unidade {}{}</h1>\n<p><a href=\"/\">← estado do servidor</a></p>\n", v.numero,
                   silenciosa ? " <span class=\"marca-silenciosa\">(silenciosa)</span>" : "");
  o += fmt::format(
      "<div class=\"rolagem\"><table id=\"unidade\"><tr><th>IP</th><th>Com este IP desde</th><th>Versão</th>"
      "<th>Bateria</th><th>Fonte</th><th>Último keep-alive</th><th>Última ocorrência</th><th>Última amostra</th>"
      "</tr>\n<tr class=\"unidade{}\"><td>{}</td><td>{} <small>{}</small></td><td>{}</td><td>{}</td><td>{}</td>",
      silenciosa ? " silenciosa" : "", html(u.ip), horario(u.ipDesde), haQuanto(u.ipDesde, v.agora),
      u.versao < 0 ? "—" : std::to_string(u.versao), u.versao < 0 ? "—" : html(u.bateria),
      u.versao < 0 ? "—" : html(u.fonte));
  // Follows the order of kTiposServico, which the last three headings above assume.
  for (std::size_t s = 0; s < kServicos; ++s)
    o += fmt::format("<td>{} <small>{}</small></td>", horario(u.ultimo[s]), haQuanto(u.ultimo[s], v.agora));
  o += "</tr></table></div>\n";

  // Counts at the end of their minute, so the minute still running (not
  // over, not drawn) does not show as a fall.
  Grafico base;
  base.fim = v.agora;
  // In seconds: consecutive minutes are 60 apart and join, while a missing one leaves 120 and
  // breaks the line.
  base.lacuna = 90;
  // minuto counts minutes since the epoch; it is widened to 64 bits before the multiplication so
  // that the seconds cannot overflow a narrower type. Minute 100 is placed at 6060.
  for (const MinutoUnidade& m : minutos) base.instantes.push_back((std::int64_t{m.minuto} + 1) * 60);
  o += "<h2>Última hora</h2><div class=\"graficos\" id=\"hora\">\n";
  // Indexed by service, so the titles must follow the order of kTiposServico.
  constexpr std::array<std::string_view, kServicos> kTitulos = {"Keep-alives por minuto", "Ocorrências por minuto",
                                                                "Amostras por minuto"};
  for (std::size_t s = 0; s < kServicos; ++s) {
    Grafico g = base;
    g.titulo = kTitulos[s];
    // Before the unit was first seen nothing is known of it: no point there.
    Serie serie{"datagramas", {}};
    // NaN keeps the value aligned with its instant while leaving it undrawn; a 0 would claim the
    // unit was quiet. With vistaDesde at 6030 the first minute is 100: minute 99 gives NaN and
    // minute 100 shows its count.
    for (const MinutoUnidade& m : minutos)
      serie.valores.push_back(m.minuto < u.vistaDesde / 60 ? NAN : static_cast<double>(m.contagem[s]));
    g.series = {std::move(serie)};
    o += DesenharGrafico(g);
  }
  // The readings: joined across minutes without a keep-alive, which a unit
  // with a slow keep-alive leaves between its points.
  // Readings at the start of their minute: the keep-alive came within it.
  Grafico tensoes = base;
  // Takes back the minute added above. The running minute then starts no later than agora, so a
  // reading that has just come in is drawn at once.
  for (std::int64_t& t : tensoes.instantes) t -= 60;
  tensoes.titulo = "Bateria e fonte (V)";
  tensoes.lacuna = kHora;
  // The loop below fills these by index, battery first; the order also sets their colours.
  tensoes.series = {{"bateria", {}}, {"fonte", {}}};
  std::string leituras;
  for (const MinutoUnidade& m : minutos) {
    // Built from the pointer alone, so each view ends at the first NUL; the arrays must hold
    // terminated text.
    const std::string_view bateria(m.bateria.data()), fonte(m.fonte.data());
    // Pushed for every minute, with or without a reading, to keep the values aligned with the
    // instants.
    tensoes.series[0].valores.push_back(LerTensao(bateria));
    tensoes.series[1].valores.push_back(LerTensao(fonte));
    // Each new row goes in front of the earlier ones, so the table lists the newest minute first.
    // A minute with just one of the two readings still gets a row, and the text is shown as
    // received, not as a parsed voltage.
    if (!bateria.empty() || !fonte.empty())
      leituras = fmt::format("<tr><td>{}</td><td>{}</td><td>{}</td></tr>\n", horaMinuto(std::int64_t{m.minuto} * 60),
                             html(bateria), html(fonte)) + leituras;
  }
  tensoes.legendaUltimoConhecido = true;  // the current minute may have no keep-alive yet
  o += DesenharGrafico(tensoes);
  o += "</div>\n<h2>Leituras da última hora (como a unidade as enviou)</h2><div class=\"rolagem\">"
       "<table id=\"leituras\" class=\"estreita\"><tr><th>Minuto</th><th>Bateria</th><th>Fonte</th></tr>\n";
  // The placeholder row has three cells too, to match the headings.
  o += leituras.empty() ? "<tr><td>nenhum keep-alive na última hora</td><td></td><td></td></tr>\n" : leituras;
  o += fmt::format(
      "</table></div>\n<p class=\"rodape\">Atualizado em {}; a página se atualiza a cada {} s.</p>\n</body></html>\n",
      horario(v.agora), kSegundosAtualizacao);
  return o;
}

}  // namespace telvora

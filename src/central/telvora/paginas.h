// What the status listener (status.h) serves, computed from a Vista: a
// reading of metricas and of the pool, backlog and process taken at one
// moment. Pure functions, so every rendering is tested without a socket.
//   TextoPrometheus  Prometheus text exposition, version 0.0.4
//   TextoJson        the page's data for scripts
//   PaginaHtml       a page for a person (Portuguese), refreshing itself,
//                    with the last hour drawn as charts
//   PaginaUnidade    one unit's last hour
//   FolhaDeEstilo    the page's style sheet (served from the binary: the
//                    page needs nothing from outside)
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "telvora/database.h"
#include "telvora/metricas.h"

namespace telvora {

// A unit is marked silent after this many of its keep-alive intervals
// without a datagram (the interval as last seen, else kSilencioSemIntervalo).
inline constexpr int kIntervalosSilencio = 3;
inline constexpr std::int64_t kSilencioSemIntervalo = 180;

// Everything a response shows, read at one moment.
struct Vista {
  Retrato retrato;
  Banco::Estado banco;
  std::size_t fila = 0;                                  // tasks waiting in the runtime's backlog
  std::size_t capacidadeFila = 0;                        // the most that may wait, over every key
  std::size_t cotaPorChave = 0;                          // the most that may wait under one (service, unit)
  std::array<double, kServicos> porSegundo{};            // datagrams received a second, last minute
  std::int64_t agora = 0;                                // unix seconds
  struct Processo {
    double inicio = 0;          // unix seconds
    double cpuSegundos = 0;
    std::uint64_t residente = 0;  // bytes
    std::uint64_t descritores = 0;
  } processo;
  std::vector<Passo> hora;                               // the last hour, the oldest step first
};

// A unit's page: its last hour.
struct VistaUnidade {
  int numero = 0;
  HoraUnidade hora;
  std::int64_t agora = 0;  // unix seconds
};

std::string TextoPrometheus(const Vista& p);
std::string TextoJson(const Vista& p);
std::string PaginaHtml(const Vista& p);
std::string PaginaUnidade(const VistaUnidade& v);
std::string_view FolhaDeEstilo();

// A chart of the hour up to `fim`, drawn as inline SVG (styled by the
// classes of FolhaDeEstilo: the page's policy lets no inline style in).
struct Serie {
  std::string nome;
  std::vector<double> valores;  // one a instant; NaN: none there
};
struct Grafico {
  std::string titulo;
  std::vector<std::int64_t> instantes;  // unix seconds, ascending
  std::vector<Serie> series;            // three at most have colours of their own
  std::int64_t fim = 0;                 // the right edge, unix seconds; the left one is an hour before
  std::int64_t lacuna = 0;              // points further apart (seconds) are not joined
  // The legend's value: the last instant's, or with this the last one known.
  bool legendaUltimoConhecido = false;
};
std::string DesenharGrafico(const Grafico& g);
// The top of a scale: the least 1, 2 or 5 times a power of ten at or
// above `maximo`; 1 when there is nothing above zero.
double TopoEscala(double maximo);

// Whether a seen unit is silent at `agora`.
bool Silenciosa(const EstadoUnidade& u, std::int64_t agora);

}  // namespace telvora

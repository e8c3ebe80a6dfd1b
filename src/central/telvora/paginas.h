// What the status listener (status.h) serves, computed from a Vista: a
// reading of metricas and of the pool, backlog and process taken at one
// moment. Pure functions, so every rendering is tested without a socket.
//   TextoPrometheus  Prometheus text exposition, version 0.0.4
//   TextoJson        the page's data for scripts
//   PaginaHtml       a page for a person (Portuguese), refreshing itself
//   FolhaDeEstilo    the page's style sheet (served from the binary: the
//                    page needs nothing from outside)
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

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
  std::array<double, kServicos> porSegundo{};            // datagrams received a second, last minute
  std::int64_t agora = 0;                                // unix seconds
  struct Processo {
    double inicio = 0;          // unix seconds
    double cpuSegundos = 0;
    std::uint64_t residente = 0;  // bytes
    std::uint64_t descritores = 0;
  } processo;
};

std::string TextoPrometheus(const Vista& p);
std::string TextoJson(const Vista& p);
std::string PaginaHtml(const Vista& p);
std::string_view FolhaDeEstilo();

// Whether a seen unit is silent at `agora`.
bool Silenciosa(const EstadoUnidade& u, std::int64_t agora);

}  // namespace telvora

// What a long run watches of the server process: resident memory, threads
// and open descriptors, read from /proc, and the trend of a series of such
// readings.
#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

namespace telvora::carga {

struct Recursos {
  long residenteKiB = 0;  // VmRSS
  long threads = 0;       // entries of /proc/<pid>/task
  long descritores = 0;   // entries of /proc/<pid>/fd
};
// nullopt once the process is gone.
std::optional<Recursos> LerRecursos(pid_t pid);

// One reading of a series: when (seconds since some start) and the value.
struct Ponto {
  double segundos = 0;
  double valor = 0;
};
// The least-squares slope of the values over time, per second; zero for
// fewer than two points or all at one instant.
double Inclinacao(const std::vector<Ponto>& pontos);

}  // namespace telvora::carga

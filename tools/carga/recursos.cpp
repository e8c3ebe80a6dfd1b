#include "recursos.h"

#include <dirent.h>

#include <string>

#include <fmt/format.h>

#include "frota.h"

namespace telvora::carga {

namespace {

// Entries of a /proc folder other than "." and ".."; -1 when it is gone.
long contarEntradas(const std::string& pasta) {
  DIR* dir = opendir(pasta.c_str());
  if (dir == nullptr) return -1;
  long n = 0;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n;
}

}  // namespace

std::optional<Recursos> LerRecursos(pid_t pid) {
  const auto memoria = LerMemoria(pid);
  if (!memoria) return std::nullopt;
  Recursos r;
  r.residenteKiB = memoria->residente;
  r.threads = contarEntradas(fmt::format("/proc/{}/task", pid));
  r.descritores = contarEntradas(fmt::format("/proc/{}/fd", pid));
  if (r.threads < 0 || r.descritores < 0) return std::nullopt;
  return r;
}

double Inclinacao(const std::vector<Ponto>& pontos) {
  if (pontos.size() < 2) return 0;
  // Centred on the means, which keeps the sums small for long series.
  double mx = 0, my = 0;
  for (const Ponto& p : pontos) mx += p.segundos, my += p.valor;
  mx /= static_cast<double>(pontos.size());
  my /= static_cast<double>(pontos.size());
  double sxy = 0, sxx = 0;
  for (const Ponto& p : pontos) {
    sxy += (p.segundos - mx) * (p.valor - my);
    sxx += (p.segundos - mx) * (p.segundos - mx);
  }
  return sxx > 0 ? sxy / sxx : 0;
}

}  // namespace telvora::carga

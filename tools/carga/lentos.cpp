// telvora-lentos: the status listener under slow clients, measured side by
// side in one run. 40 connections from five loopback addresses
// (127.0.0.2 to .6, 8 each), each sending its request head a header line
// every 8 s and opening again whenever it is closed, against a sixth address
// (127.0.0.7) asking GET /metrics every 100 ms: its answer times without
// the slow clients and beside them, and how long the slow clients held
// their connections. The listener runs in this process, on 127.0.0.1.
//
//   telvora-lentos [seconds beside the slow clients, 30 by default]
//
// Prints the figures; exits 1 only when the run cannot be made.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "simulador.h"
#include "support/http.h"
#include "telvora/metricas.h"
#include "telvora/status.h"

namespace {

using namespace std::chrono_literals;
using Relogio = std::chrono::steady_clock;

struct Medida {
  int pedidos = 0, respondidos = 0;
  std::vector<std::chrono::microseconds> tempos;  // of the answered
  double quantil(double q) const {
    return std::chrono::duration<double, std::milli>(telvora::sim::Percentil(tempos, q)).count();
  }
  double maximo() const { return quantil(1); }
};

Medida medir(std::uint16_t porta, std::chrono::seconds duracao) {
  Medida m;
  const auto fim = Relogio::now() + duracao;
  while (Relogio::now() < fim) {
    const auto t0 = Relogio::now();
    auto r = telvora::teste::PedirHttp("127.0.0.1", porta, {"GET", "/metrics", ""}, {}, 10s, "127.0.0.7");
    const auto tempo = std::chrono::duration_cast<std::chrono::microseconds>(Relogio::now() - t0);
    ++m.pedidos;
    if (r && r->status == 200) {
      ++m.respondidos;
      m.tempos.push_back(tempo);
    }
    std::this_thread::sleep_until(t0 + 100ms);
  }
  return m;
}

void imprimir(const char* nome, const Medida& m) {
  fmt::print("{:<24} {:>5} asked {:>5} answered   p50 {:7.2f} ms   p99 {:7.2f} ms   max {:7.2f} ms\n", nome,
             m.pedidos, m.respondidos, m.quantil(0.5), m.quantil(0.99), m.maximo());
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds duracao(argc > 1 ? std::atoi(argv[1]) : 30);
  telvora::Metricas metricas;
  auto servidor = telvora::ServidorStatus::Iniciar({"127.0.0.1", 0}, {&metricas, nullptr, nullptr});
  if (!servidor) {
    fmt::print(stderr, "{}\n", servidor.erro().texto);
    return 1;
  }
  const std::uint16_t porta = servidor.valor()->Porta();

  const Medida sozinho = medir(porta, 10s);
  std::vector<std::string> origens;
  for (int i = 2; i <= 6; ++i) origens.push_back(fmt::format("127.0.0.{}", i));
  Medida lado;
  telvora::teste::ClientesLentos::Estado e;
  {
    telvora::teste::ClientesLentos lentos("127.0.0.1", porta, origens, 8, 8s);
    std::this_thread::sleep_for(1s);  // they take hold of what they can
    lado = medir(porta, duracao);
    e = lentos.Ler();
  }

  fmt::print("GET /metrics from 127.0.0.7, every 100 ms\n");
  imprimir("alone (10 s)", sozinho);
  imprimir(fmt::format("beside slow clients ({} s)", duracao.count()).c_str(), lado);
  fmt::print("max beside / max alone: {:.2f}; answered beside: {}/{}; every answer within 1 s: {}\n",
             sozinho.maximo() > 0 ? lado.maximo() / sozinho.maximo() : 0.0, lado.respondidos, lado.pedidos,
             lado.respondidos == lado.pedidos && lado.maximo() < 1000 ? "yes" : "NO");
  fmt::print("slow clients: {} header lines sent, {} connections closed by the server, longest held {:.1f} s, "
             "{} open at the end (oldest {:.1f} s)\n",
             e.linhas, e.fechadas, std::chrono::duration<double>(e.maisLonga).count(), e.abertas,
             std::chrono::duration<double>(e.maisAntiga).count());
  return 0;
}

#include "rajada.h"

#include <climits>

#include <fmt/format.h>

namespace telvora::carga {

std::string Descrever(const FigurasRajada& f) {
  const auto porSegundo = [](double n, double s) { return s > 0 ? n / s : 0.0; };
  const auto n = static_cast<double>(f.datagramas);
  return fmt::format(
      "burst: {} units x {} 8-lane samples = {} datagrams, window {}, timeout {} s\n"
      "  drained in {:.1f} s ({:.0f}/s)\n"
      "  devdb's limit on empty tables {:.0f}/s (before {:.0f}, after {:.0f}); on the burst's full tables "
      "{:.0f}/s\n"
      "  time to drain / ({} / devdb's limit on empty tables) = {:.2f} (goal <= 1.15)\n"
      "  time to drain / devdb alone for the same rows ({:.1f} s, empty to full) = {:.2f}\n"
      "  retransmitted {}, lanes found stored already {}, unmatched acks {}\n"
      "  telvora resident peak: idle {:.1f} MiB, after the burst {:.1f} MiB ({:.2f} x idle)\n"
      "  {}",
      kUnidades, f.datagramas / kUnidades, f.datagramas, kJanela, kPrazo.count(), f.segundos,
      porSegundo(n, f.segundos), f.LimiteVazio(), f.limiteAntes, f.limiteDepois, f.limiteCheio, f.datagramas,
      f.RazaoDreno(), f.SegundosDevdb(), f.RazaoDrenoMesmasTabelas(), f.resumo.retransmissoes, f.jaExiste,
      f.resumo.confirmacoesSemPar, MiB(f.ociosa.pico), MiB(f.depois.pico),
      porSegundo(static_cast<double>(f.depois.pico), static_cast<double>(f.ociosa.pico)), Descrever(f.conferencia));
}

FigurasRajada Rajada::Correr(int amostras, int datagramasLimite, std::chrono::seconds guarda) {
  FigurasRajada f;
  f.datagramas = static_cast<std::uint64_t>(amostras) * kUnidades;
  f.ociosa = MemoriaDoServidor();
  AbrirPool();
  if (HasFatalFailure()) return f;
  Capturar();
  if (HasFatalFailure()) return f;
  // Every unit reports first, so its tables exist and telvora's pool is as
  // warm as the direct one.
  auto aquecimento = Frota(kUnidades, 2000, kUnidades);
  aquecimento.mistura = {1, 0, 0, 0};
  Simular(aquecimento);

  // Each run its own instants, a year apart.
  std::int64_t ano = 10;
  const auto proximaBase = [&ano] { return 366LL * 86400 * ano++; };
  f.limiteAntes = Limite(proximaBase(), datagramasLimite).porSegundo;

  EsvaziarTabelas();
  auto opcoes = Frota(kUnidades, 1, f.datagramas);
  opcoes.mistura = {0, 0, 0, 1};
  opcoes.inicio = sim::InstanteDe(proximaBase());
  opcoes.janela = kJanela;
  opcoes.prazo = kPrazo;
  // Never given up: a unit that gave a datagram up could take its late
  // acknowledgement for a newer one's with the same CRC.
  opcoes.tentativas = INT_MAX;
  f.resumo = Simular(opcoes, [guarda](std::chrono::milliseconds t, sim::Simulador& frota) {
    if (t < guarda) return;
    frota.Parar();
    frota.Parar();
  });
  f.segundos = f.resumo.segundos;
  f.depois = MemoriaDoServidor();
  f.conferencia = Conferir(f.resumo, kUnidades);
  f.jaExiste = LinhasNoConsole({"ja existe!"});

  f.limiteCheio = LimiteNasTabelasComoEstao(proximaBase(), datagramasLimite).porSegundo;
  f.limiteDepois = Limite(proximaBase(), datagramasLimite).porSegundo;
  return f;
}

}  // namespace telvora::carga

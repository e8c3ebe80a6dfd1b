#include "rajada.h"

#include <climits>
#include <vector>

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
      "  CPU a datagram: telvora {:.0f} us over the burst, the direct client {:.0f} us ({:.2f} x)\n"
      "  retransmitted {}, lanes found stored already {}, unmatched acks {}, backlog drop lines {}\n"
      "  telvora resident peak: idle {:.1f} MiB, after the burst {:.1f} MiB ({:.2f} x idle)\n"
      "  {}",
      kUnidades, f.datagramas / kUnidades, f.datagramas, kJanela, kPrazo.count(), f.segundos,
      porSegundo(n, f.segundos), f.LimiteVazio(), f.limiteAntes, f.limiteDepois, f.limiteCheio, f.datagramas,
      f.RazaoDreno(), f.SegundosDevdb(), f.RazaoDrenoMesmasTabelas(), f.cpuTelvora * 1e6, f.cpuCliente * 1e6,
      porSegundo(f.cpuTelvora, f.cpuCliente), f.resumo.retransmissoes, f.jaExiste,
      f.resumo.confirmacoesSemPar, f.linhasDescarte, MiB(f.ociosa.pico), MiB(f.depois.pico),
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
  // From here on devdb keeps no request log, as telvora-carga measures it:
  // the log costs devdb about a third of its limit, and would hide how
  // close telvora comes to a devdb that does not pay for it.
  Banco().GuardarRequisicoes(0);
  // Every unit reports first, so its tables exist and telvora's pool is as
  // warm as the direct one.
  auto aquecimento = Frota(kUnidades, 2000, kUnidades);
  aquecimento.mistura = {1, 0, 0, 0};
  Simular(aquecimento);

  // Each run its own instants, a year apart.
  std::int64_t ano = 10;
  const auto proximaBase = [&ano] { return 366LL * 86400 * ano++; };
  // Each limit the median of three runs: the first after start is the
  // slowest (devdb's heap and its parsed statements still to be made), and
  // one run of a few seconds is at the mercy of the machine's other work.
  std::vector<double> cpuCliente;
  const auto limite = [&](bool esvaziar) {
    std::vector<double> v;
    for (int k = 0; k < 3; ++k) {
      const auto base = proximaBase();
      const Direto d = esvaziar ? Limite(base, datagramasLimite) : LimiteNasTabelasComoEstao(base, datagramasLimite);
      v.push_back(d.porSegundo);
      if (esvaziar) cpuCliente.push_back(d.cpuPorDatagrama);
    }
    return Mediana(v);
  };
  f.limiteAntes = limite(true);

  EsvaziarTabelas();
  auto opcoes = Frota(kUnidades, 1, f.datagramas);
  opcoes.mistura = {0, 0, 0, 1};
  opcoes.inicio = sim::InstanteDe(proximaBase());
  opcoes.janela = kJanela;
  opcoes.prazo = kPrazo;
  // Never given up: a unit that gave a datagram up could take its late
  // acknowledgement for a newer one's with the same CRC.
  opcoes.tentativas = INT_MAX;
  const double cpuAntes = CpuDoServidor();
  f.resumo = Simular(opcoes, [guarda](std::chrono::milliseconds t, sim::Simulador& frota) {
    if (t < guarda) return;
    frota.Parar();
    frota.Parar();
  });
  f.cpuTelvora = (CpuDoServidor() - cpuAntes) / static_cast<double>(f.datagramas);
  f.segundos = f.resumo.segundos;
  f.depois = MemoriaDoServidor();
  f.conferencia = Conferir(f.resumo, kUnidades);
  f.jaExiste = LinhasNoConsole({"ja existe!"});
  f.linhasDescarte = LinhasNoConsole({" - WARNING - [", kTrechoFilaCheia}) +
                     LinhasNoConsole({" - WARNING - [", kTrechoParteDaFila});
  // Its "ja existe!" lines are a catch-up's own: every one is logged.
  EXPECT_EQ(ResumosDeOmitidas(), 0) << "the burst reached the limit on repeated lines";

  f.limiteCheio = limite(false);
  f.limiteDepois = limite(true);
  f.cpuCliente = Mediana(cpuCliente);
  return f;
}

}  // namespace telvora::carga

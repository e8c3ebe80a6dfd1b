#include "rajada.h"

#include <algorithm>
#include <climits>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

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
      "  CPU a datagram of the whole path: telvora, devdb and the fleet {:.0f} us, the direct client and devdb "
      "{:.0f} us ({:.2f} x)\n"
      "  waiting for a CPU a datagram: telvora {:.0f} us over the burst, the direct client {:.0f} us (threads "
      "waiting on average: {:.1f}, {:.1f})\n"
      "  retransmitted {}, lanes found stored already {}, unmatched acks {}, backlog drop lines {}, logins {}\n"
      "  telvora resident peak: idle {:.1f} MiB, after the burst {:.1f} MiB ({:.2f} x idle)\n"
      "{}"
      "  {}",
      kUnidades, f.datagramas / kUnidades, f.datagramas, kJanela, kPrazo.count(), f.segundos,
      porSegundo(n, f.segundos), f.LimiteVazio(), f.limiteAntes, f.limiteDepois, f.limiteCheio, f.datagramas,
      f.RazaoDreno(), f.SegundosDevdb(), f.RazaoDrenoMesmasTabelas(), f.cpuTelvora * 1e6, f.cpuCliente * 1e6,
      porSegundo(f.cpuTelvora, f.cpuCliente), (f.cpuTelvora + f.cpuBancoEFrota) * 1e6,
      (f.cpuCliente + f.cpuBanco) * 1e6, f.RazaoCpuCaminho(), f.esperaTelvora * 1e6, f.esperaCliente * 1e6,
      f.EsperandoTelvora(), f.EsperandoCliente(), f.resumo.retransmissoes, f.jaExiste,
      f.resumo.confirmacoesSemPar, f.linhasDescarte, f.logins, MiB(f.ociosa.pico), MiB(f.depois.pico),
      porSegundo(static_cast<double>(f.depois.pico), static_cast<double>(f.ociosa.pico)),
      f.reguaPorSegundo > 0
          ? fmt::format("  time to drain / ({} / the lean client's {:.0f}/s beside it) = {:.2f}; CPU a datagram "
                        "telvora / the lean client's {:.0f} us = {:.2f}\n",
                        f.datagramas, f.reguaPorSegundo, f.RazaoDrenoRegua(), f.cpuRegua * 1e6,
                        porSegundo(f.cpuTelvora, f.cpuRegua))
          : std::string(),
      Descrever(f.conferencia));
}

std::string DescreverSerie(const std::vector<FigurasRajada>& rajadas) {
  std::string texto = fmt::format("{} bursts, each beside devdb alone for the same rows in the same run:\n",
                                  rajadas.size());
  texto += "  run  drained s  devdb alone s  ratio  telvora CPU us  direct client's us  whole path's CPU ratio  "
           "waiting for a CPU us: telvora, direct client  logins\n";
  std::vector<double> razoes;
  for (std::size_t i = 0; i < rajadas.size(); ++i) {
    const FigurasRajada& f = rajadas[i];
    razoes.push_back(f.RazaoDrenoMesmasTabelas());
    texto += fmt::format("  {:3}  {:9.1f}  {:13.1f}  {:5.2f}  {:14.0f}  {:18.0f}  {:22.2f}  {:24.0f}, {:19.0f}  {:6}\n",
                         i + 1, f.segundos, f.SegundosDevdb(), razoes.back(), f.cpuTelvora * 1e6,
                         f.cpuCliente * 1e6, f.RazaoCpuCaminho(), f.esperaTelvora * 1e6, f.esperaCliente * 1e6,
                         f.logins);
  }
  const auto resumir = [&texto](std::string_view contra, const std::vector<double>& v) {
    const auto [menor, maior] = std::minmax_element(v.begin(), v.end());
    if (menor == v.end()) return;
    texto += fmt::format("  drain / {}: min {:.2f}, median {:.2f}, max {:.2f} (max / min {:.2f}; goal: every run "
                         "<= 1.0)",
                         contra, *menor, Mediana(v), *maior, *menor > 0 ? *maior / *menor : 0.0);
  };
  resumir("devdb alone", razoes);
  std::vector<double> razoesRegua;
  for (const FigurasRajada& f : rajadas) {
    if (f.reguaPorSegundo > 0) razoesRegua.push_back(f.RazaoDrenoRegua());
  }
  if (!razoesRegua.empty()) {
    texto += fmt::format("\n  the lean client beside each run: {:.2f}\n", fmt::join(razoesRegua, ", "));
    resumir("the lean client's time for as many datagrams", razoesRegua);
  }
  return texto;
}

void Rajada::Preparar() {
  ociosa_ = MemoriaDoServidor();
  if (const char* fonte = FonteDaRegua()) {
    regua_ = CompilarRegua(fonte);
    if (regua_.empty()) return;  // a failure already
  }
  AbrirPool();
  if (HasFatalFailure()) return;
  Capturar();
  if (HasFatalFailure()) return;
  // From here on devdb keeps no request log, as telvora-carga measures it:
  // the log costs devdb about a third of its limit, and would hide how
  // close telvora comes to a devdb that does not pay for it.
  Banco().GuardarRequisicoes(0);
  // Every unit reports first, so its tables exist and telvora's pool is as
  // warm as the direct one.
  auto aquecimento = Frota(kUnidades, 2000, kUnidades);
  aquecimento.mistura = {1, 0, 0, 0};
  Simular(aquecimento);
}

FigurasRajada Rajada::Correr(int amostras, int datagramasLimite, std::chrono::seconds guarda) {
  FigurasRajada f;
  f.datagramas = static_cast<std::uint64_t>(amostras) * kUnidades;
  f.ociosa = ociosa_;
  const auto proximaBase = [this] { return 366LL * 86400 * ano_++; };
  // Each limit the median of three runs: the first after start is the
  // slowest (devdb's heap and its parsed statements still to be made), and
  // one run of a few seconds is at the mercy of the machine's other work.
  std::vector<double> cpuCliente, cpuBanco, esperaCliente;
  const auto limite = [&](bool esvaziar) {
    std::vector<double> v;
    for (int k = 0; k < 3; ++k) {
      const auto base = proximaBase();
      const Direto d = esvaziar ? Limite(base, datagramasLimite) : LimiteNasTabelasComoEstao(base, datagramasLimite);
      v.push_back(d.porSegundo);
      if (esvaziar) {
        cpuCliente.push_back(d.cpuPorDatagrama);
        cpuBanco.push_back(d.cpuDoBanco);
        esperaCliente.push_back(d.esperaPorCpu);
      }
    }
    return Mediana(v);
  };
  f.limiteAntes = limite(true);
  const Direto reguaAntes = regua_.empty() ? Direto{} : Regua(regua_, kSegundosRegua);

  EsvaziarTabelas();
  auto opcoes = Frota(kUnidades, 1, f.datagramas);
  opcoes.mistura = {0, 0, 0, 1};
  opcoes.inicio = sim::InstanteDe(proximaBase());
  opcoes.janela = kJanela;
  opcoes.prazo = kPrazo;
  // Never given up: a unit that gave a datagram up could take its late
  // acknowledgement for a newer one's with the same CRC.
  opcoes.tentativas = INT_MAX;
  const auto linhasDescarte = [this] {
    return LinhasNoConsole({" - WARNING - [", kTrechoFilaCheia}) +
           LinhasNoConsole({" - WARNING - [", kTrechoParteDaFila});
  };
  const int jaExisteAntes = LinhasNoConsole({"ja existe!"});
  const int descarteAntes = linhasDescarte();
  const int loginsAntes = Banco().ConexoesAceitas();
  const double cpuAntes = CpuDoServidor();
  const double cpuProcessoAntes = CpuDesteProcesso();
  const double esperaAntes = EsperaPorCpu(Pid());
  f.resumo = Simular(opcoes, [guarda](std::chrono::milliseconds t, sim::Simulador& frota) {
    if (t < guarda) return;
    frota.Parar();
    frota.Parar();
  });
  f.cpuTelvora = (CpuDoServidor() - cpuAntes) / static_cast<double>(f.datagramas);
  f.cpuBancoEFrota = (CpuDesteProcesso() - cpuProcessoAntes) / static_cast<double>(f.datagramas);
  f.esperaTelvora = (EsperaPorCpu(Pid()) - esperaAntes) / static_cast<double>(f.datagramas);
  f.logins = Banco().ConexoesAceitas() - loginsAntes;
  f.segundos = f.resumo.segundos;
  f.depois = MemoriaDoServidor();
  f.conferencia = Conferir(f.resumo, kUnidades);
  f.jaExiste = LinhasNoConsole({"ja existe!"}) - jaExisteAntes;
  f.linhasDescarte = linhasDescarte() - descarteAntes;
  // Its "ja existe!" lines are a catch-up's own: every one is logged.
  EXPECT_EQ(ResumosDeOmitidas(), 0) << "the burst reached the limit on repeated lines";

  f.limiteCheio = limite(false);
  f.limiteDepois = limite(true);
  if (!regua_.empty()) {
    const Direto reguaDepois = Regua(regua_, kSegundosRegua);
    f.reguaPorSegundo = (reguaAntes.porSegundo + reguaDepois.porSegundo) / 2;
    f.cpuRegua = (reguaAntes.cpuPorDatagrama + reguaDepois.cpuPorDatagrama) / 2;
  }
  f.cpuCliente = Mediana(cpuCliente);
  f.cpuBanco = Mediana(cpuBanco);
  f.esperaCliente = Mediana(esperaCliente);
  return f;
}

}  // namespace telvora::carga

// telvora-sim: the command-line front of the unit simulator. See --help.
#include <fmt/format.h>
#include <signal.h>

#include <cstdio>
#include <fstream>

#include "simulador.h"

namespace {

// The handler gets nothing but the signal number, so it finds the simulator here; null except
// around Executar.
telvora::sim::Simulador* simuladorAtivo = nullptr;

void pedirParada(int) {
  if (simuladorAtivo != nullptr) simuladorAtivo->Parar();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace telvora::sim;
  auto opcoes = LerOpcoes(argc, argv);
  if (!opcoes) {
    fmt::print(stderr, "telvora-sim: {}\n", opcoes.erro().texto);
    return 1;
  }
  if (opcoes.valor().ajuda) {
    fmt::print("{}", TextoAjuda());
    return 0;
  }
  auto simulador = Simulador::Abrir(opcoes.valor());
  if (!simulador) {
    fmt::print(stderr, "telvora-sim: {}\n", simulador.erro().texto);
    return 1;
  }

  // Ctrl-C once ends the sending and lets what waits be settled; twice
  // ends at once.
  simuladorAtivo = simulador.valor().get();
  // The braces zero sa_flags, so SA_RESTART is off and a blocking call can return with EINTR.
  struct sigaction acao {};
  acao.sa_handler = pedirParada;
  sigemptyset(&acao.sa_mask);
  sigaction(SIGINT, &acao, nullptr);
  sigaction(SIGTERM, &acao, nullptr);

  const Resumo resumo = simulador.valor()->Executar(stderr);
  // The handlers stay installed, so a signal from here on does nothing.
  simuladorAtivo = nullptr;

  if (opcoes.valor().guardarDesfechos) {
    std::ofstream registro(opcoes.valor().registro);
    for (const Desfecho& d : resumo.desfechos) registro << LinhaDesfecho(d) << '\n';
    // A failed open also lands here, since writes to a failed stream do nothing; the summary is
    // then not printed.
    if (!registro) {
      fmt::print(stderr, "telvora-sim: cannot write {}\n", opcoes.valor().registro);
      return 1;
    }
  }
  if (opcoes.valor().json) {
    fmt::print("{}\n", JsonResumo(resumo));
  } else {
    fmt::print("{}", TextoResumo(resumo));
  }
  // 1 is kept for errors before or after the run; 2 means it ran but resumo is not complete.
  return resumo.Completo() ? 0 : 2;
}

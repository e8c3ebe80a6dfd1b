// The command line of telvora-sim: LerOpcoes and TextoAjuda.
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <string_view>

#include "simulador.h"

namespace telvora::sim {

namespace {

// Reads the whole of `texto` as one T. from_chars accepts neither leading blanks nor a plus sign,
// and checking where it stopped refuses a tail: '12x' is an error, and so is '1.5' for an int. A
// value too large for T is also reported as not a number, before the range is looked at.
template <typename T>
Resultado<T> lerNumero(std::string_view opcao, std::string_view texto, T minimo, T maximo) {
  T valor{};
  const auto [fim, erro] = std::from_chars(texto.data(), texto.data() + texto.size(), valor);
  if (erro != std::errc() || fim != texto.data() + texto.size() || texto.empty()) {
    return Erro{fmt::format("{}: '{}' is not a number", opcao, texto)};
  }
  // Written as a negated conjunction so that NaN, which from_chars accepts for a double and which
  // fails both comparisons, is refused too.
  if (!(valor >= minimo && valor <= maximo)) {
    return Erro{fmt::format("{}: {} is outside {} .. {}", opcao, texto, minimo, maximo)};
  }
  return valor;
}

// Splits at each comma and keeps empty parts, so there is at least one element: '1,,2' gives '1',
// '' and '2', and an empty text gives one ''. The parts are views into `texto` and must not
// outlive its characters.
std::vector<std::string_view> separar(std::string_view texto) {
  std::vector<std::string_view> partes;
  for (std::size_t inicio = 0;;) {
    const std::size_t virgula = texto.find(',', inicio);
    // For the last part `virgula` is npos and the length far too large; substr cuts it at the end
    // of the text. After a trailing comma `inicio` equals the size, which substr still allows.
    partes.push_back(texto.substr(inicio, virgula - inicio));
    if (virgula == std::string_view::npos) return partes;
    inicio = virgula + 1;
  }
}

using Leitor = std::function<Resultado<void>(std::string_view opcao, std::string_view valor, Opcoes& o)>;

// Stores the value unchecked. An empty text passes here; LerOpcoes refuses an empty host once all
// arguments are read.
Leitor texto(std::string Opcoes::*campo) {
  return [campo](std::string_view, std::string_view v, Opcoes& o) -> Resultado<void> {
    o.*campo = v;
    return Ok();
  };
}

// A number in [minimo, maximo], stored through `guardar`.
template <typename T>
Leitor numero(T minimo, T maximo, std::function<void(Opcoes&, T)> guardar) {
  // Captures by copy, since the closure outlives this call inside the table of leitores. `guardar`
  // runs only on a number already found in range.
  return [=](std::string_view op, std::string_view v, Opcoes& o) -> Resultado<void> {
    auto n = lerNumero<T>(op, v, minimo, maximo);
    if (!n) return n.erro();
    guardar(o, n.valor());
    return Ok();
  };
}

// T is deduced from the field and both bounds together, so they must agree; where the literals
// have another type than the field, the table names T itself.
template <typename T>
Leitor numero(T Opcoes::*campo, T minimo, T maximo) {
  return numero<T>(minimo, maximo, [campo](Opcoes& o, T v) { o.*campo = v; });
}

// The ceiling is one hour, 3600000 ms. The value is read as an int, so fractions are refused.
Leitor milissegundos(std::chrono::milliseconds Opcoes::*campo, int minimo) {
  return numero<int>(minimo, 3600000, [campo](Opcoes& o, int v) { o.*campo = std::chrono::milliseconds(v); });
}

// Exactly N comma-separated numbers in [minimo, maximo].
template <typename T, std::size_t N>
Leitor arranjo(std::array<T, N> Opcoes::*campo, T minimo, T maximo, const char* forma) {
  return [=](std::string_view op, std::string_view v, Opcoes& o) -> Resultado<void> {
    const auto partes = separar(v);
    // Checked before the loop, which indexes `partes` up to N. For a field of four, '1,1,4' stops
    // here, while '1,1,4,' has four parts and fails below on the empty last one.
    if (partes.size() != N) return Erro{fmt::format("{}: expected {}, got '{}'", op, forma, v)};
    for (std::size_t i = 0; i < N; ++i) {
      auto n = lerNumero<T>(op, partes[i], minimo, maximo);
      if (!n) return n.erro();
      (o.*campo)[i] = n.valor();
    }
    return Ok();
  };
}

// A comma-separated list, each element read by `elemento`.
Leitor lista(std::function<void(Opcoes&)> limpar,
             std::function<Resultado<void>(std::string_view op, std::string_view parte, Opcoes& o)> elemento) {
  return [=](std::string_view op, std::string_view v, Opcoes& o) -> Resultado<void> {
    // Clearing first makes the option replace the default list, and a repeated option replace the
    // earlier one, instead of adding to it.
    limpar(o);
    for (std::string_view parte : separar(v)) {
      if (auto r = elemento(op, parte, o); !r) return r;
    }
    return Ok();
  };
}

// Each option that takes a value, with what it does to Opcoes.
const std::map<std::string_view, Leitor>& leitores() {
  // Built once, on the first call. The keys are views of string literals and so stay valid.
  // Options without a value are absent: LerOpcoes handles them before it looks here.
  static const std::map<std::string_view, Leitor> kLeitores = {
      {"--host", texto(&Opcoes::servidor)},
      {"--bind", texto(&Opcoes::bind)},
      {"--units", numero(&Opcoes::unidades, 1, 256)},
      {"--first-unit", numero(&Opcoes::primeiraUnidade, 0, 255)},
      {"--rate", numero(&Opcoes::taxa, 0.001, 1e7)},
      {"--window", numero(&Opcoes::janela, 1, 4096)},
      {"--duration", numero<double>(0, 86400.0 * 365,
                                    [](Opcoes& o, double s) {
                                      // Seconds may have a fraction and are rounded to the nearest
                                      // millisecond: 1.5 becomes 1500 ms, 0.0004 becomes 0.
                                      o.duracao = std::chrono::milliseconds(std::llround(s * 1000));
                                    })},
      {"--count", numero<std::uint64_t>(0, UINT64_MAX, [](Opcoes& o, std::uint64_t n) { o.total = n; })},
      {"--mix", arranjo(&Opcoes::mistura, 0u, 1000000u, "K,E,S4,S8")},
      {"--codes", lista([](Opcoes& o) { o.codigos.clear(); },
                        [](std::string_view op, std::string_view parte, Opcoes& o) -> Resultado<void> {
                          // The range 0..255 is what makes the narrowing cast below lossless.
                          auto n = lerNumero<int>(op, parte, 0, 255);
                          if (!n) return n.erro();
                          o.codigos.push_back(static_cast<std::uint8_t>(n.valor()));
                          return Ok();
                        })},
      {"--start",
       [](std::string_view op, std::string_view v, Opcoes& o) -> Resultado<void> {
         // Left unset when the option is absent; the run then starts from the local time.
         auto i = LerInstante(v);
         if (!i) return Erro{fmt::format("{}: {}", op, i.erro().texto)};
         o.inicio = i.valor();
         return Ok();
       }},
      {"--warmup", milissegundos(&Opcoes::aquecimento, 0)},
      {"--timeout", milissegundos(&Opcoes::prazo, 1)},
      {"--tries", numero(&Opcoes::tentativas, 1, 100)},
      {"--malformed", numero(&Opcoes::fracaoMalformada, 0.0, 1.0)},
      {"--modes", lista([](Opcoes& o) { o.defeitos.clear(); },
                        [](std::string_view op, std::string_view parte, Opcoes& o) -> Resultado<void> {
                          const auto d = DefeitoDeNome(parte);
                          if (!d) return Erro{fmt::format("{}: unknown mode '{}'", op, parte)};
                          o.defeitos.push_back(*d);
                          return Ok();
                        })},
      {"--record",
       [](std::string_view, std::string_view v, Opcoes& o) -> Resultado<void> {
         o.registro = v;
         // Makes the run keep every settled datagram in its summary, so memory grows with the
         // number of events and samples.
         o.guardarDesfechos = true;
         return Ok();
       }},
      {"--seed", numero<std::uint32_t>(&Opcoes::semente, 0, UINT32_MAX)},
      {"--server-ports", arranjo<std::uint16_t>(&Opcoes::portasServidor, 1, 65535, "KA,EV,SM")},
      {"--unit-port", numero<std::uint16_t>(&Opcoes::portaLocal, 1, 65535)},
  };
  return kLeitores;
}

}  // namespace

// Reads the arguments left to right, stopping at the first error, and takes a value either as
// '--rate 50' or as '--rate=50'. Rules that involve several options, or a missing one, are checked
// after the loop, so the order of the options does not matter to them.
Resultado<Opcoes> LerOpcoes(int argc, const char* const* argv) {
  Opcoes o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Returns before the final checks, so help needs no --host. A bad option to the left of it is
    // still reported instead.
    if (arg == "--help" || arg == "-h") {
      o.ajuda = true;
      return o;
    }
    if (arg == "--json") {
      o.json = true;
      continue;
    }
    if (arg == "--quiet") {
      o.silencioso = true;
      continue;
    }
    std::string_view nome = arg;
    std::optional<std::string_view> valor;
    // Only the first '=' separates, so '--record=a=b' names the file 'a=b'. '--json=1' matched no
    // flag above and ends as an unknown option, since the table does not hold that name.
    if (const std::size_t igual = arg.find('='); igual != std::string_view::npos) {
      nome = arg.substr(0, igual);
      // '--bind=' yields a present but empty value, which keeps the next argument from being taken
      // as the value.
      valor = arg.substr(igual + 1);
    }
    const auto it = leitores().find(nome);
    if (it == leitores().end()) return Erro{fmt::format("unknown option '{}' (see --help)", arg)};
    if (!valor) {
      if (i + 1 >= argc) return Erro{fmt::format("{}: missing value", nome)};
      // Advances `i`, so the loop does not read the value again as an option. The argument is
      // taken as it is, even when it starts with dashes.
      valor = argv[++i];
    }
    if (auto r = it->second(nome, *valor, o); !r) return r.erro();
  }
  if (o.servidor.empty()) return Erro{"--host is required (the server's address)"};
  // The last unit is first + count - 1 and must fit the one-byte unit number: 200 with 56 ends at
  // 255 and passes, 200 with 57 is refused.
  if (o.primeiraUnidade + o.unidades > 256) {
    return Erro{fmt::format("--first-unit {} with --units {} goes past unit 255", o.primeiraUnidade, o.unidades)};
  }
  if (o.codigos.empty()) return Erro{"--codes: no code given"};
  // The run draws the kind modulo this sum, so zero would be a division by zero.
  if (o.mistura[0] + o.mistura[1] + o.mistura[2] + o.mistura[3] == 0) return Erro{"--mix: every share is zero"};
  // Only when neither limit was given. With --count alone there is no time limit; with both,
  // whichever is reached first ends the sending.
  if (!o.duracao && !o.total) o.duracao = std::chrono::seconds(10);
  return o;
}

// The ranges in this text are written out by hand; a changed bound or a new option in leitores has
// to be repeated here.
std::string TextoAjuda() {
  return R"(telvora-sim: simulates roadside units talking to a telvora receiving server.

Usage: telvora-sim --host ADDR [options]

Each unit first sends one keep-alive (so the server creates its tables),
then, after --warmup, the fleet sends new datagrams at --rate, spread over
the units in turn and over the kinds by --mix. Every event and sample
datagram waits --timeout for its acknowledgement on the unit's UDP port
10024 and is sent again, unchanged, up to --tries times in all. Each unit's
events and samples carry instants one second apart from --start, so none
repeats an earlier one unless it is a retransmission.

The server sends acknowledgements to port 10024 of the sender, so the
simulator cannot run on the server's own address: run it from another
machine or network namespace, or bind it to another local address (--bind).

Target and fleet:
  --host ADDR            server name or IP address (required)
  --bind ADDR            local address to send from and to receive
                         acknowledgements on (default: any)
  --units N              number of units, 1..256 (default 1)
  --first-unit U         number of the first unit (default 0); the units
                         are U .. U+N-1, at most 255
Traffic:
  --rate R               new datagrams per second, all units together
                         (default 100); retransmissions come on top
  --window N             no rate: each unit keeps up to N events and
                         samples waiting for their acknowledgement and
                         sends its next one as soon as one is settled, as
                         a unit sending its backlog after an outage does;
                         --count is shared out evenly over the units
  --duration S           stop sending new datagrams after S seconds
  --count N              stop after N new datagrams (default, when neither
                         is given: --duration 10)
  --mix K,E,S4,S8        shares of keep-alive, event, 4-lane and 8-lane
                         sample datagrams (default 1,1,4,4)
  --codes C[,C...]       event codes, used in turn (default 1); the server
                         stores only codes in its descriptions table
  --start "YYYY-MM-DD HH:MM:SS"
                         instant of each unit's first event and sample
                         (default: local time now); use a fresh one for a
                         second run against the same database
  --warmup MS            wait after the opening keep-alives (default 1000)
  --seed N               seed of the generated values (default 1)
Retransmission:
  --timeout MS           wait for an acknowledgement (default 2000)
  --tries K              sends of one datagram at most (default 3)
Malformed datagrams (sent once, never retransmitted):
  --malformed P          share of new datagrams sent malformed, 0..1
                         (default 0)
  --modes LIST           malformations to draw from, comma separated
                         (default all):
                           short      one byte shorter than the layout
                           header     wrong header byte, CRC resealed
                           crc        wrong CRC low byte
                           zero-date  day and month 0 (events, samples)
                           oversized  padded to 1100 bytes
Output:
  --quiet                no progress line (otherwise one a second, on
                         standard error)
  --json                 the summary as one JSON line on standard output
  --record FILE          one tab-separated line per event and sample:
                         outcome (acked, given-up), kind, unit, instant,
                         lanes or code, sends, malformation or "-"
For a stand-in server on other ports:
  --server-ports A,B,C   keep-alive, event and sample ports
                         (default 10024,10025,10026)
  --unit-port P          local port for acknowledgements (default 10024)

Exit status: 0 when every well-formed event and sample was acknowledged,
2 when some were not, 1 for a bad option or a socket that cannot be opened.
)";
}

}  // namespace telvora::sim

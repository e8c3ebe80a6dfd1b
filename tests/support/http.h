// A minimal HTTP/1.1 client for the tests of the status listener: one
// request per connection, the whole answer read until the server closes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace telvora::teste {

struct RespostaHttp {
  int status = 0;
  std::map<std::string, std::string> cabecalhos;  // names in lower case
  std::string corpo;
};

struct PedidoHttp {
  std::string metodo = "GET";
  std::string caminho = "/";
  std::string extra;  // further header lines, each ending in "\r\n"
};

// Connects to ip:porta (IPv4 or IPv6 text) and sends the request. `abrir`, when
// given, runs around the socket's creation (to open it in another network
// namespace). nullopt when the connection or the answer fails within
// `limite`. Sent from the address `origem` unless it is empty.
std::optional<RespostaHttp> PedirHttp(const std::string& ip, std::uint16_t porta, const PedidoHttp& pedido,
                                      const std::function<void(const std::function<void()>&)>& abrir = {},
                                      std::chrono::milliseconds limite = std::chrono::seconds(10),
                                      const std::string& origem = {});

// Clients that hold connections without ever finishing a request: from
// each of `origens` (IPv4 texts), `porOrigem` connections to ip:porta, each
// sending a request line and then one more header line every `intervalo`,
// never the blank line that ends the head. A connection the server closes
// is opened again at once. Runs on a thread of its own until destroyed.
class ClientesLentos {
 public:
  ClientesLentos(std::string ip, std::uint16_t porta, std::vector<std::string> origens, int porOrigem,
                 std::chrono::milliseconds intervalo);
  ~ClientesLentos();
  ClientesLentos(const ClientesLentos&) = delete;
  ClientesLentos& operator=(const ClientesLentos&) = delete;

  struct Estado {
    int abertas = 0;                             // connections open now
    std::chrono::milliseconds maisAntiga{0};     // how long the oldest open one has been open
    int fechadas = 0;                            // closed by the server
    std::chrono::milliseconds maisLonga{0};      // the longest a closed one had been open
    int linhas = 0;                              // header lines sent, all connections together
  };
  Estado Ler() const;

 private:
  struct Dados;
  std::unique_ptr<Dados> d_;
};

// The samples of a Prometheus text, "name{labels}" (as written) to value;
// comment lines are skipped.
std::map<std::string, double> LerAmostrasPrometheus(const std::string& texto);

// Runs a program and returns its exit status (-1 when it could not start)
// with standard output and error in `saida`; killed after `limite`. The
// child starts in the calling thread's network namespace.
int Executar(const std::vector<std::string>& argv, std::string& saida,
             std::chrono::milliseconds limite = std::chrono::seconds(60));

// Starts a program in the background, standard output and error to the file
// `saida`; its pid, or -1. The child starts in the calling thread's network
// namespace.
int Lancar(const std::vector<std::string>& argv, const std::string& saida);

// Whether `programa` is an executable on PATH.
bool NoPath(const std::string& programa);

}  // namespace telvora::teste

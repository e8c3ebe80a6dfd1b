// devdb: a small SQL Server stand-in that speaks TDS 7.4 on loopback, for
// tests and local development. It runs the statements telvora sends, with
// SQL Server's semantics and error numbers, and lets tests look inside.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace devdb {

struct Opcoes {
  std::string endereco = "127.0.0.1";
  std::uint16_t porta = 0;  // 0: an ephemeral port, see Servidor::Porta()
  std::string usuario = "telvora";
  std::string senha = "telvora-dev";
  std::string banco = "telvora";
  // Create RK3_Status and RK3_DescrOcorr (empty) at start, as a deployment has them.
  bool criarTabelasBase = true;
};

// One parameter of an RPC request, as it arrived.
struct Parametro {
  std::string nome;   // "@p1", or empty for positional
  std::string tipo;   // as declared on the wire: "bigint", "nvarchar(19)", "nvarchar(max)", ...
  bool nulo = false;
  std::string valor;  // integers in decimal, texts as UTF-8
};

// One request as the server received it.
struct Requisicao {
  int conexao = 0;              // a number per TCP connection, from 1
  bool rpc = false;             // RPC (sp_executesql) or a plain SQL batch
  std::string procedimento;     // "sp_executesql" for RPC (also when sent as procedure id 10)
  std::string texto;            // the statement text (the batch, or sp_executesql's @stmt)
  std::string declaracoes;      // sp_executesql's @params, e.g. "@p1 bigint,@p2 nvarchar(19)"
  std::vector<Parametro> parametros;  // the values after the declarations
};

// A table's content as text: one string per cell, nullopt for NULL.
// datetime columns print as "YYYY-MM-DD HH:MM:SS.mmm".
struct Tabela {
  std::vector<std::string> colunas;
  std::vector<std::vector<std::optional<std::string>>> linhas;
};

class Servidor {
 public:
  explicit Servidor(Opcoes opcoes = {});
  ~Servidor();  // stops and joins every thread
  Servidor(const Servidor&) = delete;
  Servidor& operator=(const Servidor&) = delete;

  // Binds and starts accepting. False (and a reason in erro) when the port cannot be bound.
  bool Iniciar(std::string* erro = nullptr);
  std::uint16_t Porta() const;
  const Opcoes& opcoes() const;

  // Runs T-SQL directly (setup, inspection), as a batch from an imaginary
  // connection; not logged as a request. Empty string on success, else the error text.
  std::string Executar(const std::string& sql);
  std::optional<Tabela> LerTabela(const std::string& nome) const;  // name in any letter case

  std::vector<Requisicao> Requisicoes() const;
  void LimparRequisicoes();

  // Fault injection.
  // The next `vezes` requests whose statement text contains `trecho`
  // (case-insensitive) fail with this SQL Server error instead of running.
  void FalharProximas(const std::string& trecho, int vezes, int numero, const std::string& mensagem);
  void Latencia(std::chrono::milliseconds atraso);   // added before each request is answered
  void RecusarLogins(bool recusar);                  // logins fail with error 18456
  void DerrubarConexoes();                           // closes every client connection now
  void PararDeEscutar();                             // closes the listening socket and every connection
  bool VoltarAEscutar();                             // listens again on the same port

  int ConexoesAbertas() const;  // client connections open right now
  int MaximoConexoes() const;   // the most open at once since start

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace devdb

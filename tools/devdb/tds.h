// The TDS 7.2-7.4 messages devdb reads (PRELOGIN, LOGIN7, SQL batch, RPC)
// and the token stream it answers with. Parsers take untrusted bytes and
// check every length before reading; none keeps a pointer into its input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devdb/devdb.h"
#include "motor.h"
#include "valor.h"

namespace devdb {

constexpr std::uint32_t kTds72 = 0x72090002;
constexpr std::uint32_t kTds74 = 0x74000004;
// What sys.dm_exec_connections shows for a TDS 8.0 connection. Its LOGIN7
// and LOGINACK still say 7.4: under TDS 8.0 the version is told by ALPN.
constexpr std::uint32_t kTds80 = 0x08000000;
// A TLS record's first byte, a handshake's: a TDS 8.0 client's first byte,
// where an older one's is a PRELOGIN packet's 0x12.
constexpr std::uint8_t kRegistroDeHandshake = 0x16;

// The ENCRYPTION values of PRELOGIN.
namespace cifra {
constexpr std::uint8_t kDesligada = 0x00;
constexpr std::uint8_t kLigada = 0x01;
constexpr std::uint8_t kNaoSuportada = 0x02;
constexpr std::uint8_t kExigida = 0x03;
}  // namespace cifra

// The client's ENCRYPTION value from its PRELOGIN message; "not supported"
// when it sends none; nullopt when the message is malformed or the value
// is none of the four.
std::optional<std::uint8_t> LerPreLogin(const std::vector<std::uint8_t>& dados);
// The server's ENCRYPTION answer to the client's value.
std::uint8_t CriptografiaDaResposta(Criptografia servidor, std::uint8_t cliente);
// What the two values make of the connection (the MS-TDS table); nullopt
// when one side insists on what the other cannot do, and the connection ends.
std::optional<Protecao> ProtecaoNegociada(std::uint8_t cliente, std::uint8_t servidor);
// The server's PRELOGIN answer: version, encryption, the default instance, MARS off.
std::vector<std::uint8_t> RespostaPreLogin(std::uint8_t criptografia);

struct Login {
  std::uint32_t versaoTds = 0;
  std::uint32_t tamanhoPacote = 0;
  std::string usuario, senha, banco, aplicacao, estacao;
  std::string idioma;  // the language the client asks for; empty: the login's own
  // Windows authentication (fIntSecurity): the SSPI field holds the
  // client's first token, usuario and senha stay empty.
  bool integrada = false;
  std::vector<std::uint8_t> sspi;
};
std::optional<Login> LerLogin7(const std::vector<std::uint8_t>& dados);

// The text of a SQL batch, after its ALL_HEADERS.
std::optional<std::string> LerLote(const std::vector<std::uint8_t>& dados);

struct ParametroRpc {
  std::string nome;  // "@stmt", or empty for a positional one
  std::string tipo;  // "bigint", "nvarchar(19)", "nvarchar(max)", "ntext", ...
  Valor valor;
};

struct Rpc {
  std::string procedimento;       // as sent, or the well-known name of a procedure id
  std::uint16_t idProcedimento = 0;  // 0 when sent by name
  std::vector<ParametroRpc> parametros;
};
// nullopt on success; else what could not be read.
std::optional<std::string> LerRpc(const std::vector<std::uint8_t>& dados, Rpc& rpc);

// DONE status bits.
constexpr std::uint16_t kDoneMais = 0x0001;
constexpr std::uint16_t kDoneErro = 0x0002;
constexpr std::uint16_t kDoneContagem = 0x0010;
constexpr std::uint16_t kDoneAtencao = 0x0020;

// Builds the token stream of one answer.
class Resposta {
 public:
  static constexpr std::uint8_t kDone = 0xFD;
  static constexpr std::uint8_t kDoneProc = 0xFE;
  static constexpr std::uint8_t kDoneEmProc = 0xFF;

  void MudancaDeBanco(std::string_view novo, std::string_view antigo);
  void MudancaDeIdioma(std::string_view novo);
  void MudancaDeTamanhoDePacote(std::uint32_t novo, std::uint32_t antigo);
  void MudancaDeColacao();
  void Informacao(int numero, std::string_view mensagem);
  void Erro(const ErroSql& erro, int linha = 1);
  void LoginAceito(std::uint32_t versaoTds);
  // SSPI (0xED): the server's token of a Windows login exchange.
  void Sspi(const std::vector<std::uint8_t>& token);
  void Colunas(const std::vector<ColunaResultado>& colunas);
  void Linha(const std::vector<ColunaResultado>& colunas, const std::vector<Valor>& valores);
  void Fim(std::uint8_t token, std::uint16_t status, std::uint16_t comando, std::uint64_t contagem);
  void StatusDeRetorno(std::int32_t status);
  // The value of an int OUTPUT parameter (sp_prepexec's handle).
  void ValorDeRetorno(std::string_view nome, std::int32_t valor);

  const std::vector<std::uint8_t>& bytes() const { return b_; }

 private:
  void u8(std::uint8_t v) { b_.push_back(v); }
  void u16(std::uint16_t v);
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  void bVarchar(std::string_view utf8);   // 1-byte length in UTF-16 units
  void usVarchar(std::string_view utf8);  // 2-byte length in UTF-16 units
  void mensagem(std::uint8_t token, int numero, int estado, int classe, std::string_view texto, int linha);
  std::size_t abrirTamanho();           // a 2-byte length filled in by fecharTamanho
  void fecharTamanho(std::size_t posicao);

  std::vector<std::uint8_t> b_;
};

}  // namespace devdb

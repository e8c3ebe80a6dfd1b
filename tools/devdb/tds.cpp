#include "tds.h"

#include <fmt/format.h>

#include "texto.h"

namespace devdb {
namespace {

// Reads little-endian fields from untrusted bytes; once a read runs past the
// end, every later read returns zeros and ok() stays false.
class Leitor {
 public:
  Leitor(const std::uint8_t* dados, std::size_t tamanho) : p_(dados), n_(tamanho) {}
  bool ok() const { return ok_; }
  // Gives 0 after a failed read, so a loop that runs while bytes remain also stops on malformed
  // input.
  std::size_t resta() const { return ok_ ? n_ - i_ : 0; }
  std::size_t posicao() const { return i_; }

  // Hands out the next n bytes in place and moves past them, or returns nullptr. The other reads
  // go through here, which keeps i_ <= n_; the test subtracts rather than adds, so a huge n from
  // the wire cannot overflow it.
  const std::uint8_t* bytes(std::size_t n) {
    if (!ok_ || n > n_ - i_) {
      ok_ = false;
      return nullptr;
    }
    const std::uint8_t* p = p_ + i_;
    i_ += n;
    return p;
  }
  // Builds the number from the last byte down: 34 12 gives 0x12, then 0x1234. A failed read skips
  // the loop and yields 0, so callers must check ok() before they take a 0 at face value.
  std::uint64_t inteiro(std::size_t n) {
    const std::uint8_t* p = bytes(n);
    std::uint64_t v = 0;
    for (std::size_t k = p ? n : 0; k > 0; --k) v = (v << 8) | p[k - 1];
    return v;
  }
  std::uint8_t u8() { return static_cast<std::uint8_t>(inteiro(1)); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(inteiro(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(inteiro(4)); }
  std::uint64_t u64() { return inteiro(8); }
  // The length is in UTF-16 code units, two bytes each, not in characters or bytes.
  std::string utf16(std::size_t unidades) {
    const std::uint8_t* p = bytes(unidades * 2);
    return p ? DeUtf16(p, unidades * 2) : std::string();
  }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
  std::size_t i_ = 0;
  bool ok_ = true;
};

// Wire data types (TYPE_INFO's first byte) that devdb reads or writes.
namespace tipo {
constexpr std::uint8_t kNulo = 0x1F;
// The fixed-length types, up to kDataHora, are followed directly by their value and so cannot
// express NULL.
constexpr std::uint8_t kInt1 = 0x30;
constexpr std::uint8_t kBit = 0x32;
constexpr std::uint8_t kInt2 = 0x34;
constexpr std::uint8_t kInt4 = 0x38;
constexpr std::uint8_t kInt8 = 0x7F;
constexpr std::uint8_t kDataHora = 0x3D;
// From here to kDataHoraN, a type is followed by its declared length, and each value by its own
// length byte, where 0 means NULL.
constexpr std::uint8_t kGuid = 0x24;
constexpr std::uint8_t kIntN = 0x26;
constexpr std::uint8_t kBitN = 0x68;
constexpr std::uint8_t kDataHoraN = 0x6F;
constexpr std::uint8_t kVarchar = 0xA7;
constexpr std::uint8_t kChar = 0xAF;
constexpr std::uint8_t kNVarchar = 0xE7;
constexpr std::uint8_t kNChar = 0xEF;
constexpr std::uint8_t kText = 0x23;
constexpr std::uint8_t kNText = 0x63;
}  // namespace tipo

// As the declared length of a character type, this marks the (max) form, whose values travel as
// PLP.
constexpr std::uint16_t kTamanhoMaxNoFio = 0xFFFF;
// Stands in place of a PLP total length to mean NULL; no chunks follow it.
constexpr std::uint64_t kPlpNulo = 0xFFFFFFFFFFFFFFFFull;
// SQL_Latin1_General_CP1_CI_AS: LCID 0x0409, case-insensitive, sort id 52.
constexpr std::uint8_t kColacao[5] = {0x09, 0x04, 0xD0, 0x00, 0x34};

// Skips ALL_HEADERS (TDS 7.2+): a 4-byte total length that counts itself.
bool pularCabecalhos(Leitor& l) {
  std::uint32_t total = l.u32();
  // Since the length counts its own 4 bytes, a smaller total is malformed and would make total - 4
  // wrap around. A truncated read gives 0 and is refused here too.
  if (total < 4) return false;
  l.bytes(total - 4);
  return l.ok();
}

// A value of PLP form (varchar(max), nvarchar(max)): total length, then
// chunks each with a 4-byte length, up to an empty chunk.
std::optional<std::vector<std::uint8_t>> lerPlp(Leitor& l, bool& nulo) {
  // The total only tells NULL apart; the size of the result comes from the chunks.
  std::uint64_t total = l.u64();
  nulo = total == kPlpNulo;
  std::vector<std::uint8_t> dados;
  if (nulo) return dados;
  for (;;) {
    std::uint32_t pedaco = l.u32();
    // Must come before the test for an empty chunk: a read past the end also returns 0 and would
    // pass for a proper terminator.
    if (!l.ok()) return std::nullopt;
    if (pedaco == 0) return dados;
    const std::uint8_t* p = l.bytes(pedaco);
    if (!p) return std::nullopt;
    dados.insert(dados.end(), p, p + pedaco);
  }
}

// Widens a little-endian field of 1 to 8 bytes to a signed 64-bit value. Flipping the sign bit and
// subtracting it extends the sign: for two bytes, 0xFFFE becomes 0x7FFE, and minus 0x8000 that is
// -2.
std::int64_t comSinal(std::uint64_t v, std::size_t bytes) {
  if (bytes == 1) return static_cast<std::int64_t>(v);  // tinyint is unsigned
  if (bytes >= 8) return static_cast<std::int64_t>(v);
  std::uint64_t sinal = std::uint64_t{1} << (bytes * 8 - 1);
  return static_cast<std::int64_t>((v ^ sinal) - sinal);
}

const char* nomeInteiro(std::size_t bytes) {
  switch (bytes) {
    case 1: return "tinyint";
    case 2: return "smallint";
    case 4: return "int";
    default: return "bigint";
  }
}

// Reads one RPC parameter: name, status, type, then a layout that depends on the type. Returns
// nullopt on success, else an error text, in which case p may be half filled. p.tipo receives the
// type as T-SQL would write it, such as "nvarchar(50)". Most reads in the switch are not checked
// one by one, as ok() stays false after a failure and is tested at the end.
std::optional<std::string> lerParametro(Leitor& l, ParametroRpc& p) {
  p.nome = l.utf16(l.u8());
  l.u8();  // status flags: by-reference output values are not returned
  std::uint8_t t = l.u8();
  // Tested before the switch, or a truncated message would be reported as unsupported type 0x00.
  if (!l.ok()) return "truncated parameter";
  auto inteiro = [&](std::size_t bytes) {
    p.tipo = nomeInteiro(bytes);
    p.valor = comSinal(l.inteiro(bytes), bytes);
  };
  switch (t) {
    case tipo::kNulo:
      p.tipo = "null";
      p.valor = std::monostate{};
      break;
    case tipo::kInt1: inteiro(1); break;
    case tipo::kInt2: inteiro(2); break;
    case tipo::kInt4: inteiro(4); break;
    case tipo::kInt8: inteiro(8); break;
    case tipo::kBit:
      p.tipo = "bit";
      p.valor = std::int64_t{l.u8() != 0};
      break;
    case tipo::kIntN:
    case tipo::kBitN: {
      // The first length belongs to the declared type, the second to this value. With kIntN, 04 04
      // 2A 00 00 00 is the int 42, and 04 00 is a NULL that still has type int.
      std::size_t maximo = l.u8();
      std::size_t tamanho = l.u8();
      if (t == tipo::kBitN) {
        p.tipo = "bit";
      } else {
        if (maximo != 1 && maximo != 2 && maximo != 4 && maximo != 8) return "bad integer length";
        // Named after the declared length, not the value's, so that a NULL keeps its type.
        p.tipo = nomeInteiro(maximo);
      }
      if (tamanho == 0) {
        p.valor = std::monostate{};
      } else {
        if (tamanho > maximo) return "bad integer length";
        std::uint64_t v = l.inteiro(tamanho);
        p.valor = t == tipo::kBitN ? std::int64_t{v != 0} : comSinal(v, tamanho);
      }
      break;
    }
    case tipo::kDataHora:
    case tipo::kDataHoraN: {
      std::size_t tamanho = 8;
      if (t == tipo::kDataHoraN) {
        // The declared length is skipped; the value's own length decides between NULL, datetime
        // and refusal.
        l.u8();
        tamanho = l.u8();
      }
      p.tipo = "datetime";
      if (tamanho == 0) {
        p.valor = std::monostate{};
      } else if (tamanho == 8) {
        // Days since 1900-01-01, signed because earlier dates are negative. They precede the time
        // of day on the wire, so they are read in a statement of their own.
        auto dias = static_cast<std::int32_t>(l.u32());
        p.valor = DataHora{dias, l.u32()};
      } else {
        return "smalldatetime parameters are not supported";
      }
      break;
    }
    case tipo::kGuid: {
      l.u8();
      std::size_t tamanho = l.u8();
      p.tipo = "uniqueidentifier";
      if (tamanho == 0) {
        p.valor = std::monostate{};
      } else {
        // The bytes are kept in wire order, and Linha sends a Guid back in the same order.
        const std::uint8_t* b = l.bytes(16);
        if (tamanho != 16 || !b) return "bad uniqueidentifier length";
        Guid g;
        std::copy(b, b + 16, g.begin());
        p.valor = g;
      }
      break;
    }
    case tipo::kNVarchar:
    case tipo::kNChar:
    case tipo::kVarchar:
    case tipo::kChar: {
      const bool largo = t == tipo::kNVarchar || t == tipo::kNChar;
      const char* nome = t == tipo::kNVarchar ? "nvarchar" : t == tipo::kNChar ? "nchar" : t == tipo::kVarchar ? "varchar" : "char";
      std::uint16_t maximo = l.u16();
      // The client's collation is skipped: single-byte text is decoded as Latin-1 whatever it
      // says.
      l.bytes(sizeof kColacao);
      std::vector<std::uint8_t> dados;
      bool nulo = false;
      if (maximo == kTamanhoMaxNoFio) {
        p.tipo = fmt::format("{}(max)", nome);
        auto plp = lerPlp(l, nulo);
        if (!plp) return "truncated PLP value";
        dados = std::move(*plp);
      } else {
        // The wire gives the declared length in bytes, so it is halved for the two-byte types: 100
        // is nvarchar(50) but varchar(100).
        p.tipo = fmt::format("{}({})", nome, largo ? maximo / 2 : maximo);
        std::uint16_t tamanho = l.u16();
        // 0xFFFF is NULL, while 0 is an empty string; the two must stay distinct.
        nulo = tamanho == 0xFFFF;
        if (!nulo) {
          const std::uint8_t* b = l.bytes(tamanho);
          // A failed read leaves dados empty for now; the ok() test after the switch turns it into
          // an error.
          if (b) dados.assign(b, b + tamanho);
        }
      }
      if (nulo)
        p.valor = std::monostate{};
      else
        p.valor = largo ? DeUtf16(dados.data(), dados.size()) : DeLatin1(dados.data(), dados.size());
      break;
    }
    case tipo::kText:
    case tipo::kNText: {
      p.tipo = t == tipo::kNText ? "ntext" : "text";
      // The old large types have a 4-byte declared length, which is skipped, and a 4-byte value
      // length where 0xFFFFFFFF means NULL.
      l.u32();
      l.bytes(sizeof kColacao);
      std::uint32_t tamanho = l.u32();
      if (tamanho == 0xFFFFFFFF) {
        p.valor = std::monostate{};
      } else {
        const std::uint8_t* b = l.bytes(tamanho);
        if (b) p.valor = t == tipo::kNText ? DeUtf16(b, tamanho) : DeLatin1(b, tamanho);
      }
      break;
    }
    default:
      return fmt::format("parameter type 0x{:02X} is not supported", t);
  }
  if (!l.ok()) return "truncated parameter";
  return std::nullopt;
}

// Maps the numeric id a client may send instead of a name. The id is the index, so the order of
// the table matters: 10 is sp_executesql. Id 0 and ids past the end give an empty name.
const char* procedimentoConhecido(std::uint16_t id) {
  static constexpr const char* kNomes[] = {
      "",           "sp_cursor",     "sp_cursoropen",  "sp_cursorprepare", "sp_cursorexecute",
      "sp_cursorprepexec", "sp_cursorunprepare", "sp_cursorfetch", "sp_cursoroption", "sp_cursorclose",
      "sp_executesql", "sp_prepare",  "sp_execute",     "sp_prepexec",      "sp_prepexecrpc",
      "sp_unprepare"};
  return id < std::size(kNomes) ? kNomes[id] : "";
}

}  // namespace

// Returns the client's encryption byte, or nullopt if the message is malformed. A client that
// sends no encryption option counts as kNaoSuportada; if the option is repeated, the last one
// wins.
std::optional<std::uint8_t> LerPreLogin(const std::vector<std::uint8_t>& dados) {
  // Option headers (token, big-endian offset and length) up to 0xFF, then the data.
  std::optional<std::uint8_t> criptografia = cifra::kNaoSuportada;
  for (std::size_t i = 0;; i += 5) {
    if (i >= dados.size()) return std::nullopt;
    // The terminator is a single byte, so it is tested before a whole 5-byte header is required.
    if (dados[i] == 0xFF) return criptografia;
    if (i + 5 > dados.size()) return std::nullopt;
    const std::size_t deslocamento = (std::size_t{dados[i + 1]} << 8) | dados[i + 2];
    const std::size_t tamanho = (std::size_t{dados[i + 3]} << 8) | dados[i + 4];
    // Checked for every option, even those whose data is ignored, so one bad range rejects the
    // message.
    if (deslocamento + tamanho > dados.size()) return std::nullopt;
    if (dados[i] != 0x01) continue;
    if (tamanho < 1 || dados[deslocamento] > cifra::kExigida) return std::nullopt;
    criptografia = dados[deslocamento];
  }
}

std::uint8_t CriptografiaDaResposta(Criptografia servidor, std::uint8_t cliente) {
  switch (servidor) {
    case Criptografia::NaoSuportada: return cifra::kNaoSuportada;
    case Criptografia::Desligada:
      return cliente == cifra::kLigada || cliente == cifra::kExigida ? cifra::kLigada : cliente;
    case Criptografia::Ligada: return cifra::kLigada;
    case Criptografia::Exigida:
    case Criptografia::Estrita: return cifra::kExigida;
  }
  return cifra::kNaoSuportada;
}

// Works out what both sides will do from the client's byte and the byte answered to it; nullopt
// means they cannot agree. Off on both sides still protects the login. For example, a client
// sending off to a server set to Ligada is answered kLigada and gets Tudo, while a client without
// encryption facing kExigida gets nullopt.
std::optional<Protecao> ProtecaoNegociada(std::uint8_t cliente, std::uint8_t servidor) {
  const bool clienteCifra = cliente != cifra::kNaoSuportada;
  const bool clienteExige = cliente == cifra::kLigada || cliente == cifra::kExigida;
  switch (servidor) {
    case cifra::kNaoSuportada:
      if (clienteExige) return std::nullopt;
      return Protecao::Nenhuma;
    case cifra::kDesligada:
      if (!clienteCifra) return Protecao::Nenhuma;
      return clienteExige ? Protecao::Tudo : Protecao::Login;
    default:
      if (!clienteCifra) return std::nullopt;
      return Protecao::Tudo;
  }
}

std::vector<std::uint8_t> RespostaPreLogin(std::uint8_t criptografia) {
  struct Opcao {
    std::uint8_t tipo;
    std::vector<std::uint8_t> dados;
  };
  const Opcao opcoes[] = {
      {0x00, {16, 0, 0x07, 0xD0, 0, 0}},  // VERSION 16.0.2000
      {0x01, {criptografia}},             // ENCRYPTION
      {0x02, {0x00}},                     // INSTOPT: the default instance
      {0x03, {}},                         // THREADID
      {0x04, {0x00}},                     // MARS: off
  };
  std::vector<std::uint8_t> b;
  // Data starts after five 5-byte headers and the terminator, at offset 26. The version takes 26
  // to 31, encryption is at 32, the instance at 33; the empty THREADID and MARS both get offset
  // 34, and the message is 35 bytes long.
  std::size_t deslocamento = std::size(opcoes) * 5 + 1;
  for (const auto& o : opcoes) {
    // Offset and length are big-endian here. The length's high byte is fixed at 0, so an option's
    // data must stay under 256 bytes.
    b.insert(b.end(), {o.tipo, static_cast<std::uint8_t>(deslocamento >> 8), static_cast<std::uint8_t>(deslocamento),
                       0, static_cast<std::uint8_t>(o.dados.size())});
    deslocamento += o.dados.size();
  }
  b.push_back(0xFF);
  for (const auto& o : opcoes) b.insert(b.end(), o.dados.begin(), o.dados.end());
  return b;
}

// Decodes the login record, or returns nullopt if it is too short or a field it uses points
// outside it. Offsets count from the start of dados.
std::optional<Login> LerLogin7(const std::vector<std::uint8_t>& dados) {
  Leitor l(dados.data(), dados.size());
  Login login;
  l.u32();
  login.versaoTds = l.u32();
  login.tamanhoPacote = l.u32();
  // 94 bytes is the fixed part. The direct accesses below, up to the long SSPI length at 90 to 93,
  // rely on this test.
  if (!l.ok() || dados.size() < 94) return std::nullopt;
  // The variable part: (offset, length in UTF-16 units) pairs from byte 36.
  auto campo = [&](std::size_t indice, bool senha = false) -> std::optional<std::string> {
    // Each pair takes 4 bytes, so index 8, the database, is at 36 + 32 = 68.
    Leitor f(dados.data() + 36 + indice * 4, 4);
    std::size_t inicio = f.u16(), unidades = f.u16();
    if (inicio + unidades * 2 > dados.size()) return std::nullopt;
    std::vector<std::uint8_t> bytes(dados.begin() + static_cast<std::ptrdiff_t>(inicio),
                                    dados.begin() + static_cast<std::ptrdiff_t>(inicio + unidades * 2));
    if (senha)  // each byte: nibbles swapped, then XOR 0xA5
      for (auto& b : bytes) {
        // Undoes the client's two steps in reverse order, so the XOR must come first. The letter
        // a, 0x61, arrives as 0xB3; the XOR gives 0x16 and the swap 0x61.
        b ^= 0xA5;
        b = static_cast<std::uint8_t>((b >> 4) | (b << 4));
      }
    return DeUtf16(bytes.data(), bytes.size());
  };
  auto estacao = campo(0), usuario = campo(1), senha = campo(2, true), aplicacao = campo(3), idioma = campo(7),
       banco = campo(8);
  if (!estacao || !usuario || !senha || !aplicacao || !idioma || !banco) return std::nullopt;
  login.idioma = *idioma;
  login.estacao = *estacao;
  login.usuario = *usuario;
  login.senha = *senha;
  login.aplicacao = *aplicacao;
  login.banco = *banco;
  // OptionFlags2 bit fIntSecurity; the SSPI field: offset and length in
  // bytes at 78, the long length at 90 when the short one is 0xFFFF.
  login.integrada = dados[25] & 0x80;
  if (login.integrada) {
    Leitor f(dados.data() + 78, 4);
    const std::size_t inicio = f.u16();
    std::size_t tamanho = f.u16();
    if (tamanho == 0xFFFF) tamanho = Leitor(dados.data() + 90, 4).u32();
    // The length can be a full 32-bit number, so it is compared with what remains after inicio
    // rather than added to it.
    if (inicio > dados.size() || tamanho > dados.size() - inicio) return std::nullopt;
    login.sspi.assign(dados.begin() + static_cast<std::ptrdiff_t>(inicio),
                      dados.begin() + static_cast<std::ptrdiff_t>(inicio + tamanho));
  }
  return login;
}

// Whatever follows the headers is the SQL text in UTF-16; it has no length of its own. nullopt
// means malformed headers.
std::optional<std::string> LerLote(const std::vector<std::uint8_t>& dados) {
  Leitor l(dados.data(), dados.size());
  if (!pularCabecalhos(l)) return std::nullopt;
  std::size_t inicio = l.posicao();
  return DeUtf16(dados.data() + inicio, dados.size() - inicio);
}

// Fills rpc and returns nullopt, or returns an error text with rpc possibly half filled.
// Parameters have no count on the wire: they are read until the bytes run out.
std::optional<std::string> LerRpc(const std::vector<std::uint8_t>& dados, Rpc& rpc) {
  Leitor l(dados.data(), dados.size());
  if (!pularCabecalhos(l)) return "malformed ALL_HEADERS";
  std::uint16_t tamanhoNome = l.u16();
  // In place of a name length, 0xFFFF announces a 2-byte procedure id. An id without a known name
  // leaves procedimento empty, so idProcedimento is what identifies it.
  if (tamanhoNome == 0xFFFF) {
    rpc.idProcedimento = l.u16();
    rpc.procedimento = procedimentoConhecido(rpc.idProcedimento);
  } else {
    rpc.procedimento = l.utf16(tamanhoNome);
  }
  l.u16();  // option flags
  if (!l.ok()) return "truncated RPC header";
  while (l.resta() > 0) {
    const std::uint8_t* proximo = dados.data() + l.posicao();
    // Peeks without consuming. These bytes separate RPCs in one request and would otherwise be
    // taken for the length of a parameter's name.
    if (*proximo == 0xFF || *proximo == 0x80) return "more than one RPC in a request is not supported";
    ParametroRpc p;
    if (auto erro = lerParametro(l, p)) return erro;
    rpc.parametros.push_back(std::move(p));
  }
  return std::nullopt;
}

// Low byte first: 0x1234 goes out as 34 12. u32 and u64 send their low half first through this, so
// they are little-endian as well.
void Resposta::u16(std::uint16_t v) {
  u8(static_cast<std::uint8_t>(v));
  u8(static_cast<std::uint8_t>(v >> 8));
}
void Resposta::u32(std::uint32_t v) {
  u16(static_cast<std::uint16_t>(v));
  u16(static_cast<std::uint16_t>(v >> 16));
}
void Resposta::u64(std::uint64_t v) {
  u32(static_cast<std::uint32_t>(v));
  u32(static_cast<std::uint32_t>(v >> 32));
}

// Text with a one-byte count of UTF-16 units. Longer text is cut to 255 units (510 bytes) so that
// the count and the bytes written agree.
void Resposta::bVarchar(std::string_view utf8) {
  std::vector<std::uint8_t> t;
  AcrescentarUtf16(t, utf8);
  if (t.size() > 510) t.resize(510);
  u8(static_cast<std::uint8_t>(t.size() / 2));
  b_.insert(b_.end(), t.begin(), t.end());
}

// Like bVarchar with a two-byte count, cut at 0xFFFE units.
void Resposta::usVarchar(std::string_view utf8) {
  std::vector<std::uint8_t> t;
  AcrescentarUtf16(t, utf8);
  if (t.size() > 2 * 0xFFFE) t.resize(2 * 0xFFFE);
  u16(static_cast<std::uint16_t>(t.size() / 2));
  b_.insert(b_.end(), t.begin(), t.end());
}

// Reserves a token's 2-byte length, unknown until the body is written. Returns an index into b_,
// which stays valid while the buffer grows; pass it to fecharTamanho once the body is complete.
std::size_t Resposta::abrirTamanho() {
  std::size_t posicao = b_.size();
  u16(0);
  return posicao;
}

void Resposta::fecharTamanho(std::size_t posicao) {
  // The length leaves out its own two bytes. A database change from a to b has a body of 1 + 3 + 3
  // bytes, so 07 00 is stored. Only 16 bits are written, so a body must stay below 65536 bytes.
  std::size_t tamanho = b_.size() - posicao - 2;
  b_[posicao] = static_cast<std::uint8_t>(tamanho);
  b_[posicao + 1] = static_cast<std::uint8_t>(tamanho >> 8);
}

// ENVCHANGE: 0xE3, length, type, new value, old value.
void Resposta::MudancaDeBanco(std::string_view novo, std::string_view antigo) {
  u8(0xE3);
  auto p = abrirTamanho();
  u8(1);
  bVarchar(novo);
  bVarchar(antigo);
  fecharTamanho(p);
}

void Resposta::MudancaDeIdioma(std::string_view novo) {
  u8(0xE3);
  auto p = abrirTamanho();
  u8(2);
  bVarchar(novo);
  // The old value is sent empty, but its length byte must still be there.
  bVarchar("");
  fecharTamanho(p);
}

void Resposta::MudancaDeTamanhoDePacote(std::uint32_t novo, std::uint32_t antigo) {
  u8(0xE3);
  auto p = abrirTamanho();
  u8(4);
  // Packet sizes travel as decimal text, not as binary numbers.
  bVarchar(std::to_string(novo));
  bVarchar(std::to_string(antigo));
  fecharTamanho(p);
}

void Resposta::MudancaDeColacao() {
  u8(0xE3);
  auto p = abrirTamanho();
  u8(7);
  // A collation is raw bytes with a byte count, so bVarchar, which converts text and counts UTF-16
  // units, does not fit. The 0 further down is the empty old value.
  u8(sizeof kColacao);
  b_.insert(b_.end(), std::begin(kColacao), std::end(kColacao));
  u8(0);
  fecharTamanho(p);
}

// ERROR (0xAA) and INFO (0xAB): number, state, class, text, server, procedure, line.
void Resposta::mensagem(std::uint8_t token, int numero, int estado, int classe, std::string_view texto,
                        int linha) {
  u8(token);
  auto p = abrirTamanho();
  u32(static_cast<std::uint32_t>(numero));
  u8(static_cast<std::uint8_t>(estado));
  u8(static_cast<std::uint8_t>(classe));
  usVarchar(texto);
  bVarchar("devdb");
  bVarchar("");
  u32(static_cast<std::uint32_t>(linha));
  fecharTamanho(p);
}

void Resposta::Informacao(int numero, std::string_view texto) { mensagem(0xAB, numero, 1, 0, texto, 0); }

void Resposta::Erro(const ErroSql& erro, int linha) {
  mensagem(0xAA, erro.numero, erro.estado, erro.classe, erro.mensagem, linha);
}

// Confirms the login with the given TDS version, so 0x74000004 is sent as 74 00 00 04.
void Resposta::LoginAceito(std::uint32_t versaoTds) {
  u8(0xAD);
  auto p = abrirTamanho();
  u8(1);  // interface: T-SQL
  // The version goes big-endian here, unlike everywhere else.
  for (int deslocamento = 24; deslocamento >= 0; deslocamento -= 8)
    u8(static_cast<std::uint8_t>(versaoTds >> deslocamento));
  bVarchar("devdb");
  // The same 16.0.2000 that RespostaPreLogin reports (0x07D0 is 2000); change both together.
  b_.insert(b_.end(), {16, 0, 0x07, 0xD0});
  fecharTamanho(p);
}

void Resposta::Sspi(const std::vector<std::uint8_t>& token) {
  u8(0xED);
  // The token's size is known beforehand, so its length is written directly instead of being
  // reserved and filled in.
  u16(static_cast<std::uint16_t>(token.size()));
  b_.insert(b_.end(), token.begin(), token.end());
}

namespace {

// How a column type goes on the wire.
enum class Forma { Inteiro4, Inteiro8, Texto, TextoMax, DataHora, Guid };

// Both Colunas and Linha choose their layout through this function, which keeps the announced type
// and the row bytes in step. Every text type is sent as Unicode, so a varchar reaches the client
// as nvarchar. Above 4000 characters the two-byte form would pass the 8000-byte limit of a sized
// nvarchar, so varchar(5000) is sent as nvarchar(max).
Forma formaDe(const TipoColuna& t) {
  switch (t.tipo) {
    case Tipo::Int: return Forma::Inteiro4;
    case Tipo::BigInt: return Forma::Inteiro8;
    case Tipo::VarChar:
    case Tipo::NVarChar: return t.tamanho == kTamanhoMax || t.tamanho > 4000 ? Forma::TextoMax : Forma::Texto;
    case Tipo::Text:
    case Tipo::NText: return Forma::TextoMax;
    case Tipo::DateTime: return Forma::DataHora;
    case Tipo::UniqueIdentifier: return Forma::Guid;
  }
  return Forma::TextoMax;
}

}  // namespace

// Announces the columns of a result set, with types that determine how the client parses each
// following row. Numbers and dates use the nullable wire types, whose values carry a length, even
// when the column itself is not nullable.
void Resposta::Colunas(const std::vector<ColunaResultado>& colunas) {
  u8(0x81);
  u16(static_cast<std::uint16_t>(colunas.size()));
  for (const auto& c : colunas) {
    u32(0);                             // user type
    u16(c.nulo ? 0x0009 : 0x0008);      // nullable, updatable
    switch (formaDe(c.tipo)) {
      case Forma::Inteiro4: u8(tipo::kIntN); u8(4); break;
      case Forma::Inteiro8: u8(tipo::kIntN); u8(8); break;
      case Forma::Texto:
      case Forma::TextoMax:
        u8(tipo::kNVarchar);
        // The length is in bytes: a column of 50 characters is declared as 100. TextoMax sends the
        // (max) marker instead.
        u16(formaDe(c.tipo) == Forma::Texto ? static_cast<std::uint16_t>(c.tipo.tamanho * 2) : kTamanhoMaxNoFio);
        b_.insert(b_.end(), std::begin(kColacao), std::end(kColacao));
        break;
      case Forma::DataHora: u8(tipo::kDataHoraN); u8(8); break;
      case Forma::Guid: u8(tipo::kGuid); u8(16); break;
    }
    bVarchar(c.nome);
  }
}

// Writes one row. valores must hold at least one value per column, in column order, and each
// non-null value must be of the kind its column's form expects, since std::get throws on a
// mismatch.
void Resposta::Linha(const std::vector<ColunaResultado>& colunas, const std::vector<Valor>& valores) {
  u8(0xD1);
  for (std::size_t i = 0; i < colunas.size(); ++i) {
    const Valor& v = valores[i];
    const Forma forma = formaDe(colunas[i].tipo);
    if (EhNulo(v)) {
      // NULL has a marker per form: 0xFFFF for sized text, the PLP marker for (max) text, and
      // length 0 for the rest. Text cannot use 0, which is the empty string.
      if (forma == Forma::Texto) u16(0xFFFF);
      else if (forma == Forma::TextoMax) u64(kPlpNulo);
      else u8(0);
      continue;
    }
    switch (forma) {
      case Forma::Inteiro4:
        u8(4);
        u32(static_cast<std::uint32_t>(std::get<std::int64_t>(v)));
        break;
      case Forma::Inteiro8:
        u8(8);
        u64(static_cast<std::uint64_t>(std::get<std::int64_t>(v)));
        break;
      case Forma::Texto:
      case Forma::TextoMax: {
        std::vector<std::uint8_t> t;
        AcrescentarUtf16(t, *TextoDeValor(v));
        if (forma == Forma::Texto) {
          u16(static_cast<std::uint16_t>(t.size()));
        } else {
          u64(t.size());
          // The whole text goes out as one chunk, closed by the zero length below. An empty text
          // must skip the chunk, as its zero length would already be the terminator and the next
          // one would be read as row data. The two letters ab give total 4, chunk length 4, four
          // bytes, then 0.
          if (!t.empty()) u32(static_cast<std::uint32_t>(t.size()));
        }
        b_.insert(b_.end(), t.begin(), t.end());
        if (forma == Forma::TextoMax) u32(0);
        break;
      }
      case Forma::DataHora: {
        const auto& d = std::get<DataHora>(v);
        u8(8);
        u32(static_cast<std::uint32_t>(d.dias));
        u32(d.ticks);
        break;
      }
      case Forma::Guid: {
        const auto& g = std::get<Guid>(v);
        u8(16);
        b_.insert(b_.end(), g.begin(), g.end());
        break;
      }
    }
  }
}

// Writes a completion token of 13 bytes; the caller supplies the token byte and the status bits.
// The row count takes 8 bytes, as in TDS 7.2 and later.
void Resposta::Fim(std::uint8_t token, std::uint16_t status, std::uint16_t comando, std::uint64_t contagem) {
  u8(token);
  u16(status);
  u16(comando);
  u64(contagem);
}

// Returns an output parameter to the client, always as a non-null int.
void Resposta::ValorDeRetorno(std::string_view nome, std::int32_t valor) {
  u8(0xAC);
  u16(0);  // ordinal
  bVarchar(nome);
  u8(0x01);  // an output parameter
  u32(0);    // user type
  u16(0);    // flags
  u8(tipo::kIntN);
  // First the declared length of the type, then the length of this value.
  u8(4);
  u8(4);
  u32(static_cast<std::uint32_t>(valor));
}

// This token has a fixed size, so no length precedes the value.
void Resposta::StatusDeRetorno(std::int32_t status) {
  u8(0x79);
  u32(static_cast<std::uint32_t>(status));
}

}  // namespace devdb

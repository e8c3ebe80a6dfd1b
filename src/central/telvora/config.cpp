#include "telvora/config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "telvora/logger.h"
#include "telvora/utf8.h"

namespace telvora {

namespace {

using Variaveis = std::map<std::string, std::string>;

constexpr char32_t kSubstituto = 0xFFFD;

struct Caractere {
  char32_t codigo;      // kSubstituto for a byte that is not part of valid UTF-8
  std::size_t tamanho;  // bytes taken; 1 for an invalid byte
};

// Each byte of a broken sequence counts as one invalid byte.
Caractere decodificar(std::string_view s, std::size_t pos) {
  const SequenciaUtf8 q = LerSequenciaUtf8(s.substr(pos));
  if (q.tamanho < 0) return {kSubstituto, 1};
  return {q.codigo, static_cast<std::size_t>(q.tamanho)};
}

// Unicode White_Space, line feed included.
bool espacoBranco(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// White space without the line feed and the rarer Unicode spaces.
bool branco(char32_t c) {
  return c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == ' ' || c == 0x85 || c == 0xA0;
}

// The ASCII blanks, the only ones dropped from the end of a key.
bool brancoAscii(unsigned char b) { return branco(b) && b < 0x80; }

// Key bytes are judged one by one as Latin-1 characters: letters and digits
// in that reading (ª µ º and À..ÿ but × ÷, the superscript digits and the
// fractions), "_" and ".".
bool byteDeChave(unsigned char b) {
  if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9')) return true;
  switch (b) {
    case '_': case '.': case 0xAA: case 0xB2: case 0xB3: case 0xB5: case 0xB9: case 0xBA:
      return true;
    default:
      return (b >= 0xBC && b <= 0xBE) || (b >= 0xC0 && b != 0xD7 && b != 0xF7);
  }
}

std::size_t pular(std::string_view s, std::size_t pos, bool (*conjunto)(char32_t)) {
  while (pos < s.size()) {
    const Caractere c = decodificar(s, pos);
    if (!conjunto(c.codigo)) break;
    pos += c.tamanho;
  }
  return pos;
}

// Length of the blank that ends right before `fim` in valid UTF-8, or 0.
std::size_t brancoAntes(std::string_view s, std::size_t fim) {
  if (fim >= 1 && brancoAscii(static_cast<unsigned char>(s[fim - 1]))) return 1;
  if (fim >= 2 && s[fim - 2] == '\xC2' && (s[fim - 1] == '\x85' || s[fim - 1] == '\xA0'))
    return 2;
  return 0;
}

std::string trocarUtf8Invalido(std::string_view s) {
  std::string saida;
  saida.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    const Caractere c = decodificar(s, pos);
    if (c.codigo == kSubstituto && c.tamanho == 1)
      saida += kSubstitutoUtf8;
    else
      saida += s.substr(pos, c.tamanho);
    pos += c.tamanho;
  }
  return saida;
}

bool caractereDeNome(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// What one value may grow to through its references. Each reference may
// name a value that grew the same way, so a few dozen lines of "A=$A$A"
// would otherwise ask for gigabytes; no setting comes near this.
constexpr std::size_t kMaxValorExpandido = 64 * 1024;

// "$NAME", "${NAME}", "$(NAME" and their halves become the value an earlier
// statement gave NAME; a backslash before "$" keeps the reference as written.
// Replaced text is not scanned again. Empty when the result would pass
// kMaxValorExpandido.
std::optional<std::string> expandir(std::string_view s, const Variaveis& anteriores) {
  std::string saida;
  saida.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    const bool cancelada = s[pos] == '\\' && pos + 1 < s.size() && s[pos + 1] == '$';
    if (!cancelada && s[pos] != '$') {
      saida += s[pos++];
      continue;
    }
    std::size_t fim = pos + (cancelada ? 2 : 1);
    if (fim < s.size() && s[fim] == '(') ++fim;
    if (fim < s.size() && s[fim] == '{') ++fim;
    const std::size_t inicioNome = fim;
    while (fim < s.size() && caractereDeNome(s[fim])) ++fim;
    const std::string_view nome = s.substr(inicioNome, fim - inicioNome);
    if (fim < s.size() && s[fim] == '}') ++fim;
    if (cancelada) {
      saida += s.substr(pos + 1, fim - pos - 1);
    } else if (nome.empty()) {
      saida += s.substr(pos, fim - pos);
    } else if (auto it = anteriores.find(std::string(nome)); it != anteriores.end()) {
      if (saida.size() + it->second.size() > kMaxValorExpandido) return std::nullopt;
      saida += it->second;
    }
    pos = fim;
  }
  return saida;
}

// The backslash escapes of a double-quoted value. "\$" survives for expandir.
std::string desfazerEscapes(std::string_view s) {
  std::string saida;
  saida.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size(); ++pos) {
    if (s[pos] != '\\' || pos + 1 == s.size()) {
      saida += s[pos];
      continue;
    }
    const char c = s[++pos];
    if (c == 'n')
      saida += '\n';
    else if (c == 'r')
      saida += '\r';
    else if (c == '$')
      saida += "\\$";
    else
      saida += c;
  }
  return saida;
}

std::string normalizarFimDeLinha(const std::string& texto) {
  std::string saida;
  saida.reserve(texto.size());
  for (std::size_t pos = 0; pos < texto.size(); ++pos) {
    if (texto[pos] == '\r' && pos + 1 < texto.size() && texto[pos + 1] == '\n') continue;
    saida += texto[pos];
  }
  return saida;
}

// Reads the statements of one .env text. `pos` always points at the first
// byte not yet read.
class LeitorDotEnv {
 public:
  explicit LeitorDotEnv(std::string_view texto) : t(texto) {}

  Resultado<Variaveis> lerTudo() {
    Variaveis vars;
    for (;;) {
      if (!inicioDeDeclaracao()) return vars;
      auto chave = lerChave();
      if (!chave) return chave.erro();
      if (!chave.valor().separada) return vars;  // the text ended first: sets nothing
      pos = pular(t, pos, branco);
      auto valor = lerValor(vars);
      if (!valor) return valor.erro();
      vars[std::move(chave.valor().nome)] = std::move(valor).valor();
    }
  }

 private:
  Erro falha(std::string_view motivo) const {
    std::size_t linha = 1;
    for (std::size_t i = 0; i < pos && i < t.size(); ++i) linha += t[i] == '\n';
    return Erro{fmt::format("linha {}: {}", linha, motivo)};
  }

  // Skips white space and comment lines; false when the text is done.
  bool inicioDeDeclaracao() {
    for (;;) {
      pos = pular(t, pos, espacoBranco);
      if (pos == t.size()) return false;
      if (t[pos] != '#') return true;
      pos = t.find('\n', pos);
      if (pos == std::string_view::npos) {
        pos = t.size();
        return false;
      }
    }
  }

  struct Chave {
    std::string nome;
    bool separada = false;  // false when the text ended before a separator
  };

  // Leaves `pos` after the separator.
  Resultado<Chave> lerChave() {
    pos = pular(t, pos, branco);
    constexpr std::string_view kExport = "export";
    if (t.substr(pos, kExport.size()) == kExport) {
      const std::size_t depois = pos + kExport.size();
      if (depois < t.size() && branco(decodificar(t, depois).codigo)) pos = pular(t, depois, branco);
    }
    if (pos == t.size()) return falha("\"export\" sem nome de variavel");

    const std::size_t inicio = pos;
    for (; pos < t.size(); ++pos) {
      const auto b = static_cast<unsigned char>(t[pos]);
      if (b == '=' || b == ':') break;
      // Judged as a Latin-1 character, so the single bytes 85 and A0 are blanks here.
      if (!branco(b) && !byteDeChave(b)) return falha("caractere nao permitido em nome de variavel");
    }
    if (pos == t.size()) return Chave{};
    std::size_t fim = pos++;
    while (fim > inicio && brancoAscii(static_cast<unsigned char>(t[fim - 1]))) --fim;
    return Chave{std::string(t.substr(inicio, fim - inicio)), true};
  }

  Resultado<std::string> lerValor(const Variaveis& anteriores) {
    if (pos < t.size() && (t[pos] == '"' || t[pos] == '\'')) return lerEntreAspas(anteriores);
    return lerSemAspas(anteriores);
  }

  Resultado<std::string> expandido(std::string_view valor, const Variaveis& anteriores) const {
    auto saida = expandir(valor, anteriores);
    if (!saida) return falha(fmt::format("valor passa de {} bytes depois das substituicoes", kMaxValorExpandido));
    return std::move(*saida);
  }

  Resultado<std::string> lerSemAspas(const Variaveis& anteriores) {
    std::size_t fimDaLinha = t.find_first_of("\n\r", pos);
    if (fimDaLinha == std::string_view::npos) fimDaLinha = t.size();
    std::string valor = trocarUtf8Invalido(t.substr(pos, fimDaLinha - pos));
    pos = fimDaLinha;

    // The last "#" after a blank starts an inline comment.
    for (std::size_t i = valor.size(); i-- > 1;) {
      if (valor[i] == '#' && brancoAntes(valor, i) > 0) {
        valor.resize(i);
        break;
      }
    }
    const std::size_t inicio = pular(valor, 0, branco);
    std::size_t fim = valor.size();
    while (fim > inicio) {
      const std::size_t n = brancoAntes(valor, fim);
      if (n == 0) break;
      fim -= n;
    }
    return expandido(std::string_view(valor).substr(inicio, fim - inicio), anteriores);
  }

  Resultado<std::string> lerEntreAspas(const Variaveis& anteriores) {
    const char aspa = t[pos];
    std::size_t fecha = pos + 1;
    while (fecha < t.size() && !(t[fecha] == aspa && t[fecha - 1] != '\\')) ++fecha;
    if (fecha == t.size()) return falha("aspas sem fechamento");

    std::string_view dentro = t.substr(pos + 1, fecha - pos - 1);
    while (!dentro.empty() && dentro.front() == aspa) dentro.remove_prefix(1);
    while (!dentro.empty() && dentro.back() == aspa) dentro.remove_suffix(1);
    pos = fecha + 1;
    if (aspa == '\'') return std::string(dentro);
    return expandido(desfazerEscapes(dentro), anteriores);
  }

  std::string_view t;
  std::size_t pos = 0;
};

}  // namespace

Resultado<std::string> LerArquivo(const std::string& caminho) {
  const int fd = ::open(caminho.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Erro{fmt::format("open {}: {}", caminho, std::strerror(errno))};
  std::string texto;
  char bloco[4096];
  for (;;) {
    const ssize_t n = ::read(fd, bloco, sizeof bloco);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int erro = errno;
      ::close(fd);
      return Erro{fmt::format("read {}: {}", caminho, std::strerror(erro))};
    }
    if (n == 0) break;
    texto.append(bloco, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return texto;
}

namespace {

Resultado<void> carregarDotEnv() {
  auto vars = LerArquivoDotEnv();
  if (!vars) return vars.erro();
  for (const auto& [chave, valor] : vars.valor()) {
    // The environment cannot hold a NUL; cutting the value there would set
    // something the file does not say.
    if (valor.find('\0') != std::string::npos) continue;
    // Without overwrite, a variable already present (even empty) stays. A
    // name the platform refuses (the empty one) is skipped.
    (void)::setenv(chave.c_str(), valor.c_str(), 0);
  }
  return Ok();
}

std::string lerVariavel(const char* nome) {
  const char* valor = std::getenv(nome);
  return valor ? valor : "";
}

// The server's own settings (not the database's, which reach the driver as
// the environment holds them) without white space at the end: an
// environment written from a file with CR LF line ends (an
// EnvironmentFile, docker --env-file) leaves a carriage return there that
// nobody sees in the file.
std::string lerAjuste(const char* nome) {
  std::string valor = lerVariavel(nome);
  valor.erase(std::min(valor.size(), valor.find_last_not_of(" \t\r\n\v\f") + 1));
  return valor;
}

bool ipv4(const std::string& texto) {
  in_addr a{};
  return inet_pton(AF_INET, texto.c_str(), &a) == 1;
}

// Letters, digits, "-" and "." (no label starting with "-"), or an IPv4 text.
// The credential the service manager passes (LoadCredential= or
// LoadCredentialEncrypted=): the file's text without one final line feed,
// as `echo` or an editor leaves it. None without the folder or the file.
Resultado<std::optional<std::string>> lerCredencial(const char* nome) {
  const char* pasta = std::getenv("CREDENTIALS_DIRECTORY");
  if (!pasta || !*pasta) return std::optional<std::string>();
  const std::string caminho = fmt::format("{}/{}", pasta, nome);
  if (::access(caminho.c_str(), F_OK) != 0 && errno == ENOENT) return std::optional<std::string>();
  auto texto = LerArquivo(caminho);
  if (!texto) return Erro{"credencial " + std::string(nome) + ": " + texto.erro().texto};
  std::string valor = std::move(texto).valor();
  if (valor.ends_with('\n')) valor.pop_back();
  return std::optional<std::string>(std::move(valor));
}

bool hostValido(const std::string& host) {
  if (ipv4(host)) return true;
  if (host.find_first_not_of("0123456789.") == std::string::npos) return false;  // a broken IPv4 text
  if (host.front() == '-' || host.front() == '.' || host.find("..") != std::string::npos) return false;
  for (char c : host) {
    const bool letra = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letra && !(c >= '0' && c <= '9') && c != '-' && c != '.') return false;
  }
  return host.find(".-") == std::string::npos;
}

}  // namespace

Resultado<EnderecoStatus> LerEnderecoStatus(std::string_view texto) {
  const auto falha = [&](std::string_view motivo) {
    return Erro{fmt::format("STATUS_ADDR invalido (\"{}\"): {}; use host:porta, :porta ou [IPv6]:porta", texto,
                            motivo)};
  };
  EnderecoStatus e;
  std::string_view resto;
  if (texto.starts_with('[')) {
    const std::size_t fecha = texto.find(']');
    if (fecha == std::string_view::npos) return falha("falta o \"]\"");
    e.host = std::string(texto.substr(1, fecha - 1));
    in6_addr a{};
    if (inet_pton(AF_INET6, e.host.c_str(), &a) != 1) return falha("entre colchetes deve haver um endereco IPv6");
    resto = texto.substr(fecha + 1);
    if (!resto.starts_with(':')) return falha("falta \":porta\" depois do \"]\"");
  } else {
    const std::size_t doisPontos = texto.rfind(':');
    if (doisPontos == std::string_view::npos) return falha("falta \":porta\"");
    e.host = std::string(texto.substr(0, doisPontos));
    if (in6_addr a{}; inet_pton(AF_INET6, e.host.c_str(), &a) == 1)
      return falha("um endereco IPv6 vai entre colchetes");
    if (!e.host.empty() && !hostValido(e.host)) return falha("o host nao e endereco IP nem nome");
    resto = texto.substr(doisPontos);
  }
  resto.remove_prefix(1);
  unsigned porta = 0;
  const auto [fim, ec] = std::from_chars(resto.data(), resto.data() + resto.size(), porta);
  if (resto.empty() || ec != std::errc() || fim != resto.data() + resto.size() || porta < 1 || porta > 65535)
    return falha("a porta deve ser um numero de 1 a 65535");
  e.porta = static_cast<std::uint16_t>(porta);
  return e;
}

Resultado<Endereco> LerEnderecoUDP(std::string_view texto) {
  const auto falha = [&](std::string_view motivo) {
    return Erro{fmt::format("UDP_ADDR invalido (\"{}\"): {}; use um endereco IPv4 ou IPv6 deste servidor, sem porta",
                            texto, motivo)};
  };
  if (auto e = Endereco::DeTexto(texto)) return e;
  if (texto.starts_with('['))
    return falha("sem colchetes");
  const std::size_t doisPontos = texto.rfind(':');
  if (doisPontos != std::string_view::npos && texto.find(':') == doisPontos && Endereco::DeTexto(texto.substr(0, doisPontos)))
    return falha("sem porta (as portas sao 10024, 10025 e 10026)");
  return falha("nao e um endereco IP");
}

Resultado<Variaveis> LerDotEnv(const std::string& texto) {
  const std::string normalizado = normalizarFimDeLinha(texto);
  return LeitorDotEnv(normalizado).lerTudo();
}

Resultado<Variaveis> LerArquivoDotEnv() {
  auto texto = LerArquivo(".env");
  if (!texto) return texto.erro();
  return LerDotEnv(texto.valor());
}

bool BancoConfigurado() {
  (void)carregarDotEnv();
  return !lerVariavel("DB_SERVER").empty();
}

Resultado<Config> CarregarConfig() {
  if (!carregarDotEnv())
    LogWarn("Config", "Arquivo .env nao encontrado. Tentando ler variaveis de ambiente nativas do SO.");

  // No character outside ASCII lower-cases to a letter of "true".
  std::string debug = lerVariavel("DEBUG");
  for (char& c : debug)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');

  Config config;
  config.Server = lerVariavel("DB_SERVER");
  config.Database = lerVariavel("DB_DATABASE");
  config.Username = lerVariavel("DB_USERNAME");
  config.Password = lerVariavel("DB_PASSWORD");
  if (config.Password.empty()) {
    auto credencial = lerCredencial("db_password");
    if (!credencial) return credencial.erro();
    if (credencial.valor()) config.Password = std::move(*credencial.valor());
  }
  config.Debug = debug == "true" || debug == "1";
  config.Encrypt = lerVariavel("DB_ENCRYPT");
  config.TrustServerCertificate = lerVariavel("DB_TRUST_SERVER_CERTIFICATE");
  if (config.Server.empty() || config.Database.empty() || config.Username.empty())
    return Erro{"variaveis de ambiente de banco de dados (DB_SERVER, DB_DATABASE, etc) estao vazias ou ausentes"};
  if (const std::string status = lerAjuste("STATUS_ADDR"); !status.empty()) {
    auto endereco = LerEnderecoStatus(status);
    if (!endereco) return endereco.erro();
    config.StatusAddr = std::move(endereco).valor();
  }
  if (const std::string udp = lerAjuste("UDP_ADDR"); !udp.empty()) {
    auto endereco = LerEnderecoUDP(udp);
    if (!endereco) return endereco.erro();
    config.UdpAddr = endereco.valor();
  }
  auto permitidas = LerRedesPermitidas(lerAjuste("UDP_ALLOW"));
  if (!permitidas) return permitidas.erro();
  config.UdpAllow = std::move(permitidas).valor();
  if (const std::string web = lerVariavel("STATUS_WEB_CONFIG"); !web.empty()) {
    auto lida = LerConfigWeb(web);
    if (!lida) return Erro{fmt::format("STATUS_WEB_CONFIG invalido ({}): {}", web, lida.erro().texto)};
    config.StatusWeb = std::make_shared<const ConfigWeb>(std::move(lida).valor());
  }
  return config;
}

}  // namespace telvora

#include "telvora/conexao.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "telvora/odbc.h"

namespace telvora {

namespace {

// The library path, so that no driver registration in odbcinst.ini is needed.
#if defined(__x86_64__)
constexpr const char* kDriver = "/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so";
#elif defined(__aarch64__)
constexpr const char* kDriver = "/usr/lib/aarch64-linux-gnu/odbc/libtdsodbc.so";
#else
#error "no FreeTDS driver path known for this architecture"
#endif

constexpr int kPortaPadrao = 1433;
// Each wait of the login has the deadline of every statement: a login
// started while the link was down ends then and the next one starts afresh,
// rather than waiting out the kernel's backed-off SYN retransmissions
// once the link is back.
constexpr auto kSegundosParaConectar = kPrazoDoComando.count();
// TDS packets of this size, not the default 4096: an 8-lane sample's INSERT
// (some 13 KB) then goes in one packet, not four, and each packet costs the
// driver a send. The largest that still fits one TLS record, which servers
// require when the connection is encrypted.
constexpr int kTamanhoPacote = 16383;

std::string_view semBrancos(std::string_view s) {
  const auto branco = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && branco(s.front())) s.remove_prefix(1);
  while (!s.empty() && branco(s.back())) s.remove_suffix(1);
  return s;
}

std::string minusculas(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

std::string valorDescricao(std::string_view v) {
  const bool precisaChaves = v.find_first_of(";}") != std::string_view::npos ||
                             semBrancos(v).starts_with('{');
  if (!precisaChaves) return std::string(v);
  std::string r = "{";
  for (char c : v) {
    r += c;
    if (c == '}') r += '}';
  }
  return r + "}";
}

// Splits "k=v;k={v};..." into lower-case keys and values; a later key wins.
Resultado<std::map<std::string, std::string>> lerPares(std::string_view texto) {
  std::map<std::string, std::string> pares;
  std::size_t i = 0;
  while (i < texto.size()) {
    const std::size_t igual = texto.find('=', i);
    const std::size_t pontoEVirgula = texto.find(';', i);
    if (igual == std::string_view::npos || pontoEVirgula < igual) {
      // A piece without '=' only makes sense when it is empty (";;" or a final ';').
      const auto fim = std::min(pontoEVirgula, texto.size());
      if (!semBrancos(texto.substr(i, fim - i)).empty()) {
        return Erro{"descrição de conexão malformada: um trecho sem '='"};
      }
      i = fim + 1;
      continue;
    }
    const std::string chave = minusculas(semBrancos(texto.substr(i, igual - i)));
    std::size_t j = igual + 1;
    while (j < texto.size() && (texto[j] == ' ' || texto[j] == '\t')) ++j;
    std::string valor;
    if (j < texto.size() && texto[j] == '{') {
      ++j;
      for (;;) {
        if (j >= texto.size()) {
          return Erro{fmt::format("descrição de conexão malformada: chave sem fim no valor de '{}'", chave)};
        }
        if (texto[j] == '}') {
          if (j + 1 < texto.size() && texto[j + 1] == '}') {
            valor += '}';
            j += 2;
            continue;
          }
          ++j;
          break;
        }
        valor += texto[j++];
      }
      while (j < texto.size() && (texto[j] == ' ' || texto[j] == '\t')) ++j;
      if (j < texto.size() && texto[j] != ';') {
        return Erro{fmt::format("descrição de conexão malformada: texto depois da chave que fecha o valor de '{}'", chave)};
      }
    } else {
      const std::size_t fim = std::min(texto.find(';', j), texto.size());
      valor = std::string(semBrancos(texto.substr(j, fim - j)));
      j = fim;
    }
    pares[chave] = std::move(valor);
    i = j + 1;
  }
  return pares;
}

// Host and instance names go into freetds.conf lines, where ';' and '#'
// start a comment, a line feed starts a new setting and long lines are cut.
Resultado<void> cabeNaSecao(std::string_view valor, std::string_view oQue) {
  const bool proibido = std::any_of(valor.begin(), valor.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f || c == ';' || c == '#';
  });
  if (proibido || valor.size() > 200) {
    return Erro{fmt::format("DB_SERVER inválido: {} \"{}\" tem caracteres que o driver não aceita ou passa de 200 caracteres",
                            oQue, valor)};
  }
  return Ok();
}

Resultado<int> lerPorta(std::string_view texto) {
  const bool decimal = !texto.empty() && texto.size() <= 5 &&
                       std::all_of(texto.begin(), texto.end(), [](char c) { return c >= '0' && c <= '9'; });
  const int porta = decimal ? std::stoi(std::string(texto)) : 0;
  if (porta < 1 || porta > 65535) {
    return Erro{fmt::format("DB_SERVER inválido: a porta \"{}\" não é um número decimal de 1 a 65535", texto)};
  }
  return porta;
}

Resultado<void> lerServidor(std::string_view servidor, Destino& d) {
  std::string_view local = servidor;
  std::optional<std::string_view> porta;
  if (const auto virgula = servidor.find(','); virgula != std::string_view::npos) {
    local = servidor.substr(0, virgula);
    porta = semBrancos(servidor.substr(virgula + 1));
  }
  std::string_view host = semBrancos(local);
  std::string_view instancia;
  if (const auto barra = local.find('\\'); barra != std::string_view::npos) {
    host = semBrancos(local.substr(0, barra));
    instancia = semBrancos(local.substr(barra + 1));
  }
  const std::string h = minusculas(host);
  d.host = (h.empty() || h == "." || h == "(local)") ? "localhost" : std::string(host);
  if (auto ok = cabeNaSecao(d.host, "o host"); !ok) return ok;
  if (porta) {
    auto p = lerPorta(*porta);
    if (!p) return p.erro();
    d.porta = p.valor();
  } else if (!instancia.empty()) {
    if (auto ok = cabeNaSecao(instancia, "a instância"); !ok) return ok;
    d.instancia = std::string(instancia);
  } else {
    d.porta = kPortaPadrao;
  }
  return Ok();
}

Resultado<void> lerCriptografia(const std::string& valor, Destino& d) {
  static const std::map<std::string, std::string> kNiveis = {
      {"", "require"},         {"true", "require"},     {"yes", "require"}, {"1", "require"},
      {"t", "require"},        {"mandatory", "require"}, {"false", "request"}, {"no", "request"},
      {"0", "request"},        {"f", "request"},         {"optional", "request"}, {"disable", "off"},
  };
  const std::string v = minusculas(valor);
  if (v == "strict") {
    d.criptografia = "strict";
    return Ok();
  }
  const auto it = kNiveis.find(v);
  if (it == kNiveis.end()) {
    return Erro{fmt::format(
        "valor inválido de DB_ENCRYPT: \"{}\" (aceitos: true, yes, 1, t, mandatory, false, no, 0, f, "
        "optional, disable, strict)",
        valor)};
  }
  d.criptografia = it->second;
  return Ok();
}

Resultado<void> lerConfianca(const std::string& valor, Destino& d) {
  static const std::array<std::string_view, 6> kConfia = {"true", "True", "TRUE", "t", "T", "1"};
  static const std::array<std::string_view, 7> kValida = {"", "false", "False", "FALSE", "f", "F", "0"};
  if (std::find(kConfia.begin(), kConfia.end(), valor) != kConfia.end()) {
    d.validarCertificado = false;
  } else if (std::find(kValida.begin(), kValida.end(), valor) != kValida.end()) {
    d.validarCertificado = true;
  } else {
    return Erro{fmt::format(
        "valor inválido de DB_TRUST_SERVER_CERTIFICATE: \"{}\" (aceitos: true, True, TRUE, t, T, 1, "
        "false, False, FALSE, f, F, 0)",
        valor)};
  }
  return Ok();
}

// The driver manager ends a braced value at its first '}', FreeTDS at the
// first "};", and both end an unbraced one at its first ';'. Only values on
// which both agree are passed; anything else could smuggle in a setting such
// as another DRIVER library.
Resultado<std::string> valorOdbc(std::string_view valor, std::string_view oQue) {
  if (valor.find('}') == std::string_view::npos) return fmt::format("{{{}}}", valor);
  if (valor.find(';') == std::string_view::npos && !semBrancos(valor).starts_with('{')) {
    return std::string(valor);
  }
  return Erro{fmt::format(
      "{} contém '}}' junto com ';' ou começando por '{{', o que o driver ODBC não consegue receber", oQue)};
}

}  // namespace

std::string DescricaoConexao(const Config& c) {
  return fmt::format("server={};user id={};password={};database={};encrypt={};TrustServerCertificate={}",
                     valorDescricao(c.Server), valorDescricao(c.Username), valorDescricao(c.Password),
                     valorDescricao(c.Database), valorDescricao(c.Encrypt.empty() ? "true" : c.Encrypt),
                     valorDescricao(c.TrustServerCertificate.empty() ? "false" : c.TrustServerCertificate));
}

Resultado<Destino> InterpretarConexao(std::string_view descricao) {
  auto pares = lerPares(descricao);
  if (!pares) return pares.erro();
  std::string servidor, encrypt, confianca;
  Destino d;
  for (const auto& [chave, valor] : pares.valor()) {
    if (chave == "server") {
      servidor = valor;
    } else if (chave == "user id") {
      d.usuario = valor;
    } else if (chave == "password") {
      d.senha = valor;
    } else if (chave == "database") {
      d.banco = valor;
    } else if (chave == "encrypt") {
      encrypt = valor;
    } else if (chave == "trustservercertificate") {
      confianca = valor;
    } else {
      return Erro{fmt::format("descrição de conexão com chave desconhecida: \"{}\"", chave)};
    }
  }
  if (auto ok = lerServidor(servidor, d); !ok) return ok.erro();
  if (auto ok = lerCriptografia(encrypt, d); !ok) return ok.erro();
  if (auto ok = lerConfianca(confianca, d); !ok) return ok.erro();
  // TDS 8.0 leaves no way to skip the check: that is what strict is for.
  if (d.criptografia == "strict") d.validarCertificado = true;
  return d;
}

std::string SecaoFreetds(const Destino& d) {
  std::string s = fmt::format("\thost = {}\n", d.host);
  if (d.porta) {
    s += fmt::format("\tport = {}\n", *d.porta);
  } else {
    s += fmt::format("\tinstance = {}\n", d.instancia);
  }
  s += fmt::format("\ttds version = {}\n", d.criptografia == "strict" ? "8.0" : "7.4");
  s += "\tclient charset = UTF-8\n\tuse utf-16 = yes\n";
  s += fmt::format("\tinitial block size = {}\n", kTamanhoPacote);
  s += fmt::format("\tconnect timeout = {}\n\tencryption = {}\n", kSegundosParaConectar, d.criptografia);
  if (d.validarCertificado && d.criptografia != "off") {
    s += "\tca file = system\n\tcheck certificate hostname = yes\n";
  }
  return s;
}

const char* BibliotecaDoDriver() { return kDriver; }

namespace {

// "MM.mm.pppp" (FreeTDS's "01.05.0005"): major, minor, patch.
std::optional<std::array<int, 3>> partesDaVersao(std::string_view v) {
  std::array<int, 3> partes{};
  const char* p = v.data();
  const char* fim = v.data() + v.size();
  for (std::size_t i = 0; i < partes.size(); ++i) {
    const auto [depois, ec] = std::from_chars(p, fim, partes[i]);
    if (ec != std::errc() || depois == p) return std::nullopt;
    const bool ultima = i + 1 == partes.size();
    if (ultima ? depois != fim : depois == fim || *depois != '.') return std::nullopt;
    p = ultima ? depois : depois + 1;
  }
  return partes;
}

}  // namespace

std::string VersaoLegivel(std::string_view v) {
  const auto partes = partesDaVersao(v);
  if (!partes) return std::string(v);
  return fmt::format("{}.{}.{}", (*partes)[0], (*partes)[1], (*partes)[2]);
}

Resultado<void> DriverAtende(const Destino& d, std::string_view versao) {
  if (d.criptografia != "strict") return Ok();
  const auto partes = partesDaVersao(versao);
  if (partes && std::pair((*partes)[0], (*partes)[1]) >= std::pair(1, 4)) return Ok();
  return Erro{fmt::format(
      "DB_ENCRYPT=strict (TDS 8.0, TLS desde o primeiro byte) precisa do driver FreeTDS 1.4 ou mais novo, e o "
      "driver carregado ({}) é a versão {}; no Debian 13, instale o tdsodbc dos backports (apt-get install -t "
      "trixie-backports tdsodbc), ou use DB_ENCRYPT=true",
      kDriver, partes ? VersaoLegivel(versao) : fmt::format("\"{}\"", versao))};
}

std::string NotaDeFalha(const Destino& d) {
  if (d.criptografia != "strict") return "";
  return fmt::format(
      " (DB_ENCRYPT=strict: o servidor precisa falar TDS 8.0, TLS desde o primeiro byte, como o SQL Server 2022 "
      "ou mais novo, e apresentar um certificado no prazo de validade, de uma CA em que esta máquina confia, "
      "para o nome \"{}\", mesmo com DB_TRUST_SERVER_CERTIFICATE=true)",
      d.host);
}

Resultado<std::string> TextoOdbc(const Destino& d, std::string_view secao) {
  auto uid = valorOdbc(d.usuario, "DB_USERNAME");
  if (!uid) return uid.erro();
  auto pwd = valorOdbc(d.senha, "DB_PASSWORD");
  if (!pwd) return pwd.erro();
  auto banco = valorOdbc(d.banco, "DB_DATABASE");
  if (!banco) return banco.erro();
  return fmt::format("DRIVER={{{}}};SERVERNAME={};UID={};PWD={};DATABASE={};", kDriver, secao, uid.valor(),
                     pwd.valor(), banco.valor());
}

// ---------------------------------------------------------------------------
// The driver's settings file

namespace {

constexpr std::string_view kPrefixoPasta = "telvora-";
constexpr const char kArquivoConf[] = "freetds.conf";
constexpr const char kArquivoConfNovo[] = "freetds.conf.novo";  // being written, then renamed

// Removes the settings folders "telvora-<pid>-XXXXXX" under `base` of
// processes that no longer exist: a process that was killed could not
// remove its own, and they would pile up. Only a folder of this user that
// holds nothing but the settings files goes; anything else is left alone.
void removerPastasOrfas(const std::string& base) {
  DIR* dir = opendir(base.c_str());
  if (dir == nullptr) return;
  const int fd = dirfd(dir);
  while (const dirent* e = readdir(dir)) {
    std::string_view nome = e->d_name;
    if (!nome.starts_with(kPrefixoPasta)) continue;
    nome.remove_prefix(kPrefixoPasta.size());
    pid_t pid = 0;
    const auto [fim, ec] = std::from_chars(nome.data(), nome.data() + nome.size(), pid);
    // A dash and mkdtemp's six characters follow the process id.
    const auto resto = nome.size() - static_cast<std::size_t>(fim - nome.data());
    if (ec != std::errc() || pid <= 0 || resto != 7 || *fim != '-') continue;
    if (kill(pid, 0) == 0 || errno != ESRCH) continue;  // alive, or not ours to ask about
    struct stat st {};
    if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
      continue;
    }
    const int pasta = openat(fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (pasta < 0) continue;
    DIR* conteudo = fdopendir(pasta);  // owns the descriptor from here
    if (conteudo == nullptr) {
      close(pasta);
      continue;
    }
    bool soNossos = true;
    while (const dirent* a = readdir(conteudo)) {
      const std::string_view n = a->d_name;
      soNossos = soNossos && (n == "." || n == ".." || n == kArquivoConf || n == kArquivoConfNovo);
    }
    if (soNossos) {
      unlinkat(pasta, kArquivoConf, 0);
      unlinkat(pasta, kArquivoConfNovo, 0);
      unlinkat(fd, e->d_name, AT_REMOVEDIR);
    }
    closedir(conteudo);
  }
  closedir(dir);
}

// The freetds.conf that holds one section per open pool. It never holds a
// secret; it lives in a private folder (0700) as a 0600 file, is replaced
// whole by rename so a connecting thread never reads half of it, and is
// removed with its folder when the last pool closes.
class ArquivoFreetds {
 public:
  static ArquivoFreetds& Global() {
    static ArquivoFreetds* arquivo = new ArquivoFreetds;  // outlives every pool
    return *arquivo;
  }

  // The name of the new section, for SERVERNAME.
  Resultado<std::string> Registrar(const std::string& corpo) {
    std::lock_guard lock(mu_);
    if (!pastaExiste_) {
      if (auto ok = criarPasta(); !ok) return ok.erro();
    }
    const std::string nome = fmt::format("telvora{}", ++proximo_);
    secoes_[nome] = corpo;
    if (auto ok = escrever(); !ok) {
      secoes_.erase(nome);
      if (secoes_.empty()) removerPasta();
      return ok.erro();
    }
    return nome;
  }

  void Remover(const std::string& nome) {
    std::lock_guard lock(mu_);
    if (secoes_.erase(nome) == 0) return;
    if (secoes_.empty()) {
      removerPasta();
    } else {
      // A failed rewrite leaves the old file, which only has one section more.
      (void)escrever();
    }
  }

 private:
  std::string caminho() const { return pasta_ + "/" + kArquivoConf; }

  Resultado<void> criarPasta() {
    // The same folder again when it can be had, so the environment is set
    // once in the usual case; mkdir fails if anybody else has taken the name.
    if (!pasta_.empty() && mkdir(pasta_.c_str(), 0700) == 0) {
      pastaExiste_ = true;
      return Ok();
    }
    const char* tmp = std::getenv("TMPDIR");
    const std::string base = tmp && *tmp ? tmp : "/tmp";
    removerPastasOrfas(base);
    // The process id tells a later start whose folder it is.
    std::string modelo = fmt::format("{}/{}{}-XXXXXX", base, kPrefixoPasta, getpid());
    if (mkdtemp(modelo.data()) == nullptr) {
      return Erro{fmt::format("não foi possível criar a pasta das definições do driver em {}: {}", modelo,
                              std::strerror(errno))};
    }
    pasta_ = modelo;
    pastaExiste_ = true;
    setenv("FREETDSCONF", caminho().c_str(), 1);
    return Ok();
  }

  void removerPasta() {
    unlink(caminho().c_str());
    unlink((pasta_ + "/" + kArquivoConfNovo).c_str());
    rmdir(pasta_.c_str());
    pastaExiste_ = false;
  }

  Resultado<void> escrever() {
    std::string texto = "; telvora's own connections; removed when they close\n";
    for (const auto& [nome, corpo] : secoes_) texto += fmt::format("[{}]\n{}", nome, corpo);
    const std::string novo = pasta_ + "/" + kArquivoConfNovo;
    const int fd = open(novo.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Erro{fmt::format("não foi possível escrever {}: {}", novo, std::strerror(errno))};
    std::size_t escrito = 0;
    while (escrito < texto.size()) {
      const ssize_t n = write(fd, texto.data() + escrito, texto.size() - escrito);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int e = errno;
        close(fd);
        return Erro{fmt::format("não foi possível escrever {}: {}", novo, std::strerror(e))};
      }
      escrito += static_cast<std::size_t>(n);
    }
    close(fd);
    if (rename(novo.c_str(), caminho().c_str()) != 0) {
      return Erro{fmt::format("não foi possível substituir {}: {}", caminho(), std::strerror(errno))};
    }
    return Ok();
  }

  std::mutex mu_;
  std::string pasta_;  // the folder last created, kept to be reused
  bool pastaExiste_ = false;
  std::map<std::string, std::string> secoes_;
  unsigned long proximo_ = 0;
};

}  // namespace

Resultado<std::string> RegistrarSecaoFreetds(const std::string& corpo) {
  return ArquivoFreetds::Global().Registrar(corpo);
}

void RemoverSecaoFreetds(const std::string& nome) { ArquivoFreetds::Global().Remover(nome); }

}  // namespace telvora

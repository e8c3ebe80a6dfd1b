#include "linhas.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace devdb {
namespace {

// A cell's first byte: which of Valor's alternatives follows.
enum Marca : std::uint8_t { kNulo, kInteiro, kTexto, kDataHora, kGuid };

void escreverVarint(std::string& s, std::uint64_t n) {
  while (n >= 0x80) {
    s.push_back(static_cast<char>((n & 0x7F) | 0x80));
    n >>= 7;
  }
  s.push_back(static_cast<char>(n));
}

std::uint64_t zigue(std::int64_t n) { return (static_cast<std::uint64_t>(n) << 1) ^ static_cast<std::uint64_t>(n >> 63); }
std::int64_t zague(std::uint64_t n) { return static_cast<std::int64_t>(n >> 1) ^ -static_cast<std::int64_t>(n & 1); }

// Reads the bytes of one row or cell; a row's own bytes are never short.
struct Leitor {
  const char* p;
  std::uint64_t Varint() {
    std::uint64_t n = 0;
    for (int deslocamento = 0;; deslocamento += 7) {
      const auto b = static_cast<std::uint8_t>(*p++);
      n |= static_cast<std::uint64_t>(b & 0x7F) << deslocamento;
      if (b < 0x80) return n;
    }
  }
  Valor Celula() {
    switch (static_cast<std::uint8_t>(*p++)) {
      case kInteiro: return zague(Varint());
      case kTexto: {
        const std::size_t n = Varint();
        std::string t(p, n);
        p += n;
        return t;
      }
      case kDataHora: {
        DataHora d;
        d.dias = static_cast<std::int32_t>(zague(Varint()));
        d.ticks = static_cast<std::uint32_t>(Varint());
        return d;
      }
      case kGuid: {
        Guid g;
        std::memcpy(g.data(), p, g.size());
        p += g.size();
        return g;
      }
      default: return {};
    }
  }
  void Pular() {
    switch (static_cast<std::uint8_t>(*p++)) {
      case kInteiro: Varint(); break;
      case kTexto: p += Varint(); break;
      case kDataHora:
        Varint();
        Varint();
        break;
      case kGuid: p += sizeof(Guid); break;
      default: break;
    }
  }
};

// The row's length, then its cells.
void codificar(const std::vector<Valor>& linha, std::string& saida) {
  std::string corpo;
  for (const Valor& v : linha) {
    struct Visitante {
      std::string& s;
      void operator()(std::monostate) const { s.push_back(kNulo); }
      void operator()(std::int64_t n) const {
        s.push_back(kInteiro);
        escreverVarint(s, zigue(n));
      }
      void operator()(const std::string& t) const {
        s.push_back(kTexto);
        escreverVarint(s, t.size());
        s += t;
      }
      void operator()(DataHora d) const {
        s.push_back(kDataHora);
        escreverVarint(s, zigue(d.dias));
        escreverVarint(s, d.ticks);
      }
      void operator()(const Guid& g) const {
        s.push_back(kGuid);
        s.append(reinterpret_cast<const char*>(g.data()), g.size());
      }
    };
    std::visit(Visitante{corpo}, v);
  }
  escreverVarint(saida, corpo.size());
  saida += corpo;
}

std::vector<Valor> decodificar(std::string_view corpo) {
  std::vector<Valor> linha;
  Leitor l{corpo.data()};
  while (l.p < corpo.data() + corpo.size()) linha.push_back(l.Celula());
  return linha;
}

int abrirNaPasta();

// Files open for tables, in the whole process: devdb shares it with the
// tests and their fleets, whose sockets must not run out of descriptors.
std::atomic<long> arquivosAbertos{0};

// An unlinked file under $TMPDIR (or /var/tmp, /tmp): nothing is left
// behind however the process ends. -1 when none can be made, or when
// tables hold a quarter of the descriptors the process may open already.
int abrirArquivo() {
  rlimit limite{};
  if (getrlimit(RLIMIT_NOFILE, &limite) != 0 || limite.rlim_cur == RLIM_INFINITY) limite.rlim_cur = 1024;
  if (++arquivosAbertos > static_cast<long>(limite.rlim_cur / 4)) {
    --arquivosAbertos;
    return -1;
  }
  const int fd = abrirNaPasta();
  if (fd < 0) --arquivosAbertos;
  return fd;
}

void fecharArquivo(int fd) {
  close(fd);
  --arquivosAbertos;
}

int abrirNaPasta() {
  std::vector<std::string> pastas;
  if (const char* t = std::getenv("TMPDIR"); t && *t) pastas.emplace_back(t);
  pastas.emplace_back("/var/tmp");
  pastas.emplace_back("/tmp");
  for (const auto& pasta : pastas) {
    int fd = open(pasta.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    std::string modelo = pasta + "/devdb-linhas-XXXXXX";
    fd = mkostemp(modelo.data(), O_CLOEXEC);
    if (fd >= 0) {
      unlink(modelo.c_str());
      return fd;
    }
  }
  return -1;
}

bool escreverTudo(int fd, const char* dados, std::size_t n, std::uint64_t onde) {
  while (n > 0) {
    const ssize_t k = pwrite(fd, dados, n, static_cast<off_t>(onde));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    dados += k;
    n -= static_cast<std::size_t>(k);
    onde += static_cast<std::uint64_t>(k);
  }
  return true;
}

// Rows already written are read back whole or the answer would be wrong:
// a file devdb wrote itself that cannot be read ends the process.
void lerTudo(int fd, char* destino, std::size_t n, std::uint64_t onde) {
  while (n > 0) {
    const ssize_t k = pread(fd, destino, n, static_cast<off_t>(onde));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      std::fprintf(stderr, "devdb: a table's rows cannot be read back from their file: %s\n",
                   k < 0 ? std::strerror(errno) : "end of file");
      std::abort();
    }
    destino += k;
    n -= static_cast<std::size_t>(k);
    onde += static_cast<std::uint64_t>(k);
  }
}

}  // namespace

Linhas::~Linhas() {
  if (arquivo_ >= 0) fecharArquivo(arquivo_);
}

std::optional<ErroSql> Linhas::gravar(const std::vector<std::vector<Valor>>& linhas, std::vector<std::uint64_t>& onde) {
  std::string bytes;
  for (const auto& linha : linhas) {
    onde.push_back(fim_ + bytes.size());
    codificar(linha, bytes);
  }
  if (arquivo_ < 0 && !soMemoria_ && memoria_.size() + bytes.size() > kLimiteMemoria) {
    // Without a file the rows stay in memory, as they always could.
    const int fd = abrirArquivo();
    if (fd >= 0 && escreverTudo(fd, memoria_.data(), memoria_.size(), 0)) {
      arquivo_ = fd;
      std::string().swap(memoria_);
    } else if (fd >= 0) {
      fecharArquivo(fd);
    }
  }
  if (arquivo_ < 0) {
    memoria_ += bytes;
  } else if (!escreverTudo(arquivo_, bytes.data(), bytes.size(), fim_)) {
    return ErroSql{1105, 2, 17,
                   fmt::format("Could not allocate space for the rows because the 'PRIMARY' filegroup is full: {}.",
                               std::strerror(errno))};
  }
  fim_ += bytes.size();
  return std::nullopt;
}

std::string Linhas::ler(std::uint64_t inicio) const {
  if (arquivo_ < 0) {
    Leitor l{memoria_.data() + inicio};
    const std::size_t n = l.Varint();
    return std::string(l.p, n);
  }
  // Most rows are short: their length and bytes come in one read.
  char cabeca[128];
  const std::size_t primeira = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof cabeca, fim_ - inicio));
  lerTudo(arquivo_, cabeca, primeira, inicio);
  Leitor l{cabeca};
  const std::size_t n = l.Varint();
  const std::size_t jaLidos = primeira - static_cast<std::size_t>(l.p - cabeca);
  std::string corpo(l.p, std::min(n, jaLidos));
  if (n > jaLidos) {
    corpo.resize(n);
    lerTudo(arquivo_, corpo.data() + jaLidos, n - jaLidos, inicio + primeira);
  }
  return corpo;
}

std::optional<ErroSql> Linhas::Acrescentar(const std::vector<std::vector<Valor>>& novas) {
  std::vector<std::uint64_t> onde;
  if (auto erro = gravar(novas, onde)) return erro;
  inicios_.insert(inicios_.end(), onde.begin(), onde.end());
  return std::nullopt;
}

std::optional<ErroSql> Linhas::Substituir(const std::vector<std::size_t>& quais,
                                          const std::vector<std::vector<Valor>>& novas) {
  std::vector<std::uint64_t> onde;
  if (auto erro = gravar(novas, onde)) return erro;
  for (std::size_t n = 0; n < quais.size(); ++n) {
    std::string velho;
    const std::size_t corpo = ler(inicios_[quais[n]]).size();
    escreverVarint(velho, corpo);
    lixo_ += velho.size() + corpo;
    inicios_[quais[n]] = onde[n];
  }
  // A table updated over and over (the status table) would otherwise grow
  // by a row for every UPDATE.
  if (lixo_ > (64u << 10) && 2 * lixo_ > fim_) compactar();
  return std::nullopt;
}

void Linhas::compactar() {
  std::string bytes;
  std::vector<std::uint64_t> inicios;
  inicios.reserve(inicios_.size());
  for (std::uint64_t inicio : inicios_) {
    inicios.push_back(bytes.size());
    const std::string corpo = ler(inicio);
    escreverVarint(bytes, corpo.size());
    bytes += corpo;
  }
  if (arquivo_ >= 0) {
    // A new file, so that a failed write loses nothing: the old one stays
    // as it was.
    const int fd = abrirArquivo();
    if (fd < 0 || !escreverTudo(fd, bytes.data(), bytes.size(), 0)) {
      if (fd >= 0) fecharArquivo(fd);
      return;
    }
    fecharArquivo(arquivo_);
    arquivo_ = fd;
  } else {
    memoria_ = std::move(bytes);
  }
  fim_ = arquivo_ >= 0 ? bytes.size() : memoria_.size();
  inicios_ = std::move(inicios);
  lixo_ = 0;
}

std::vector<Valor> Linhas::Linha(std::size_t i) const { return decodificar(ler(inicios_[i])); }

Valor Linhas::Celula(std::size_t i, std::size_t coluna) const {
  const std::string corpo = ler(inicios_[i]);
  Leitor l{corpo.data()};
  for (std::size_t c = 0; c < coluna; ++c) l.Pular();
  return l.Celula();
}

void Linhas::ParaCada(const std::function<void(std::size_t, const std::vector<Valor>&)>& f) const {
  std::string copia;
  if (arquivo_ >= 0) {
    copia.resize(fim_);
    lerTudo(arquivo_, copia.data(), copia.size(), 0);
  }
  const std::string& bytes = arquivo_ >= 0 ? copia : memoria_;
  for (std::size_t i = 0; i < inicios_.size(); ++i) {
    Leitor l{bytes.data() + inicios_[i]};
    const std::size_t n = l.Varint();
    f(i, decodificar(std::string_view(l.p, n)));
  }
}

// ---- Indice ----

std::uint32_t Resumo(std::string_view chave) {
  const std::uint64_t h = std::hash<std::string_view>{}(chave);
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

void Indice::Limpar() {
  vagas_.clear();
  ocupadas_ = 0;
  anteriores_.clear();
}

std::size_t Indice::vagaDe(std::uint32_t resumo, const Tem& tem) const {
  for (std::size_t p = casa(resumo);;) {
    const Vaga& v = vagas_[p];
    if (v.ultima == 0 || (v.resumo == resumo && tem(v.ultima - 1))) return p;
    if (++p == vagas_.size()) p = 0;
  }
}

void Indice::crescer() {
  std::vector<Vaga> velhas = std::move(vagas_);
  vagas_.assign(std::max<std::size_t>(16, velhas.size() * 3 / 2), Vaga{});
  for (const Vaga& v : velhas) {
    if (v.ultima == 0) continue;
    std::size_t p = casa(v.resumo);
    while (vagas_[p].ultima != 0)
      if (++p == vagas_.size()) p = 0;
    vagas_[p] = v;
  }
}

// Empties a slot and moves back the ones after it that would no longer be
// found past the hole (linear probing's deletion, no tombstones).
void Indice::esvaziar(std::size_t vaga) {
  const std::size_t n = vagas_.size();
  std::size_t i = vaga;
  for (std::size_t j = vaga;;) {
    if (++j == n) j = 0;
    if (vagas_[j].ultima == 0) break;
    const std::size_t k = casa(vagas_[j].resumo);
    const bool fica = i <= j ? (i < k && k <= j) : (i < k || k <= j);
    if (fica) continue;
    vagas_[i] = vagas_[j];
    i = j;
  }
  vagas_[i] = Vaga{};
  --ocupadas_;
}

void Indice::ligar(std::uint32_t linha, std::uint32_t antes) {
  if (linha >= anteriores_.size()) {
    if (antes == 0) return;
    anteriores_.resize(linha + 1, 0);
  }
  anteriores_[linha] = antes;
}

void Indice::Acrescentar(std::uint32_t linha, std::uint32_t resumo, const Tem& tem) {
  // At most four in five slots taken, so that probes stay short.
  if (5 * (ocupadas_ + 1) > 4 * vagas_.size()) crescer();
  Vaga& v = vagas_[vagaDe(resumo, tem)];
  if (v.ultima == 0) {
    v = {linha + 1, resumo};
    ++ocupadas_;
    return;
  }
  ligar(linha, v.ultima);
  v.ultima = linha + 1;
}

void Indice::Inserir(std::uint32_t linha, std::uint32_t resumo, const Tem& tem) {
  if (5 * (ocupadas_ + 1) > 4 * vagas_.size()) crescer();
  Vaga& v = vagas_[vagaDe(resumo, tem)];
  if (v.ultima == 0 || linha + 1 > v.ultima) {
    Acrescentar(linha, resumo, tem);
    return;
  }
  std::uint32_t x = v.ultima - 1;
  while (anterior(x) != 0 && anterior(x) - 1 > linha) x = anterior(x) - 1;
  ligar(linha, anterior(x));
  ligar(x, linha + 1);
}

void Indice::Remover(std::uint32_t linha, std::uint32_t resumo, const Tem& tem) {
  if (vagas_.empty()) return;
  const std::size_t p = vagaDe(resumo, tem);
  Vaga& v = vagas_[p];
  if (v.ultima == 0) return;
  if (v.ultima == linha + 1) {
    const std::uint32_t antes = anterior(linha);
    ligar(linha, 0);
    if (antes == 0) {
      esvaziar(p);
    } else {
      v.ultima = antes;
    }
    return;
  }
  for (std::uint32_t x = v.ultima - 1; anterior(x) != 0; x = anterior(x) - 1) {
    if (anterior(x) == linha + 1) {
      ligar(x, anterior(linha));
      ligar(linha, 0);
      return;
    }
  }
}

std::vector<std::uint32_t> Indice::Procurar(std::uint32_t resumo, const Tem& tem) const {
  std::vector<std::uint32_t> linhas;
  if (vagas_.empty()) return linhas;
  const Vaga& v = vagas_[vagaDe(resumo, tem)];
  for (std::uint32_t x = v.ultima; x != 0; x = anterior(x - 1)) linhas.push_back(x - 1);
  std::reverse(linhas.begin(), linhas.end());
  return linhas;
}

bool Indice::Existe(std::uint32_t resumo, const Tem& tem) const {
  return !vagas_.empty() && vagas_[vagaDe(resumo, tem)].ultima != 0;
}

}  // namespace devdb

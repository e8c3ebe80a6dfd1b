#include "telvora/metricas.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "telvora/utf8.h"

namespace telvora {

std::string_view NomeServico(TipoDatagrama tipo) {
  switch (tipo) {
    case TipoDatagrama::KeepAlive: return "KeepAlive";
    case TipoDatagrama::Ocorrencia: return "Ocorrencia";
    case TipoDatagrama::Amostra: return "Amostra";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "";
}

std::string_view NomeMotivo(MotivoInvalido motivo) {
  switch (motivo) {
    case MotivoInvalido::Tamanho: return "length";
    case MotivoInvalido::Header: return "header";
    case MotivoInvalido::CRC: return "crc";
  }
  return "";
}

std::string_view NomeComando(TipoComando tipo) {
  switch (tipo) {
    case TipoComando::Select: return "select";
    case TipoComando::Insert: return "insert";
    case TipoComando::Update: return "update";
    case TipoComando::CriarTabela: return "create_table";
    case TipoComando::Outro: return "other";
  }
  return "";
}

namespace {

// Folds ASCII lower case in `texto` only, so `palavra` must be given in upper case. It tests a
// prefix, not a whole word: "selected" also starts with "SELECT".
bool comecaCom(std::string_view texto, std::string_view palavra) {
  if (texto.size() < palavra.size()) return false;
  for (std::size_t i = 0; i < palavra.size(); ++i) {
    char c = texto[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != palavra[i]) return false;
  }
  return true;
}

// A positive length from LerSequenciaUtf8 is a sequence to copy; a negative one is the number of
// bytes to skip, with one substitute written in their place. The limit is tested on whole pieces
// before appending: with 299 bytes held and a maximum of 300, a two-byte character ends the loop
// at 299 instead of being split.
std::string utf8Valido(std::string_view bruto, std::size_t maximo) {
  std::string o;
  while (!bruto.empty()) {
    const int n = LerSequenciaUtf8(bruto).tamanho;
    const std::string_view parte = n > 0 ? bruto.substr(0, static_cast<std::size_t>(n)) : kSubstitutoUtf8;
    if (o.size() + parte.size() > maximo) break;
    o += parte;
    bruto.remove_prefix(static_cast<std::size_t>(n > 0 ? n : -n));
  }
  return o;
}

}  // namespace

std::optional<int> LerNumeroUnidade(std::string_view texto) {
  // Three digits at most keep `n` under 1000, so the sum below cannot overflow. "0" passes, "07"
  // is refused here, and "256" is refused by the range test at the end.
  if (texto.empty() || texto.size() > 3 || (texto.size() > 1 && texto[0] == '0')) return std::nullopt;
  int n = 0;
  for (char c : texto) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (static_cast<std::size_t>(n) >= kUnidades) return std::nullopt;
  return n;
}

// Skips leading blanks only, so a statement opening with a comment or another keyword counts as
// Outro. The search for CREATE TABLE after IF NOT EXISTS is case-sensitive, unlike the prefix
// tests.
TipoComando ClassificarComando(std::string_view sql) {
  const std::size_t inicio = sql.find_first_not_of(" \t\r\n");
  if (inicio == std::string_view::npos) return TipoComando::Outro;
  sql.remove_prefix(inicio);
  if (comecaCom(sql, "SELECT")) return TipoComando::Select;
  if (comecaCom(sql, "INSERT")) return TipoComando::Insert;
  if (comecaCom(sql, "UPDATE")) return TipoComando::Update;
  if (comecaCom(sql, "CREATE TABLE") || (comecaCom(sql, "IF NOT EXISTS") && sql.find("CREATE TABLE") != sql.npos))
    return TipoComando::CriarTabela;
  return TipoComando::Outro;
}

void Metricas::RegistrarEscuta(TipoDatagrama tipo, std::shared_ptr<SocketUDP> socket) {
  std::lock_guard lock(mu_);
  sockets_[indice(tipo)] = std::move(socket);
}

void Metricas::RegistrarComando(TipoComando tipo, std::chrono::nanoseconds duracao) {
  HistogramaAtomico& h = duracoes_[static_cast<std::size_t>(tipo)];
  const double segundos = std::chrono::duration<double>(duracao).count();
  // Bounds are inclusive: 3 ms is above 0.0025 but not above 0.005, so it lands in bucket 3.
  // Anything over 5 s runs off the end of the limits to index 12, the +Inf bucket.
  std::size_t balde = 0;
  while (balde < kLimitesDuracao.size() && segundos > kLimitesDuracao[balde]) ++balde;
  h.baldes[balde].Somar();
  // A negative duration would become a huge value when cast to unsigned and ruin the sum, so it
  // adds zero.
  h.somaNanos.Somar(static_cast<std::uint64_t>(std::max<std::int64_t>(duracao.count(), 0)));
}

void Metricas::RegistrarErroBanco(std::string_view texto, bool semResposta) {
  errosBanco_.Somar();
  if (semResposta) errosBancoSemResposta_.Somar();
  std::string guardado = utf8Valido(texto, kMaxErroBanco);
  std::lock_guard lock(mu_);
  ultimoErroBanco_ = std::move(guardado);
  ultimoErroBancoQuando_ = AgoraUnix();
}

namespace {

std::int32_t minutoDe(std::int64_t unix) { return static_cast<std::int32_t>(unix / 60); }

// The slot of `minuto` in a unit's ring, emptied when it still holds the
// same slot of an earlier hour; null for a minute older than the slot's
// (a clock set back): that datagram is left out of the hour.
MinutoUnidade* slotDoMinuto(std::array<MinutoUnidade, kMinutosHora>& minutos, std::int32_t minuto) {
  // The caller must hold mu_. Minutes 60 apart share a slot: minute 121 falls in slot 1 and wipes
  // what minute 61 left there, counts and readings alike. A fresh slot holds -1 and so passes as
  // older.
  MinutoUnidade& m = minutos[static_cast<std::size_t>(minuto) % kMinutosHora];
  if (m.minuto > minuto) return nullptr;
  if (m.minuto != minuto) m = MinutoUnidade{minuto};
  return &m;
}

// Keeps at most 7 characters and a closing NUL, which "255,255" fills exactly. Clearing first
// stops the tail of a longer earlier reading from showing behind a shorter one.
void copiarLeitura(std::array<char, 8>& destino, const std::string& texto) {
  destino.fill('\0');
  texto.copy(destino.data(), destino.size() - 1);
}

}  // namespace

void Metricas::RegistrarDatagrama(TipoDatagrama tipo, int unidade, const std::string& ip, std::int64_t quando) {
  if (unidade < 0 || static_cast<std::size_t>(unidade) >= kUnidades) return;
  const std::size_t n = static_cast<std::size_t>(unidade);
  std::lock_guard lock(mu_);
  EstadoUnidade& u = unidades_[n];
  const std::size_t s = indice(tipo);
  // Must run before `ultimo` is updated below. Keep-alives at 1000 and 1060 give an interval of
  // 60; one in the same second or with an earlier time leaves the interval as it was.
  if (tipo == TipoDatagrama::KeepAlive && u.ultimo[s] != 0 && quando > u.ultimo[s])
    u.intervaloKeepAlive = quando - u.ultimo[s];
  if (!u.vista) u.vistaDesde = quando;
  // Tests the old `vista` and `ip`, so both are assigned only afterwards. A changed address
  // restarts ipDesde, while vistaDesde stays at the first datagram.
  if (!u.vista || u.ip != ip) u.ipDesde = quando;
  u.vista = true;
  u.ip = ip;
  // Tasks may finish out of order and the clock may be set back; the maximum keeps the last time
  // from moving backwards.
  u.ultimo[s] = std::max(u.ultimo[s], quando);
  ++u.contagem[s];
  if (!minutos_[n]) minutos_[n] = std::make_unique<std::array<MinutoUnidade, kMinutosHora>>();
  if (MinutoUnidade* m = slotDoMinuto(*minutos_[n], minutoDe(quando)))
    m->contagem[s] = static_cast<std::uint16_t>(std::min<unsigned>(m->contagem[s] + 1u, UINT16_MAX));
}

void Metricas::RegistrarKeepAlive(int unidade, int versao, const std::string& bateria, const std::string& fonte) {
  if (unidade < 0 || static_cast<std::size_t>(unidade) >= kUnidades) return;
  const std::size_t n = static_cast<std::size_t>(unidade);
  std::lock_guard lock(mu_);
  EstadoUnidade& u = unidades_[n];
  u.versao = versao;
  u.bateria = bateria;
  u.fonte = fonte;
  // In the minute of the keep-alive RegistrarDatagrama has just counted.
  const std::int64_t quando = u.ultimo[indice(TipoDatagrama::KeepAlive)];
  // Without an earlier RegistrarDatagrama for a keep-alive there is no minute to file the readings
  // under; the unit's current version and texts have still been updated.
  if (!minutos_[n] || quando == 0) return;
  if (MinutoUnidade* m = slotDoMinuto(*minutos_[n], minutoDe(quando))) {
    copiarLeitura(m->bateria, bateria);
    copiarLeitura(m->fonte, fonte);
  }
}

std::optional<HoraUnidade> Metricas::LerUnidade(int unidade, std::int64_t agora) const {
  if (unidade < 0 || static_cast<std::size_t>(unidade) >= kUnidades) return std::nullopt;
  const std::size_t n = static_cast<std::size_t>(unidade);
  HoraUnidade h;
  std::lock_guard lock(mu_);
  if (!unidades_[n].vista) return std::nullopt;
  h.estado = unidades_[n];
  const std::int32_t ultimo = minutoDe(agora);
  for (std::size_t i = 0; i < kMinutosHora; ++i) {
    // Runs from 59 minutes before `agora` up to its own minute. For minute 1000 the first is 941,
    // read from slot 41.
    const std::int32_t minuto = ultimo - static_cast<std::int32_t>(kMinutosHora - 1 - i);
    h.minutos[i].minuto = minuto;
    if (!minutos_[n]) continue;
    const MinutoUnidade& m = (*minutos_[n])[static_cast<std::size_t>(minuto) % kMinutosHora];
    // The slot may still hold another hour's minute, for instance 881 in place of 941; such data
    // is left out and the minute keeps its zero counts.
    if (m.minuto == minuto) h.minutos[i] = m;
  }
  return h;
}

double QuantilDuracao(const std::array<std::uint64_t, kLimitesDuracao.size() + 1>& baldes, double q) {
  std::uint64_t total = 0;
  for (std::uint64_t b : baldes) total += b;
  if (total == 0) return std::numeric_limits<double>::quiet_NaN();
  const double posicao = q * static_cast<double>(total);
  std::uint64_t antes = 0;
  for (std::size_t b = 0; b < kLimitesDuracao.size(); ++b) {
    if (baldes[b] > 0 && static_cast<double>(antes + baldes[b]) >= posicao) {
      const double baixo = b == 0 ? 0.0 : kLimitesDuracao[b - 1];
      const double fracao = (posicao - static_cast<double>(antes)) / static_cast<double>(baldes[b]);
      return baixo + (kLimitesDuracao[b] - baixo) * fracao;
    }
    antes += baldes[b];
  }
  return kLimitesDuracao.back();
}

void Metricas::Avancar(std::int64_t agora, std::uint32_t fila, std::uint32_t conexoesEmUso) {
  const Retrato r = Ler();
  Marco novo;
  novo.quando = agora;
  for (std::size_t s = 0; s < kServicos; ++s) {
    const Retrato::Servico& v = r.servicos[s];
    novo.recebidos[s] = v.recebidos;
    novo.confirmacoes += v.confirmacoes;
    for (std::uint64_t i : v.invalidos) novo.invalidos += i;
    novo.descartadosFila += v.descartadosFila + v.descartadosCota + v.descartadosEndereco;
    novo.descartesSocket += v.descartesSocket;
  }
  novo.errosBanco = r.errosBanco;
  for (const Retrato::Histograma& h : r.duracoes)
    for (std::size_t b = 0; b < h.baldes.size(); ++b) novo.baldes[b] += h.baldes[b];

  std::lock_guard lock(muHora_);
  const Marco antigo = std::exchange(marco_, novo);
  if (antigo.quando == 0) return;
  // A clock set back, or two calls in one second: rates over at least a second.
  const double segundos = static_cast<double>(std::max<std::int64_t>(agora - antigo.quando, 1));
  // The kernel's drop count starts again with a new socket: a count gone
  // down is no rate.
  const auto delta = [](std::uint64_t depois, std::uint64_t antes) { return depois > antes ? depois - antes : 0; };
  const auto taxa = [&](std::uint64_t depois, std::uint64_t antes) {
    return static_cast<float>(static_cast<double>(delta(depois, antes)) / segundos);
  };
  Passo& p = passos_[proximo_];
  p = Passo{};
  p.fim = agora;
  for (std::size_t s = 0; s < kServicos; ++s) p.recebidos[s] = taxa(novo.recebidos[s], antigo.recebidos[s]);
  p.confirmacoes = taxa(novo.confirmacoes, antigo.confirmacoes);
  p.invalidos = taxa(novo.invalidos, antigo.invalidos);
  p.descartadosFila = taxa(novo.descartadosFila, antigo.descartadosFila);
  p.descartesSocket = taxa(novo.descartesSocket, antigo.descartesSocket);
  p.fila = fila;
  p.conexoesEmUso = conexoesEmUso;
  std::array<std::uint64_t, kLimitesDuracao.size() + 1> noPasso{};
  for (std::size_t b = 0; b < noPasso.size(); ++b) noPasso[b] = delta(novo.baldes[b], antigo.baldes[b]);
  p.latenciaP50 = static_cast<float>(QuantilDuracao(noPasso, 0.5));
  p.latenciaP99 = static_cast<float>(QuantilDuracao(noPasso, 0.99));
  p.errosBanco = static_cast<std::uint32_t>(delta(novo.errosBanco, antigo.errosBanco));
  proximo_ = (proximo_ + 1) % kPassosHora;
  cheios_ = std::min(cheios_ + 1, kPassosHora);
}

std::vector<Passo> Metricas::LerHora() const {
  std::lock_guard lock(muHora_);
  std::vector<Passo> v;
  v.reserve(cheios_);
  // Starts `cheios_` places behind the next slot: with proximo_ 5 and 3 steps kept, it reads slots
  // 2, 3 and 4. Adding kPassosHora first keeps the unsigned subtraction from wrapping.
  for (std::size_t i = 0; i < cheios_; ++i) v.push_back(passos_[(proximo_ + kPassosHora - cheios_ + i) % kPassosHora]);
  return v;
}

Retrato Metricas::Ler() const {
  Retrato r;
  for (std::size_t s = 0; s < kServicos; ++s) {
    Retrato::Servico& o = r.servicos[s];
    o.recebidos = recepcao_[s].recebidos.Ler();
    for (std::size_t m = 0; m < kMotivos; ++m) o.invalidos[m] = recepcao_[s].invalidos[m].Ler();
    o.descartadosFila = recepcao_[s].descartadosFila.Ler();
    o.descartadosCota = recepcao_[s].descartadosCota.Ler();
    o.descartadosEndereco = recepcao_[s].descartadosEndereco.Ler();
    o.descartadosForaDaLista = recepcao_[s].descartadosForaDaLista.Ler();
    o.confirmacoes = tarefas_[s].confirmacoes.Ler();
    o.semConfirmacao = tarefas_[s].semConfirmacao.Ler();
    o.confirmacoesVencidas = tarefas_[s].confirmacoesVencidas.Ler();
  }
  r.faixasGravadas = faixasGravadas.Ler();
  r.faixasJaGravadas = faixasJaGravadas.Ler();
  r.amostrasDataInvalida = amostrasDataInvalida.Ler();
  r.ocorrenciasGravadas = ocorrenciasGravadas.Ler();
  r.ocorrenciasJaGravadas = ocorrenciasJaGravadas.Ler();
  r.ocorrenciasDesconhecidas = ocorrenciasDesconhecidas.Ler();
  for (std::size_t t = 0; t < kTiposComando; ++t) {
    Retrato::Histograma& h = r.duracoes[t];
    for (std::size_t b = 0; b < h.baldes.size(); ++b) {
      h.baldes[b] = duracoes_[t].baldes[b].Ler();
      h.total += h.baldes[b];
    }
    h.somaSegundos = static_cast<double>(duracoes_[t].somaNanos.Ler()) / 1e9;
  }
  r.errosBanco = errosBanco_.Ler();
  r.errosBancoSemResposta = errosBancoSemResposta_.Ler();

  std::array<std::shared_ptr<SocketUDP>, kServicos> sockets;
  {
    std::lock_guard lock(mu_);
    sockets = sockets_;
    r.ultimoErroBanco = ultimoErroBanco_;
    r.ultimoErroBancoQuando = ultimoErroBancoQuando_;
    r.unidades = unidades_;
    r.enderecosDescartados = enderecosDescartados_;
  }
  // Outside the lock: this reads /proc.
  for (std::size_t s = 0; s < kServicos; ++s) {
    if (!sockets[s]) continue;
    r.servicos[s].escutando = !sockets[s]->Encerrado();
    r.servicos[s].descartesSocket = sockets[s]->DescartesDoKernel();
  }
  return r;
}

void Metricas::RegistrarDescarteEndereco(TipoDatagrama tipo, const std::string& ip, std::uint64_t n,
                                         std::int64_t quando) {
  std::lock_guard lock(mu_);
  auto& v = enderecosDescartados_;
  auto e = std::find_if(v.begin(), v.end(), [&](const EnderecoDescartado& d) { return d.ip == ip; });
  if (e == v.end()) {
    if (v.size() >= kEnderecosDescartados) v.pop_back();  // the one reported longest ago
    v.push_back(EnderecoDescartado{ip, {}, 0});
    e = v.end() - 1;
  }
  e->descartados[indice(tipo)] += n;
  e->ultimo = quando;
  std::rotate(v.begin(), e, e + 1);  // the latest first
}

Metricas& MetricasGlobal() {
  // The services run on detached threads that can still report while the process exits, so the
  // table must outlive static destruction.
  static Metricas* const metricas = new Metricas();
  return *metricas;
}

// This is wall-clock time and can jump backwards, which is why the code above clamps or compares
// the times it is given.
std::int64_t AgoraUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double LerTensao(std::string_view texto) {
  const std::size_t virgula = texto.find(',');
  // The comma is required, with text on both sides: "13", ",80" and "13," all give NaN.
  if (virgula == std::string_view::npos || virgula == 0 || virgula + 1 == texto.size())
    return std::numeric_limits<double>::quiet_NaN();
  std::string numero(texto);
  numero[virgula] = '.';
  double v = 0;
  const auto [fim, ec] = std::from_chars(numero.data(), numero.data() + numero.size(), v);
  // The whole text must be consumed. "1,2,3" becomes "1.2,3", parsing stops at the second comma,
  // and the result is NaN rather than 1.2.
  if (ec != std::errc() || fim != numero.data() + numero.size()) return std::numeric_limits<double>::quiet_NaN();
  return v;
}

}  // namespace telvora

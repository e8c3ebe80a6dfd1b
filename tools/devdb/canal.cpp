#include "canal.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace devdb {

bool CanalTcp::Ler(std::uint8_t* destino, std::size_t n) {
  while (n > 0) {
    ssize_t lidos = recv(fd_, destino, n, 0);
    if (lidos < 0 && errno == EINTR) continue;
    if (lidos <= 0) return false;
    destino += lidos;
    n -= static_cast<std::size_t>(lidos);
  }
  return true;
}

bool CanalTcp::Escrever(const std::uint8_t* origem, std::size_t n) {
  while (n > 0) {
    ssize_t escritos = send(fd_, origem, n, MSG_NOSIGNAL);
    if (escritos < 0 && errno == EINTR) continue;
    if (escritos <= 0) return false;
    origem += escritos;
    n -= static_cast<std::size_t>(escritos);
  }
  return true;
}

namespace {
constexpr std::size_t kCabecalho = 8;
constexpr std::uint8_t kFimDeMensagem = 0x01;
}  // namespace

bool LerPacote(Canal& canal, Pacote& pacote) {
  std::uint8_t cabecalho[kCabecalho];
  if (!canal.Ler(cabecalho, kCabecalho)) return false;
  std::size_t tamanho = (std::size_t{cabecalho[2]} << 8) | cabecalho[3];
  if (tamanho < kCabecalho) return false;
  pacote.tipo = cabecalho[0];
  pacote.fimDeMensagem = (cabecalho[1] & kFimDeMensagem) != 0;
  pacote.carga.resize(tamanho - kCabecalho);
  return pacote.carga.empty() || canal.Ler(pacote.carga.data(), pacote.carga.size());
}

bool LerMensagem(Canal& canal, Mensagem& mensagem, std::size_t limite) {
  mensagem.dados.clear();
  Pacote p;
  for (bool primeiro = true;; primeiro = false) {
    if (!LerPacote(canal, p)) return false;
    if (primeiro) mensagem.tipo = p.tipo;
    if (p.tipo != mensagem.tipo) return false;
    if (mensagem.dados.size() + p.carga.size() > limite) return false;
    mensagem.dados.insert(mensagem.dados.end(), p.carga.begin(), p.carga.end());
    if (p.fimDeMensagem) return true;
  }
}

bool EscreverMensagem(Canal& canal, std::uint8_t tipo, const std::vector<std::uint8_t>& dados,
                      std::size_t tamanhoPacote, std::uint16_t spid) {
  const std::size_t porPacote = tamanhoPacote - kCabecalho;
  std::vector<std::uint8_t> pacoteAtual;
  std::size_t posicao = 0;
  std::uint8_t numero = 1;
  do {
    std::size_t carga = std::min(porPacote, dados.size() - posicao);
    bool ultimo = posicao + carga == dados.size();
    std::size_t tamanho = carga + kCabecalho;
    pacoteAtual.assign({tipo, static_cast<std::uint8_t>(ultimo ? kFimDeMensagem : 0),
                        static_cast<std::uint8_t>(tamanho >> 8), static_cast<std::uint8_t>(tamanho),
                        static_cast<std::uint8_t>(spid >> 8), static_cast<std::uint8_t>(spid), numero++, 0});
    pacoteAtual.insert(pacoteAtual.end(), dados.begin() + static_cast<std::ptrdiff_t>(posicao),
                       dados.begin() + static_cast<std::ptrdiff_t>(posicao + carga));
    if (!canal.Escrever(pacoteAtual.data(), pacoteAtual.size())) return false;
    posicao += carga;
  } while (posicao < dados.size());
  return true;
}

}  // namespace devdb

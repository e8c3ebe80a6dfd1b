/*
 * Keeps the waiting datagrams in a map by key and, beside it, a queue with one deadline per send.
 * Settling a datagram removes it from the map only; its deadline stays queued until Vencer reaches
 * it. Each send takes a new number from one counter, so Vencer can tell a current deadline from a
 * stale one, even when a later datagram reuses the key.
 */
#include "pendentes.h"

#include <utility>

namespace telvora::sim {

Pendentes::Pendentes(std::chrono::microseconds prazo, int envios) : prazo_(prazo), maxEnvios_(envios) {}

bool Pendentes::Ocupada(Chave chave) const { return pendentes_.contains(chave); }

void Pendentes::Registrar(Chave chave, Bytes datagrama, std::uint16_t porta, Item item, Tempo agora) {
  const std::uint64_t envio = ++contadorEnvios_;
  pendentes_.emplace(chave, Pendente{std::move(datagrama), porta, std::move(item), agora, 1, envio});
  prazos_.push_back({agora + prazo_, chave, envio});
}

std::optional<Desfecho> Pendentes::Confirmar(Chave chave, Tempo agora) {
  const auto it = pendentes_.find(chave);
  if (it == pendentes_.end()) return std::nullopt;
  Desfecho d{std::move(it->second.item), true, it->second.envios,
             std::chrono::duration_cast<std::chrono::microseconds>(agora - it->second.primeiroEnvio)};
  pendentes_.erase(it);
  return d;
}

Desfecho Pendentes::desistir(Pendente& p) const { return Desfecho{std::move(p.item), false, p.envios, {}}; }

std::vector<Desfecho> Pendentes::Vencer(Tempo agora, const Reenvio& reenviar) {
  std::vector<Desfecho> desistidos;
  while (!prazos_.empty() && prazos_.front().quando <= agora) {
    const Prazo vencido = prazos_.front();
    prazos_.pop_front();
    const auto it = pendentes_.find(vencido.chave);
    // If send 7 was acknowledged and its key registered again as send 9, the deadline of send 7
    // finds 9 here and is dropped.
    if (it == pendentes_.end() || it->second.ultimoEnvio != vencido.envio) continue;
    Pendente& p = it->second;
    if (p.item.defeito || p.envios >= maxEnvios_) {
      desistidos.push_back(desistir(p));
      pendentes_.erase(it);
      continue;
    }
    // The callback must not settle this datagram: `p` is still used below.
    reenviar(p.datagrama, p.porta);
    ++p.envios;
    p.ultimoEnvio = ++contadorEnvios_;
    // The new deadline counts from now, not from the missed one, as a unit
    // that noticed late would; this keeps the queue in deadline order.
    prazos_.push_back({agora + prazo_, vencido.chave, p.ultimoEnvio});
  }
  return desistidos;
}

std::vector<Desfecho> Pendentes::Abandonar() {
  std::vector<Desfecho> desistidos;
  desistidos.reserve(pendentes_.size());
  // desistir moves each item out, so the map must be cleared right after.
  for (auto& [chave, p] : pendentes_) desistidos.push_back(desistir(p));
  pendentes_.clear();
  prazos_.clear();
  return desistidos;
}

std::optional<Pendentes::Tempo> Pendentes::ProximoPrazo() const {
  if (prazos_.empty()) return std::nullopt;
  return prazos_.front().quando;
}

}  // namespace telvora::sim

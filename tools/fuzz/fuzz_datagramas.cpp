// fuzz-sources: src/central/telvora/crc.cpp
// Feeds arbitrary bytes to the validity test and the decoders of every kind,
// as each receive loop would: nothing may crash or read past the datagram,
// and whatever passes the test must decode.
#include <cstddef>
#include <cstdint>
#include <span>

#include "telvora/crc.h"

using namespace telvora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  // Never more than the largest receive buffer reaches a loop.
  if (tamanho > kBufferAmostra) tamanho = kBufferAmostra;
  const std::span<const std::uint8_t> datagrama(dados, tamanho);

  for (auto tipo : {TipoDatagrama::KeepAlive, TipoDatagrama::Ocorrencia, TipoDatagrama::Amostra}) {
    const Verificacao v = VerificarDatagrama(tipo, datagrama);
    if (!v.ok()) continue;
    if (v.crcAlto != v.calcAlto || v.crcBaixo != v.calcBaixo) __builtin_trap();
    switch (tipo) {
      case TipoDatagrama::KeepAlive:
        if (!DecodificarKeepAlive(datagrama)) __builtin_trap();
        break;
      case TipoDatagrama::Ocorrencia:
        if (!DecodificarOcorrencia(datagrama)) __builtin_trap();
        break;
      case TipoDatagrama::Amostra: {
        auto campos = DecodificarAmostra(datagrama, v.faixas);
        if (!campos || static_cast<int>(campos.valor().faixas.size()) != v.faixas) __builtin_trap();
        for (const auto& f : campos.valor().faixas)
          if (f.IDFaixa < 1 || f.IDFaixa > 256) __builtin_trap();
        break;
      }
    }
  }
  // The decoders alone, on bytes that never passed a check, must refuse or decode safely.
  (void)DecodificarKeepAlive(datagrama);
  (void)DecodificarOcorrencia(datagrama);
  (void)DecodificarAmostra(datagrama, 4);
  (void)DecodificarAmostra(datagrama, 8);
  (void)DecodificarAmostra(datagrama, static_cast<int>(tamanho % 16));
  return 0;
}

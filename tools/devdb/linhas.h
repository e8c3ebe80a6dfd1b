// A table's rows kept compactly, and its indices over them. A row is one
// run of bytes (each cell a type byte and its value: integers as varints,
// texts as their length and bytes), so a stored lane costs tens of bytes
// where a vector of values cost more than a kilobyte. Past kLimiteMemoria
// the bytes go to an unlinked file of their own, and memory keeps only
// where each row starts and the indices: a day of a fleet fits in a few
// GiB. Not thread-safe: the table's lock guards both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "valor.h"

namespace devdb {

class Linhas {
 public:
  // Rows' bytes kept in memory up to this; past it, in a file.
  static constexpr std::size_t kLimiteMemoria = 256 << 10;

  Linhas() = default;
  ~Linhas();
  Linhas(const Linhas&) = delete;
  Linhas& operator=(const Linhas&) = delete;

  // Never to a file: a view's rows, which live for one statement.
  void ManterEmMemoria() { soMemoria_ = true; }
  std::size_t Tamanho() const { return inicios_.size(); }
  bool EmArquivo() const { return arquivo_ >= 0; }
  // All or none: nullopt, or the error (1105) when the file refused them.
  std::optional<ErroSql> Acrescentar(const std::vector<std::vector<Valor>>& novas);
  std::optional<ErroSql> Substituir(const std::vector<std::size_t>& quais, const std::vector<std::vector<Valor>>& novas);
  std::vector<Valor> Linha(std::size_t i) const;
  Valor Celula(std::size_t i, std::size_t coluna) const;
  // Every row in order, read in one pass.
  void ParaCada(const std::function<void(std::size_t, const std::vector<Valor>&)>& f) const;

 private:
  // Writes the rows after the others; in `onde`, where each starts.
  std::optional<ErroSql> gravar(const std::vector<std::vector<Valor>>& linhas, std::vector<std::uint64_t>& onde);
  std::string ler(std::uint64_t inicio) const;  // the row's bytes, its length taken off
  void compactar();

  std::vector<std::uint64_t> inicios_;  // by row: where its bytes start
  std::string memoria_;                 // the bytes while there is no file
  int arquivo_ = -1;
  bool soMemoria_ = false;
  std::uint64_t fim_ = 0;   // bytes written so far
  std::uint64_t lixo_ = 0;  // of those, the old bytes of rows since replaced
};

// Rows by the value of a key (one column's, or a constraint's columns):
// open addressing over the distinct values, each slot the last row of its
// value and 32 bits of the value's hash; the rows before it linked from
// row to row. The caller hashes the key and tells, for a row, whether it
// holds the key: the index keeps no values, only row numbers.
class Indice {
 public:
  using Tem = std::function<bool(std::uint32_t linha)>;
  // `linha` after every row of its value already in (rows added in order).
  void Acrescentar(std::uint32_t linha, std::uint32_t resumo, const Tem& tem);
  // `linha` among the rows of its value, in order (an UPDATE moves rows).
  void Inserir(std::uint32_t linha, std::uint32_t resumo, const Tem& tem);
  void Remover(std::uint32_t linha, std::uint32_t resumo, const Tem& tem);
  // The rows of the value, in row order.
  std::vector<std::uint32_t> Procurar(std::uint32_t resumo, const Tem& tem) const;
  bool Existe(std::uint32_t resumo, const Tem& tem) const;
  void Limpar();

 private:
  struct Vaga {
    std::uint32_t ultima = 0;  // the value's last row plus 1; 0: empty
    std::uint32_t resumo = 0;
  };
  std::size_t casa(std::uint32_t resumo) const {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(resumo) * vagas_.size()) >> 32);
  }
  // The slot of the value, or the empty one where it would go.
  std::size_t vagaDe(std::uint32_t resumo, const Tem& tem) const;
  void crescer();
  void esvaziar(std::size_t vaga);
  std::uint32_t anterior(std::uint32_t linha) const { return linha < anteriores_.size() ? anteriores_[linha] : 0; }
  void ligar(std::uint32_t linha, std::uint32_t antes);

  std::vector<Vaga> vagas_;
  std::size_t ocupadas_ = 0;
  // By row: the row before it of the same value, plus 1; only as long as
  // the last row that has one (unique keys never do).
  std::vector<std::uint32_t> anteriores_;
};

// 32 bits of the hash of an index key (ChaveDeIndice's bytes).
std::uint32_t Resumo(std::string_view chave);

}  // namespace devdb

// Expected failures are values: an operation returns either its result or an
// error text, never both, and nothing is thrown across units.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace telvora {

// The text of a failure, ready for a log line's %v.
struct Erro {
  std::string texto;
  // The database's own error number, when the failure is the server's
  // answer (SQL Server's native error); 0 otherwise.
  int numero = 0;
};

// Either a T or an Erro. Resultado<void> is "none or an error".
template <typename T>
class [[nodiscard]] Resultado {
 public:
  Resultado(T valor) : v_(std::move(valor)) {}
  Resultado(Erro erro) : v_(std::move(erro)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Only when ok().
  T& valor() & { return std::get<0>(v_); }
  const T& valor() const& { return std::get<0>(v_); }
  T&& valor() && { return std::get<0>(std::move(v_)); }

  // Only when !ok().
  const Erro& erro() const { return std::get<1>(v_); }

 private:
  std::variant<T, Erro> v_;
};

template <>
class [[nodiscard]] Resultado<void> {
 public:
  Resultado() = default;
  Resultado(Erro erro) : erro_(std::move(erro)), ok_(false) {}

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Erro& erro() const { return erro_; }

  // The %v text of a log line: the error's text, or "<nil>" when there is none.
  std::string textoOuNil() const { return ok_ ? std::string("<nil>") : erro_.texto; }

 private:
  Erro erro_;
  bool ok_ = true;
};

inline Resultado<void> Ok() { return {}; }

}  // namespace telvora

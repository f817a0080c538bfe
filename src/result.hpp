#pragma once
// A value or an error, for operations whose failure is an expected outcome.
//
//   Result<int, std::string> parse(...) { if (bad) return vor::err("bad"); return 42; }
//
// Asking a failed Result for its value (or a good one for its error) is a bug and aborts.
//
// Shared objects: unsafe (a plain value; copies are independent).
#include <type_traits>
#include <utility>
#include <variant>

#include "abort.hpp"

namespace vor {

// The error side on its way into a Result; keeps T and E apart even when they are one type.
template <class E>
struct Err {
  E error;
};

template <class E>
Err<std::decay_t<E>> err(E&& error) {
  return {std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class G>
    requires std::is_constructible_v<E, G&&>
  Result(Err<G> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return *check_value(); }
  const T& value() const& { return *check_value(); }
  T&& value() && { return std::move(*check_value()); }

  E& error() & { return *check_error(); }
  const E& error() const& { return *check_error(); }
  E&& error() && { return std::move(*check_error()); }

 private:
  T* check_value() const {
    if (!ok()) vor::abort("value() of a failed Result");
    return const_cast<T*>(std::get_if<0>(&v_));
  }
  E* check_error() const {
    if (ok()) vor::abort("error() of a successful Result");
    return const_cast<E*>(std::get_if<1>(&v_));
  }

  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class G>
    requires std::is_constructible_v<E, G&&>
  Result(Err<G> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  void value() const {
    if (!ok()) vor::abort("value() of a failed Result");
  }

  E& error() & { return *check_error(); }
  const E& error() const& { return *check_error(); }
  E&& error() && { return std::move(*check_error()); }

 private:
  E* check_error() const {
    if (ok()) vor::abort("error() of a successful Result");
    return const_cast<E*>(std::get_if<1>(&v_));
  }

  std::variant<std::monostate, E> v_;
};

}  // namespace vor

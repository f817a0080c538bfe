#pragma once
// Value-or-error results for expected failures. A Result<T, E> holds either a T or an E;
// Result<void, E> holds either nothing (success) or an E. Errors are built with vor::Err so
// that a Result<T, T> stays unambiguous:
//
//   Result<int, std::error_code> r = 5;
//   Result<void, Error> f = Err(Error{...});
//
// Shared objects: unsafe (an ordinary value; copies are independent).
#include <optional>
#include <utility>
#include <variant>

#include "abort.hpp"

namespace vor {

template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class F>
  Result(Err<F> err) : v_(std::in_place_index<1>, std::move(err.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Asking for the side that is not there is a bug, not an expected failure.
  T& value() & { return std::get<0>(checked(true)); }
  const T& value() const& { return std::get<0>(checked(true)); }
  T&& value() && { return std::get<0>(std::move(checked(true))); }
  E& error() & { return std::get<1>(checked(false)); }
  const E& error() const& { return std::get<1>(checked(false)); }
  E&& error() && { return std::get<1>(std::move(checked(false))); }

 private:
  std::variant<T, E>& checked(bool want_value) {
    if (ok() != want_value) {
      vor::abort(want_value ? "Result::value on an error" : "Result::error on a value");
    }
    return v_;
  }
  const std::variant<T, E>& checked(bool want_value) const {
    if (ok() != want_value) {
      vor::abort(want_value ? "Result::value on an error" : "Result::error on a value");
    }
    return v_;
  }

  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class F>
  Result(Err<F> err) : error_(std::move(err.error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }

  void value() const {
    if (!ok()) vor::abort("Result::value on an error");
  }
  E& error() & { return checked(); }
  const E& error() const& { return checked(); }
  E&& error() && { return std::move(checked()); }

 private:
  E& checked() {
    if (ok()) vor::abort("Result::error on a value");
    return *error_;
  }
  const E& checked() const {
    if (ok()) vor::abort("Result::error on a value");
    return *error_;
  }

  std::optional<E> error_;
};

}  // namespace vor

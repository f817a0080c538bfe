#pragma once
// Result<T, E>: a value or an error, for the expected failure paths of the engine.
#include <type_traits>
#include <utility>
#include <variant>

namespace vor {

template <typename E>
struct Err {
  E error;
};

template <typename E>
Err<std::decay_t<E>> err(E&& e) {
  return {std::forward<E>(e)};
}

template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <typename F, typename = std::enable_if_t<std::is_constructible_v<E, F&&>>>
  Result(Err<F> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <typename F, typename = std::enable_if_t<std::is_constructible_v<E, F&&>>>
  Result(Err<F> e) : e_(std::in_place_index<1>, std::move(e.error)) {}

  bool ok() const { return e_.index() == 0; }
  explicit operator bool() const { return ok(); }
  E& error() & { return std::get<1>(e_); }
  const E& error() const& { return std::get<1>(e_); }
  E&& error() && { return std::get<1>(std::move(e_)); }

 private:
  std::variant<std::monostate, E> e_;
};

}  // namespace vor

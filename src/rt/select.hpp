#pragma once
// select: wait for the first ready of several branches, with no branch having priority.
//
// A branch is a value with
//   using value_type = ...;
//   std::optional<value_type> poll();            // non-blocking; takes an item only when it
//                                                // returns one
//   void arm(const std::shared_ptr<Waker>&, const asio::any_io_executor&);
//                                                // ask to be woken on a possible change;
//                                                // called again after every wake-up that
//                                                // found no branch ready, so a one-shot
//                                                // request (a descriptor wait) renews
//                                                // itself and a standing one (a listener)
//                                                // does nothing
//   void disarm();                               // withdraw that request
//   static constexpr bool reports_ready_when_armed = true;
//                                                // optional: arming alone makes a branch
//                                                // that is ready wake the select (a
//                                                // descriptor wait, which the reactor
//                                                // re-registers), so the look right after
//                                                // arming skips it
// Every examination starts at a random branch and goes on in cyclic order; the first branch
// whose poll yields wins. Losing branches are only disarmed, never polled again, so a queued
// packet, a received frame or a stored permit that a branch did not take stays where it was.
//
// Shared objects: a branch belongs to the one task that selects on it.
#include "rt/waker.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace vor::rt {

// The value of a branch that carries nothing.
struct Unit {
  bool operator==(const Unit&) const = default;
};

namespace detail {

inline std::size_t random_start(std::size_t n) {
  // Only fairness between the branches rests on it, nothing secret. Not std::random_device:
  // early after boot it waits for the kernel's entropy pool, which held a link's first start
  // up by a second in a freshly booted machine. A xorshift step and a multiply-shift into
  // [0, n): two of these per select, and std::uniform_int_distribution over minstd_rand took
  // divisions for each.
  thread_local std::uint64_t state =
      (static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
       std::hash<std::thread::id>{}(std::this_thread::get_id())) |
      1;  // never zero, which xorshift would keep
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return static_cast<std::size_t>(((state >> 32) * static_cast<std::uint64_t>(n)) >> 32);
}

template <typename Result, std::size_t I, typename Tuple>
bool poll_one(Tuple& branches, std::optional<Result>& out) {
  auto v = std::get<I>(branches).poll();
  if (!v) return false;
  out.emplace(std::in_place_index<I>, std::move(*v));
  return true;
}

template <typename Branch>
concept ReportsReadyWhenArmed = requires {
  requires std::remove_reference_t<Branch>::reports_ready_when_armed;
};

template <typename Result, std::size_t I, typename Tuple>
bool poll_one_after_arming(Tuple& branches, std::optional<Result>& out) {
  if constexpr (ReportsReadyWhenArmed<std::tuple_element_t<I, Tuple>>) {
    return false;  // its wake-up is on its way if it is ready
  } else {
    return poll_one<Result, I, Tuple>(branches, out);
  }
}

// Polls every branch, or after arming only those whose arming does not report readiness.
template <bool AfterArming, typename Result, typename Tuple, std::size_t... I>
bool poll_from(Tuple& branches, std::size_t start, std::optional<Result>& out,
               std::index_sequence<I...>) {
  using Fn = bool (*)(Tuple&, std::optional<Result>&);
  static constexpr Fn fns[] = {(AfterArming ? &poll_one_after_arming<Result, I, Tuple>
                                            : &poll_one<Result, I, Tuple>)...};
  constexpr std::size_t n = sizeof...(I);
  for (std::size_t k = 0; k < n; ++k) {
    if (fns[(start + k) % n](branches, out)) return true;
  }
  return false;
}

}  // namespace detail

template <typename... Branches>
using SelectResult = std::variant<typename Branches::value_type...>;

// Waits for the first ready branch; the result's index() tells which. Cancellation of the
// calling task ends the wait with asio::error::operation_aborted thrown, every branch left
// untouched.
template <typename... Branches>
asio::awaitable<SelectResult<Branches...>> select(Branches&... branches) {
  using Result = SelectResult<Branches...>;
  static_assert(sizeof...(Branches) > 0);
  std::tuple<Branches&...> tuple(branches...);
  std::optional<Result> out;
  constexpr auto seq = std::index_sequence_for<Branches...>{};

  auto poll = [&] {
    return detail::poll_from<false, Result>(tuple, detail::random_start(sizeof...(Branches)), out,
                                           seq);
  };
  if (poll()) co_return std::move(*out);

  auto executor = co_await asio::this_coro::executor;
  // Shared, because an asynchronous arming (a timer, a descriptor wait) may complete after the
  // select has returned; listeners registered with primitives are removed by disarm.
  auto waker = std::make_shared<Waker>();
  struct Disarm {
    std::tuple<Branches&...>& t;
    ~Disarm() { std::apply([](auto&... b) { (b.disarm(), ...); }, t); }
  } disarm{tuple};
  auto arm = [&] { std::apply([&](auto&... b) { (b.arm(waker, executor), ...); }, tuple); };
  auto poll_after_arming = [&] {
    return detail::poll_from<true, Result>(tuple, detail::random_start(sizeof...(Branches)), out,
                                           seq);
  };
  arm();

  for (;;) {
    // Poll after arming: a change between the last poll and the arming is not missed.
    if (poll_after_arming()) co_return std::move(*out);
    co_await waker->async_wait(asio::use_awaitable);
    // A wake-up mostly means that a branch is ready: look before renewing anything. A
    // one-shot request renewed first (a descriptor wait that has just completed) would be
    // cancelled again at once by the disarm, and a cancelled descriptor wait comes back
    // through the runtime's shared queue, where it can wake another worker for nothing.
    if (poll()) co_return std::move(*out);
    arm();
  }
}

// A branch that becomes ready at a point in time.
class Deadline {
 public:
  using value_type = Unit;
  using clock = std::chrono::steady_clock;

  explicit Deadline(clock::time_point at) : at_(at) {}
  static Deadline after(clock::duration d) { return Deadline(clock::now() + d); }

  std::optional<Unit> poll() const {
    if (clock::now() >= at_) return Unit{};
    return std::nullopt;
  }
  void arm(const std::shared_ptr<Waker>& w, const asio::any_io_executor& ex) {
    if (timer_) return;  // once expired, poll reports it
    timer_.emplace(ex, at_);
    timer_->async_wait([w](std::error_code ec) {
      ReadyScope scope;  // the select runs on in this handler
      if (!ec) w->fire();
    });
  }
  void disarm() { timer_.reset(); }
  clock::time_point at() const { return at_; }

 private:
  clock::time_point at_;
  std::optional<asio::steady_timer> timer_;
};

}  // namespace vor::rt

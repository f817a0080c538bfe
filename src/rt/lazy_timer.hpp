#pragma once
// LazyTimer: a time limit for waits that nearly always end before it.
//
// Cancelling an Asio timer on a multi-threaded io_context hands the aborted wait to the
// scheduler's shared queue, which wakes another worker just to run a handler that does
// nothing. A wait that ends with its answer, once per SDO exchange, would pay that wake-up
// every time, right on the answer's path. This timer is never cancelled when a wait ends:
// the waiter is only forgotten. When the timer runs out it fires the waiter of that moment,
// or, if that waiter's time is still to come, aims again at it; with nobody waiting it stops.
// A new wait whose time lies later than the running timer's only records its time. So a
// busy owner costs one timer expiry per limit instead of a cancellation per wait, and an
// idle one costs nothing.
//
// The timer's state lives only while the timer runs: the running wait owns it, the owner
// only looks it up. An owner may therefore outlive the io_context, and a timer left running
// costs at most one expiry.
//
// Shared objects: unsafe; belongs to one owner, which waits on it from one task at a time.
// The state it shares with the running timer is guarded by its own mutex.
#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "rt/waker.hpp"

namespace vor::rt {

class LazyTimer {
 public:
  using clock = std::chrono::steady_clock;

  LazyTimer() = default;
  LazyTimer(const LazyTimer&) = delete;
  LazyTimer& operator=(const LazyTimer&) = delete;
  ~LazyTimer() { clear(); }

  // Fires `waker` once `at` has come (at once if it has), unless clear() or another
  // wait_until comes first. `ex` runs the timer when no timer is running yet.
  void wait_until(const asio::any_io_executor& ex, clock::time_point at,
                  std::shared_ptr<Waker> waker) {
    auto s = state_.lock();
    if (!s) {
      s = std::make_shared<State>(ex);
      state_ = s;
    }
    std::lock_guard lock(s->mutex);
    s->waiter = std::move(waker);
    s->target = at;
    // Running out first, it aims again at the new time.
    if (s->running && s->expiry <= at) return;
    // Not running, or running for a later time than this wait allows: the one case that
    // still cancels (a wait that looked far ahead, followed by a shorter one).
    s->start(s, at);
  }

  // Forgets the waiter; a running timer runs out unseen.
  void clear() {
    if (auto s = state_.lock()) {
      std::lock_guard lock(s->mutex);
      s->waiter.reset();
    }
  }

  // Whether a timer is running: for tests.
  bool running() const {
    auto s = state_.lock();
    if (!s) return false;
    std::lock_guard lock(s->mutex);
    return s->running;
  }

 private:
  struct State {
    explicit State(const asio::any_io_executor& ex) : timer(ex) {}

    // Under `mutex`. `self` is this state: the running wait keeps it alive.
    void start(const std::shared_ptr<State>& self, clock::time_point at) {
      timer.expires_at(at);  // a running wait ends as aborted and is told by its generation
      expiry = at;
      running = true;
      const std::uint64_t g = ++generation;
      timer.async_wait([self, g](std::error_code) {
        ReadyScope scope;  // the waiter runs in this handler
        self->ran_out(self, g);
      });
    }

    void ran_out(const std::shared_ptr<State>& self, std::uint64_t g) {
      std::shared_ptr<Waker> fire;
      {
        std::lock_guard lock(mutex);
        if (g != generation) return;  // replaced by a timer aimed earlier
        running = false;
        if (!waiter) return;
        if (clock::now() < target) {
          start(self, target);
          return;
        }
        fire = waiter;
      }
      fire->fire();
    }

    std::mutex mutex;
    asio::steady_timer timer;            // guarded by mutex
    std::shared_ptr<Waker> waiter;       // guarded by mutex; null when nobody waits
    clock::time_point target{};          // guarded by mutex: the waiter's time
    clock::time_point expiry{};          // guarded by mutex: the running timer's time
    bool running = false;                // guarded by mutex
    std::uint64_t generation = 0;        // guarded by mutex: of the timer wait that counts
  };

  std::weak_ptr<State> state_;
};

}  // namespace vor::rt

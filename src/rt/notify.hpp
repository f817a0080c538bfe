#pragma once
// Notify: a wake-up notification with a single stored permit. A notification given while
// nobody waits is stored; more notifications before it is taken add nothing; the next wait
// takes it and ends at once.
//
// Shared objects: safe to call from any thread.
#include "rt/select.hpp"
#include "rt/waker.hpp"

#include <mutex>
#include <optional>

namespace vor::rt {

class Notify {
 public:
  void notify() {
    std::lock_guard lock(mutex_);
    permit_ = true;
    listeners_.notify_all();
  }

  // Takes the permit if one is stored.
  bool try_take() {
    std::lock_guard lock(mutex_);
    bool had = permit_;
    permit_ = false;
    return had;
  }

  // A select branch that takes the permit.
  class Wait {
   public:
    using value_type = Unit;
    explicit Wait(Notify& n) : n_(n) {}
    std::optional<Unit> poll() {
      if (n_.try_take()) return Unit{};
      return std::nullopt;
    }
    void arm(const std::shared_ptr<Waker>& w, const asio::any_io_executor&) {
      registration_.arm(n_.mutex_, n_.listeners_, *w);
    }
    void disarm() { registration_.disarm(n_.mutex_, n_.listeners_); }

   private:
    Notify& n_;
    Registration registration_;
  };

  Wait wait() { return Wait(*this); }

 private:
  std::mutex mutex_;
  bool permit_ = false;
  ListenerList listeners_;
};

}  // namespace vor::rt

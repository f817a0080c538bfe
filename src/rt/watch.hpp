#pragma once
// A latest-value channel: the publisher replaces one value and advances a version; the
// receiver reads the current value without marking it seen, and waits for a version it has
// not seen yet. Once the publisher is gone and no unseen version is left, the wait fails at
// once.
//
// Shared objects: Publisher and Receiver are each used by one thread or task at a time; they
// may work concurrently on one channel.
#include "rt/select.hpp"
#include "rt/waker.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace vor::rt {

template <typename T>
class Watch {
  struct State {
    explicit State(T v) : value(std::move(v)) {}
    std::shared_mutex value_lock;  // publishing is exclusive, reading shared
    T value;
    std::mutex mutex;  // guards the rest
    std::uint64_t version = 0;
    bool publisher_alive = true;
    bool receiver_alive = true;
    ListenerList listeners;
  };

 public:
  class Publisher {
   public:
    Publisher(Publisher&&) noexcept = default;
    // Swap, so the old state is closed by the temporary's destructor.
    Publisher& operator=(Publisher&& o) noexcept {
      Publisher old(std::move(o));
      std::swap(s_, old.s_);
      return *this;
    }
    Publisher(const Publisher&) = delete;
    ~Publisher() {
      if (!s_) return;
      std::lock_guard lock(s_->mutex);
      s_->publisher_alive = false;
      s_->listeners.notify_all();
    }

    // Replaces the value; false when the receiver is gone (the value is not stored).
    bool publish(T v) {
      {
        std::lock_guard lock(s_->mutex);
        if (!s_->receiver_alive) return false;
      }
      {
        std::unique_lock w(s_->value_lock);
        s_->value = std::move(v);
      }
      std::lock_guard lock(s_->mutex);
      ++s_->version;
      s_->listeners.notify_all();
      return true;
    }

   private:
    friend class Watch;
    explicit Publisher(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      Receiver old(std::move(o));
      std::swap(s_, old.s_);
      std::swap(seen_, old.seen_);
      return *this;
    }
    Receiver(const Receiver&) = delete;
    ~Receiver() {
      if (!s_) return;
      std::lock_guard lock(s_->mutex);
      s_->receiver_alive = false;
    }

    // A copy of the current value; does not mark it seen.
    T borrow() const {
      std::shared_lock r(s_->value_lock);
      return s_->value;
    }

    // A select branch for a change: true when an unseen version was marked seen, false when
    // the publisher is gone and nothing unseen is left.
    class Changed {
     public:
      using value_type = bool;
      explicit Changed(Receiver& r) : r_(r) {}
      std::optional<bool> poll() {
        std::lock_guard lock(r_.s_->mutex);
        if (r_.s_->version != r_.seen_) {
          r_.seen_ = r_.s_->version;
          return true;
        }
        if (!r_.s_->publisher_alive) return false;
        return std::nullopt;
      }
      void arm(const std::shared_ptr<Waker>& w, const asio::any_io_executor&) {
        registration_.arm(r_.s_->mutex, r_.s_->listeners, *w);
      }
      void disarm() { registration_.disarm(r_.s_->mutex, r_.s_->listeners); }

     private:
      Receiver& r_;
      Registration registration_;
    };

    Changed changed() { return Changed(*this); }

   private:
    friend class Watch;
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
    std::uint64_t seen_ = 0;  // the initial value counts as seen
  };

  static std::pair<Publisher, Receiver> create(T initial) {
    auto s = std::make_shared<State>(std::move(initial));
    return {Publisher(s), Receiver(s)};
  }
};

}  // namespace vor::rt

#pragma once
// A broadcast channel with a fixed ring of slots. Sending never waits: each message takes the
// next slot and replaces the oldest one, read or not. Each subscription reads every message
// sent after it was made, once and in order; one that fell behind by more than the ring holds
// learns how many it lost and goes on at the oldest message still held. Once the sending side
// is gone a subscription yields what is still held for it, then reports closed.
//
// Shared objects: the Sender and each Subscription are used by one task or thread at a time;
// any number of them may work on one channel concurrently.
#include "rt/select.hpp"
#include "rt/waker.hpp"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vor::rt {

template <typename T>
struct RecvResult {
  enum class Kind { Value, Lagged, Closed };
  Kind kind;
  std::optional<T> value;     // with Value
  std::uint64_t lagged = 0;   // with Lagged: the number of messages lost

  static RecvResult of(T v) { return {Kind::Value, std::move(v), 0}; }
  static RecvResult lag(std::uint64_t n) { return {Kind::Lagged, std::nullopt, n}; }
  static RecvResult closed() { return {Kind::Closed, std::nullopt, 0}; }
};

template <typename T>
class Broadcast {
  struct State {
    explicit State(std::size_t cap) : ring(cap) {}
    std::mutex mutex;
    std::vector<std::optional<T>> ring;
    std::uint64_t tail = 0;  // sequence number of the next message
    std::size_t subscribers = 0;
    bool sender_alive = true;
    ListenerList listeners;
    std::condition_variable blocking;  // for subscribers outside the runtime
    std::size_t blocking_waiters = 0;

    void wake() {
      listeners.notify_all();
      if (blocking_waiters) blocking.notify_all();
    }
  };

 public:
  class Subscription;

  class Sender {
   public:
    Sender(Sender&&) noexcept = default;
    // Swap, so the old state is closed by the temporary's destructor.
    Sender& operator=(Sender&& o) noexcept {
      Sender old(std::move(o));
      std::swap(s_, old.s_);
      return *this;
    }
    Sender(const Sender&) = delete;
    ~Sender() {
      if (!s_) return;
      std::lock_guard lock(s_->mutex);
      s_->sender_alive = false;
      s_->wake();
    }

    // Returns false when no subscription exists; the message is then dropped.
    bool send(T v) {
      std::lock_guard lock(s_->mutex);
      if (s_->subscribers == 0) return false;
      s_->ring[s_->tail % s_->ring.size()] = std::move(v);
      ++s_->tail;
      s_->wake();
      return true;
    }

    Subscription subscribe() { return Subscription(s_); }

   private:
    friend class Broadcast;
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
  };

  class Subscription {
   public:
    Subscription(Subscription&& o) noexcept : s_(std::move(o.s_)), next_(o.next_) {}
    Subscription& operator=(Subscription&& o) noexcept {
      if (this != &o) {
        release();
        s_ = std::move(o.s_);
        next_ = o.next_;
      }
      return *this;
    }
    Subscription(const Subscription&) = delete;
    ~Subscription() { release(); }

    // A new subscription of the same channel, starting after the newest message.
    Subscription resubscribe() const { return Subscription(s_); }

    // The next result, or nullopt when nothing new has come yet.
    std::optional<RecvResult<T>> try_recv() {
      std::lock_guard lock(s_->mutex);
      return take_locked();
    }

    // Waits on the calling thread; for threads that are not runtime workers.
    RecvResult<T> recv_blocking() {
      std::unique_lock lock(s_->mutex);
      for (;;) {
        if (auto r = take_locked()) return std::move(*r);
        ++s_->blocking_waiters;
        s_->blocking.wait(lock);
        --s_->blocking_waiters;
      }
    }

    // The same wait, cut short: it also ends, with nullopt and nothing taken, once `stop`
    // has fired. `stop` offers fired(), watch(Listener&) and unwatch(Listener&), like an
    // InterruptListener. Its listener takes this channel's lock to wake the thread, so the
    // lock order is stop's list first, channel second: watch and unwatch run here outside
    // the channel's lock, never under it.
    template <typename Stop>
    std::optional<RecvResult<T>> recv_blocking_or(Stop& stop) {
      Listener wake;
      wake.notify = [](void* state) {
        auto* s = static_cast<State*>(state);
        std::lock_guard lock(s->mutex);  // a waiter between its look at stop and its wait
        s->blocking.notify_all();        // gets this wake-up once it waits
      };
      wake.context = s_.get();
      stop.watch(wake);
      struct Unwatch {
        Stop& stop;
        Listener& wake;
        ~Unwatch() { stop.unwatch(wake); }
      } unwatch{stop, wake};
      std::unique_lock lock(s_->mutex);  // released before unwatch runs
      for (;;) {
        if (auto r = take_locked()) return r;
        if (stop.fired()) return std::nullopt;
        ++s_->blocking_waiters;
        s_->blocking.wait(lock);
        --s_->blocking_waiters;
      }
    }

    // A select branch yielding the next result.
    class Recv {
     public:
      using value_type = RecvResult<T>;
      explicit Recv(Subscription& s) : sub_(s) {}
      std::optional<RecvResult<T>> poll() { return sub_.try_recv(); }
      void arm(const std::shared_ptr<Waker>& w, const asio::any_io_executor&) {
        registration_.arm(sub_.s_->mutex, sub_.s_->listeners, *w);
      }
      void disarm() { registration_.disarm(sub_.s_->mutex, sub_.s_->listeners); }

     private:
      Subscription& sub_;
      Registration registration_;
    };

    Recv recv() { return Recv(*this); }

   private:
    friend class Broadcast;
    explicit Subscription(std::shared_ptr<State> s) : s_(std::move(s)) {
      std::lock_guard lock(s_->mutex);
      ++s_->subscribers;
      next_ = s_->tail;
    }
    void release() {
      if (!s_) return;
      {
        std::lock_guard lock(s_->mutex);
        --s_->subscribers;
      }
      s_.reset();  // not under the lock: this may be the last reference to it
    }

    std::optional<RecvResult<T>> take_locked() {
      const std::uint64_t cap = s_->ring.size();
      const std::uint64_t oldest = s_->tail > cap ? s_->tail - cap : 0;
      if (next_ < oldest) {
        auto lost = oldest - next_;
        next_ = oldest;
        return RecvResult<T>::lag(lost);
      }
      if (next_ < s_->tail) {
        return RecvResult<T>::of(*s_->ring[next_++ % cap]);
      }
      if (!s_->sender_alive) return RecvResult<T>::closed();
      return std::nullopt;
    }

    std::shared_ptr<State> s_;
    std::uint64_t next_ = 0;
  };

  // The sending side and the first subscription.
  static std::pair<Sender, Subscription> create(std::size_t capacity) {
    auto s = std::make_shared<State>(capacity);
    Sender tx(s);
    Subscription rx(s);
    return {std::move(tx), std::move(rx)};
  }

  // The sending side alone; subscribe through it.
  static Sender create_sender(std::size_t capacity) {
    return Sender(std::make_shared<State>(capacity));
  }
};

}  // namespace vor::rt

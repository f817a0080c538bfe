#pragma once
// A bounded multi-producer single-consumer queue. Hand-overs wait for a free slot with a time
// limit; once the receiving side is gone every hand-over fails at once, and the item comes
// back to the producer either way. Items leave in the order in which hand-overs completed.
//
// Shared objects: Sender and Receiver handles are each used by one task at a time; any number
// of Senders on any threads may work on one queue concurrently.
#include "rt/select.hpp"
#include "rt/waker.hpp"

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace vor::rt {

enum class SendFailure { Timeout, Closed };

template <typename T>
struct SendError {
  SendFailure kind;
  T item;  // the item that was not queued
};

template <typename T>
class Queue {
  struct State {
    explicit State(std::size_t cap) : capacity(cap) {}
    std::mutex mutex;
    std::deque<T> items;
    std::size_t capacity;
    std::size_t senders = 0;
    bool receiver_alive = true;
    ListenerList space;  // producers waiting for a slot
    ListenerList data;   // the consumer waiting for an item
  };

 public:
  enum class TryResult { Queued, Full, Closed };

  class Sender {
   public:
    Sender(const Sender& o) : s_(o.s_) { add(); }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
      std::swap(s_, o.s_);
      return *this;
    }
    ~Sender() {
      if (!s_) return;
      std::lock_guard lock(s_->mutex);
      if (--s_->senders == 0) s_->data.notify_all();
    }

    // Moves the item in only when it returns Queued.
    TryResult try_send(T& item) const {
      std::lock_guard lock(s_->mutex);
      if (!s_->receiver_alive) return TryResult::Closed;
      if (s_->items.size() >= s_->capacity) return TryResult::Full;
      s_->items.push_back(std::move(item));
      s_->data.notify_all();
      return TryResult::Queued;
    }

    // A select branch that queues *item when there is room (value true) or finds the queue
    // closed (value false). The item stays with the caller until it is queued.
    class Send {
     public:
      using value_type = bool;
      Send(const Sender& s, T& item) : s_(s), item_(item) {}
      std::optional<bool> poll() {
        switch (s_.try_send(item_)) {
          case TryResult::Queued: return true;
          case TryResult::Closed: return false;
          case TryResult::Full: return std::nullopt;
        }
        return std::nullopt;
      }
      void arm(const std::shared_ptr<Waker>& w, const asio::any_io_executor&) {
        registration_.arm(s_.s_->mutex, s_.s_->space, *w);
      }
      void disarm() { registration_.disarm(s_.s_->mutex, s_.s_->space); }

     private:
      const Sender& s_;
      T& item_;
      Registration registration_;
    };

    Send send(T& item) const { return Send(*this, item); }

    // Queues the item, waiting at most `limit` for a free slot. A task cancelled during the
    // wait gives the item one more try before the cancellation goes on, and drops it when
    // there is still no room.
    asio::awaitable<std::optional<SendError<T>>> send_timeout(
        T item, std::chrono::nanoseconds limit) const {
      Send branch(*this, item);
      // Fast path first: a free slot needs no timer.
      if (auto r = branch.poll()) {
        if (*r) co_return std::nullopt;
        co_return SendError<T>{SendFailure::Closed, std::move(item)};
      }
      auto deadline = Deadline::after(limit);
      std::optional<SelectResult<Send, Deadline>> waited;
      try {
        waited.emplace(co_await select(branch, deadline));
      } catch (...) {
        (void)try_send(item);
        throw;
      }
      auto& r = *waited;
      if (r.index() == 0) {
        if (std::get<0>(r)) co_return std::nullopt;
        co_return SendError<T>{SendFailure::Closed, std::move(item)};
      }
      co_return SendError<T>{SendFailure::Timeout, std::move(item)};
    }

   private:
    friend class Queue;
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) { add(); }
    void add() {
      std::lock_guard lock(s_->mutex);
      ++s_->senders;
    }
    std::shared_ptr<State> s_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    // Swap, so the old state is closed by o's destructor.
    Receiver& operator=(Receiver&& o) noexcept {
      Receiver old(std::move(o));
      std::swap(s_, old.s_);
      return *this;
    }
    Receiver(const Receiver&) = delete;
    ~Receiver() {
      if (!s_) return;
      std::lock_guard lock(s_->mutex);
      s_->receiver_alive = false;
      // Items still queued are discarded with the receiving side.
      s_->items.clear();
      s_->space.notify_all();
    }

    enum class Empty { Pending, Closed };
    // An item, or why there is none.
    std::optional<T> try_recv(Empty* why = nullptr) {
      std::lock_guard lock(s_->mutex);
      if (!s_->items.empty()) {
        T v = std::move(s_->items.front());
        s_->items.pop_front();
        s_->space.notify_all();
        return v;
      }
      if (why) *why = s_->senders == 0 ? Empty::Closed : Empty::Pending;
      return std::nullopt;
    }

    std::size_t size() const {
      std::lock_guard lock(s_->mutex);
      return s_->items.size();
    }

    // A select branch yielding the next item, or nullopt once every sender is gone.
    class Recv {
     public:
      using value_type = std::optional<T>;
      explicit Recv(Receiver& r) : r_(r) {}
      std::optional<std::optional<T>> poll() {
        Empty why = Empty::Pending;
        auto v = r_.try_recv(&why);
        if (v) return std::optional<T>(std::move(v));
        if (why == Empty::Closed) return std::optional<T>();
        return std::nullopt;
      }
      void arm(const std::shared_ptr<Waker>& w, const asio::any_io_executor&) {
        registration_.arm(r_.s_->mutex, r_.s_->data, *w);
      }
      void disarm() { registration_.disarm(r_.s_->mutex, r_.s_->data); }

     private:
      Receiver& r_;
      Registration registration_;
    };

    Recv recv() { return Recv(*this); }

   private:
    friend class Queue;
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> create(std::size_t capacity) {
    auto s = std::make_shared<State>(capacity);
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace vor::rt

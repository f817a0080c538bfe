#pragma once
// A broadcast channel with a fixed ring of slots. Sending never waits: each message takes the
// next slot and replaces the oldest one, read or not. Each subscription reads every message
// sent after it was made, once and in order; one that fell behind by more than the ring holds
// learns how many it lost and goes on at the oldest message still held. Once the sending side
// is gone a subscription yields what is still held for it, then reports closed.
//
// Keyed waits. With many subscribers that each wait for messages of their own (SDO clients,
// one COB-ID each), waking all of them for every message costs one wake-up per subscriber per
// message. A waiter may instead ask to be woken only by the messages of one key. While it so
// waits, the messages of other keys count as read by it the moment they are sent, as if it
// had been woken for each and had looked at it then; the ring overwriting them is no loss to
// it. A message of its own key that the ring overwrites before it was read is a loss, and is
// reported as a lag as usual. So such a waiter reads the same messages in the same order as
// one woken by every message and reading at once, and lags only where that one would.
//
// Shared objects: the Sender and each Subscription are used by one task or thread at a time;
// any number of them may work on one channel concurrently.
#include "rt/select.hpp"
#include "rt/waker.hpp"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vor::rt {

// The key of a message for keyed waits; this default gives every message the same one.
struct NoKey {
  template <typename T>
  std::uint32_t operator()(const T&) const {
    return 0;
  }
};

// What a channel's sender has taken in and not sent yet, as far as it can tell. A waiter
// about to conclude that nothing came before some instant asks it first: a message may be
// on its way that came before that instant but was not sent yet.
class Upstream {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Upstream() = default;
  virtual bool holds_older_than(time_point t) = 0;
  // Notifies `l` once, when nothing older than `t` may be on its way any more; a change
  // between a look at holds_older_than and this call is the caller's to catch (look again
  // after watching). unwatch withdraws it; both may be called from any thread.
  virtual void watch(Listener& l, time_point t) = 0;
  virtual void unwatch(Listener& l) = 0;
};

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

template <typename T, typename KeyOf = NoKey>
class Broadcast {
  static constexpr std::size_t KEY_BUCKETS = 128;
  static constexpr std::uint64_t NOT_KEYED = std::numeric_limits<std::uint64_t>::max();

  struct Slot {
    std::optional<T> value;
    std::uint32_t key = 0;
  };

  struct State {
    explicit State(std::size_t cap) : ring(cap) {}
    std::mutex mutex;
    std::vector<Slot> ring;
    std::uint64_t tail = 0;  // sequence number of the next message
    std::size_t subscribers = 0;
    bool sender_alive = true;
    ListenerList listeners;  // woken by every message
    // Keyed waiters, listed by key modulo the bucket count; a listener's key field holds the
    // whole key and its owner field its Subscription.
    std::array<ListenerList, KEY_BUCKETS> keyed;
    std::size_t keyed_count = 0;
    std::condition_variable blocking;  // for subscribers outside the runtime
    std::size_t blocking_waiters = 0;
    std::shared_ptr<Upstream> upstream;  // none: nothing is ever on its way

    // Every waiter, whatever its key: the channel closed.
    void wake_all() {
      listeners.notify_all();
      if (keyed_count) {
        for (auto& bucket : keyed) bucket.notify_all();
      }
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
      s_->wake_all();
    }

    // What a send did: false when no subscription exists (the message is then dropped),
    // and how many waiting tasks it woke (threads in a blocking receive not counted).
    struct Sent {
      bool delivered = false;
      std::size_t woken = 0;
      explicit operator bool() const { return delivered; }
    };

    // Wakes the waiters on every message and those keyed on this message's key; no lock is
    // taken but the channel's, and nothing is allocated.
    Sent send(T v) {
      const std::uint32_t key = KeyOf{}(v);
      State& st = *s_;
      std::size_t woken = 0;
      bool wake_threads = false;
      {
        std::lock_guard lock(st.mutex);
        if (st.subscribers == 0) return {};
        const std::uint64_t seq = st.tail;
        Slot& slot = st.ring[seq % st.ring.size()];
        if (st.keyed_count && slot.value) Subscription::note_overwrite_locked(st, seq - st.ring.size(), slot.key);
        slot.value = std::move(v);
        slot.key = key;
        ++st.tail;
        woken = st.listeners.notify_all();
        if (st.keyed_count) {
          woken += st.keyed[key % KEY_BUCKETS].notify_if([key](const Listener& l) { return l.key == key; });
        }
        wake_threads = st.blocking_waiters != 0;
      }
      // Outside the lock: a thread woken under it would at once block on the lock still
      // held here, and be woken a second time when it is let go, once per message. A thread
      // that starts waiting after the lock is let go finds the message before it waits.
      if (wake_threads) st.blocking.notify_all();
      return {true, woken};
    }

    Subscription subscribe() { return Subscription(s_); }

    // Tells the subscriptions what may still be on its way to this sender.
    void set_upstream(std::shared_ptr<Upstream> upstream) {
      std::lock_guard lock(s_->mutex);
      s_->upstream = std::move(upstream);
    }

   private:
    friend class Broadcast;
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
  };

  class Subscription {
   public:
    // Not while an Interest of either is armed.
    Subscription(Subscription&& o) noexcept
        : s_(std::move(o.s_)), next_(o.next_), keyed_from_(o.keyed_from_), own_lost_(o.own_lost_) {}
    Subscription& operator=(Subscription&& o) noexcept {
      if (this != &o) {
        release();
        s_ = std::move(o.s_);
        next_ = o.next_;
        keyed_from_ = o.keyed_from_;
        own_lost_ = o.own_lost_;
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

    // The sequence number of the next message this subscription reads (see scan).
    std::uint64_t position() const {
      std::lock_guard lock(s_->mutex);
      return next_;
    }

    // What may still be on its way to the sender (see Upstream); null when the sender tells
    // nothing of that.
    std::shared_ptr<Upstream> upstream() const {
      std::lock_guard lock(s_->mutex);
      return s_->upstream;
    }

    // Passes over every message held for this subscription, as read; a lag is not reported.
    void skip_held() {
      std::lock_guard lock(s_->mutex);
      next_ = s_->tail;
      own_lost_ = false;
    }

    // Waits on the calling thread; for threads that are not runtime workers.
    RecvResult<T> recv_blocking() {
      struct Never {
        bool fired() const { return false; }
        void watch(Listener&) {}
        void unwatch(Listener&) {}
      } never;
      return *recv_blocking_or(never);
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

    // What a scan visitor makes of one message: read it and go on, read it and stop, or stop
    // before it (it stays unread).
    enum class Visit { Next, Take, Leave };
    struct ScanEnd {
      enum class Kind { Stopped, Drained, Lagged, Closed } kind;
      std::uint64_t lagged = 0;  // with Lagged: the number of messages lost
    };

    // Reads messages in order through `visit(message, seq)`, which returns a Visit for
    // each, until it stops, nothing is left (Drained, or Closed once the sender is gone) or
    // the subscription turns out to have lagged (then nothing is visited; the next scan
    // starts at the oldest message still held). `seq` numbers the channel's messages: a gap
    // between two visited ones stands for messages that counted as read while this
    // subscription waited keyed, and were overwritten since. One lock for the lot: `visit`
    // runs under the channel's lock and must be quick and take no lock of its own.
    template <typename F>
    ScanEnd scan(F&& visit) {
      std::lock_guard lock(s_->mutex);
      if (auto lost = catch_up_locked()) return {ScanEnd::Kind::Lagged, lost};
      const std::uint64_t cap = s_->ring.size();
      while (next_ < s_->tail) {
        const Visit v = visit(static_cast<const T&>(*s_->ring[next_ % cap].value), next_);
        if (v == Visit::Leave) return {ScanEnd::Kind::Stopped};
        ++next_;
        if (v == Visit::Take) return {ScanEnd::Kind::Stopped};
      }
      return {s_->sender_alive ? ScanEnd::Kind::Drained : ScanEnd::Kind::Closed};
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

    // A standing request to be woken while waiting on this subscription: by every message,
    // or only by the messages of one key (see the top of this file), and by the channel
    // closing. The two may be switched while armed. A select branch that reads with scan()
    // holds one.
    //
    // Shared objects: unsafe; belongs to one waiting branch of the subscription's task.
    class Interest {
     public:
      explicit Interest(Subscription& s) : sub_(s) {}
      Interest(const Interest&) = delete;
      Interest& operator=(const Interest&) = delete;
      ~Interest() { disarm(); }

      void every(Waker& w) { arm(w, false, 0); }
      void key(Waker& w, std::uint32_t key) { arm(w, true, key); }
      void disarm() {
        if (!listener_.linked) return;
        std::lock_guard lock(sub_.s_->mutex);
        unlink_locked();
      }

     private:
      void arm(Waker& w, bool keyed, std::uint32_t key) {
        if (listener_.linked && keyed_ == keyed && (!keyed || listener_.key == key) &&
            listener_.context == &w) {
          return;
        }
        State& st = *sub_.s_;
        std::lock_guard lock(st.mutex);
        if (listener_.linked && keyed_ == keyed && (!keyed || listener_.key == key)) {
          listener_.context = &w;  // another waker, the same wait
          return;
        }
        unlink_locked();
        listener_ = Listener::for_waker(w);
        listener_.key = key;
        listener_.owner = &sub_;
        keyed_ = keyed;
        if (keyed) {
          st.keyed[key % KEY_BUCKETS].add(listener_);
          ++st.keyed_count;
          sub_.keyed_from_ = st.tail;  // from here on other keys' messages count as read when sent
        } else {
          st.listeners.add(listener_);
        }
      }
      void unlink_locked() {
        if (!listener_.linked) return;
        State& st = *sub_.s_;
        if (keyed_) {
          st.keyed[listener_.key % KEY_BUCKETS].remove(listener_);
          --st.keyed_count;
          // Messages read "at once" up to now are read: move the position past the ones of
          // other keys that the ring already overwrote, and stop counting new ones as read.
          sub_.catch_up_locked_keep();
          sub_.keyed_from_ = NOT_KEYED;
        } else {
          st.listeners.remove(listener_);
        }
      }

      Subscription& sub_;
      Listener listener_;
      bool keyed_ = false;
    };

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

    std::uint64_t oldest_locked() const {
      const std::uint64_t cap = s_->ring.size();
      return s_->tail > cap ? s_->tail - cap : 0;
    }

    // When the ring has overwritten messages this subscription had not read: moves on to the
    // oldest one held and returns how many were lost, or 0 when none counts as lost (every
    // one of them came while it waited keyed, and none of them had its key).
    std::uint64_t catch_up_locked() {
      const std::uint64_t oldest = oldest_locked();
      if (next_ >= oldest) return 0;
      const std::uint64_t lost = oldest - next_;
      const bool read_at_once = next_ >= keyed_from_ && !own_lost_;
      next_ = oldest;
      own_lost_ = false;
      return read_at_once ? 0 : lost;
    }
    // The same where a lag cannot be reported yet: it is kept for the next read.
    void catch_up_locked_keep() {
      const std::uint64_t oldest = oldest_locked();
      if (next_ >= oldest || next_ < keyed_from_ || own_lost_) return;
      next_ = oldest;
    }

    // The sender is about to overwrite message `seq` of key `key`: a keyed waiter for that
    // key that had not read it loses it.
    static void note_overwrite_locked(State& st, std::uint64_t seq, std::uint32_t key) {
      for (Listener* l = st.keyed[key % KEY_BUCKETS].first(); l; l = l->next) {
        if (l->key != key) continue;
        auto* sub = static_cast<Subscription*>(l->owner);
        if (sub->next_ <= seq && seq >= sub->keyed_from_) sub->own_lost_ = true;
      }
    }

    std::optional<RecvResult<T>> take_locked() {
      if (auto lost = catch_up_locked()) return RecvResult<T>::lag(lost);
      if (next_ < s_->tail) {
        return RecvResult<T>::of(*s_->ring[next_++ % s_->ring.size()].value);
      }
      if (!s_->sender_alive) return RecvResult<T>::closed();
      return std::nullopt;
    }

    std::shared_ptr<State> s_;
    std::uint64_t next_ = 0;
    // While keyed: the first message that counted as read when sent (NOT_KEYED otherwise).
    std::uint64_t keyed_from_ = NOT_KEYED;
    // A message of its key was overwritten unread while it waited keyed.
    bool own_lost_ = false;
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

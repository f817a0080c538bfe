#pragma once
// Waker: the one asynchronous operation the primitives are built on. A task waits on it; any
// thread fires it. A fire that finds no waiter is stored (one flag, not a count), so a wake-up
// is never lost between a task's last look at its primitives and its wait.
//
// Everything else in rt/ is synchronous state behind a std::mutex plus a ListenerList: a
// waiting task registers its Waker with the primitives it watches, and re-examines them after
// every wake-up. Nothing is ever handed to a waiter through the completion itself, so a wait
// that is cancelled, or that loses a select, cannot take an item or a permit with it.
//
// Shared objects: safe to call from any thread.
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/any_io_executor.hpp>
#include <asio/defer.hpp>
#include <asio/dispatch.hpp>
#include <asio/execution/context.hpp>
#include <asio/io_context.hpp>
#include <asio/query.hpp>
#include <asio/recycling_allocator.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <system_error>
#include <type_traits>

#include "rt/ready.hpp"

namespace vor::rt {

class Waker {
 public:
  Waker() = default;
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  ~Waker() = default;

  // Completes the pending wait, or stores the wake-up for the next one.
  void fire() { wake(false); }
  // The same, except that a waiter woken on a worker of its runtime waits there until the
  // ready queue has run dry (ReadyQueue::push_last). Of two stored wake-ups, a plain one wins,
  // whichever came first.
  void fire_last() { wake(true); }

  // Completes with success when fired (at once if a fire is stored), or with
  // asio::error::operation_aborted when the operation's cancellation slot is emitted.
  // At most one wait may be pending.
  template <typename Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [this](auto handler) { initiate(std::move(handler)); }, token);
  }

 private:
  // complete() and destroy() each end the operation's life: complete() hands it on (to the
  // ready queue, which runs or drops it later, or to the executor), destroy() frees it unrun.
  struct OpBase : ReadyItem {
    virtual void complete(std::error_code ec, bool last) = 0;
    virtual void destroy() noexcept = 0;

   protected:
    ~OpBase() = default;
  };

  struct OpDelete {
    void operator()(OpBase* op) const { op->destroy(); }
  };
  using OpPtr = std::unique_ptr<OpBase, OpDelete>;

  static void complete(OpPtr op, std::error_code ec, bool last) {
    op.release()->complete(ec, last);
  }

  template <typename Handler>
  struct Op final : OpBase {
    using Alloc = asio::recycling_allocator<Op>;
    using Executor = asio::associated_executor_t<Handler>;

    explicit Op(Handler h)
        : handler(std::move(h)), work(asio::make_work_guard(asio::get_associated_executor(handler))) {}

    // One wait per operation on the hot paths: the thread's recycled block, not malloc.
    static OpPtr make(Handler h) {
      Alloc alloc;
      Op* op = alloc.allocate(1);
      try {
        new (op) Op(std::move(h));
      } catch (...) {
        alloc.deallocate(op, 1);
        throw;
      }
      return OpPtr(op);
    }
    void destroy() noexcept override {
      Alloc alloc;
      this->~Op();
      alloc.deallocate(this, 1);
    }
    void drop_ready() noexcept override { destroy(); }

    void complete(std::error_code ec, bool last) override {
      auto ex = asio::get_associated_executor(handler);
      // The completion runs on the waiter's own executor, where its cancellation slot may be
      // touched safely; the slot is cleared there before the waiter resumes.
      //
      // Fired on a worker of the waiter's runtime (a frame broadcast, a packet queued), the
      // waiter runs on that same worker once the current handler is done with it, from the
      // runtime's ready queue (see ReadyQueue). Fired from any other thread it is deferred
      // to its executor, which queues it and wakes a worker, as a post would.
      if constexpr (asio::can_query_v<const Executor&, asio::execution::context_t>) {
        if (ReadyQueue* q = ReadyQueue::serving(asio::query(ex, asio::execution::context))) {
          ec_ = ec;
          if (last) q->push_last(this); else q->push(this);
          return;
        }
      }
      OpPtr self(this);  // freed however the defer goes
      asio::defer(ex, [h = std::move(handler), ec]() mutable { resume(std::move(h), ec); });
    }

    void run_ready() override {
      Handler h = std::move(handler);
      auto guard = std::move(work);  // the context runs on until the waiter is on its way
      const std::error_code ec = ec_;
      destroy();
      auto ex = asio::get_associated_executor(h);
      if (runs_inline(ex)) {
        resume(std::move(h), ec);
      } else {
        // A strand: at once if it is free, else when its turn comes.
        asio::dispatch(ex, [h = std::move(h), ec]() mutable { resume(std::move(h), ec); });
      }
    }

    // On the waiter's executor: its slot is cleared before it goes on.
    static void resume(Handler h, std::error_code ec) {
      asio::get_associated_cancellation_slot(h).clear();
      std::move(h)(ec);
    }

    // The ready queue runs only on a worker of the io_context: there, dispatching to the
    // context's own executor means running at once.
    static bool runs_inline(const Executor& ex) {
      if constexpr (std::is_same_v<Executor, asio::io_context::executor_type>) {
        return true;
      } else if constexpr (std::is_same_v<Executor, asio::any_io_executor>) {
        return ex.template target<asio::io_context::executor_type>() != nullptr;
      } else {
        return false;
      }
    }

    Handler handler;
    asio::executor_work_guard<Executor> work;
    std::error_code ec_;
  };

  void wake(bool last) {
    OpPtr op;
    {
      std::lock_guard lock(mutex_);
      if (pending_) {
        op = std::move(pending_);
      } else if (!fired_) {
        fired_ = true;
        last_ = last;
      } else if (!last) {
        last_ = false;
      }
    }
    if (op) complete(std::move(op), std::error_code{}, last);
  }

  template <typename Handler>
  void initiate(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    OpPtr ready;
    bool last = false;
    auto op = Op<Handler>::make(std::move(handler));
    {
      std::lock_guard lock(mutex_);
      if (fired_) {
        fired_ = false;
        last = std::exchange(last_, false);
        ready = std::move(op);
      } else {
        pending_ = std::move(op);
        if (slot.is_connected()) {
          slot.assign([this](asio::cancellation_type) { cancel(); });
        }
      }
    }
    if (ready) complete(std::move(ready), std::error_code{}, last);
  }

  void cancel() {
    OpPtr op;
    {
      std::lock_guard lock(mutex_);
      op = std::move(pending_);
    }
    if (op) complete(std::move(op), asio::error::operation_aborted, false);
  }

  std::mutex mutex_;
  bool fired_ = false;
  bool last_ = false;  // the stored wake-up came from fire_last
  OpPtr pending_;
};

// A registration of interest in one primitive. Listeners are intrusive list nodes that live in
// the waiting task's frame; the primitive calls notify under its own lock, so notify must be
// quick and must not take that primitive's lock again.
struct Listener {
  void (*notify)(void* context) = nullptr;
  void* context = nullptr;
  Listener* prev = nullptr;
  Listener* next = nullptr;
  bool linked = false;
  std::uint32_t key = 0;     // for primitives that wake listeners selectively
  void* owner = nullptr;     // what the listener stands for, where a primitive needs that

  static Listener for_waker(Waker& w) {
    Listener l;
    l.notify = [](void* c) { static_cast<Waker*>(c)->fire(); };
    l.context = &w;
    return l;
  }
};

// Shared objects: unsafe; guarded by the owning primitive's mutex.
class ListenerList {
 public:
  void add(Listener& l) {
    if (l.linked) return;
    l.prev = nullptr;
    l.next = head_;
    if (head_) head_->prev = &l;
    head_ = &l;
    l.linked = true;
  }
  void remove(Listener& l) {
    if (!l.linked) return;
    if (l.prev) l.prev->next = l.next; else head_ = l.next;
    if (l.next) l.next->prev = l.prev;
    l.prev = l.next = nullptr;
    l.linked = false;
  }
  // Both return how many listeners they notified.
  std::size_t notify_all() {
    std::size_t n = 0;
    for (Listener* l = head_; l; l = l->next, ++n) l->notify(l->context);
    return n;
  }
  template <typename Pred>
  std::size_t notify_if(Pred&& wanted) {
    std::size_t n = 0;
    for (Listener* l = head_; l; l = l->next) {
      if (wanted(*l)) {
        l->notify(l->context);
        ++n;
      }
    }
    return n;
  }
  bool empty() const { return head_ == nullptr; }
  Listener* first() const { return head_; }

 private:
  Listener* head_ = nullptr;
};

// The standing registration of one select branch with one primitive: armed once, it stays
// in the primitive's list until disarmed, so later arm calls do nothing.
//
// Shared objects: unsafe; belongs to one branch.
class Registration {
 public:
  void arm(std::mutex& mutex, ListenerList& list, Waker& waker) {
    if (listener_.linked) return;
    listener_ = Listener::for_waker(waker);
    std::lock_guard lock(mutex);
    list.add(listener_);
  }
  void disarm(std::mutex& mutex, ListenerList& list) {
    std::lock_guard lock(mutex);
    list.remove(listener_);
  }

 private:
  Listener listener_;
};

}  // namespace vor::rt

#pragma once
// ReadyQueue: where the tasks woken on a runtime worker wait for their turn.
//
// A wake-up given on a worker used to be deferred to the io_context like any other handler.
// The scheduler queues a deferred handler behind its reactor, so every task woken by another
// cost one more look at the reactor (an epoll_wait with no time-out) before it ran: an SDO
// exchange is a chain of five or six such wake-ups (reader, client, writer, reader again), and
// in the guest each look costs about as much as the task's own work. Here the woken tasks
// wait in a queue of the runtime's own, and one handler runs them one after another, those
// they wake in turn included, up to a batch; then the reactor gets its look again.
//
// A handler that itself wakes tasks at its top level (a descriptor became ready, a timer ran
// out) holds a ReadyScope: what it wakes runs when the scope ends, in that same handler.
//
// A task woken on any other thread (or woken for another io_context) never comes here: it is
// deferred to its executor as before, which queues it and wakes a worker.
//
// Shared objects: safe to call from any thread.
#include <asio/io_context.hpp>

#include <cstddef>
#include <mutex>

namespace vor::rt {

// A continuation that waits in a ReadyQueue. The queue owns it from push until it runs it or
// drops it; either call frees it.
class ReadyItem {
 public:
  virtual void run_ready() = 0;
  virtual void drop_ready() noexcept = 0;

 protected:
  ~ReadyItem() = default;

 private:
  friend class ReadyQueue;
  ReadyItem* next_ready_ = nullptr;
};

class ReadyQueue {
 public:
  // Tasks run in one go before the reactor is looked at again.
  static constexpr std::size_t batch = 32;

  explicit ReadyQueue(asio::io_context& context) : context_(context) {}
  ReadyQueue(const ReadyQueue&) = delete;
  ReadyQueue& operator=(const ReadyQueue&) = delete;
  // Drops what is still queued, unrun, as a stopped io_context drops its handlers.
  ~ReadyQueue();

  // The queue that this thread runs the woken tasks of `context` through: set while the
  // thread is one of the queue's workers, null otherwise.
  static ReadyQueue* serving(const asio::execution_context& context) noexcept;

  // Queues `item` and sees to it that a worker runs it: the scope that this thread holds,
  // or else a handler deferred for the purpose.
  void push(ReadyItem* item);
  // The same, but `item` waits until the queue has run dry: behind what is queued now and
  // what that wakes in turn. One that still waits when a batch ends joins the queue's tail
  // then, behind what is queued at that moment but not behind what that wakes.
  void push_last(ReadyItem* item);

  // Hands what is queued to a handler of its own, so another worker can run it while this
  // one blocks (the items queued inside this worker's scope would wait for the scope's end).
  void hand_over() noexcept;

  // Makes the calling thread one of the queue's workers for as long as it lives: wrapped
  // around the io_context's run().
  class Worker {
   public:
    explicit Worker(ReadyQueue& queue);
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

   private:
    ReadyQueue* previous_;
  };

 private:
  friend class ReadyScope;

  // Appends `item` to the list of `head` and `tail` (members guarded by mutex_) and sees to
  // a drain.
  void enqueue(ReadyItem* item, ReadyItem*& head, ReadyItem*& tail);
  // The body of a drain handler, deferred or posted.
  void drain_handler();
  // Runs up to one batch; leaves a drain deferred for the rest.
  void run_batch();
  // Defers a drain if anything is queued and no drain is on its way.
  void defer_rest();
  // Both under mutex_.
  ReadyItem* pop_locked() noexcept;
  void append_last_locked() noexcept;
  bool schedule_locked() noexcept;
  // After schedule_locked said so, outside the lock.
  void defer_drain();
  void post_drain();

  asio::io_context& context_;
  std::mutex mutex_;
  ReadyItem* head_ = nullptr;  // guarded by mutex_
  ReadyItem* tail_ = nullptr;  // guarded by mutex_
  ReadyItem* last_head_ = nullptr;  // guarded by mutex_: pushed with push_last
  ReadyItem* last_tail_ = nullptr;  // guarded by mutex_
  bool drain_queued_ = false;  // guarded by mutex_: a drain handler is on its way
};

// The top of a handler that wakes tasks: those it wakes on this worker run when the scope
// ends (the outermost one, if several), instead of each in a handler of its own. Does nothing
// on a thread that is no queue's worker.
//
// Shared objects: one belongs to one scope on one thread.
class ReadyScope {
 public:
  ReadyScope() noexcept;
  ~ReadyScope() noexcept(false);
  ReadyScope(const ReadyScope&) = delete;
  ReadyScope& operator=(const ReadyScope&) = delete;

 private:
  friend class ReadyQueue;
  // The drain handler's scope: whichever thread runs it serves `queue` meanwhile.
  explicit ReadyScope(ReadyQueue& queue) noexcept;

  ReadyQueue* queue_;
  ReadyQueue* previous_;
  int uncaught_;
};

}  // namespace vor::rt

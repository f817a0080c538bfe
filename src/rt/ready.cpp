#include "rt/ready.hpp"

#include <asio/defer.hpp>
#include <asio/post.hpp>

#include <exception>

namespace vor::rt {

namespace {

// The queue whose worker this thread is, and how deep it is in ReadyScopes.
thread_local ReadyQueue* current_queue = nullptr;
thread_local unsigned scope_depth = 0;

}  // namespace

ReadyQueue::~ReadyQueue() {
  while (ReadyItem* item = pop_locked()) item->drop_ready();
}

ReadyQueue* ReadyQueue::serving(const asio::execution_context& context) noexcept {
  ReadyQueue* q = current_queue;
  return q && &q->context_ == &context ? q : nullptr;
}

void ReadyQueue::push(ReadyItem* item) { enqueue(item, head_, tail_); }

void ReadyQueue::push_last(ReadyItem* item) { enqueue(item, last_head_, last_tail_); }

void ReadyQueue::enqueue(ReadyItem* item, ReadyItem*& head, ReadyItem*& tail) {
  bool drain = false;
  {
    std::lock_guard lock(mutex_);
    item->next_ready_ = nullptr;
    if (tail) tail->next_ready_ = item; else head = item;
    tail = item;
    // A scope of this thread runs it at its end; otherwise a drain of its own.
    if (!(current_queue == this && scope_depth > 0)) drain = schedule_locked();
  }
  if (drain) defer_drain();
}

void ReadyQueue::hand_over() noexcept {
  {
    std::lock_guard lock(mutex_);
    if (!head_ && !last_head_) return;
  }
  // Posted: a deferred handler would stay with this worker until its handler returns. Should
  // the post fail, the tasks wait for this worker, as they would have anyway.
  try {
    post_drain();
  } catch (...) {
  }
}

void ReadyQueue::append_last_locked() noexcept {
  if (!last_head_) return;
  if (tail_) tail_->next_ready_ = last_head_; else head_ = last_head_;
  tail_ = last_tail_;
  last_head_ = last_tail_ = nullptr;
}

ReadyItem* ReadyQueue::pop_locked() noexcept {
  if (!head_) append_last_locked();  // run dry: the ones pushed last have their turn
  ReadyItem* item = head_;
  if (item) {
    head_ = item->next_ready_;
    if (!head_) tail_ = nullptr;
    item->next_ready_ = nullptr;
  }
  return item;
}

bool ReadyQueue::schedule_locked() noexcept {
  if (drain_queued_) return false;
  drain_queued_ = true;
  return true;
}

void ReadyQueue::drain_handler() {
  {
    std::lock_guard lock(mutex_);
    drain_queued_ = false;
  }
  ReadyScope scope(*this);  // its end runs the batch
}

void ReadyQueue::defer_drain() {
  try {
    asio::defer(context_, [this] { drain_handler(); });
  } catch (...) {
    // No drain on its way after all: the next push tries again.
    std::lock_guard lock(mutex_);
    drain_queued_ = false;
    throw;
  }
}

void ReadyQueue::post_drain() {
  asio::post(context_, [this] { drain_handler(); });
}

void ReadyQueue::defer_rest() {
  bool drain = false;
  {
    std::lock_guard lock(mutex_);
    // Those pushed last wait no longer than this: behind what is queued, not behind what
    // the next batch wakes.
    append_last_locked();
    drain = head_ && schedule_locked();
  }
  if (drain) defer_drain();
}

void ReadyQueue::run_batch() {
  for (std::size_t n = 0; n < batch; ++n) {
    ReadyItem* item;
    {
      std::lock_guard lock(mutex_);
      item = pop_locked();
    }
    if (!item) return;
    try {
      item->run_ready();
    } catch (...) {
      defer_rest();
      throw;
    }
  }
  // The reactor's turn: what is left runs in a drain queued behind it.
  defer_rest();
}

ReadyQueue::Worker::Worker(ReadyQueue& queue) : previous_(current_queue) {
  current_queue = &queue;
}

ReadyQueue::Worker::~Worker() { current_queue = previous_; }

ReadyScope::ReadyScope() noexcept
    : queue_(current_queue), previous_(current_queue), uncaught_(std::uncaught_exceptions()) {
  if (queue_) ++scope_depth;
}

ReadyScope::ReadyScope(ReadyQueue& queue) noexcept
    : queue_(&queue), previous_(current_queue), uncaught_(std::uncaught_exceptions()) {
  current_queue = &queue;
  ++scope_depth;
}

ReadyScope::~ReadyScope() noexcept(false) {
  if (!queue_) return;
  struct Leave {
    ReadyScope& s;
    ~Leave() {
      --scope_depth;
      current_queue = s.previous_;
    }
  } leave{*this};
  if (scope_depth > 1 && current_queue == previous_) return;  // an outer scope runs them
  if (std::uncaught_exceptions() > uncaught_) {
    // Unwinding: what is queued waits for a drain of its own. Only running out of memory
    // could keep that from being queued, and nothing may be thrown from here.
    try {
      queue_->defer_rest();
    } catch (...) {
    }
    return;
  }
  queue_->run_batch();
}

}  // namespace vor::rt

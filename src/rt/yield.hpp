#pragma once
// yield: lets the tasks that this one has just woken run before it goes on.
//
// A wake-up given on a runtime worker is queued in the runtime's ready queue (see Waker,
// ReadyQueue), and so is the yielding task, behind what it woke. A task that keeps finding
// work ready (a reader with frames queued in its socket, a writer with packets in its queue)
// never suspends, so without a yield everything it woke would wait until it had drained its
// source, and a subscriber waiting for one frame among hundreds could find it overwritten by
// then.
//
// Shared objects: safe to call from any task.
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "rt/waker.hpp"

namespace vor::rt {

inline asio::awaitable<void> yield() {
  // A wake-up given to itself: it takes its place behind the ones it gave before.
  Waker self;
  self.fire();
  co_await self.async_wait(asio::use_awaitable);
}

// yield_last: the same, but the task goes on only once the worker's ready queue has run dry:
// after what it woke and what those woke in turn, until each waits again (when a batch ends
// first, behind what is queued then; see ReadyQueue::push_last). Off a worker it is a yield.
inline asio::awaitable<void> yield_last() {
  Waker self;
  self.fire_last();
  co_await self.async_wait(asio::use_awaitable);
}

}  // namespace vor::rt

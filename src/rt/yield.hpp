#pragma once
// yield: lets the tasks that this one has just woken run before it goes on.
//
// A wake-up given on a runtime worker is queued on that worker (see Waker), behind the task
// that gave it. A task that keeps finding work ready (a reader with frames queued in its
// socket, a writer with packets in its queue) never suspends, so without a yield everything it
// woke would wait until it had drained its source, and a subscriber waiting for one frame
// among hundreds could find it overwritten by then.
//
// Shared objects: safe to call from any task.
#include <asio/awaitable.hpp>
#include <asio/defer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vor::rt {

inline asio::awaitable<void> yield() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::defer(ex, asio::use_awaitable);
}

}  // namespace vor::rt

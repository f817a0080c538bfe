#include "rt/yield.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <memory>
#include <optional>
#include <vector>

#include "rt/ready.hpp"
#include "rt/waker.hpp"

namespace vor::rt {
namespace {

// A task that wakes another and yields lets the woken one run before it goes on; without the
// yield the woken task would wait until this one suspends. On a worker of its runtime,
// yield_last also waits for the task that the woken one wakes in turn; off a worker it is a
// yield.
TEST(Yield, TheTasksJustWokenRunBeforeTheYielderGoesOn) {
  using Order = std::vector<const char*>;
  struct Case {
    const char* what;
    bool on_worker, last;
    Order expected;
  };
  const Order first_only{"woken", "yielder", "woken in turn"};
  for (const Case& c : {
           Case{"yield", false, false, first_only},
           Case{"yield_last off a worker", false, true, first_only},
           Case{"yield on a worker", true, false, first_only},
           Case{"yield_last on a worker", true, true, {"woken", "woken in turn", "yielder"}},
       }) {
    SCOPED_TRACE(c.what);
    asio::io_context io(1);
    ReadyQueue queue(io);
    Order order;
    auto first = std::make_shared<Waker>(), second = std::make_shared<Waker>();
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await first->async_wait(asio::use_awaitable);
      order.push_back("woken");
      second->fire();
    }, asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await second->async_wait(asio::use_awaitable);
      order.push_back("woken in turn");
    }, asio::detached);
    auto waking = asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      first->fire();
      if (c.last) co_await yield_last(); else co_await yield();
      order.push_back("yielder");
    }, asio::use_future);
    {
      std::optional<ReadyQueue::Worker> worker;
      if (c.on_worker) worker.emplace(queue);
      io.run();
    }
    waking.get();
    EXPECT_EQ(order, c.expected);
  }
}

}  // namespace
}  // namespace vor::rt

#include "rt/yield.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <memory>
#include <vector>

#include "rt/ready.hpp"
#include "rt/waker.hpp"

namespace vor::rt {
namespace {

// On one thread, a task that wakes another and yields lets the woken one run before it goes
// on; without the yield the woken task would wait until this one suspends.
TEST(Yield, TheTaskJustWokenRunsBeforeTheYielderGoesOn) {
  asio::io_context io(1);
  std::vector<const char*> order;
  auto waker = std::make_shared<Waker>();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await waker->async_wait(asio::use_awaitable);
    order.push_back("woken");
  }, asio::detached);
  auto waking = asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    waker->fire();
    co_await yield();
    order.push_back("yielder");
  }, asio::use_future);
  io.run();
  waking.get();
  EXPECT_EQ(order, (std::vector<const char*>{"woken", "yielder"}));
}

// On a worker of its runtime, yield_last goes on only after the task it woke and the one
// that task woke in turn; a yield goes on right after the first.
TEST(Yield, YieldLastLetsTheWholeChainRunFirst) {
  for (bool last : {false, true}) {
    SCOPED_TRACE(last ? "yield_last" : "yield");
    asio::io_context io(1);
    ReadyQueue queue(io);
    std::vector<const char*> order;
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
      if (last) co_await yield_last(); else co_await yield();
      order.push_back("yielder");
    }, asio::use_future);
    {
      ReadyQueue::Worker worker(queue);
      io.run();
    }
    waking.get();
    EXPECT_EQ(order, last ? (std::vector<const char*>{"woken", "woken in turn", "yielder"})
                          : (std::vector<const char*>{"woken", "yielder", "woken in turn"}));
  }
}

}  // namespace
}  // namespace vor::rt

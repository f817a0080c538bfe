#include "rt/yield.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <memory>
#include <vector>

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

}  // namespace
}  // namespace vor::rt

#include "rt/interrupt.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>

#include "rt/select.hpp"
#include "support/run.hpp"

namespace vor::rt {
namespace {

using namespace std::chrono_literals;

std::atomic<int> earlier_handler_calls{0};
extern "C" void earlier_handler(int) { earlier_handler_calls.fetch_add(1); }

TEST(Interrupt, ReachesWaitingListenerAndTheHandlerInstalledBefore) {
  // This must be the first listener in the process, so the earlier handler gets chained.
  struct sigaction a {};
  a.sa_handler = earlier_handler;
  sigemptyset(&a.sa_mask);
  ASSERT_EQ(sigaction(SIGINT, &a, nullptr), 0);

  test::Pool pool(2);
  auto waiting = asio::co_spawn(
      pool.ctx(),
      []() -> asio::awaitable<std::size_t> {
        InterruptListener sig;
        auto d = Deadline::after(10s);
        co_return (co_await select(sig, d)).index();
      },
      asio::use_future);
  std::this_thread::sleep_for(30ms);
  InterruptListener before;
  ASSERT_FALSE(before.failed());
  std::raise(SIGINT);
  EXPECT_EQ(waiting.get(), 0u);
  EXPECT_EQ(earlier_handler_calls.load(), 1);
  EXPECT_TRUE(before.fired());

  InterruptListener after;  // made after the signal: does not see it
  EXPECT_FALSE(after.fired());
}

}  // namespace
}  // namespace vor::rt

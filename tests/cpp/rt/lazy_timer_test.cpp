#include "rt/lazy_timer.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <functional>
#include <thread>

#include "support/run.hpp"
#include "support/waker.hpp"

namespace vor::rt {
namespace {

using namespace std::chrono_literals;
using clock = LazyTimer::clock;

// Records when the waker fires, and how often the wait completed (a waker completes one wait).
struct Watched {
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  std::atomic<int> fires{0};
  std::atomic<clock::rep> at{0};

  void listen(test::Pool& pool) {
    asio::co_spawn(pool.ex(), [this, w = waker]() -> asio::awaitable<void> {
      co_await w->async_wait(asio::use_awaitable);
      at = clock::now().time_since_epoch().count();
      ++fires;
    }, asio::detached);
  }
  clock::time_point fired_at() const { return clock::time_point(clock::duration(at.load())); }
};

bool settles(const std::function<bool()>& done, std::chrono::milliseconds limit = 2000ms) {
  auto end = clock::now() + limit;
  while (clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

// The time a waiter asked for is what counts, whichever time the timer already runs for:
// a later time is never fired early, an earlier one is not left waiting for the later.
TEST(LazyTimer, FiresAtTheLastTimeAskedNeverBefore) {
  test::Pool pool(2);
  struct Case {
    const char* what;
    std::chrono::milliseconds first, second;
  };
  for (const Case& c : {Case{"later than the running timer", 20ms, 90ms},
                        Case{"earlier than the running timer", 400ms, 30ms},
                        Case{"the same", 40ms, 40ms}}) {
    SCOPED_TRACE(c.what);
    LazyTimer timer;
    Watched first, second;
    first.listen(pool);
    second.listen(pool);
    const auto t0 = clock::now();
    timer.wait_until(pool.ex(), t0 + c.first, first.waker);
    timer.wait_until(pool.ex(), t0 + c.second, second.waker);
    ASSERT_TRUE(settles([&] { return second.fires == 1; }));
    EXPECT_GE(second.fired_at(), t0 + c.second);
    EXPECT_LT(second.fired_at(), t0 + c.second + 300ms);  // not held to the first time
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(test::take_stored_fire(*second.waker));  // fired once, not again since
    EXPECT_EQ(first.fires, 0);  // replaced, so never fired
    first.waker->fire();        // lets its listener end
    ASSERT_TRUE(settles([&] { return first.fires == 1; }));
    EXPECT_TRUE(settles([&] { return !timer.running(); }));
  }
}

// A cleared wait is never fired, the timer stops by itself once it has run out, and a time
// already passed fires at once.
TEST(LazyTimer, ClearedWaitIsNotFiredAndARunOutTimerStops) {
  test::Pool pool(2);
  LazyTimer timer;
  Watched w;
  w.listen(pool);
  timer.wait_until(pool.ex(), clock::now() + 20ms, w.waker);
  EXPECT_TRUE(timer.running());
  timer.clear();
  EXPECT_TRUE(settles([&] { return !timer.running(); }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(w.fires, 0);

  timer.wait_until(pool.ex(), clock::now() - 1ms, w.waker);
  ASSERT_TRUE(settles([&] { return w.fires == 1; }));
}

// Many waits one after another, each ended before its time as an answered SDO wait is: no
// waiter is fired, and the timer still stops once the last one is gone.
TEST(LazyTimer, WaitsEndedEarlyOneAfterAnotherFireNothing) {
  test::Pool pool(2);
  LazyTimer timer;
  std::vector<std::unique_ptr<Watched>> waits;
  const auto end = clock::now() + 120ms;
  while (clock::now() < end) {
    auto& w = *waits.emplace_back(std::make_unique<Watched>());
    w.listen(pool);
    timer.wait_until(pool.ex(), clock::now() + 20ms, w.waker);
    std::this_thread::sleep_for(1ms);
    timer.clear();
  }
  EXPECT_TRUE(settles([&] { return !timer.running(); }));
  std::this_thread::sleep_for(30ms);
  for (auto& w : waits) EXPECT_EQ(w->fires, 0);
  for (auto& w : waits) w->waker->fire();  // lets the listeners end, before the waits go
  for (auto& w : waits) ASSERT_TRUE(settles([&] { return w->fires == 1; }));
}

// The owner may go first, and the io_context may go with the timer still running.
TEST(LazyTimer, OwnerAndContextMayEndWhileItRuns) {
  Watched w;
  {
    test::Pool pool(2);
    {
      LazyTimer timer;
      timer.wait_until(pool.ex(), clock::now() + 10ms, w.waker);
    }
    std::this_thread::sleep_for(40ms);  // runs out with its owner gone: fires nobody
    LazyTimer left_running;
    left_running.wait_until(pool.ex(), clock::now() + 10min, w.waker);
  }
  EXPECT_EQ(w.fires, 0);
}

}  // namespace
}  // namespace vor::rt

#include "rt/ready.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "rt/waker.hpp"

namespace vor::rt {
namespace {

// An io_context whose run() on the calling thread serves its ready queue, as a runtime
// worker does.
struct Served {
  asio::io_context io{1};
  ReadyQueue queue{io};

  void run() {
    ReadyQueue::Worker worker(queue);
    io.run();
  }
};

// Tasks 0 to n-1, each waiting on its waker; each one woken records itself and wakes the next.
std::vector<std::shared_ptr<Waker>> chain(asio::io_context& io, int n,
                                          std::vector<std::string>& order) {
  std::vector<std::shared_ptr<Waker>> wakers;
  for (int i = 0; i < n; ++i) wakers.push_back(std::make_shared<Waker>());
  for (int i = 0; i < n; ++i) {
    asio::co_spawn(io, [&order, wakers, i]() -> asio::awaitable<void> {
      co_await wakers[i]->async_wait(asio::use_awaitable);
      order.push_back("task " + std::to_string(i));
      if (i + 1 < static_cast<int>(wakers.size())) wakers[i + 1]->fire();
    }, asio::detached);
  }
  return wakers;
}

std::vector<std::string> tasks(int from, int to) {
  std::vector<std::string> v;
  for (int i = from; i < to; ++i) v.push_back("task " + std::to_string(i));
  return v;
}

// A handler that wakes a task at its top level runs the whole chain of wake-ups that follows,
// in order, before the handler queued behind it: deferred one by one, each wake-up would
// queue behind that handler (and behind the reactor).
TEST(ReadyQueue, AChainOfWakeUpsRunsInTheHandlerThatStartedIt) {
  Served s;
  std::vector<std::string> order;
  auto wakers = chain(s.io, 5, order);
  asio::post(s.io, [&] {
    ReadyScope scope;
    wakers[0]->fire();
    order.push_back("handler");
  });
  asio::post(s.io, [&] { order.push_back("behind"); });
  s.run();
  auto expected = std::vector<std::string>{"handler"};
  for (auto& t : tasks(0, 5)) expected.push_back(t);
  expected.push_back("behind");
  EXPECT_EQ(order, expected);
}

// A chain longer than a batch lets the handlers queued behind it in after one batch, and then
// goes on where it stopped: none of it is lost or reordered.
TEST(ReadyQueue, AChainLongerThanABatchLetsOtherHandlersInAndGoesOn) {
  Served s;
  const int n = 3 * static_cast<int>(ReadyQueue::batch) + 1;
  std::vector<std::string> order;
  auto wakers = chain(s.io, n, order);
  asio::post(s.io, [&] {
    ReadyScope scope;
    wakers[0]->fire();
  });
  asio::post(s.io, [&] { order.push_back("behind"); });
  s.run();

  std::vector<std::string> ran;
  std::ptrdiff_t behind_at = -1;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (order[i] == "behind") behind_at = static_cast<std::ptrdiff_t>(i); else ran.push_back(order[i]);
  }
  EXPECT_EQ(ran, tasks(0, n));
  EXPECT_GE(behind_at, 1);
  EXPECT_LE(behind_at, static_cast<std::ptrdiff_t>(ReadyQueue::batch)) << "not let in after a batch";
}

// A waiter woken with fire_last runs once the queue has run dry: after the chain that was
// woken after it, and before the handler queued behind. A plain fire stored for a waiter that
// comes to wait later wins over a fire_last stored before or after it: that waiter runs in
// its turn.
TEST(ReadyQueue, AWakeUpGivenLastWaitsUntilTheQueueRanDry) {
  struct Case {
    const char* what;
    bool waiting;  // the waiter waits when it is woken; else it finds the wake-up stored
    bool plain_before, plain_after;
    std::vector<std::string> expected;
  };
  auto chain_then = [](std::vector<std::string> tail) {
    auto v = std::vector<std::string>{"handler"};
    for (auto& t : tasks(0, 3)) v.push_back(t);
    for (auto& t : tail) v.push_back(t);
    return v;
  };
  for (const Case& c : {
           Case{"waiting", true, false, false, chain_then({"last", "behind"})},
           Case{"stored", false, false, false, chain_then({"last", "behind"})},
           Case{"stored, then a plain fire", false, false, true,
                {"handler", "task 0", "last", "task 1", "task 2", "behind"}},
           Case{"a plain fire stored, then fire_last", false, true, false,
                {"handler", "task 0", "last", "task 1", "task 2", "behind"}},
       }) {
    SCOPED_TRACE(c.what);
    Served s;
    std::vector<std::string> order;
    Waker last, gate;
    // The waiter: waits on `last` at once, or only once `gate` lets it (in the drain, after
    // the wake-ups were stored).
    asio::co_spawn(s.io, [&]() -> asio::awaitable<void> {
      if (!c.waiting) co_await gate.async_wait(asio::use_awaitable);
      co_await last.async_wait(asio::use_awaitable);
      order.push_back("last");
    }, asio::detached);
    auto wakers = chain(s.io, 3, order);
    asio::post(s.io, [&] {
      ReadyScope scope;
      if (c.plain_before) last.fire();
      last.fire_last();
      if (c.plain_after) last.fire();
      if (!c.waiting) gate.fire();
      wakers[0]->fire();
      order.push_back("handler");
    });
    asio::post(s.io, [&] { order.push_back("behind"); });
    s.run();
    EXPECT_EQ(order, c.expected);
  }
}

// A waiter woken last does not wait for a queue that never runs dry: when a batch ends it
// joins the queue's tail, behind what is queued then (here the chain's next step) and not
// behind what that wakes, so it does not wait for the whole chain.
TEST(ReadyQueue, AWakeUpGivenLastWaitsOnlyForWhatIsQueuedWhenABatchEnds) {
  Served s;
  const int n = 3 * static_cast<int>(ReadyQueue::batch);
  std::vector<std::string> order;
  Waker last;
  last.async_wait(asio::bind_executor(s.io, [&](std::error_code) { order.push_back("last"); }));
  auto wakers = chain(s.io, n, order);
  asio::post(s.io, [&] {
    ReadyScope scope;
    last.fire_last();
    wakers[0]->fire();
  });
  s.run();
  const auto at = std::find(order.begin(), order.end(), "last") - order.begin();
  EXPECT_GE(at, static_cast<std::ptrdiff_t>(ReadyQueue::batch)) << "ran before the queue ran dry";
  EXPECT_LE(at, 2 * static_cast<std::ptrdiff_t>(ReadyQueue::batch)) << "waited past the next batch";
  EXPECT_EQ(order.size(), static_cast<std::size_t>(n) + 1);
}

// Wake-ups that the queue is not for still arrive, the way they always did: one given on a
// thread that is no worker, and one for a task of another io_context given on a worker.
TEST(ReadyQueue, WakeUpsFromElsewhereOrForElsewhereGoToTheTasksExecutor) {
  {
    Served s;
    auto waker = std::make_shared<Waker>();
    bool ran = false;
    waker->async_wait(asio::bind_executor(s.io, [&](std::error_code ec) { ran = !ec; }));
    std::thread([&] { waker->fire(); }).join();
    s.run();
    EXPECT_TRUE(ran) << "fired on another thread";
  }
  {
    Served s;
    asio::io_context other(1);
    auto waker = std::make_shared<Waker>();
    bool ran = false;
    waker->async_wait(asio::bind_executor(other, [&](std::error_code ec) { ran = !ec; }));
    asio::post(s.io, [&] {
      ReadyScope scope;
      waker->fire();
    });
    s.run();
    EXPECT_FALSE(ran);
    other.run();
    EXPECT_TRUE(ran) << "a task of another io_context";
  }
}

// A cancelled wait ends as aborted through the queue too, with its slot cleared, and takes
// nothing with it: a later fire is stored for the next wait.
TEST(ReadyQueue, ACancelledWaitEndsAbortedAndLeavesTheNextFire) {
  Served s;
  auto waker = std::make_shared<Waker>();
  asio::cancellation_signal signal;
  std::vector<std::error_code> got;
  waker->async_wait(asio::bind_cancellation_slot(
      signal.slot(), asio::bind_executor(s.io, [&](std::error_code ec) { got.push_back(ec); })));
  asio::post(s.io, [&] {
    ReadyScope scope;
    signal.emit(asio::cancellation_type::terminal);
  });
  s.run();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], asio::error::operation_aborted);
  EXPECT_FALSE(signal.slot().has_handler());

  waker->fire();
  waker->async_wait(asio::bind_executor(s.io, [&](std::error_code ec) { got.push_back(ec); }));
  s.io.restart();
  s.run();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[1]);
}

// A woken task that throws ends run() with its exception, as any handler does; the tasks
// queued behind it are not lost and run on the next run().
TEST(ReadyQueue, AThrowingTaskLeavesTheOthersQueued) {
  Served s;
  Waker first, second;
  bool second_ran = false;
  first.async_wait(asio::bind_executor(s.io, [](std::error_code) {
    throw std::runtime_error("from a woken task");
  }));
  second.async_wait(asio::bind_executor(s.io, [&](std::error_code) { second_ran = true; }));
  asio::post(s.io, [&] {
    ReadyScope scope;
    first.fire();
    second.fire();
  });
  EXPECT_THROW(s.run(), std::runtime_error);
  EXPECT_FALSE(second_ran);
  s.io.restart();
  s.run();
  EXPECT_TRUE(second_ran);
}

}  // namespace
}  // namespace vor::rt

#include "rt/mutex.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <vector>

#include "support/run.hpp"

namespace vor::rt {
namespace {

using namespace std::chrono_literals;

using Strand = asio::strand<asio::io_context::executor_type>;

// A waiter on `strand` that `cancel` is to end before it ever holds the lock.
std::future<void> waiter_to_cancel(Strand& strand, Mutex<int>& m,
                                   asio::cancellation_signal& cancel) {
  return asio::co_spawn(
      strand,
      [&m]() -> asio::awaitable<void> {
        auto g = co_await m.lock();
        *g = 99;  // must never run
      },
      asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
}

// A waiter that adds one once it holds the lock.
std::future<void> adding_waiter(asio::io_context& ctx, Mutex<int>& m) {
  return asio::co_spawn(
      ctx,
      [&m]() -> asio::awaitable<void> {
        auto g = co_await m.lock();
        *g += 1;
      },
      asio::use_future);
}

TEST(Mutex, WaitersAreServedInTheOrderTheyAsked) {
  test::Pool pool(4);
  Mutex<std::vector<int>> m;
  auto held = m.try_lock();
  ASSERT_TRUE(held);

  std::vector<std::future<void>> waiters;
  for (int i = 0; i < 10; ++i) {
    waiters.push_back(asio::co_spawn(
        pool.ctx(),
        [&m, i]() -> asio::awaitable<void> {
          auto g = co_await m.lock();
          g->push_back(i);
          co_await test::sleep_for(1ms);  // hold it across a suspension
        },
        asio::use_future));
    // Let each waiter enqueue before the next one starts, so asking order is known.
    while (m.waiting() != static_cast<std::size_t>(i + 1)) std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(m.try_lock());  // a newcomer does not overtake the queue
  { auto release = std::move(*held); }
  held.reset();
  for (auto& w : waiters) w.get();
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  EXPECT_EQ(**g, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(Mutex, CancelledWaiterLeavesTheQueueAndTheLockGoesOn) {
  test::Pool pool(2);
  Mutex<int> m(0);
  auto held = m.try_lock();
  auto strand = asio::make_strand(pool.ctx());
  asio::cancellation_signal cancel;

  auto cancelled = waiter_to_cancel(strand, m, cancel);
  auto next = asio::co_spawn(
      pool.ctx(),
      [&m]() -> asio::awaitable<void> {
        co_await test::sleep_for(10ms);
        auto g = co_await m.lock();
        *g += 1;
      },
      asio::use_future);
  std::this_thread::sleep_for(30ms);
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  EXPECT_THROW(cancelled.get(), std::system_error);
  held.reset();
  next.get();
  EXPECT_EQ(**m.try_lock(), 1);
}

// The cancelled waiter is the last in the queue: one that asks after it is queued behind the
// holder all the same, and gets the lock when the holder lets go.
TEST(Mutex, WaiterAskingAfterACancelledLastWaiterStillGetsTheLock) {
  test::Pool pool(2);
  Mutex<int> m(0);
  auto held = m.try_lock();
  auto strand = asio::make_strand(pool.ctx());
  asio::cancellation_signal cancel;
  auto cancelled = waiter_to_cancel(strand, m, cancel);
  while (m.waiting() != 1) std::this_thread::sleep_for(1ms);
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  EXPECT_THROW(cancelled.get(), std::system_error);
  EXPECT_EQ(m.waiting(), 0u);

  auto next = adding_waiter(pool.ctx(), m);
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (m.waiting() != 1 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(m.waiting(), 1u);
  held.reset();
  ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
  next.get();
  EXPECT_EQ(**m.try_lock(), 1);
}

// The lock is handed to a waiter whose cancellation is already on its way: the waiter ends
// cancelled and passes the lock on, to the next waiter or, with none, to nobody.
TEST(Mutex, WaiterCancelledAsTheLockIsHandedToItPassesItOn) {
  test::Pool pool(2);
  for (bool another : {true, false}) {
    SCOPED_TRACE(another ? "another waiter behind it" : "nobody behind it");
    Mutex<int> m(0);
    auto held = m.try_lock();
    auto strand = asio::make_strand(pool.ctx());
    asio::cancellation_signal cancel;
    auto cancelled = waiter_to_cancel(strand, m, cancel);
    while (m.waiting() != 1) std::this_thread::sleep_for(1ms);
    std::optional<std::future<void>> next;
    if (another) {
      next = adding_waiter(pool.ctx(), m);
      while (m.waiting() != 2) std::this_thread::sleep_for(1ms);
    }
    // Both on the strand, cancellation first: the aborted wait is queued there behind this
    // handler, and the lock is handed over before it runs.
    asio::post(strand, [&] {
      cancel.emit(asio::cancellation_type::terminal);
      held.reset();
    });
    EXPECT_THROW(cancelled.get(), std::system_error);
    if (next) {
      ASSERT_EQ(next->wait_for(5s), std::future_status::ready);
      next->get();
    }
    auto after = m.try_lock();
    ASSERT_TRUE(after) << "the lock was kept by the cancelled waiter";
    EXPECT_EQ(**after, another ? 1 : 0);
  }
}

}  // namespace
}  // namespace vor::rt

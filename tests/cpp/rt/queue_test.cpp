#include "rt/queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "support/run.hpp"

namespace vor::rt {
namespace {

using namespace std::chrono_literals;
using Q = Queue<int>;

TEST(Queue, HoldsCapacityThenTimesOutGivingTheItemBack) {
  test::Pool pool;
  auto [tx, rx] = Q::create(128);
  for (int i = 0; i < 128; ++i) {
    EXPECT_FALSE(pool.run(tx.send_timeout(i, 20ms)));
  }
  auto start = std::chrono::steady_clock::now();
  auto err = pool.run(tx.send_timeout(999, 20ms));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, SendFailure::Timeout);
  EXPECT_EQ(err->item, 999);
  EXPECT_GE(took, 20ms);
  EXPECT_LT(took, 2s);
  for (int i = 0; i < 128; ++i) EXPECT_EQ(rx.try_recv(), i);  // order kept, nothing extra
  EXPECT_FALSE(rx.try_recv());
}

TEST(Queue, ClosedOnceReceiverIsGoneFailsAtOnce) {
  test::Pool pool;
  auto [tx, rx] = Q::create(2);
  int queued = 1;
  ASSERT_EQ(tx.try_send(queued), Q::TryResult::Queued);  // discarded with the receiver
  { auto gone = std::move(rx); }
  auto start = std::chrono::steady_clock::now();
  auto err = pool.run(tx.send_timeout(5, 1s));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, SendFailure::Closed);
  EXPECT_EQ(err->item, 5);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
}

// A hand-over already waiting for room when the receiver goes fails then, as closed, not at
// the end of its time limit.
TEST(Queue, WaitingSenderFailsAsClosedWhenTheReceiverGoes) {
  test::Pool pool;
  auto [tx, rx] = Q::create(1);
  int first = 1;
  ASSERT_EQ(tx.try_send(first), Q::TryResult::Queued);
  auto pending = asio::co_spawn(pool.ctx(), tx.send_timeout(2, 10s), asio::use_future);
  ASSERT_EQ(pending.wait_for(30ms), std::future_status::timeout);
  { auto gone = std::move(rx); }
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  auto err = pending.get();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, SendFailure::Closed);
  EXPECT_EQ(err->item, 2);
}

TEST(Queue, WaitingSenderGoesThroughWhenSlotFrees) {
  test::Pool pool;
  auto [tx, rx] = Q::create(1);
  int first = 1;
  ASSERT_EQ(tx.try_send(first), Q::TryResult::Queued);
  auto pending = asio::co_spawn(pool.ctx(), tx.send_timeout(2, 10s), asio::use_future);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(rx.try_recv(), 1);
  // Woken by the freed slot, long before its own limit would end the wait.
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(pending.get());
  EXPECT_EQ(rx.try_recv(), 2);
}

// A receiver waiting on an empty queue is woken by an item, and by the last sender leaving.
TEST(Queue, WaitingReceiverIsWokenByAnItemAndByTheLastSenderGoing) {
  test::Pool pool;
  for (bool item : {true, false}) {
    SCOPED_TRACE(item ? "an item" : "the last sender goes");
    auto [tx, rx] = Q::create(4);
    std::optional<Q::Sender> copy(tx);  // two senders: one going is not the last
    auto waiting = asio::co_spawn(
        pool.ctx(),
        [&rx = rx]() -> asio::awaitable<std::optional<std::optional<int>>> {
          auto r = rx.recv();
          auto d = Deadline::after(10s);
          auto res = co_await select(r, d);
          if (res.index() != 0) co_return std::nullopt;
          co_return std::get<0>(std::move(res));
        },
        asio::use_future);
    ASSERT_EQ(waiting.wait_for(30ms), std::future_status::timeout);
    copy.reset();
    ASSERT_EQ(waiting.wait_for(30ms), std::future_status::timeout);
    if (item) {
      int v = 7;
      ASSERT_EQ(tx.try_send(v), Q::TryResult::Queued);
    } else {
      auto gone = std::move(tx);
    }
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    auto got = waiting.get();
    ASSERT_TRUE(got) << "woken only by its deadline";
    if (item) {
      EXPECT_EQ(*got, 7);
    } else {
      EXPECT_FALSE(*got);  // closed
    }
  }
}

TEST(Queue, ReceiverSeesClosedWhenEverySenderIsGone) {
  auto [tx, rx] = Q::create(4);
  int v = 3;
  tx.try_send(v);
  { auto gone = std::move(tx); }
  auto r = rx.recv();
  auto a = r.poll();
  ASSERT_TRUE(a && *a);
  EXPECT_EQ(**a, 3);
  auto b = r.poll();
  ASSERT_TRUE(b);
  EXPECT_FALSE(*b);
}

// Cancelled while waiting for room: the item gets one more try, and goes in when a slot freed
// meanwhile; with the queue still full it is dropped.
TEST(Queue, CancelledSendGivesTheItemOneMoreTry) {
  test::Pool pool(2);
  for (bool room : {true, false}) {
    SCOPED_TRACE(room ? "a slot freed at the cancellation" : "still full");
    auto [tx, rx] = Q::create(1);
    int first = 1;
    ASSERT_EQ(tx.try_send(first), Q::TryResult::Queued);
    auto strand = asio::make_strand(pool.ctx());
    asio::cancellation_signal cancel;
    auto pending = asio::co_spawn(strand, tx.send_timeout(2, 10s),
                                  asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    std::this_thread::sleep_for(20ms);
    // Both on the strand, cancellation first: the wait ends aborted, then the slot frees.
    asio::post(strand, [&, room] {
      cancel.emit(asio::cancellation_type::terminal);
      if (room) EXPECT_EQ(rx.try_recv(), 1);
    });
    EXPECT_THROW(pending.get(), std::system_error);
    if (room) {
      EXPECT_EQ(rx.try_recv(), 2);
    } else {
      EXPECT_EQ(rx.try_recv(), 1);
      EXPECT_FALSE(rx.try_recv());
    }
  }
}

}  // namespace
}  // namespace vor::rt

#include "rt/broadcast.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/run.hpp"

namespace vor::rt {
namespace {

using B = Broadcast<int>;
using Kind = RecvResult<int>::Kind;

TEST(Broadcast, SubscriberThatMisses129LearnsOneLostThenGetsTheSecond) {
  auto tx = B::create_sender(128);
  auto sub = tx.subscribe();
  for (int i = 1; i <= 129; ++i) ASSERT_TRUE(tx.send(i));

  auto first = sub.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, Kind::Lagged);
  EXPECT_EQ(first->lagged, 1u);
  for (int want = 2; want <= 129; ++want) {
    auto r = sub.try_recv();
    ASSERT_TRUE(r && r->kind == Kind::Value);
    EXPECT_EQ(*r->value, want);
  }
  EXPECT_FALSE(sub.try_recv());
}

TEST(Broadcast, ClosedChannelYieldsWhatItHeldThenClosedOnEveryRead) {
  auto tx = B::create_sender(128);
  auto sub = tx.subscribe();
  tx.send(7);
  tx.send(8);
  { auto gone = std::move(tx); }
  EXPECT_EQ(*sub.try_recv()->value, 7);
  EXPECT_EQ(*sub.try_recv()->value, 8);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sub.try_recv()->kind, Kind::Closed);
}

TEST(Broadcast, NewSubscriptionStartsAfterNewestAndSendWithoutSubscriberReportsIt) {
  auto tx = B::create_sender(4);
  EXPECT_FALSE(tx.send(1));  // nobody listens: dropped and reported
  auto a = tx.subscribe();
  tx.send(2);
  auto b = a.resubscribe();  // a still holds 2 unread; b must not see it
  tx.send(3);
  EXPECT_EQ(*a.try_recv()->value, 2);
  EXPECT_EQ(*a.try_recv()->value, 3);
  EXPECT_EQ(*b.try_recv()->value, 3);
  EXPECT_FALSE(b.try_recv());
}

TEST(Broadcast, EverySubscriberSeesEveryMessageInOrderAcrossThreads) {
  test::Pool pool;
  auto tx = B::create_sender(128);
  std::vector<B::Subscription> subs;
  for (int i = 0; i < 8; ++i) subs.push_back(tx.subscribe());
  constexpr int N = 100;  // below the ring size: nobody lags

  std::vector<std::future<std::vector<int>>> results;
  for (auto& s : subs) {
    results.push_back(asio::co_spawn(
        pool.ctx(),
        [&s]() -> asio::awaitable<std::vector<int>> {
          std::vector<int> got;
          for (;;) {
            auto r = s.recv();
            auto v = co_await select(r);
            auto res = std::get<0>(std::move(v));
            if (res.kind == Kind::Closed) co_return got;
            got.push_back(*res.value);
          }
        },
        asio::use_future));
  }
  std::thread producer([&] {
    for (int i = 0; i < N; ++i) tx.send(i);
    auto gone = std::move(tx);
  });
  producer.join();
  for (auto& f : results) {
    auto got = f.get();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(N));
    for (int i = 0; i < N; ++i) EXPECT_EQ(got[i], i);
  }
}

TEST(Broadcast, BlockingReceiveWakesOnSendFromAnotherThread) {
  auto tx = B::create_sender(128);
  auto sub = tx.subscribe();
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tx.send(42);
  });
  auto r = sub.recv_blocking();
  t.join();
  EXPECT_EQ(r.kind, Kind::Value);
  EXPECT_EQ(*r.value, 42);
}

}  // namespace
}  // namespace vor::rt

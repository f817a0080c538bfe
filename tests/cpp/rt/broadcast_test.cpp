#include "rt/broadcast.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "support/run.hpp"
#include "support/waker.hpp"

namespace vor::rt {
namespace {

using B = Broadcast<int>;
using Kind = RecvResult<int>::Kind;

// Ends a blocking receive from outside (recv_blocking_or), so that a test whose receive is
// never woken can still give up.
struct Stop {
  std::atomic<bool> flag{false};
  std::mutex mutex;
  Listener* listener = nullptr;
  bool fired() const { return flag.load(); }
  void watch(Listener& l) {
    std::lock_guard lock(mutex);
    listener = &l;
  }
  void unwatch(Listener&) {
    std::lock_guard lock(mutex);
    listener = nullptr;
  }
  void fire() {
    flag.store(true);
    std::lock_guard lock(mutex);
    if (listener) listener->notify(listener->context);
  }
};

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
  { auto gone_a = std::move(a), gone_b = std::move(b); }
  EXPECT_FALSE(tx.send(4));  // the last subscription has gone: nobody listens again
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

// The sender going away reaches whoever waits at that moment: a thread in a blocking
// receive, a task in a select and a task waiting keyed, each on a channel of its own.
TEST(Broadcast, DroppingTheSenderEndsEveryKindOfWait) {
  using namespace std::chrono_literals;
  test::Pool pool(2);
  {
    SCOPED_TRACE("blocking receive");
    auto tx = B::create_sender(8);
    auto sub = tx.subscribe();
    Stop stop;
    auto waiting = std::async(std::launch::async, [&] { return sub.recv_blocking_or(stop); });
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    { auto gone = std::move(tx); }
    const bool woken = waiting.wait_for(5s) == std::future_status::ready;
    if (!woken) stop.fire();
    EXPECT_TRUE(woken) << "not woken by the sender going";
    auto r = waiting.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, Kind::Closed);
  }
  {
    SCOPED_TRACE("select");
    auto tx = B::create_sender(8);
    auto sub = tx.subscribe();
    auto waiting = asio::co_spawn(
        pool.ctx(),
        [&]() -> asio::awaitable<RecvResult<int>> {
          auto r = sub.recv();
          co_return std::get<0>(co_await select(r));
        },
        asio::use_future);
    ASSERT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    { auto gone = std::move(tx); }
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiting.get().kind, Kind::Closed);
  }
  {
    SCOPED_TRACE("keyed");
    struct KeyOfInt {
      std::uint32_t operator()(int v) const { return static_cast<std::uint32_t>(v); }
    };
    auto tx = Broadcast<int, KeyOfInt>::create_sender(8);
    auto sub = tx.subscribe();
    auto waker = std::make_shared<Waker>();
    Broadcast<int, KeyOfInt>::Subscription::Interest interest(sub);
    interest.key(*waker, 7);
    auto woken = asio::co_spawn(pool.ctx(), waker->async_wait(asio::use_awaitable),
                                asio::use_future);
    ASSERT_EQ(woken.wait_for(50ms), std::future_status::timeout);
    { auto gone = std::move(tx); }
    ASSERT_EQ(woken.wait_for(5s), std::future_status::ready);
    interest.disarm();
    EXPECT_EQ(sub.try_recv()->kind, Kind::Closed);
  }
}

// Each message is sent only once the thread has taken the one before, so nearly every send
// finds the thread waiting: a wake-up that a send fails to give leaves the thread asleep,
// until the test gives up and stops the wait.
TEST(Broadcast, BlockingReceiverIsWokenByEverySendItWaitsFor) {
  constexpr int N = 20000;
  Stop stop;
  auto tx = B::create_sender(128);
  auto sub = tx.subscribe();
  std::atomic<int> taken{-1};
  std::thread receiver([&] {
    for (int i = 0; i < N; ++i) {
      auto r = sub.recv_blocking_or(stop);
      if (!r || r->kind != Kind::Value || *r->value != i) return;
      taken.store(i);
    }
  });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int i = 0; i < N && std::chrono::steady_clock::now() < give_up; ++i) {
    tx.send(i);
    while (taken.load() < i && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  }
  const int last = taken.load();
  stop.fire();
  receiver.join();
  EXPECT_EQ(last, N - 1) << "the thread stopped taking messages after " << last;
}

// ---- keyed waits ----

// Messages are (key, value) pairs here.
struct Keyed {
  std::uint32_t key;
  int value;
};
struct KeyOfKeyed {
  std::uint32_t operator()(const Keyed& m) const { return m.key; }
};
using KB = Broadcast<Keyed, KeyOfKeyed>;
using Visit = KB::Subscription::Visit;
using ScanKind = KB::Subscription::ScanEnd::Kind;

// Reads everything the subscription holds: the values, and the lag reports as -lost.
std::vector<int> read_all(KB::Subscription& sub) {
  std::vector<int> got;
  for (;;) {
    auto end = sub.scan([&](const Keyed& m, std::uint64_t) {
      got.push_back(m.value);
      return Visit::Next;
    });
    if (end.kind == ScanKind::Lagged) {
      got.push_back(-static_cast<int>(end.lagged));
      continue;
    }
    return got;
  }
}

TEST(BroadcastKeyed, WakesOnlyForItsKeyButReadsEverythingInOrder) {
  auto tx = KB::create_sender(8);
  auto sub = tx.subscribe();
  auto other = tx.subscribe();
  Waker w;
  KB::Subscription::Interest interest(sub);
  interest.key(w, 7);

  EXPECT_EQ(tx.send({1, 10}).woken, 0u);
  EXPECT_EQ(tx.send({2, 20}).woken, 0u);
  EXPECT_EQ(tx.send({7, 70}).woken, 1u);  // its key
  EXPECT_EQ(tx.send({7 + 128, 99}).woken, 0u);  // same bucket, other key
  EXPECT_TRUE(test::take_stored_fire(w));  // from the send of 70
  // The same wait, taken up by another waker (the next select of the task): that one is
  // woken, the one before it no more.
  Waker next;
  interest.key(next, 7);
  EXPECT_EQ(tx.send({7, 72}).woken, 1u);
  EXPECT_TRUE(test::take_stored_fire(next));
  EXPECT_FALSE(test::take_stored_fire(w));
  interest.disarm();
  EXPECT_EQ(tx.send({7, 71}).woken, 0u);  // no longer waiting

  EXPECT_EQ(read_all(sub), (std::vector<int>{10, 20, 70, 99, 72, 71}));
  EXPECT_EQ(read_all(other), (std::vector<int>{10, 20, 70, 99, 72, 71}));

  Waker e;
  KB::Subscription::Interest every(other);
  every.every(e);
  EXPECT_EQ(tx.send({3, 30}).woken, 1u);
}

// While a subscription waits keyed, the ring overwriting other keys' messages is no loss to
// it; overwriting a message of its own key is, and so is anything overwritten from before the
// keyed wait began.
TEST(BroadcastKeyed, LagCountsOnlyWhatAWaiterWokenForEveryMessageWouldHaveLost) {
  struct Case {
    const char* name;
    std::vector<Keyed> before;  // sent before the keyed wait begins
    std::vector<Keyed> during;  // sent while it waits keyed on key 7
    std::vector<int> read;      // what the scan after the wait reads; -n: n lost
  } cases[] = {
      {"other keys overwritten while keyed", {},
       {{1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}, {1, 6}, {7, 70}}, {4, 5, 6, 70}},
      {"own key overwritten while keyed", {},
       {{7, 70}, {1, 2}, {1, 3}, {1, 4}, {1, 5}, {1, 6}}, {-2, 3, 4, 5, 6}},
      {"overwritten from before the wait", {{1, 1}, {1, 2}},
       {{1, 3}, {1, 4}, {1, 5}, {7, 70}}, {-2, 3, 4, 5, 70}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tx = KB::create_sender(4);
    auto sub = tx.subscribe();
    for (const auto& m : c.before) tx.send(m);
    Waker w;
    {
      KB::Subscription::Interest interest(sub);
      interest.key(w, 7);
      for (const auto& m : c.during) tx.send(m);
    }
    EXPECT_EQ(read_all(sub), c.read);
  }
}

// The scan's sequence numbers show where messages counted as read were skipped.
TEST(BroadcastKeyed, ScanNumbersMessagesAndSkipHeldPassesOverThem) {
  auto tx = KB::create_sender(4);
  auto sub = tx.subscribe();
  EXPECT_EQ(sub.position(), 0u);
  Waker w;
  KB::Subscription::Interest interest(sub);
  interest.key(w, 7);
  for (int i = 0; i < 6; ++i) tx.send({1, i});
  std::vector<std::uint64_t> seqs;
  sub.scan([&](const Keyed&, std::uint64_t seq) {
    seqs.push_back(seq);
    return Visit::Next;
  });
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{2, 3, 4, 5}));
  tx.send({1, 6});
  tx.send({1, 7});
  sub.skip_held();
  EXPECT_EQ(sub.position(), 8u);
  EXPECT_TRUE(read_all(sub).empty());
}

// Leave stops a scan before the message, which the next read yields; Take reads it and stops.
TEST(BroadcastKeyed, ScanLeavesOrTakesTheMessageItStopsAt) {
  auto tx = KB::create_sender(8);
  auto sub = tx.subscribe();
  for (int i = 1; i <= 3; ++i) tx.send({1, i});
  std::vector<int> seen;
  auto stop_at = [&](int value, Visit how) {
    return sub.scan([&, value, how](const Keyed& m, std::uint64_t) {
      seen.push_back(m.value);
      return m.value == value ? how : Visit::Next;
    });
  };
  EXPECT_EQ(stop_at(2, Visit::Leave).kind, ScanKind::Stopped);
  EXPECT_EQ(stop_at(2, Visit::Take).kind, ScanKind::Stopped);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 2}));
  EXPECT_EQ(read_all(sub), (std::vector<int>{3}));
}

}  // namespace
}  // namespace vor::rt

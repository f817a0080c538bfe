#include "rt/select.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "rt/broadcast.hpp"
#include "rt/notify.hpp"
#include "rt/queue.hpp"
#include "support/run.hpp"

namespace vor::rt {
namespace {

using namespace std::chrono_literals;

// With a packet, a frame and a permit all ready, one select takes exactly one of them; the
// other two must still be there afterwards, and over many rounds every branch gets to win.
TEST(Select, LosingBranchesKeepTheirPacketFrameAndPermit) {
  test::Pool pool(2);
  auto [tx, rx] = Queue<int>::create(8);
  auto btx = Broadcast<int>::create_sender(8);
  auto sub = btx.subscribe();
  Notify n;
  std::array<int, 3> wins{};

  for (int round = 0; round < 600; ++round) {
    int p = round;
    ASSERT_EQ(tx.try_send(p), Queue<int>::TryResult::Queued);
    btx.send(round);
    n.notify();
    auto r = pool.run([&]() -> asio::awaitable<std::size_t> {
      auto q = rx.recv();
      auto b = sub.recv();
      auto w = n.wait();
      auto res = co_await select(q, b, w);
      co_return res.index();
    }());
    ++wins[r];
    // Whatever lost is still waiting: take it synchronously to reset for the next round.
    if (r != 0) EXPECT_EQ(rx.try_recv(), round);
    if (r != 1) {
      auto f = sub.try_recv();
      ASSERT_TRUE(f);
      EXPECT_EQ(*f->value, round);
    }
    if (r != 2) EXPECT_TRUE(n.try_take());
    EXPECT_FALSE(rx.try_recv());
    EXPECT_FALSE(sub.try_recv());
    EXPECT_FALSE(n.try_take());
  }
  for (int w : wins) EXPECT_GT(w, 100) << "a branch has priority";
}

// Several producers and a notifier hammer a consumer that selects over the queue, the
// notification and a short deadline; every packet arrives exactly once, in each producer's
// order, and a permit given after the consumer's last take is still stored at the end.
TEST(Select, UnderLoadNoPacketOrPermitIsLost) {
  test::Pool pool(4);
  auto [tx, rx] = Queue<std::pair<int, int>>::create(16);
  Notify n;
  constexpr int producers = 4, per = 2000;
  std::atomic<bool> done{false};

  auto consumer = asio::co_spawn(
      pool.ctx(),
      [&]() -> asio::awaitable<std::pair<std::map<int, int>, int>> {
        std::map<int, int> next;
        int received = 0, permits = 0;
        while (received < producers * per) {
          auto q = rx.recv();
          auto w = n.wait();
          auto d = Deadline::after(1ms);
          auto r = co_await select(q, w, d);
          if (r.index() == 0) {
            auto [who, seq] = *std::get<0>(r);
            EXPECT_EQ(next[who], seq);
            next[who] = seq + 1;
            ++received;
          } else if (r.index() == 1) {
            ++permits;
          }
        }
        co_return std::pair{next, permits};
      },
      asio::use_future);

  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p, sender = tx] () mutable {
      for (int i = 0; i < per; ++i) {
        auto item = std::pair{p, i};
        while (sender.try_send(item) != Queue<std::pair<int, int>>::TryResult::Queued) {
          std::this_thread::yield();
        }
      }
    });
  }
  std::thread notifier([&] {
    while (!done) {
      n.notify();
      std::this_thread::sleep_for(50us);
    }
  });
  for (auto& t : threads) t.join();
  auto [next, permits] = consumer.get();
  done = true;
  notifier.join();
  for (int p = 0; p < producers; ++p) EXPECT_EQ(next[p], per);
  EXPECT_GT(permits, 0);
  n.notify();
  EXPECT_TRUE(n.try_take());
}

// A one-shot request (a descriptor wait) whose wake-up made its branch ready must not be
// renewed before the select looks: the renewal would only be withdrawn again at once, and a
// withdrawn descriptor wait costs the runtime a hand-over of its own. A wake-up that finds
// nothing ready renews it, so a later change is still seen.
TEST(Select, OneShotRequestIsRenewedOnlyAfterAWakeUpThatFoundNothing) {
  // Ready on the second fire; each arm is one request, answered by the next fire.
  struct OneShot {
    using value_type = Unit;
    std::atomic<int> fires{0};
    int arms = 0, withdrawn = 0;
    std::shared_ptr<Waker> pending;
    std::mutex mutex;
    std::optional<Unit> poll() {
      if (fires.load() >= 2) return Unit{};
      return std::nullopt;
    }
    void arm(const std::shared_ptr<Waker>& w, const asio::any_io_executor&) {
      std::lock_guard lock(mutex);
      if (pending) return;
      pending = w;
      ++arms;
    }
    void disarm() {
      std::lock_guard lock(mutex);
      if (pending) ++withdrawn;
      pending.reset();
    }
    // The request completes: like a descriptor wait, it is then no longer pending.
    bool fire() {
      std::shared_ptr<Waker> w;
      {
        std::lock_guard lock(mutex);
        w = std::move(pending);
      }
      if (!w) return false;
      fires.fetch_add(1);
      w->fire();
      return true;
    }
  } branch;

  test::Pool pool(2);
  auto done = asio::co_spawn(pool.ctx(), [&]() -> asio::awaitable<void> {
    co_await select(branch);
  }, asio::use_future);
  // The first fire finds nothing ready and must be followed by a renewal, which the second
  // fire answers.
  for (int fired = 0; fired < 2;) {
    if (branch.fire()) ++fired;
    else std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  done.get();
  EXPECT_EQ(branch.arms, 2);
  EXPECT_EQ(branch.withdrawn, 0);
}

// A branch that became ready between the select's first look and its registration was
// ready when nobody was registered to be woken: the look after registering must find it.
TEST(Select, ReadinessThatCameJustBeforeTheRegistrationIsSeen) {
  // Turns ready as it is armed, without waking anyone: the item came before the listener
  // was in place.
  struct ReadyOnArm {
    using value_type = Unit;
    bool ready = false;
    std::optional<Unit> poll() {
      if (ready) return Unit{};
      return std::nullopt;
    }
    void arm(const std::shared_ptr<Waker>&, const asio::any_io_executor&) { ready = true; }
    void disarm() {}
  } branch;
  test::Pool pool(2);
  auto done = asio::co_spawn(pool.ctx(), [&]() -> asio::awaitable<void> {
    co_await select(branch);
  }, asio::use_future);
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  done.get();
}

TEST(Select, DeadlineWinsWhenNothingElseComes) {
  test::Pool pool;
  Notify n;
  auto start = std::chrono::steady_clock::now();
  auto idx = pool.run([&]() -> asio::awaitable<std::size_t> {
    auto w = n.wait();
    auto d = Deadline::after(30ms);
    co_return (co_await select(w, d)).index();
  }());
  EXPECT_EQ(idx, 1u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST(Select, CancelledSelectLeavesThePermitStored) {
  test::Pool pool(2);
  Notify n;
  auto strand = asio::make_strand(pool.ctx());
  asio::cancellation_signal cancel;
  auto f = asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        auto w = n.wait();
        auto d = Deadline::after(10s);
        co_await select(w, d);
      },
      asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  std::this_thread::sleep_for(20ms);
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  EXPECT_THROW(f.get(), std::system_error);
  n.notify();
  EXPECT_TRUE(n.try_take());
}

}  // namespace
}  // namespace vor::rt

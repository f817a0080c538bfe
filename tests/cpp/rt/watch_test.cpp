#include "rt/watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "support/run.hpp"
#include "support/waker.hpp"

namespace vor::rt {
namespace {

using namespace std::chrono_literals;

TEST(Watch, ReadDoesNotMarkSeenAndAChangeIsSeenOnce) {
  auto [pub, rx] = Watch<int>::create(0);
  auto changed = rx.changed();
  EXPECT_FALSE(changed.poll());  // the initial value counts as seen
  pub.publish(5);
  EXPECT_EQ(rx.borrow(), 5);  // reading leaves it unseen
  EXPECT_EQ(changed.poll(), std::optional<bool>(true));
  EXPECT_FALSE(changed.poll());
  pub.publish(6);
  pub.publish(7);  // quick succession: only the latest is there, one change
  EXPECT_EQ(changed.poll(), std::optional<bool>(true));
  EXPECT_EQ(rx.borrow(), 7);
  EXPECT_FALSE(changed.poll());
}

TEST(Watch, ClosedPublisherLeavesLastValueAndFailsWaitsAfterUnseenIsTaken) {
  auto [pub, rx] = Watch<int>::create(0);
  pub.publish(3);
  { auto gone = std::move(pub); }
  auto changed = rx.changed();
  EXPECT_EQ(changed.poll(), std::optional<bool>(true));
  EXPECT_EQ(changed.poll(), std::optional<bool>(false));
  EXPECT_EQ(changed.poll(), std::optional<bool>(false));
  EXPECT_EQ(rx.borrow(), 3);
}

TEST(Watch, PublishFailsOnceTheReceiverIsGone) {
  auto [pub, rx] = Watch<int>::create(0);
  EXPECT_TRUE(pub.publish(1));
  { auto gone = std::move(rx); }
  EXPECT_FALSE(pub.publish(2));
}

// A waiting task sleeps until its registered waker fires, so every publish and the
// publisher's end must fire it, and nothing may fire it once the wait has withdrawn.
TEST(Watch, PublishAndThePublishersEndWakeARegisteredWaitUntilItIsDisarmed) {
  asio::io_context io;
  auto waker = std::make_shared<Waker>();
  auto [pub, rx] = Watch<int>::create(0);
  auto changed = rx.changed();
  changed.arm(waker, io.get_executor());
  EXPECT_FALSE(test::take_stored_fire(*waker));
  pub.publish(1);
  EXPECT_TRUE(test::take_stored_fire(*waker));
  EXPECT_EQ(changed.poll(), std::optional<bool>(true));

  changed.disarm();
  pub.publish(2);
  EXPECT_FALSE(test::take_stored_fire(*waker));

  changed.arm(waker, io.get_executor());
  { auto gone = std::move(pub); }
  EXPECT_TRUE(test::take_stored_fire(*waker));
  EXPECT_EQ(changed.poll(), std::optional<bool>(true));  // 2 is still unseen
  EXPECT_EQ(changed.poll(), std::optional<bool>(false));
  changed.disarm();
}

// Publishes from inside its arm. select arms its branches in order, so the publish lands
// after select's first look at the watch and before the watch's branch registers: the one
// window in which no registered listener is there to be woken.
struct PublishOnArm {
  using value_type = Unit;
  Watch<int>::Publisher& pub;
  bool published = false;
  std::optional<Unit> poll() { return std::nullopt; }
  void arm(const std::shared_ptr<Waker>&, const asio::any_io_executor&) {
    if (!published) published = pub.publish(1);
  }
  void disarm() {}
};

asio::awaitable<std::size_t> select_with_publish_on_arm(Watch<int>::Publisher& pub,
                                                        Watch<int>::Receiver& rx) {
  PublishOnArm hook{pub};
  auto changed = rx.changed();
  auto deadline = Deadline::after(2s);
  auto r = co_await select(hook, changed, deadline);
  co_return r.index();
}

TEST(Watch, AWaitMissesNoPublishBetweenItsFirstLookAndItsRegistration) {
  test::Pool pool;
  auto [pub, rx] = Watch<int>::create(0);
  EXPECT_EQ(pool.run(select_with_publish_on_arm(pub, rx)), 1u);  // the change, not the 2 s
  EXPECT_EQ(rx.borrow(), 1);
}

// Its assignment writes one half, pauses, then the other, so a read that does not wait for
// a publish in progress sees a mix of the old and the new value.
struct SlowPair {
  int first = 0;
  int second = 0;
  explicit SlowPair(int v) : first(v), second(v) {}
  SlowPair(const SlowPair&) = default;
  SlowPair& operator=(const SlowPair& o) {
    first = o.first;
    std::this_thread::sleep_for(20us);
    second = o.second;
    return *this;
  }
};

TEST(Watch, AReadDuringAPublishSeesTheOldOrTheNewValueNeverAMix) {
  auto [pub, rx] = Watch<SlowPair>::create(SlowPair(0));
  constexpr int last = 300;
  std::atomic<bool> done{false};
  std::thread publisher([&] {
    for (int i = 1; i <= last; ++i) pub.publish(SlowPair(i));
    done = true;
  });
  int torn = 0;
  int newest = 0;
  bool went_back = false;
  while (!done) {
    auto v = rx.borrow();
    if (v.first != v.second) ++torn;
    if (v.first < newest) went_back = true;
    newest = v.first;
    std::this_thread::yield();  // let the publisher at the value between reads
  }
  publisher.join();
  EXPECT_EQ(torn, 0);
  EXPECT_FALSE(went_back);
  EXPECT_EQ(rx.borrow().first, last);
}

// Holds a publish inside its assignment until the test lets it go.
struct Gate {
  std::promise<void> entered;
  std::promise<void> open;
};
struct Gated {
  int value = 0;
  Gate* gate = nullptr;
  Gated& operator=(const Gated& o) {
    if (o.gate) {
      o.gate->entered.set_value();
      o.gate->open.get_future().wait();
    }
    value = o.value;
    gate = nullptr;
    return *this;
  }
};

// A change reported before its value is in place would be taken as seen together with the
// old value, and the receiver would go on with the old value until the next publish.
TEST(Watch, AChangeIsReportedOnlyOnceItsValueIsInPlace) {
  Gate gate;
  auto [pub, rx] = Watch<Gated>::create(Gated{0});
  auto changed = rx.changed();
  std::thread publisher([&] { pub.publish(Gated{1, &gate}); });
  gate.entered.get_future().wait();
  EXPECT_FALSE(changed.poll());
  gate.open.set_value();
  publisher.join();
  EXPECT_EQ(changed.poll(), std::optional<bool>(true));
  EXPECT_EQ(rx.borrow().value, 1);
}

// Assigning over an end ends the channel it held, as dropping it would; a receiver moved in
// by assignment keeps what it had seen.
TEST(Watch, AssigningOverAnEndClosesItsOldChannelAndKeepsWhatWasSeen) {
  {
    auto [pub, rx] = Watch<int>::create(0);
    auto [next_pub, next_rx] = Watch<int>::create(0);
    pub = std::move(next_pub);
    EXPECT_EQ(rx.changed().poll(), std::optional<bool>(false));
    EXPECT_TRUE(pub.publish(4));
    EXPECT_EQ(next_rx.borrow(), 4);
  }
  {
    auto [pub, rx] = Watch<int>::create(0);
    auto [next_pub, next_rx] = Watch<int>::create(0);
    next_pub.publish(1);
    ASSERT_EQ(next_rx.changed().poll(), std::optional<bool>(true));
    rx = std::move(next_rx);
    EXPECT_FALSE(pub.publish(2));
    EXPECT_FALSE(rx.changed().poll());  // 1 was seen before the move
    next_pub.publish(3);
    EXPECT_EQ(rx.changed().poll(), std::optional<bool>(true));
    EXPECT_EQ(rx.borrow(), 3);
  }
}

}  // namespace
}  // namespace vor::rt

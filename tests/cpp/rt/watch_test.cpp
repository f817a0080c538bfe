#include "rt/watch.hpp"

#include <gtest/gtest.h>

#include <chrono>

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

}  // namespace
}  // namespace vor::rt

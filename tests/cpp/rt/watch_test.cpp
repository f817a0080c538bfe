#include "rt/watch.hpp"

#include <gtest/gtest.h>

#include "support/run.hpp"

namespace vor::rt {
namespace {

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

}  // namespace
}  // namespace vor::rt

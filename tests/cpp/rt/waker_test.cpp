#include "rt/waker.hpp"

#include <gtest/gtest.h>

#include "support/waker.hpp"

namespace vor::rt {
namespace {

// A fire that finds nobody waiting is kept for the next wait, as one flag: fires before a
// wait end that one wait, however many they were, and the wait after it waits again.
TEST(Waker, FiresWithNobodyWaitingEndExactlyTheNextWait) {
  for (int fires : {1, 3}) {
    SCOPED_TRACE(fires);
    Waker w;
    for (int i = 0; i < fires; ++i) w.fire();
    EXPECT_TRUE(test::take_stored_fire(w));
    EXPECT_FALSE(test::take_stored_fire(w));
  }
}

}  // namespace
}  // namespace vor::rt

#include "rt/notify.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "support/run.hpp"

namespace vor::rt {
namespace {

using namespace std::chrono_literals;

// Waits for the notification or 50 ms; true when the notification won.
asio::awaitable<bool> wait_briefly(Notify& n) {
  auto w = n.wait();
  auto d = Deadline::after(50ms);
  auto r = co_await select(w, d);
  co_return r.index() == 0;
}

TEST(Notify, TwoNotificationsWhileNobodyWaitsEndExactlyOneWait) {
  test::Pool pool;
  Notify n;
  n.notify();
  n.notify();
  EXPECT_TRUE(pool.run(wait_briefly(n)));
  EXPECT_FALSE(pool.run(wait_briefly(n)));
}

TEST(Notify, NotificationWakesAPendingWait) {
  test::Pool pool;
  Notify n;
  auto f = asio::co_spawn(pool.ctx(),
                          [&]() -> asio::awaitable<bool> {
                            auto w = n.wait();
                            auto d = Deadline::after(10s);
                            auto r = co_await select(w, d);
                            co_return r.index() == 0;
                          },
                          asio::use_future);
  ASSERT_EQ(f.wait_for(20ms), std::future_status::timeout);
  n.notify();
  // Woken by the notification itself, not by the deadline that lets it look again.
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  EXPECT_FALSE(n.try_take());  // taken by the wait, not left stored
}

}  // namespace
}  // namespace vor::rt

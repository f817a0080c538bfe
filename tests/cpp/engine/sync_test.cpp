#include "sync.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/link.hpp"
#include "support/run.hpp"

namespace vor::sync {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

// Collects the SYNC frames the producer queues for `window`, with their times relative to t0.
std::vector<clock::duration> collect(test::FakeLink& link, clock::time_point t0,
                                     clock::duration window) {
  std::vector<clock::duration> at;
  while (clock::now() - t0 < window) {
    for (auto& s : link.drain()) {
      EXPECT_EQ(s.packet.cob_id, 0x080);
      EXPECT_TRUE(s.packet.data.empty());
      at.push_back(s.at - t0);
    }
    std::this_thread::sleep_for(1ms);
  }
  return at;
}

// With every other sender gone, the queue reports closed only once the producer has ended
// and dropped its copy of the interface. Drains what it finds on the way.
bool producer_ends(test::FakeLink& link) {
  link.interface.tx = TxQueue::create(1).first;
  link.queue.first = TxQueue::create(1).first;
  auto deadline = clock::now() + 2s;
  while (clock::now() < deadline) {
    TxQueue::Receiver::Empty why{};
    while (link.queue.second.try_recv(&why)) {
    }
    if (why == TxQueue::Receiver::Empty::Closed) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(Sync, SendSyncQueuesAnEmptyFrameOn0x080AndFailsOnAFullQueue) {
  test::Pool pool;
  test::FakeLink link;
  ASSERT_TRUE(pool.run(send_sync(link.interface)).ok());
  auto sent = link.drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].packet.debug(), "TxPacket { cob_id: 128, data: [] }");
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(pool.run(send_sync(link.interface)).ok());
  auto full = pool.run(send_sync(link.interface));
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().debug(), "TxPackerTimeout");
}

TEST(Sync, NothingWithoutAPeriodThenAFrameAtOnceAndOnePerPeriod) {
  test::Pool pool;
  test::FakeLink link;
  auto server = Server::start(pool.ex(), link.interface.clone());
  EXPECT_TRUE(collect(link, clock::now(), 150ms).empty());

  auto t0 = clock::now();
  server.set_period(Duration::from_millis(100));
  auto at = collect(link, t0, 450ms);
  ASSERT_GE(at.size(), 4u);  // 0, 100, 200, 300, (400)
  ASSERT_LE(at.size(), 5u);
  EXPECT_LT(at[0], 50ms);
  // One frame per period, never two close together. The times are when this thread found the
  // frames, up to a few milliseconds late each on a loaded host, so a gap may look shorter
  // than the period by that much; the count above holds the period on average.
  for (std::size_t i = 1; i < at.size(); ++i) {
    EXPECT_GE(at[i] - at[i - 1], 75ms);
    EXPECT_LT(at[i] - at[i - 1], 200ms);
  }

  // A new period sends at the change; taking the period away sends nothing, not even then.
  auto t1 = clock::now();
  server.set_period(Duration::from_millis(50));
  auto faster = collect(link, t1, 30ms);
  ASSERT_EQ(faster.size(), 1u);
  EXPECT_LT(faster[0], 20ms);
  server.set_period(std::nullopt);
  link.drain();
  EXPECT_LE(collect(link, clock::now(), 200ms).size(), 1u);  // at most one already in flight
  EXPECT_TRUE(collect(link, clock::now(), 150ms).empty());
}

TEST(Sync, PeriodPublishedBeforeTheTaskRanGivesTwoFramesBackToBack) {
  asio::io_context ctx;
  test::FakeLink link;
  auto server = Server::start(ctx.get_executor(), link.interface.clone());
  server.set_period(Duration::from_millis(200));  // the task has not run yet
  std::thread runner([&] { ctx.run_for(150ms); });
  runner.join();
  auto sent = link.drain();
  EXPECT_EQ(sent.size(), 2u);
}

TEST(Sync, ZeroPeriodIsPacedOnlyByTheQueueAndDroppingTheServerEndsTheTask) {
  test::Pool pool;
  test::FakeLink link;
  {
    auto server = Server::start(pool.ex(), link.interface.clone());
    server.set_period(Duration{0, 0});
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(link.queue.second.size(), 128u);  // filled as fast as it takes them
  }
  EXPECT_TRUE(producer_ends(link));
}

// Without a period the producer waits only for a change, and once the Server is gone that
// wait fails at once: the task must end there, not go round again.
TEST(Sync, DroppingTheServerWithoutAPeriodEndsTheTask) {
  test::Pool pool;
  test::FakeLink link;
  {
    auto server = Server::start(pool.ex(), link.interface.clone());
    server.set_period(Duration::from_millis(50));
    std::this_thread::sleep_for(30ms);
    server.set_period(std::nullopt);
    std::this_thread::sleep_for(30ms);
  }
  EXPECT_TRUE(producer_ends(link));
}

TEST(Sync, DurationIsExactAndDeadlinesSaturate) {
  EXPECT_EQ(Duration::from_millis(1500), (Duration{1, 500'000'000}));
  EXPECT_EQ(Duration::from_millis(18446744073709551615ull),
            (Duration{18446744073709551ull, 615'000'000}));
  auto now = clock::now();
  EXPECT_EQ(Duration::max().after(now), clock::time_point::max());
  EXPECT_EQ(Duration::from_millis(18446744073709551615ull).after(now), clock::time_point::max());
  EXPECT_EQ(Duration::from_millis(250).after(now), now + 250ms);
}

}  // namespace
}  // namespace vor::sync

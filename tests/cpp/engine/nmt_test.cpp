#include "nmt.hpp"

#include <algorithm>
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "support/link.hpp"
#include "support/run.hpp"

namespace vor::nmt {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

struct Frame {
  std::vector<std::uint8_t> data;
  clock::duration at;
};

std::vector<Frame> collect(test::FakeLink& link, clock::time_point t0, clock::duration window) {
  std::vector<Frame> out;
  while (clock::now() - t0 < window) {
    for (auto& s : link.drain()) {
      EXPECT_EQ(s.packet.cob_id, 0x000);
      out.push_back({s.packet.data, s.at - t0});
    }
    std::this_thread::sleep_for(1ms);
  }
  return out;
}

const std::vector<std::uint8_t> start5{0x01, 0x05};
const std::vector<std::uint8_t> stop5{0x02, 0x05};

TEST(Nmt, SendNmtCommandQueuesTwoBytesOnCobIdZero) {
  test::Pool pool;
  test::FakeLink link;
  struct Case {
    proto::NmtCommand cmd;
    std::vector<std::uint8_t> bytes;
  } cases[] = {{{0x81, 0}, {0x81, 0x00}}, {{0x01, 200}, {0x01, 0xC8}}};
  for (const auto& c : cases) {
    ASSERT_TRUE(pool.run(send_nmt_command(link.interface, c.cmd)).ok());
    auto sent = link.drain();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].packet.cob_id, 0);
    EXPECT_EQ(sent[0].packet.data, c.bytes);
  }
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(pool.run(send_nmt_command(link.interface, {1, 1})).ok());
  auto full = pool.run(send_nmt_command(link.interface, {1, 1}));
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().debug(), "TxPackerTimeout");
  link.queue.second = TxQueue::create(1).second;  // the writer is gone: closed at once
  // At once, not after the 20 ms that a full queue takes: the fastest of three, so that a
  // loaded host (the sanitized tests run in parallel) cannot stretch one try past the limit.
  auto fastest = clock::duration::max();
  for (int i = 0; i < 3; ++i) {
    auto t0 = clock::now();
    auto closed = pool.run(send_nmt_command(link.interface, {1, 1}));
    fastest = std::min(fastest, clock::now() - t0);
    EXPECT_FALSE(closed.ok());
  }
  EXPECT_LT(fastest, 15ms);
}

TEST(Nmt, WaitsFirstThenSendsOncePerPeriod) {
  test::Pool pool;
  test::FakeLink link;
  auto server = Server::start(pool.ex(), link.interface.clone());
  EXPECT_TRUE(collect(link, clock::now(), 150ms).empty());  // no command: nothing

  auto t0 = clock::now();
  server.set_command_period(Duration::from_millis(100), proto::NmtCommand{0x01, 5});
  auto frames = collect(link, t0, 450ms);
  ASSERT_GE(frames.size(), 3u);  // 100, 200, 300, (400)
  ASSERT_LE(frames.size(), 4u);
  EXPECT_GE(frames[0].at, 95ms);
  for (auto& f : frames) EXPECT_EQ(f.data, start5);

  // A new setting while active: the old command at once, the new one a new period later.
  auto t1 = clock::now();
  server.set_command_period(Duration::from_millis(100), proto::NmtCommand{0x02, 5});
  auto switched = collect(link, t1, 150ms);
  ASSERT_EQ(switched.size(), 2u);
  EXPECT_EQ(switched[0].data, start5);
  EXPECT_LT(switched[0].at, 30ms);
  EXPECT_EQ(switched[1].data, stop5);
  EXPECT_GE(switched[1].at, 95ms);

  // No command: the old one once more, then nothing.
  auto t2 = clock::now();
  server.set_command_period(Duration::from_millis(100), std::nullopt);
  auto stopped = collect(link, t2, 300ms);
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].data, stop5);
  EXPECT_LT(stopped[0].at, 30ms);
}

TEST(Nmt, SettingPublishedBeforeTheTaskRanSendsAtOnceThenAPeriodLater) {
  asio::io_context ctx;
  test::FakeLink link;
  auto server = Server::start(ctx.get_executor(), link.interface.clone());
  server.set_command_period(Duration::from_millis(100), proto::NmtCommand{0x01, 5});
  auto t0 = clock::now();
  std::thread runner([&] { ctx.run_for(160ms); });
  auto frames = collect(link, t0, 170ms);
  runner.join();
  // At once, not a period later; a loaded host may not reach the second one in time.
  ASSERT_GE(frames.size(), 1u);
  ASSERT_LE(frames.size(), 2u);
  EXPECT_LT(frames[0].at, 60ms);
  // Found by this thread a few milliseconds late each, so the gap may look that much shorter.
  if (frames.size() == 2) EXPECT_GE(frames[1].at - frames[0].at, 75ms);
}

TEST(Nmt, ZeroPeriodIsPacedByTheQueueAndAFullQueueLosesOnlyThatPeriodsFrame) {
  test::Pool pool;
  test::FakeLink link;
  {
    auto server = Server::start(pool.ex(), link.interface.clone());
    server.set_command_period(Duration{0, 0}, proto::NmtCommand{0x01, 5});
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(link.queue.second.size(), 128u);
  }
  link.drain();
  test::FakeLink other;
  auto server = Server::start(pool.ex(), other.interface.clone());
  // Hold the queue full across the first period: that frame is lost after its 20 ms.
  for (int i = 0; i < 128; ++i) {
    TxPacket p{0x700, {}};
    ASSERT_EQ(other.interface.tx.try_send(p), TxQueue::TryResult::Queued);
  }
  auto t0 = clock::now();
  server.set_command_period(Duration::from_millis(100), proto::NmtCommand{0x01, 5});
  // Room comes well past the first period (100 ms) and its 20 ms hand-over, and well before
  // the second: a loaded host may start either attempt tens of milliseconds late.
  std::this_thread::sleep_for(180ms);
  other.drain();
  auto frames = collect(other, t0, 300ms);
  ASSERT_EQ(frames.size(), 1u);  // only the second period's frame, at about 220 ms
  EXPECT_EQ(frames[0].data, start5);
  EXPECT_GE(frames[0].at, 180ms);
}

// Once its Server is gone, every wait of the producer would end at once: the task must end,
// not send its command back to back or spin. It has ended when it has dropped its copy of
// the interface, which the queue shows as closed once every other sender is gone too.
TEST(Nmt, DroppingTheServerEndsTheTask) {
  struct Case {
    const char* name;
    std::optional<proto::NmtCommand> command;
  } cases[] = {
      {"command active", proto::NmtCommand{0x01, 5}},
      {"no command", std::nullopt},
  };
  test::Pool pool;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeLink link;
    {
      auto server = Server::start(pool.ex(), link.interface.clone());
      server.set_command_period(Duration::from_millis(50), c.command);
      std::this_thread::sleep_for(80ms);
    }
    link.interface.tx = TxQueue::create(1).first;
    link.queue.first = TxQueue::create(1).first;
    std::size_t frames = 0;
    bool closed = false;
    auto deadline = clock::now() + 2s;
    while (!closed && clock::now() < deadline) {
      TxQueue::Receiver::Empty why{};
      while (link.queue.second.try_recv(&why)) ++frames;
      closed = why == TxQueue::Receiver::Empty::Closed;
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(closed);
    // The frame of the first period, and the one a closing channel may end a wait with.
    EXPECT_LE(frames, 2u);
  }
}

}  // namespace
}  // namespace vor::nmt

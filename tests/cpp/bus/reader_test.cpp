// The reader task on vcan0, against a raw socket of the test's own.
#include <gtest/gtest.h>

#include <array>

#include "canopen.hpp"
#include "support/bus.hpp"

namespace vor {
namespace {

using namespace test::bus;
using Bytes8 = std::array<std::uint8_t, 8>;

TEST(Reader, StandardDataFramesReachEverySubscriptionZeroPadded) {
  in_child([](ChildIo& io) {
    auto [link, handles] = start(runtime(), "vcan0", std::nullopt);
    Peer peer("vcan0");
    ASSERT_NO_FATAL_FAILURE(wait_settled(io, link, peer));

    // The sender's bytes past len travel with the frame; the message must not carry them.
    can_frame dirty = frame(0x581, {0x4B, 0x00, 0x10});
    std::fill(dirty.data + 3, dirty.data + 8, 0xEE);
    struct Case {
      const char* what;
      can_frame sent;
      std::uint16_t cob_id;
      std::size_t dlc;
      Bytes8 data;
    };
    const Case cases[] = {
        {"SDO answer, 3 bytes", frame(0x581, {0x4B, 0x00, 0x10}), 0x581, 3,
         {0x4B, 0x00, 0x10, 0, 0, 0, 0, 0}},
        {"3 bytes, garbage past len", dirty, 0x581, 3, {0x4B, 0x00, 0x10, 0, 0, 0, 0, 0}},
        {"SYNC, no data", frame(0x080, {}), 0x080, 0, {}},
        {"8 bytes, highest id", frame(0x7FF, {1, 2, 3, 4, 5, 6, 7, 8}), 0x7FF, 8,
         {1, 2, 3, 4, 5, 6, 7, 8}},
        {"NMT on id 0", frame(0x000, {0x01, 0x05}), 0x000, 2, {0x01, 0x05, 0, 0, 0, 0, 0, 0}},
    };

    auto copy = link.clone();  // made before every frame: sees them all
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      auto sent_at = Clock::now();
      ASSERT_TRUE(peer.send(c.sent));
      for (auto* rx : {&link.rx, &copy.rx}) {
        auto r = next(*rx, 1s);
        ASSERT_TRUE(r.has_value()) << "no message";
        ASSERT_EQ(r->kind, Recv::Kind::Value);
        const RxMessage& m = *r->value;
        EXPECT_EQ(m.cob_id, c.cob_id);
        EXPECT_EQ(m.dlc, c.dlc);
        EXPECT_EQ(m.data, c.data);
        EXPECT_GE(m.timestamp, sent_at);
        EXPECT_LE(m.timestamp, Clock::now());
      }
    }
    // Exactly one message per frame.
    EXPECT_FALSE(next(link.rx, 200ms).has_value());
    EXPECT_FALSE(copy.rx.try_recv().has_value());
    // A copy made now sees none of what was broadcast before it.
    auto late = link.clone();
    EXPECT_FALSE(next(late.rx, 100ms).has_value());

    EXPECT_TRUE(io.err.texts().empty());
    // The reader writes nothing to stdout: only the watchdog's pass is there.
    EXPECT_EQ(io.out.texts(), (std::vector<std::string>{"INTERFACE connected", "INTERFACE set UP"}));
  });
}

TEST(Reader, ExtendedAndRemoteFramesGiveNoMessageAndTheirLines) {
  in_child([](ChildIo& io) {
    auto [link, handles] = start(runtime(), "vcan0", std::nullopt);
    Peer peer("vcan0");
    ASSERT_NO_FATAL_FAILURE(wait_settled(io, link, peer));

    const std::vector<std::string> extended{"EEE", "EEE RX node data"};
    const std::vector<std::string> not_data{"EEE not data"};
    can_frame remote3 = frame(CAN_RTR_FLAG | 0x601, {});
    remote3.len = 3;
    struct Case {
      const char* what;
      can_frame sent;
      std::vector<std::string> lines;
    };
    const Case cases[] = {
        // Low 11 bits 0x581: the id of an SDO answer the clients listen for.
        {"extended id 0x12345581", frame(CAN_EFF_FLAG | 0x12345581, {0x4B, 0x00, 0x10}), extended},
        {"extended id 0x581", frame(CAN_EFF_FLAG | 0x581, {0x4B, 0x00, 0x10}), extended},
        {"extended, no data", frame(CAN_EFF_FLAG | 0x80, {}), extended},
        {"remote 0x581", frame(CAN_RTR_FLAG | 0x581, {}), not_data},
        {"remote with len 3", remote3, not_data},
        {"extended remote", frame(CAN_EFF_FLAG | CAN_RTR_FLAG | 0x12345581, {}), not_data},
    };

    std::uint8_t seq = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      const auto mark = io.err.count();
      ASSERT_TRUE(peer.send(c.sent));
      // A standard frame right after: the next message must be that one.
      ASSERT_TRUE(peer.send(frame(0x181, {++seq})));
      auto r = next(link.rx, 1s);
      ASSERT_TRUE(r.has_value()) << "the frame after it never came";
      ASSERT_EQ(r->kind, Recv::Kind::Value);
      EXPECT_EQ(r->value->cob_id, 0x181);
      EXPECT_EQ(r->value->data[0], seq);
      // The reader wrote its lines before it read the next frame; give the pipe a moment.
      io.err.wait_count(mark + c.lines.size() + 1, 100ms);
      EXPECT_EQ(io.err.texts(mark), c.lines);
      EXPECT_EQ(io.err.partial(), "");
    }
    EXPECT_FALSE(next(link.rx, 100ms).has_value());
  });
}

TEST(Reader, FramesTheWriterSendsComeBackThroughTheKernelLoopback) {
  in_child([](ChildIo& io) {
    auto [link, handles] = start(runtime(), "vcan0", std::nullopt);
    Peer peer("vcan0");
    ASSERT_NO_FATAL_FAILURE(wait_settled(io, link, peer));

    for (std::uint8_t i = 0; i < 3; ++i) {
      TxPacket p{static_cast<std::uint16_t>(0x201 + i), {i, 0x22, 0x33}};
      ASSERT_EQ(link.tx.try_send(p), TxQueue::TryResult::Queued);
    }
    for (std::uint8_t i = 0; i < 3; ++i) {
      auto r = next(link.rx, 1s);
      ASSERT_TRUE(r.has_value());
      ASSERT_EQ(r->kind, Recv::Kind::Value);
      EXPECT_EQ(r->value->cob_id, 0x201 + i);
      EXPECT_EQ(r->value->dlc, 3u);
      EXPECT_EQ(r->value->data, (Bytes8{i, 0x22, 0x33, 0, 0, 0, 0, 0}));
    }
    EXPECT_FALSE(next(link.rx, 100ms).has_value());
  });
}

}  // namespace
}  // namespace vor

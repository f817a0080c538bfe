// The writer task on vcan0, checked with a raw socket of the test's own.
#include <gtest/gtest.h>

#include <sstream>

#include "canopen.hpp"
#include "support/bus.hpp"

namespace vor {
namespace {

using namespace test::bus;

std::string show(const can_frame& f) {
  std::ostringstream s;
  s << std::hex << "id 0x" << f.can_id << std::dec << " len " << int(f.len) << " pad "
    << int(f.__pad) << ' ' << int(f.__res0) << ' ' << int(f.len8_dlc) << " data";
  for (auto b : f.data) s << ' ' << int(b);
  return s.str();
}

TEST(Writer, PacketsGoOutAsStandardFramesExactly) {
  struct Case {
    const char* what;
    std::vector<TxPacket> packets;
    std::vector<can_frame> expected;  // exactly these, in this order, bytes past len zero
    // Index into `expected` of the frame that must come a reconnect pause after the one before
    // it (the socket was closed between them); nullopt: all on one socket.
    std::optional<std::size_t> pause_before;
  };
  const std::vector<std::uint8_t> nine{1, 2, 3, 4, 5, 6, 7, 8, 9};
  const Case cases[] = {
      {"lengths 0 to 8, ids 0 and 0x7FF",
       {{0x080, {}}, {0x123, {1, 2, 3, 4, 5, 6, 7, 8}}, {0x7FF, {0xAA, 0xBB}}, {0x000, {0x01, 0x00}}},
       {frame(0x080, {}), frame(0x123, {1, 2, 3, 4, 5, 6, 7, 8}), frame(0x7FF, {0xAA, 0xBB}),
        frame(0x000, {0x01, 0x00})},
       std::nullopt},
      {"ids from 0x800 up dropped, the rest of the cycle still written",
       {{0x800, {1}}, {0x181, {1}}, {0xFFFF, {2}}, {0x182, {2}}, {0x1000, {}}, {0x183, {3}}},
       {frame(0x181, {1}), frame(0x182, {2}), frame(0x183, {3})},
       std::nullopt},
      {"9 bytes refused, the next packets on a new socket",
       {{0x191, {1}}, {0x192, nine}, {0x193, {3}}, {0x194, {4}}},
       {frame(0x191, {1}), frame(0x193, {3}), frame(0x194, {4})},
       1},
  };

  in_child([&](ChildIo& io) {
    auto [link, handles] = start(runtime(), "vcan0", std::nullopt);
    Peer peer("vcan0");
    ASSERT_NO_FATAL_FAILURE(wait_settled(io, link, peer));

    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      auto handed = Clock::now();
      for (auto p : c.packets) ASSERT_EQ(link.tx.try_send(p), TxQueue::TryResult::Queued);
      // Quiet longer than a reconnect pause, so a packet after one is still collected.
      auto got = peer.collect(2s, 400ms);
      ASSERT_EQ(got.size(), c.expected.size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(show(got[i].frame), show(c.expected[i])) << "frame " << i;
      }
      if (c.pause_before) {
        auto gap = got[*c.pause_before].at - got[*c.pause_before - 1].at;
        EXPECT_GE(gap, 95ms);
        EXPECT_LT(gap, 500ms);
        for (std::size_t i = *c.pause_before + 1; i < got.size(); ++i) {
          EXPECT_LT(got[i].at - got[i - 1].at, 50ms) << "frame " << i;
        }
      } else {
        // No reconnect pause anywhere.
        EXPECT_LT(got.back().at - handed, 100ms);
      }
    }
    // The writer writes no diagnostics.
    EXPECT_TRUE(io.err.texts().empty());
  });
}

}  // namespace
}  // namespace vor

#include "error.hpp"

#include <gtest/gtest.h>

#include <linux/can.h>

#include <numeric>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <vector>

#include "canopen.hpp"
#include "receiver.hpp"
#include "rt/runtime.hpp"
#include "sdo_client.hpp"
#include "support/run.hpp"
#include "transmitter.hpp"

namespace vor {
namespace {

using namespace std::chrono_literals;

// For sends that must find a free slot: the queue's own 20 ms limit can run out before the
// first look at the queue when a loaded host (sanitizers, parallel tests) stalls the runtime.
constexpr auto SLOT_SURELY_FREE = 2s;

TEST(Renderings, PacketsAndErrors) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {TxPacket::make(0x601, std::vector<std::uint8_t>{0x40, 0, 0x10, 1, 0, 0, 0, 0}).debug(),
       "TxPacket { cob_id: 1537, data: [64, 0, 16, 1, 0, 0, 0, 0] }"},
      {TxPacket{0x080, {}}.debug(), "TxPacket { cob_id: 128, data: [] }"},
      {CoError::sdo_retry_error(3).debug(), "SdoRetryError(3)"},
      {CoError::tx_packer_timeout().debug(), "TxPackerTimeout"},
      {CoError::timeout().debug(), "Timeout(Elapsed(()))"},
      {CoError::close().debug(), "Close"},
      {CoError::sdo_wrong_answer("a \"b\" \\ c\n\t\r").debug(),
       R"(SdoWrongAnswer("a \"b\" \\ c\n\t\r"))"},
      {CoError::sdo_wrong_answer(std::string("nul\0bell\x07", 9)).debug(),
       R"(SdoWrongAnswer("nul\0bell\u{7}"))"},
      {CoError::sdo_wrong_answer("Grüße").debug(), "SdoWrongAnswer(\"Grüße\")"},
      {CoError::io(std::error_code(19, std::system_category())).debug(),
       "Io(Os { code: 19, message: \"No such device\" })"},
      {CoError::frame_error("x").debug(), "FrameError(\"x\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Reader, ClassifiesFramesAndPadsData) {
  can_frame f{};
  f.can_id = 0x581;
  f.len = 3;
  f.data[0] = 0x4B; f.data[1] = 0x00; f.data[2] = 0x10;
  f.data[5] = 0xEE;  // garbage past len must not leak into the message
  EXPECT_EQ(classify(f), FrameClass::StandardData);
  auto m = to_message(f);
  EXPECT_EQ(m.cob_id, 0x581);
  EXPECT_EQ(m.dlc, 3u);
  EXPECT_EQ(m.data, (std::array<std::uint8_t, 8>{0x4B, 0x00, 0x10, 0, 0, 0, 0, 0}));

  struct Case {
    canid_t id;
    FrameClass want;
  } cases[] = {
      {0x080, FrameClass::StandardData},
      {0x7FF, FrameClass::StandardData},
      {0x581 | CAN_EFF_FLAG, FrameClass::ExtendedData},
      {0x123 | CAN_RTR_FLAG, FrameClass::Remote},
      {0x123 | CAN_RTR_FLAG | CAN_EFF_FLAG, FrameClass::Remote},
      {CAN_ERR_FLAG | CAN_RTR_FLAG, FrameClass::Error},
  };
  for (const auto& c : cases) {
    can_frame g{};
    g.can_id = c.id;
    EXPECT_EQ(classify(g), c.want) << std::hex << c.id;
  }
}

// The link tasks run until the process ends, as in the module: on the process-wide runtime.
// On a pool that the test then destroyed, their SIGINT listeners would outlive it, and a
// later test's signal would wake an executor that is gone.
asio::any_io_executor runtime() { return rt::Runtime::get().executor(); }

template <typename T>
T run(asio::awaitable<T> a) {
  return asio::co_spawn(rt::Runtime::get().context(), std::move(a), asio::use_future).get();
}

// No CAN on this kernel: the link tasks keep failing to open sockets, which is exactly the
// situation of an interface that does not exist.
TEST(Start, WithoutInterfaceQueuesUpTo128PacketsAndRefusesThe129th) {
  auto [iface, handles] = start(runtime(), "vor-missing0", std::nullopt);
  EXPECT_EQ(handles.handles.size(), 3u);
  for (int i = 0; i < 128; ++i) {
    auto e = run(iface.tx.send_timeout(TxPacket{0x100, {1}}, SLOT_SURELY_FREE));
    ASSERT_FALSE(e) << i;
  }
  auto t0 = std::chrono::steady_clock::now();
  auto e = run(iface.tx.send_timeout(TxPacket{0x100, {2}}, TX_ENQUEUE_TIMEOUT));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, rt::SendFailure::Timeout);
  EXPECT_EQ(CoError::from_send_timeout(std::move(*e)).debug(), "TxPackerTimeout");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 20ms);
  EXPECT_FALSE(iface.rx.try_recv());  // nothing is ever received
  for (auto& h : handles.handles) EXPECT_FALSE(h.is_finished());
}

TEST(Start, CopiesShareTheQueueButSubscribeAfresh) {
  auto [iface, handles] = start(runtime(), "vor-missing0", std::nullopt);
  auto copy = iface.clone();
  ASSERT_FALSE(run(copy.tx.send_timeout(TxPacket{1, {}}, SLOT_SURELY_FREE)));
  EXPECT_EQ(copy.connection.get(), iface.connection.get());
}

// The Python SDO methods find a node's client in this map; a node missing from it cannot be
// reached at all.
TEST(Start, MakesTheClientsOfNodes2To127AndCopiesShareThem) {
  auto [iface, handles] = start(runtime(), "vor-missing0", std::nullopt);
  std::vector<unsigned> keys;
  for (const auto& [id, client] : iface.sdo_clients()) keys.push_back(id);
  std::vector<unsigned> want(126);
  std::iota(want.begin(), want.end(), 2u);
  EXPECT_EQ(keys, want);
  auto copy = iface.clone();
  ASSERT_TRUE(copy.sdo_client(127));
  EXPECT_EQ(copy.sdo_client(127), iface.sdo_client(127));
}

}  // namespace
}  // namespace vor

// The interface watchdog on the emulated SJA1000 controllers can0/can1 and on vcan.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <thread>

#include "canopen.hpp"
#include "connection_monitor.hpp"
#include "netlink.hpp"
#include "rt/spawn.hpp"
#include "support/bus.hpp"

namespace vor {
namespace {

using namespace test::bus;
using Lines = std::vector<std::string>;

const std::string CONNECTED = "INTERFACE connected";
const std::string SET_UP = "INTERFACE set UP";

bool flagged_up(const std::string& details) {
  return std::regex_search(details, std::regex(R"(<([^>]*,)?UP[,>])"));
}
bool has(const std::string& details, const std::string& what) {
  return details.find(what) != std::string::npos;
}

// Waits for `n` passes' "INTERFACE set UP" and then a few polls more, which must stay silent.
void wait_passes(ChildIo& io, std::size_t n = 1) {
  auto end = Clock::now() + 5s;
  auto count = [&] {
    auto t = io.out.texts();
    return static_cast<std::size_t>(std::count(t.begin(), t.end(), SET_UP));
  };
  while (count() < n && Clock::now() < end) io.out.wait_count(io.out.count() + 1, 50ms);
  ASSERT_EQ(count(), n) << "no complete pass";
  std::this_thread::sleep_for(350ms);
}

TEST(Watchdog, ConfiguresTheSja1000AsTheBitrateAsks) {
  struct Case {
    const char* what;
    std::uint32_t before;  // the controller's bitrate before start
    bool before_up;
    std::optional<std::uint32_t> bitrate;  // given to start
    Lines lines;
    bool brought_down;
    std::uint32_t after;
  };
  const Case cases[] = {
      {"no bitrate: only brought up", 500000, false, std::nullopt, {CONNECTED, SET_UP}, false,
       500000},
      {"another bitrate: set while down", 500000, true, 250000,
       {CONNECTED, "INTERFACE set bitrate 250000", SET_UP}, true, 250000},
      {"the bitrate it has: not brought down", 250000, true, 250000, {CONNECTED, SET_UP}, false,
       250000},
  };
  CanDownOnExit restore{"can0", "can1"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    in_child([&](ChildIo& io) {
      BUS_SH(can_configure("can0", c.before, c.before_up));
      // The other node of the bus, at the bitrate can0 should end up with.
      BUS_SH(can_configure("can1", c.after, true));
      Peer watch("can0");  // a bring-down leaves ENETDOWN pending on it
      watch.take_error();  // bound while down, it starts with one

      auto [link, handles] = start(runtime(), "can0", c.bitrate);
      ASSERT_NO_FATAL_FAILURE(wait_passes(io));
      EXPECT_EQ(io.out.texts(), c.lines);
      EXPECT_EQ(watch.take_error(), c.brought_down ? ENETDOWN : 0);

      auto details = link_details("can0");
      EXPECT_TRUE(flagged_up(details)) << details;
      EXPECT_TRUE(has(details, "state ERROR-ACTIVE")) << details;
      EXPECT_TRUE(has(details, "bitrate " + std::to_string(c.after) + " ")) << details;

      // The reader and the writer reopened on the configured controller.
      Peer other("can1");
      EXPECT_TRUE(wait_reader(other, link.rx, 3s)) << "nothing from can1 reached the link";
      EXPECT_TRUE(wait_writer(link.tx, other, 3s)) << "nothing from the link reached can1";
      EXPECT_TRUE(io.err.texts().empty());
    });
  }
}

TEST(Watchdog, TwoLinksInOneProcessConfigureTheirOwnControllers) {
  CanDownOnExit restore{"can0", "can1"};
  in_child([](ChildIo& io) {
    BUS_SH(can_configure("can0", 500000, true));
    BUS_SH(can_configure("can1", 500000, true));
    // Started together, so their netlink requests overlap.
    auto [a, a_handles] = start(runtime(), "can0", 125000);
    auto [b, b_handles] = start(runtime(), "can1", 125000);
    ASSERT_NO_FATAL_FAILURE(wait_passes(io, 2));
    std::this_thread::sleep_for(500ms);  // polls of both, overlapping too

    std::map<std::string, int> seen;
    for (auto& t : io.out.texts()) ++seen[t];
    EXPECT_EQ(seen, (std::map<std::string, int>{
                        {CONNECTED, 2}, {"INTERFACE set bitrate 125000", 2}, {SET_UP, 2}}));
    for (const char* dev : {"can0", "can1"}) {
      auto details = link_details(dev);
      EXPECT_TRUE(flagged_up(details)) << details;
      EXPECT_TRUE(has(details, "bitrate 125000 ")) << details;
    }
    Peer on0("can0"), on1("can1");
    EXPECT_TRUE(wait_reader(on1, a.rx, 3s));
    EXPECT_TRUE(wait_reader(on0, b.rx, 3s));
  });
}

TEST(Watchdog, OverlappingRequestsFromManyThreadsAllSucceed) {
  const int index = static_cast<int>(if_nametoindex("vcan0"));
  ASSERT_GT(index, 0);
  std::atomic<int> failures{0};
  std::string first_failure;
  std::mutex m;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto s = netlink::query_state(index);
        auto b = netlink::query_bitrate(index);
        if (s && b) continue;
        if (failures++ == 0) {
          std::lock_guard lock(m);
          first_failure = netlink::debug_string(s);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0) << first_failure;
}

TEST(Watchdog, VcanDeletedWhilePolledGivesOneStateErrorThenANewPassWhenBack) {
  const std::string name = "vcan-t2";
  VcanCleanup cleanup{name};
  in_child([&](ChildIo& io) {
    BUS_SH(vcan_add(name));
    auto [link, handles] = start(runtime(), name, std::nullopt);
    ASSERT_NO_FATAL_FAILURE(wait_passes(io));
    EXPECT_EQ(io.out.texts(), (Lines{CONNECTED, SET_UP}));

    // Taken down by someone else: the state query still answers, so nothing happens.
    BUS_SH("ip link set " + name + " down");
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(io.out.count(), 2u);
    EXPECT_FALSE(flagged_up(link_details(name)));
    BUS_SH("ip link set " + name + " up");

    BUS_SH(vcan_del(name));
    std::this_thread::sleep_for(600ms);  // many lookups, all failing silently
    auto gone = io.out.texts(2);
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].rfind("STATE ERROR -> reconnect: Err(", 0), 0u) << gone[0];
    io.note("line after the deletion: %s", gone[0].c_str());

    BUS_SH(vcan_add(name));
    auto created = Clock::now();
    ASSERT_NO_FATAL_FAILURE(wait_passes(io, 2));
    auto again = io.out.lines(3);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].text, CONNECTED);
    EXPECT_EQ(again[1].text, SET_UP);
    EXPECT_LE(again[0].at - created, 400ms);

    Peer peer(name);
    EXPECT_TRUE(wait_reader(peer, link.rx, 2s));
    EXPECT_TRUE(wait_writer(link.tx, peer, 2s));
    EXPECT_TRUE(io.err.texts().empty());
  });
}

TEST(Watchdog, BitrateOnVcanFailsToSetAndTheLinkStillComesUp) {
  const std::string name = "vcan-t3";
  VcanCleanup cleanup{name};
  in_child([&](ChildIo& io) {
    BUS_SH(vcan_add(name));
    // vcan has no CAN link data at all: no bitrate, so the watchdog tries to set one.
    auto index = netlink::lookup(name);
    ASSERT_TRUE(index.ok());
    auto reported = netlink::query_bitrate(index.value());
    ASSERT_TRUE(reported.ok()) << netlink::debug_string(reported.error());
    EXPECT_FALSE(reported.value().has_value());

    auto [link, handles] = start(runtime(), name, 500000);
    ASSERT_NO_FATAL_FAILURE(wait_passes(io));
    auto lines = io.out.texts();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], CONNECTED);
    EXPECT_EQ(lines[1].rfind("INTERFACE BITRATE ", 0), 0u) << lines[1];
    EXPECT_GT(lines[1].size(), std::string("INTERFACE BITRATE ").size());
    EXPECT_EQ(lines[2], "INTERFACE set bitrate 500000");
    EXPECT_EQ(lines[3], SET_UP);
    io.note("bit timing on vcan: %s", lines[1].c_str());
    EXPECT_TRUE(flagged_up(link_details(name)));

    Peer peer(name);
    EXPECT_TRUE(wait_reader(peer, link.rx, 2s));
  });
}

asio::awaitable<void> watchdog_task(ConnectionMonitor m) { co_await m.run(); }

// Built by hand, with no reader or writer, so the test sees the permits it leaves.
struct BareWatchdog {
  explicit BareWatchdog(const std::string& name)
      : connection(std::make_shared<rt::Mutex<Connection>>(Connection{name, std::nullopt})),
        broadcast(RxBroadcast::create_sender(RX_BROADCAST_SLOTS)),
        tx_wakeup(std::make_shared<rt::Notify>()),
        rx_wakeup(std::make_shared<rt::Notify>()) {}
  // Both permits there, or both not.
  bool both_woken() {
    const bool tx = tx_wakeup->try_take();
    const bool rx = rx_wakeup->try_take();
    EXPECT_EQ(tx, rx) << "one woken without the other";
    return tx && rx;
  }

  std::shared_ptr<rt::Mutex<Connection>> connection;
  RxBroadcast::Sender broadcast;
  std::shared_ptr<rt::Notify> tx_wakeup;
  std::shared_ptr<rt::Notify> rx_wakeup;
};

// A failed state query wakes both link tasks at once, not only the pass that finds the
// interface again: their sockets are on an interface that is gone.
TEST(Watchdog, AFailedStateQueryWakesTheReaderAndTheWriterAndSoDoesTheNextPass) {
  const std::string name = "vcan-t7";
  VcanCleanup cleanup{name};
  in_child([&](ChildIo& io) {
    BUS_SH(vcan_add(name));
    BareWatchdog w(name);
    auto [tx, queue] = TxQueue::create(TX_QUEUE_SLOTS);
    ConnectionMonitor monitor(CanOpenInterface(w.connection, tx, w.broadcast.subscribe()),
                              w.tx_wakeup, w.rx_wakeup);
    auto task = rt::spawn(runtime(), watchdog_task(std::move(monitor)));
    ASSERT_NO_FATAL_FAILURE(wait_passes(io));
    EXPECT_TRUE(w.both_woken()) << "the pass woke nobody";

    BUS_SH(vcan_del(name));
    ASSERT_TRUE(io.out.wait_count(3, 2s)) << "no STATE ERROR line";
    EXPECT_EQ(io.out.texts(2).at(0).rfind("STATE ERROR -> reconnect: ", 0), 0u);
    std::this_thread::sleep_for(50ms);  // the wake-ups follow the line
    EXPECT_TRUE(w.both_woken()) << "the failed query woke nobody";
    std::this_thread::sleep_for(300ms);  // lookups failing, silently
    EXPECT_FALSE(w.both_woken()) << "a failed lookup woke them";

    BUS_SH(vcan_add(name));
    ASSERT_NO_FATAL_FAILURE(wait_passes(io, 2));
    EXPECT_TRUE(w.both_woken()) << "the new pass woke nobody";
    EXPECT_FALSE(task.is_finished());
  });
}

TEST(Watchdog, AnInterruptDuringItsWaitEndsItWithoutWakingAnybody) {
  const std::string name = "vcan-t5";
  VcanCleanup cleanup{name};
  in_child([&](ChildIo& io) {
    BUS_SH(vcan_add(name));
    // Built by hand, with no reader or writer, so the test sees the permits it leaves.
    auto connection = std::make_shared<rt::Mutex<Connection>>(Connection{name, std::nullopt});
    auto [tx, queue] = TxQueue::create(TX_QUEUE_SLOTS);
    auto broadcast = RxBroadcast::create_sender(RX_BROADCAST_SLOTS);
    auto tx_wakeup = std::make_shared<rt::Notify>();
    auto rx_wakeup = std::make_shared<rt::Notify>();
    ConnectionMonitor monitor(CanOpenInterface(connection, tx, broadcast.subscribe()), tx_wakeup,
                              rx_wakeup);
    auto task = rt::spawn(runtime(), watchdog_task(std::move(monitor)));

    ASSERT_NO_FATAL_FAILURE(wait_passes(io));
    // The pass woke both; the polls after it wake nobody.
    EXPECT_TRUE(tx_wakeup->try_take());
    EXPECT_TRUE(rx_wakeup->try_take());
    std::this_thread::sleep_for(250ms);
    EXPECT_FALSE(tx_wakeup->try_take());
    EXPECT_FALSE(rx_wakeup->try_take());

    // A query takes a moment in which the signal is not watched; try again if it fell there.
    int sent = 0;
    while (!task.is_finished() && sent < 5) {
      interrupt();
      ++sent;
      auto end = Clock::now() + 300ms;
      while (!task.is_finished() && Clock::now() < end) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(task.is_finished());
    if (sent > 1) io.note("the watchdog ended at interrupt %d", sent);
    EXPECT_FALSE(tx_wakeup->try_take());
    EXPECT_FALSE(rx_wakeup->try_take());

    // Nobody watches the interface any more.
    const auto lines = io.out.count();
    BUS_SH(vcan_del(name));
    BUS_SH(vcan_add(name));
    BUS_SH("ip link set " + name + " down");
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(io.out.count(), lines);
    EXPECT_FALSE(flagged_up(link_details(name)));
  });
}

}  // namespace
}  // namespace vor

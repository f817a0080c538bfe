// A whole link: an interface that appears after start, wake-ups of the reader and the writer,
// and SIGINT ending them.
#include <gtest/gtest.h>

#include "can_socket.hpp"
#include "canopen.hpp"
#include "error.hpp"
#include "netlink.hpp"
#include "receiver.hpp"
#include "reconnect.hpp"
#include "rt/spawn.hpp"
#include "support/bus.hpp"
#include "transmitter.hpp"

namespace vor {
namespace {

using namespace test::bus;

TEST(Link, InterfaceAbsentAtStartThenCreated) {
  const std::string name = "vcan-t1";
  VcanCleanup cleanup{name};
  in_child([&](ChildIo& io) {
    // Bound to every CAN interface, so it sees the writer's first frame even when that goes
    // out before a socket could be bound to the new interface.
    Peer any("");

    auto called = Clock::now();
    auto [link, handles] = start(runtime(), name, std::nullopt);
    EXPECT_LT(Clock::now() - called, 2s) << "start must not wait for the interface";

    // No socket, so the writer takes nothing: the queue fills up and then refuses.
    for (unsigned i = 0; i < TX_QUEUE_SLOTS; ++i) {
      TxPacket p{static_cast<std::uint16_t>(0x200 + i % 0x100), {std::uint8_t(i)}};
      ASSERT_EQ(hand_over(link.tx, p, TX_ENQUEUE_TIMEOUT), std::nullopt) << "packet " << i;
    }
    auto t = Clock::now();
    EXPECT_EQ(hand_over(link.tx, TxPacket{0x2FF, {}}, TX_ENQUEUE_TIMEOUT), rt::SendFailure::Timeout);
    EXPECT_GE(Clock::now() - t, TX_ENQUEUE_TIMEOUT);

    // Several retry periods of silence: no line from any task, no frame, no message.
    EXPECT_FALSE(any.recv(400ms).has_value());
    EXPECT_FALSE(link.rx.try_recv().has_value());
    EXPECT_EQ(io.out.count(), 0u);
    EXPECT_EQ(io.err.count(), 0u);
    EXPECT_EQ(io.out.partial(), "");
    for (auto& h : handles.handles) EXPECT_FALSE(h.is_finished());

    // Timed from the end of the command: ip itself takes a while in the guest.
    BUS_SH(vcan_add(name));
    auto created = Clock::now();
    const int index = static_cast<int>(if_nametoindex(name.c_str()));
    ASSERT_GT(index, 0);

    // The writer: every queued packet, in queue order, starting within a retry period or so.
    std::vector<Received> sent;
    auto end = Clock::now() + 3s;
    while (sent.size() < TX_QUEUE_SLOTS && Clock::now() < end) {
      if (auto r = any.recv(end - Clock::now()); r && r->ifindex == index) sent.push_back(*r);
    }
    ASSERT_EQ(sent.size(), TX_QUEUE_SLOTS);
    for (unsigned i = 0; i < TX_QUEUE_SLOTS; ++i) {
      EXPECT_EQ(sent[i].frame.can_id, 0x200 + i % 0x100) << "packet " << i;
      EXPECT_EQ(sent[i].frame.data[0], std::uint8_t(i)) << "packet " << i;
    }
    // A retry period, and one reconnect pause more when the watchdog's wake-up beats the
    // writer's first write on its first socket.
    EXPECT_LE(sent.front().at - created, 450ms);
    io.note("first queued packet out %ld ms after the interface was created, last %ld ms",
                ms(sent.front().at - created), ms(sent.back().at - created));

    // The watchdog: a full pass once the lookup finds the interface.
    ASSERT_TRUE(io.out.wait_line("INTERFACE set UP", 1s));
    auto pass = io.out.lines();
    ASSERT_EQ(pass.size(), 2u);
    EXPECT_EQ(pass[0].text, "INTERFACE connected");
    EXPECT_EQ(pass[1].text, "INTERFACE set UP");
    // The lookup repeats every 100 ms. The line's time is when the capture thread read it,
    // which a stalled guest (TCG, sanitizers) can put a few hundred ms late.
    EXPECT_LE(pass[0].at - created, 800ms);

    // The reader: frames reach the subscription.
    Peer peer(name);
    auto reader_took = wait_reader(peer, link.rx, 2s);
    ASSERT_TRUE(reader_took.has_value());
    EXPECT_LE(Clock::now() - created, 1s);
    EXPECT_TRUE(io.err.texts().empty());
  });
}

// The C lookup would stop at the NUL and find "vcan0": the name must fail instead, for the
// reader and the writer as it does for the watchdog.
TEST(Link, ANameWithANulByteOpensNoSocket) {
  in_child([](ChildIo& io) {
    const std::string name("vcan0\0x", 7);
    auto opened = CanSocket::open(name, runtime());
    EXPECT_EQ(opened.ok() ? std::error_code() : opened.error(),
              std::make_error_code(std::errc::invalid_argument));

    auto [link, handles] = start(runtime(), name, std::nullopt);
    Peer peer("vcan0");
    // Far longer than the tasks take to open on a good name, also on the first start in a
    // process, which in the guest takes about a second.
    EXPECT_FALSE(wait_reader(peer, link.rx, 2s).has_value()) << "the reader opened a socket on vcan0";
    EXPECT_FALSE(wait_writer(link.tx, peer, 500ms)) << "the writer opened a socket on vcan0";
    EXPECT_EQ(io.out.count(), 0u);
    EXPECT_EQ(io.err.count(), 0u);
  });
}

asio::awaitable<void> reader_task(Receiver r) { co_await r.run(); }
asio::awaitable<void> writer_task(Transmitter t) { co_await t.run(); }

TEST(Link, AWakeUpEndsOneSocketCycleOfTheReaderAndOfTheWriter) {
  in_child([](ChildIo& io) {
    // The tasks built by hand, so the test holds their wake-up notifications.
    auto connection =
        std::make_shared<rt::Mutex<Connection>>(Connection{"vcan0", std::nullopt});
    auto rx_wakeup = std::make_shared<rt::Notify>();
    auto tx_wakeup = std::make_shared<rt::Notify>();
    auto broadcast = RxBroadcast::create_sender(RX_BROADCAST_SLOTS);
    auto rx = broadcast.subscribe();
    Receiver receiver(connection, std::move(broadcast), rx_wakeup);
    auto [tx, queue] = TxQueue::create(TX_QUEUE_SLOTS);
    Transmitter transmitter(std::move(queue), connection, tx_wakeup, tx);
    auto reader = rt::spawn(runtime(), reader_task(std::move(receiver)));
    auto writer = rt::spawn(runtime(), writer_task(std::move(transmitter)));

    Peer peer("vcan0");
    ASSERT_TRUE(wait_reader(peer, rx));
    ASSERT_TRUE(wait_writer(tx, peer));

    // A notification while serving ends the cycle: a reconnect pause follows. More given
    // during that pause are stored as one permit, which ends the next cycle at once: one
    // pause more, not one per notification.
    struct Case {
      const char* what;
      int during_pause;
      int pauses;
    };
    struct Run {
      Clock::duration reader_back{};
      std::optional<Clock::duration> packet_at;
      std::size_t lost = 0;
      Clock::duration widest_gap{};  // between two probes; the loop sleeps 5 ms
    };
    for (const Case c : {Case{"one notification", 0, 1}, Case{"two more during the pause", 2, 2}}) {
      SCOPED_TRACE(c.what);
      constexpr canid_t PROBE = 0x2B0, PACKET = 0x2A0;
      const auto back = RECONNECT_PAUSE * c.pauses;
      // Handed over while the last pause runs, so the writer's socket before it has an empty
      // queue and nothing but the permit to act on.
      const auto hand_over_at = back - 50ms;

      auto run_once = [&]() -> std::optional<Run> {
        std::vector<Clock::duration> sent_at;  // of each probe, by sequence number
        std::vector<bool> arrived;
        Run run;
        bool handed = false;
        int given = 0;

        auto t0 = Clock::now();
        tx_wakeup->notify();
        rx_wakeup->notify();
        for (;;) {
          auto now = Clock::now() - t0;
          if (now > back + 300ms) break;
          if (given < c.during_pause && now >= 30ms + 20ms * given) {
            tx_wakeup->notify();
            rx_wakeup->notify();
            ++given;
          }
          if (!handed && now >= hand_over_at) {
            TxPacket p{PACKET, {0x5A}};
            if (tx.try_send(p) != TxQueue::TryResult::Queued) return std::nullopt;
            handed = true;
          }
          if (!sent_at.empty()) run.widest_gap = std::max(run.widest_gap, now - sent_at.back());
          auto seq = static_cast<std::uint16_t>(sent_at.size());
          peer.send(frame(PROBE, {std::uint8_t(seq & 0xFF), std::uint8_t(seq >> 8)}));
          sent_at.push_back(now);
          arrived.push_back(false);
          while (auto r = rx.try_recv()) {
            if (r->kind == Recv::Kind::Value && r->value->cob_id == PROBE) {
              arrived.at(r->value->data[0] | r->value->data[1] << 8) = true;
            }
          }
          while (auto f = peer.recv(0ms)) {
            if (f->frame.can_id == PACKET) run.packet_at = f->at - t0;
          }
          std::this_thread::sleep_for(5ms);
        }
        for (auto& r : drain(rx)) {
          if (r.kind == Recv::Kind::Value && r.value->cob_id == PROBE) {
            arrived.at(r.value->data[0] | r.value->data[1] << 8) = true;
          }
        }
        // The reader is back from the first probe on that every later probe reached.
        std::size_t first = arrived.size();
        while (first > 0 && arrived[first - 1]) --first;
        if (first == arrived.size()) return std::nullopt;  // the reader never came back
        run.reader_back = sent_at[first];
        for (std::size_t i = 0; i < first; ++i) run.lost += sent_at[i] > 20ms && !arrived[i];
        return run;
      };

      // A loaded host stretches every step here, the tasks' included, and then proves
      // nothing about the pauses: a run whose own loop fell behind is repeated.
      // A probe gap widens the measured return by up to its length, so a run counts only
      // while the gap stays well inside the one pause of slack that the bounds allow.
      constexpr auto on_time = 25ms;
      std::optional<Run> run;
      for (int attempt = 0; attempt < 6; ++attempt) {
        run = run_once();
        ASSERT_TRUE(run.has_value()) << "the reader never came back, or the queue refused";
        io.note("%s: reader back after %ld ms (%zu probes lost), writer after %ld ms, widest probe gap %ld ms",
                c.what, ms(run->reader_back), run->lost, run->packet_at ? ms(*run->packet_at) : -1L,
                ms(run->widest_gap));
        if (run->widest_gap <= on_time) break;
      }
      ASSERT_LE(run->widest_gap, on_time) << "the host was too loaded on every run";
      // Each pause lasts at least RECONNECT_PAUSE; one pause too many would put the return
      // past back + RECONNECT_PAUSE, so the upper bound stays just below that.
      const auto latest = back + RECONNECT_PAUSE - 5ms;
      EXPECT_GE(run->reader_back, back - 5ms);
      EXPECT_LE(run->reader_back, latest);
      ASSERT_TRUE(run->packet_at.has_value()) << "the writer never sent the packet";
      EXPECT_GE(*run->packet_at, back - 5ms);
      EXPECT_LE(*run->packet_at, latest);
    }
    EXPECT_FALSE(reader.is_finished());
    EXPECT_FALSE(writer.is_finished());
  });
}

// However the random choice between a waiting packet and a stored wake-up falls, leaving a
// wait never loses a packet: one that the wait did not take stays queued for the next
// socket, and one being written is written, whatever wake-up comes meanwhile.
TEST(Link, AWakeUpNeverLosesAQueuedPacket) {
  in_child([](ChildIo& io) {
    auto connection =
        std::make_shared<rt::Mutex<Connection>>(Connection{"vcan0", std::nullopt});
    auto tx_wakeup = std::make_shared<rt::Notify>();
    auto [tx, queue] = TxQueue::create(TX_QUEUE_SLOTS);
    Transmitter transmitter(std::move(queue), connection, tx_wakeup, tx);
    auto writer = rt::spawn(runtime(), writer_task(std::move(transmitter)));
    Peer peer("vcan0");
    ASSERT_TRUE(wait_writer(tx, peer));

    // Each round: a wake-up ends the cycle; during the pause after it, packets and a second
    // wake-up are stored, and the next socket meets both. Where the wake-up wins before the
    // queue is empty, the rest go out after one more pause.
    constexpr canid_t PACKET = 0x2E0;
    constexpr std::uint8_t PER_ROUND = 10;
    int cut = 0;  // cycles that a wake-up ended with packets still queued
    for (std::uint8_t round = 0; round < 8; ++round) {
      SCOPED_TRACE(testing::Message() << "round " << int(round));
      tx_wakeup->notify();
      std::this_thread::sleep_for(30ms);  // well inside the pause
      for (std::uint8_t i = 0; i < PER_ROUND; ++i) {
        TxPacket p{PACKET, {round, i}};
        ASSERT_EQ(tx.try_send(p), TxQueue::TryResult::Queued);
      }
      const auto handed = Clock::now();
      tx_wakeup->notify();
      std::vector<Received> got;
      const auto end = Clock::now() + 2s;
      while (got.size() < PER_ROUND && Clock::now() < end) {
        if (auto f = peer.recv(end - Clock::now()); f && f->frame.can_id == PACKET) got.push_back(*f);
      }
      ASSERT_EQ(got.size(), PER_ROUND) << "packets lost";
      for (std::uint8_t i = 0; i < PER_ROUND; ++i) {
        EXPECT_EQ(bytes(got[i].frame), (std::vector<std::uint8_t>{round, i, 0, 0, 0, 0, 0, 0}));
      }
      // The first packet a pause later than the rest of this pause: the wake-up won first.
      if (got[0].at - handed >= 120ms) ++cut;
      for (std::size_t i = 1; i < got.size(); ++i) {
        if (got[i].at - got[i - 1].at >= 95ms) ++cut;
      }
      EXPECT_FALSE(peer.recv(50ms).has_value()) << "more than was handed over";
    }
    io.note("%d cycles ended by a wake-up with packets still queued", cut);
    // Each wait picks the wake-up about one time in three: none such in eight rounds would
    // mean the test never met the case it is about.
    EXPECT_GT(cut, 0);
    EXPECT_FALSE(writer.is_finished());
  });
}

// A socket call that fails ends its socket cycle: the reader and the writer are back on new
// sockets only a reconnect pause later, and of the packets only the one being written is
// lost. Taking the interface down and up again, as someone other than the watchdog may (a
// state query still answers, so the watchdog leaves it alone), leaves ENETDOWN pending on
// every socket bound to it: the reader's next read fails, and the writer's next send.
TEST(Link, AFailedReadOrWriteEndsTheSocketCycleAndLosesOnlyThePacketBeingWritten) {
  const std::string name = "vcan-t6";
  VcanCleanup cleanup{name};
  in_child([&](ChildIo& io) {
    BUS_SH(vcan_add(name));
    auto [link, handles] = start(runtime(), name, std::nullopt);
    Peer peer(name);
    ASSERT_NO_FATAL_FAILURE(wait_settled(io, link, peer));
    const int index = static_cast<int>(if_nametoindex(name.c_str()));
    ASSERT_GT(index, 0);

    constexpr canid_t PROBE = 0x2D0, PACKET = 0x2C0;
    const auto t0 = Clock::now();
    // Netlink straight from here rather than ip, so the toggle stays well inside a pause.
    auto down = netlink::set_link_down(index);
    ASSERT_TRUE(down.ok()) << netlink::debug_string(down.error());
    auto up = netlink::set_link_up(index);
    ASSERT_TRUE(up.ok()) << netlink::debug_string(up.error());
    const auto toggled = Clock::now() - t0;
    peer.take_error();  // the peer's own socket got ENETDOWN too
    for (std::uint8_t i = 0; i < 3; ++i) {
      TxPacket p{static_cast<std::uint16_t>(PACKET + i), {i}};
      ASSERT_EQ(link.tx.try_send(p), TxQueue::TryResult::Queued);
    }

    // Probes every 5 ms: the reader is back from the first one on that every later one reached.
    std::vector<Clock::duration> sent_at;
    std::vector<bool> arrived;
    std::vector<Received> packets;
    auto mark = [&](const Recv& r) {
      if (r.kind == Recv::Kind::Value && r.value->cob_id == PROBE) arrived.at(r.value->data[0]) = true;
    };
    while (Clock::now() - t0 < 450ms && sent_at.size() < 256) {
      ASSERT_TRUE(peer.send(frame(PROBE, {std::uint8_t(sent_at.size())})));
      sent_at.push_back(Clock::now() - t0);
      arrived.push_back(false);
      while (auto r = link.rx.try_recv()) mark(*r);
      while (auto f = peer.recv(0ms)) packets.push_back(*f);
      std::this_thread::sleep_for(5ms);
    }
    for (auto& r : drain(link.rx)) mark(r);
    for (auto& f : peer.collect(1s, 300ms)) packets.push_back(f);
    std::size_t first = arrived.size();
    while (first > 0 && arrived[first - 1]) --first;
    ASSERT_LT(first, arrived.size()) << "the reader never came back";
    const auto reader_back = sent_at[first];
    io.note("interface down and up in %ld ms; reader back after %ld ms", ms(toggled), ms(reader_back));
    EXPECT_GE(reader_back, 95ms) << "the read failure did not end the cycle";
    EXPECT_LE(reader_back, 400ms);

    // The first packet went to the failing send; the two behind it waited for the next socket.
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].frame.can_id, PACKET + 1);
    EXPECT_EQ(packets[1].frame.can_id, PACKET + 2);
    EXPECT_GE(packets[0].at - t0, 100ms) << "the write failure did not end the cycle";
    EXPECT_LT(packets[0].at - t0, 500ms);
    EXPECT_LT(packets[1].at - packets[0].at, 50ms);

    // The watchdog saw nothing to do: its first pass is all it printed.
    EXPECT_EQ(io.out.texts(), (std::vector<std::string>{"INTERFACE connected", "INTERFACE set UP"}));
    EXPECT_TRUE(io.err.texts().empty());
    for (auto& h : handles.handles) EXPECT_FALSE(h.is_finished());
  });
}

TEST(Link, OneInterruptReopensTheSocketsASecondInThePauseEndsReaderAndWriter) {
  in_child([](ChildIo& io) {
    auto [link, handles] = start(runtime(), "vcan0", std::nullopt);
    Peer peer("vcan0");
    ASSERT_NO_FATAL_FAILURE(wait_settled(io, link, peer));
    auto& reader = handles.handles.at(0);
    auto& writer = handles.handles.at(1);

    interrupt();
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(reader.is_finished());
    EXPECT_FALSE(writer.is_finished());
    // Both on new sockets.
    ASSERT_TRUE(wait_reader(peer, link.rx, 2s));
    ASSERT_TRUE(wait_writer(link.tx, peer, 2s));
    drain(link.rx);  // the writer's probe, come back through the loopback

    // Broadcast before the end, read by one subscription and held by the other.
    auto reading = link.clone();
    for (std::uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(peer.send(frame(0x1A0 + i, {i})));
    for (std::uint8_t i = 0; i < 3; ++i) {
      auto r = next(reading.rx, 1s);
      ASSERT_TRUE(r.has_value());
      ASSERT_EQ(r->kind, Recv::Kind::Value);
      EXPECT_EQ(r->value->cob_id, 0x1A0 + i);
    }

    // The first ends the socket cycles, the second comes during the pause after them: late
    // enough for a loaded host to have ended the cycles, early enough to be inside the pause.
    interrupt();
    std::this_thread::sleep_for(60ms);
    interrupt();
    auto end = Clock::now() + 2s;
    while (!(reader.is_finished() && writer.is_finished()) && Clock::now() < end) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(reader.is_finished());
    ASSERT_TRUE(writer.is_finished());

    // What was held comes first, then closed on every read.
    for (std::uint8_t i = 0; i < 3; ++i) {
      auto r = link.rx.try_recv();
      ASSERT_TRUE(r.has_value());
      ASSERT_EQ(r->kind, Recv::Kind::Value);
      EXPECT_EQ(r->value->cob_id, 0x1A0 + i);
    }
    for (auto* rx : {&link.rx, &link.rx, &reading.rx}) {
      auto r = rx->try_recv();
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->kind, Recv::Kind::Closed);
    }
    // Every hand-over fails at once, however long it was allowed to wait.
    auto t = Clock::now();
    const std::chrono::nanoseconds long_limit = 1s;
    EXPECT_EQ(hand_over(link.tx, TxPacket{0x201, {1}}, long_limit), rt::SendFailure::Closed);
    EXPECT_LT(Clock::now() - t, long_limit / 2);
    TxPacket p{0x202, {2}};
    EXPECT_EQ(link.tx.try_send(p), TxQueue::TryResult::Closed);
    const std::chrono::nanoseconds limit = TX_ENQUEUE_TIMEOUT;
    auto failed = block_on(link.tx.send_timeout(p, limit));
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(CoError::from_send_timeout(std::move(*failed)).debug(), "TxPackerTimeout");
    EXPECT_FALSE(peer.recv(200ms).has_value());
  });
}

}  // namespace
}  // namespace vor

// The reader task on vcan0, against a raw socket of the test's own.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "can_socket.hpp"
#include "canopen.hpp"
#include "receiver.hpp"
#include "support/bus.hpp"

namespace vor {
namespace {

using namespace test::bus;
using Bytes8 = std::array<std::uint8_t, 8>;

// The kernel turns receive stamps on for the whole system only a moment after the first
// socket asks for them (in deferred work); until then a frame is stamped when it is read. A
// test that compares stamps with instants waits for that first: probe frames until one is
// stamped before it was read.
void wait_until_frames_are_stamped_on_arrival(CanSocket& socket, Peer& peer) {
  const auto give_up = Clock::now() + 2s;
  while (Clock::now() < give_up) {
    ASSERT_TRUE(peer.send(frame(0x7F0, {})));
    std::this_thread::sleep_for(5ms);
    const auto before_read = Clock::now();
    auto read = socket.read();
    auto r = read.poll();
    ASSERT_TRUE(r && r->ok()) << "the probe frame did not come";
    while (read.poll()) {
    }
    if (r->value().arrived + 2ms < before_read) return;
  }
  FAIL() << "frames are still stamped when they are read";
}

// A socket of the test's own on vcan0 whose frames are stamped when they came, and `backlog`
// watching it; nothing after a failure.
std::optional<CanSocket> open_watched(Peer& peer, RxBacklog& backlog) {
  auto opened = CanSocket::open("vcan0", runtime());
  if (!opened.ok()) {
    ADD_FAILURE() << opened.error().message();
    return std::nullopt;
  }
  CanSocket socket = std::move(opened).value();
  wait_until_frames_are_stamped_on_arrival(socket, peer);
  if (::testing::Test::HasFatalFailure()) return std::nullopt;
  backlog.attach(socket.native_handle());
  return socket;
}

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
        // The kernel's receive time, moved to the steady clock (a few microseconds of slack).
        EXPECT_GE(m.arrived + 1ms, sent_at);
        EXPECT_LE(m.arrived, m.timestamp);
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

// What a client whose wait ran out learns from the reader's side: frames still in the socket
// that came before a given instant, or one the reader has in hand.
TEST(Reader, BacklogTellsUnreadFramesByWhenTheyCame) {
  // In a child, as every test here: the runtime is not to start in the parent.
  in_child([](ChildIo&) {
    Peer peer("vcan0");
    RxBacklog backlog;
    auto socket = open_watched(peer, backlog);
    ASSERT_TRUE(socket);
    EXPECT_FALSE(backlog.holds_older_than(Clock::now())) << "nothing came yet";

    const auto first_sent = Clock::now();
    ASSERT_TRUE(peer.send(frame(0x581, {1})));
    std::this_thread::sleep_for(20ms);
    const auto between = Clock::now();
    ASSERT_TRUE(peer.send(frame(0x582, {2})));
    std::this_thread::sleep_for(5ms);

    EXPECT_FALSE(backlog.holds_older_than(first_sent - 1ms)) << "both came later";
    EXPECT_TRUE(backlog.holds_older_than(between));
    // Watchers, each woken once the reader is past its instant.
    struct Flag {
      bool set = false;
      rt::Listener listener{[](void* c) { static_cast<Flag*>(c)->set = true; }, this};
    } past_between, past_now, withdrawn;
    backlog.watch(past_between.listener, between);
    backlog.watch(past_now.listener, Clock::now());
    backlog.watch(withdrawn.listener, between);
    backlog.unwatch(withdrawn.listener);

    auto read = socket->read(&backlog);
    auto r = read.poll();
    ASSERT_TRUE(r && r->ok());
    EXPECT_EQ(r->value().frame.can_id, 0x581u);
    EXPECT_GE(r->value().arrived + 1ms, first_sent);
    EXPECT_LT(r->value().arrived, between);
    EXPECT_TRUE(backlog.holds_older_than(between)) << "the frame read is still in hand";
    backlog.passed(r->value().arrived, socket->held_arrival());
    EXPECT_FALSE(backlog.holds_older_than(between)) << "the frame left came after";
    EXPECT_TRUE(backlog.holds_older_than(Clock::now()));
    EXPECT_FALSE(past_between.set) << "not past it yet: the frame after it may be older";

    r = read.poll();
    ASSERT_TRUE(r && r->ok());
    EXPECT_GE(r->value().arrived, between - 1ms);
    EXPECT_TRUE(backlog.holds_older_than(Clock::now())) << "in hand";
    backlog.passed(r->value().arrived, socket->held_arrival());
    EXPECT_TRUE(past_between.set);
    EXPECT_FALSE(past_now.set);
    EXPECT_FALSE(read.poll()) << "empty";
    EXPECT_FALSE(backlog.holds_older_than(Clock::now())) << "an empty socket leaves nothing in hand";
    EXPECT_TRUE(past_now.set) << "an empty socket wakes every watcher";
    EXPECT_FALSE(withdrawn.set);

    ASSERT_TRUE(peer.send(frame(0x583, {3})));
    std::this_thread::sleep_for(5ms);
    Flag at_detach;
    backlog.watch(at_detach.listener, Clock::now());
    backlog.detach();
    EXPECT_TRUE(at_detach.set) << "what the socket held is lost: nothing to wait for";
    EXPECT_FALSE(backlog.holds_older_than(Clock::now())) << "a socket let go of is not looked at";
  });
}

// Keeps the runtime from running anything until released, so that frames wait in the reader's
// socket as they do when the reader falls behind the bus. One handler per worker, each holding
// its worker without saying that it blocks: however many of them serve, all are held. Held
// means that work queued behind them does not run: a probe must stay queued.
class HeldRuntime {
 public:
  HeldRuntime() : state_(std::make_shared<State>()) {
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < workers; ++i) {
      asio::post(runtime(), [s = state_] {
        ++s->held;
        while (!s->released) std::this_thread::sleep_for(1ms);
      });
    }
    const auto give_up = Clock::now() + 2s;
    while (state_->held == 0 && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
    asio::post(runtime(), [s = state_] { s->probe_ran = true; });
    std::this_thread::sleep_for(50ms);
    all_ = state_->held != 0 && !state_->probe_ran;
  }
  ~HeldRuntime() { release(); }
  HeldRuntime(const HeldRuntime&) = delete;
  HeldRuntime& operator=(const HeldRuntime&) = delete;

  bool all() const { return all_; }
  void release() { state_->released = true; }

 private:
  struct State {
    std::atomic<unsigned> held{0};
    std::atomic<bool> probe_ran{false};
    std::atomic<bool> released{false};
  };
  std::shared_ptr<State> state_;
  bool all_ = false;
};

// A frame that waited in the socket while the reader was held up. Its message tells when it
// came, not when the reader got to it: an SDO client judges by that whether an answer came
// in time. And a client watching the reader's backlog for an instant before the frame is
// woken only once the message is there to be read; woken earlier, it would find nothing and
// give up on an answer that was about to be broadcast.
TEST(Reader, AFrameThatWaitedInTheSocketKeepsWhenItCameAndIsBroadcastBeforeItsWatcherWakes) {
  in_child([](ChildIo& io) {
    Peer peer("vcan0");
    {
      auto opened = CanSocket::open("vcan0", runtime());
      ASSERT_TRUE(opened.ok()) << opened.error().message();
      ASSERT_NO_FATAL_FAILURE(wait_until_frames_are_stamped_on_arrival(opened.value(), peer));
    }
    auto [link, handles] = start(runtime(), "vcan0", std::nullopt);
    ASSERT_NO_FATAL_FAILURE(wait_settled(io, link, peer));
    auto upstream = link.rx.upstream();
    ASSERT_TRUE(upstream) << "the reader tells the subscriptions nothing of its backlog";

    constexpr canid_t ANSWER = 0x5A1;
    struct Watcher {
      RxBroadcast::Subscription rx;  // read only by the listener, on the reader's thread
      std::atomic<bool> woken{false};
      std::atomic<bool> message_there{false};
      rt::Listener listener{[](void* c) {
                              auto* w = static_cast<Watcher*>(c);
                              auto r = w->rx.try_recv();
                              w->message_there = r && r->kind == Recv::Kind::Value &&
                                                 r->value->cob_id == ANSWER;
                              w->woken = true;
                            },
                            this};
    } watcher{link.clone().rx};

    HeldRuntime held;
    ASSERT_TRUE(held.all()) << "some worker of the runtime stayed free";
    const auto before_send = Clock::now();
    ASSERT_TRUE(peer.send(frame(ANSWER, {0x4B, 0x00, 0x10})));
    const auto after_send = Clock::now();
    // Well before the frame, so that the frame passing on is what wakes it.
    upstream->watch(watcher.listener, before_send - 5ms);
    // Stamps move to the steady clock with a few microseconds of error, more if the thread
    // is preempted meanwhile; the instants below leave room for that.
    EXPECT_TRUE(upstream->holds_older_than(after_send + 20ms)) << "the frame waits in the socket";
    std::this_thread::sleep_for(60ms);
    EXPECT_FALSE(watcher.woken) << "woken while the frame was still in the socket";
    const auto released = Clock::now();
    held.release();

    auto r = next(link.rx, 1s);
    ASSERT_TRUE(r.has_value()) << "no message";
    ASSERT_EQ(r->kind, Recv::Kind::Value);
    EXPECT_EQ(r->value->cob_id, ANSWER);
    EXPECT_GE(r->value->timestamp, released);
    EXPECT_GE(r->value->arrived + 1ms, before_send);
    EXPECT_LE(r->value->arrived, after_send + 20ms) << "stamped when read, "
                                                   << ms(r->value->timestamp - after_send)
                                                   << " ms after it came";
    const auto give_up = Clock::now() + 1s;
    while (!watcher.woken && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(watcher.woken) << "the watcher was never woken";
    EXPECT_TRUE(watcher.message_there) << "woken before the message was broadcast";
    EXPECT_FALSE(upstream->holds_older_than(Clock::now()));
    upstream->unwatch(watcher.listener);
    EXPECT_FALSE(next(link.rx, 100ms).has_value());
  });
}

// The reader takes the frame behind the one it just broadcast with a single read. What that
// read took comes first; when it found the socket empty, the next look is skipped, and the
// wait armed after it must still report a frame that came in between.
TEST(Reader, ReadAheadKeepsTheFrameAndAnEmptyLookStillWakesTheWait) {
  in_child([](ChildIo&) {
    auto opened = CanSocket::open("vcan0", runtime());
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    CanSocket socket = std::move(opened).value();
    RxBacklog backlog;
    backlog.attach(socket.native_handle());
    Peer peer("vcan0");
    auto id_of = [](const std::optional<CanSocket::Read::value_type>& r) -> canid_t {
      return r && r->ok() ? r->value().frame.can_id : 0;
    };

    auto read = socket.read(&backlog);
    ASSERT_TRUE(peer.send(frame(0x580, {0})));
    std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(socket.read_ahead(&backlog));
    EXPECT_TRUE(backlog.holds_older_than(Clock::now())) << "the socket is empty: the frame is in hand";
    EXPECT_EQ(id_of(read.poll()), 0x580u);

    ASSERT_TRUE(peer.send(frame(0x581, {1})));
    ASSERT_TRUE(peer.send(frame(0x582, {2})));
    std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(socket.read_ahead(&backlog));
    EXPECT_TRUE(socket.read_ahead(&backlog)) << "a second call keeps the frame it holds";
    EXPECT_EQ(id_of(read.poll()), 0x581u);
    EXPECT_EQ(id_of(read.poll()), 0x582u) << "the socket's own order goes on behind it";
    EXPECT_FALSE(read.poll());

    // Empty now: the next look only repeats the empty one and is skipped, so a frame sent
    // in between is read by the look after it...
    EXPECT_FALSE(socket.read_ahead(&backlog));
    ASSERT_TRUE(peer.send(frame(0x583, {3})));
    std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(read.poll());
    EXPECT_EQ(id_of(read.poll()), 0x583u);

    // ...or reported by the wait armed after the skipped look.
    EXPECT_FALSE(socket.read_ahead(&backlog));
    ASSERT_TRUE(peer.send(frame(0x584, {4})));
    std::this_thread::sleep_for(5ms);
    auto woken = block_on([&]() -> asio::awaitable<canid_t> {
      auto limit = rt::Deadline::after(2s);
      auto r = co_await rt::select(read, limit);
      co_return r.index() == 0 && std::get<0>(r).ok() ? std::get<0>(r).value().frame.can_id : 0;
    }());
    EXPECT_EQ(woken, 0x584u) << "the wait missed the frame that came after the empty look";
    EXPECT_FALSE(read.poll());
  });
}

// A burst longer than one read takes: the reads that follow go on where the last one stopped,
// and between two reads the backlog still sees the frames left in the socket, so a client
// waiting for an instant among them is woken neither early nor late.
TEST(Reader, ABurstLongerThanOneReadComesOutWholeInOrderAndKeepsItsBacklog) {
  in_child([](ChildIo&) {
    Peer peer("vcan0");
    RxBacklog backlog;
    auto socket = open_watched(peer, backlog);
    ASSERT_TRUE(socket);

    // Two and a half reads' worth; the instant falls inside the second read.
    constexpr unsigned BEFORE = 12, TOTAL = 20;
    Clock::time_point between;
    for (unsigned i = 0; i < TOTAL; ++i) {
      if (i == BEFORE) {
        std::this_thread::sleep_for(10ms);
        between = Clock::now();
        std::this_thread::sleep_for(10ms);
      }
      ASSERT_TRUE(peer.send(frame(0x500 + i, {static_cast<std::uint8_t>(i)})));
    }
    std::this_thread::sleep_for(5ms);
    struct Flag {
      bool set = false;
      rt::Listener listener{[](void* c) { static_cast<Flag*>(c)->set = true; }, this};
    } past_between;
    backlog.watch(past_between.listener, between);

    auto read = socket->read(&backlog);
    Clock::time_point last{};
    for (unsigned i = 0; i < TOTAL; ++i) {
      SCOPED_TRACE(i);
      auto r = read.poll();
      ASSERT_TRUE(r && r->ok()) << "the burst stopped short";
      EXPECT_EQ(r->value().frame.can_id, 0x500 + i);
      EXPECT_EQ(r->value().frame.data[0], i);
      EXPECT_GE(r->value().arrived, last);
      last = r->value().arrived;
      EXPECT_EQ(r->value().arrived < between, i < BEFORE);
      backlog.passed(r->value().arrived, socket->held_arrival());
      EXPECT_EQ(past_between.set, i >= BEFORE);
      if (i + 1 < TOTAL) {
        EXPECT_TRUE(backlog.holds_older_than(Clock::now())) << "the rest of the burst went unseen";
      }
    }
    EXPECT_FALSE(read.poll()) << "more than was sent";
    EXPECT_FALSE(backlog.holds_older_than(Clock::now()));
    backlog.detach();
  });
}

// The same through the reader task: frames that piled up while the runtime was held go out
// to the subscriptions all of them, in the order they came.
TEST(Reader, FramesThatPiledUpInTheSocketAreBroadcastAllInOrder) {
  in_child([](ChildIo& io) {
    auto [link, handles] = start(runtime(), "vcan0", std::nullopt);
    Peer peer("vcan0");
    ASSERT_NO_FATAL_FAILURE(wait_settled(io, link, peer));
    constexpr unsigned TOTAL = 20;
    {
      HeldRuntime held;
      ASSERT_TRUE(held.all()) << "some worker of the runtime stayed free";
      for (unsigned i = 0; i < TOTAL; ++i) {
        ASSERT_TRUE(peer.send(frame(0x500 + i, {static_cast<std::uint8_t>(i)})));
      }
      std::this_thread::sleep_for(5ms);
    }
    for (unsigned i = 0; i < TOTAL; ++i) {
      SCOPED_TRACE(i);
      auto r = next(link.rx, 1s);
      ASSERT_TRUE(r.has_value()) << "the burst stopped short";
      ASSERT_EQ(r->kind, Recv::Kind::Value);
      EXPECT_EQ(r->value->cob_id, 0x500 + i);
      EXPECT_EQ(r->value->data[0], i);
    }
    EXPECT_FALSE(next(link.rx, 100ms).has_value());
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

// The tasks a frame wakes run before the reader looks at its socket again. An interrupt that
// comes while they run ends the reader's socket cycle as it would in the reader's wait, and a
// frame queued in the socket meanwhile is lost with the socket.
TEST(Reader, AnInterruptWhileTheWokenTasksRunEndsTheSocketCycle) {
  in_child([](ChildIo& io) {
    auto [link, handles] = start(runtime(), "vcan0", std::nullopt);
    Peer peer("vcan0");
    ASSERT_NO_FATAL_FAILURE(wait_settled(io, link, peer));
    auto watching = link.clone();
    std::promise<void> interrupted;
    auto done = interrupted.get_future();
    asio::co_spawn(runtime(), [&]() -> asio::awaitable<void> {
      for (;;) {
        auto recv = watching.rx.recv();
        auto r = co_await rt::select(recv);
        const Recv& got = std::get<0>(r);
        if (got.kind == Recv::Kind::Value && got.value->cob_id == 0x1B0) break;
      }
      std::raise(SIGINT);  // handled on this thread before raise returns
      EXPECT_TRUE(peer.send(frame(0x1B1, {})));
      interrupted.set_value();
    }, asio::detached);
    ASSERT_TRUE(peer.send(frame(0x1B0, {})));
    ASSERT_EQ(done.wait_for(2s), std::future_status::ready) << "the task was not woken";

    std::vector<unsigned> ids;
    for (const Recv& r : drain(link.rx, 300ms)) {
      if (r.kind == Recv::Kind::Value) ids.push_back(r.value->cob_id);
    }
    EXPECT_EQ(ids, std::vector<unsigned>{0x1B0}) << "the socket cycle went on";
    EXPECT_TRUE(wait_reader(peer, link.rx, 2s)) << "no new socket";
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

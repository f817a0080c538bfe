#include "receiver.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "can_socket.hpp"
#include "reconnect.hpp"
#include "rt/interrupt.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"
#include "rt/yield.hpp"

namespace vor {

FrameClass classify(const can_frame& frame) {
  if (frame.can_id & CAN_ERR_FLAG) return FrameClass::Error;
  if (frame.can_id & CAN_RTR_FLAG) return FrameClass::Remote;
  if (frame.can_id & CAN_EFF_FLAG) return FrameClass::ExtendedData;
  return FrameClass::StandardData;
}

RxMessage to_message(const can_frame& frame) {
  RxMessage m;
  m.dlc = frame.len > CAN_MAX_DLEN ? CAN_MAX_DLEN : frame.len;
  std::memcpy(m.data.data(), frame.data, m.dlc);
  m.cob_id = static_cast<std::uint16_t>(frame.can_id & CAN_SFF_MASK);
  m.timestamp = m.arrived = std::chrono::steady_clock::now();  // the reader sets `arrived` from the kernel
  return m;
}

namespace {

// Unbuffered on purpose: each line is one write, in the order the frames came. The lines
// ("EEE", "EEE RX node data", "EEE not data") are fixed word for word: tests compare them
// (Reader.ExtendedAndRemoteFramesGiveNoMessageAndTheirLines).
void diagnostic(const char* line) {
  rt::BlockingSection blocking;  // standard error may be a pipe that nobody empties
  std::fputs(line, stderr);
  std::fflush(stderr);
}

}  // namespace

bool RxBacklog::holds_older_than(time_point t) {
  // The socket first, the flag second: a frame the reader takes out of the socket after the
  // look is in its hands (flag set before its read) or already broadcast (flag cleared after),
  // where the asking client's next scan finds it. The frame in hand last: passed() records it
  // before it clears the flag, so a look that finds the flag clear finds it recorded.
  {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) {
      auto head = CanSocket::peek_arrival(fd_);
      if (head && *head < t) return true;
    }
  }
  if (busy_.load()) return true;
  return in_hand_.load() < t.time_since_epoch().count();
}

void RxBacklog::watch(rt::Listener& l, time_point t) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(watchers_.begin(), watchers_.end(),
                         [&](const Watcher& w) { return w.listener == &l; });
  if (it == watchers_.end()) {
    watchers_.push_back({&l, t});
  } else {
    it->until = t;
  }
  earliest_.store(std::min(earliest_.load(), t.time_since_epoch().count()));
}

void RxBacklog::unwatch(rt::Listener& l) {
  std::lock_guard lock(mutex_);
  std::erase_if(watchers_, [&](const Watcher& w) { return w.listener == &l; });
  // The earliest instant may now be too early: that costs the reader one look under the lock.
}

void RxBacklog::wake_locked(time_point t) {
  time_point::rep earliest = NONE;
  std::erase_if(watchers_, [&](const Watcher& w) {
    if (w.until <= t) {
      w.listener->notify(w.listener->context);
      return true;
    }
    earliest = std::min(earliest, w.until.time_since_epoch().count());
    return false;
  });
  earliest_.store(earliest);
}

void RxBacklog::emptied() {
  busy_.store(false);
  if (earliest_.load() == NONE) return;
  std::lock_guard lock(mutex_);
  wake_locked(time_point::max());
}

void RxBacklog::passed(time_point arrived, std::optional<time_point> next_in_hand) {
  // Frames leave the socket in the order they came: nothing older than this one is held now.
  // The frame in hand is recorded before the flag is cleared (see holds_older_than).
  in_hand_.store(next_in_hand ? next_in_hand->time_since_epoch().count() : NONE);
  busy_.store(false);
  if (arrived.time_since_epoch().count() < earliest_.load()) return;
  std::lock_guard lock(mutex_);
  wake_locked(arrived);
}

void RxBacklog::attach(int fd) {
  std::lock_guard lock(mutex_);
  fd_ = fd;
}

void RxBacklog::detach() {
  std::lock_guard lock(mutex_);
  fd_ = -1;
  in_hand_.store(NONE);
  busy_.store(false);
  wake_locked(time_point::max());  // whatever the socket still held is lost
}

asio::awaitable<void> Receiver::run() {
  for (;;) {
    CoError ended = co_await try_run();
    (void)ended;  // the reader reports to nobody
    if (co_await pause_or_interrupt()) co_return;
  }
}

asio::awaitable<CoError> Receiver::try_run() {
  auto opened = co_await CanSocket::open_locked(connection_);
  if (!opened) co_return CoError::io(opened.error());
  CanSocket socket = std::move(opened).value();
  backlog_->attach(socket.native_handle());
  struct Detach {
    RxBacklog& backlog;
    ~Detach() { backlog.detach(); }  // before the socket closes
  } detach{*backlog_};

  // The hot path: one frame per pass, no allocation unless the socket has to be waited for.
  for (;;) {
    rt::InterruptListener interrupt;
    auto wake = rx_wakeup_->wait();
    auto item = socket.read(backlog_.get());
    auto r = co_await rt::select(interrupt, wake, item);
    if (r.index() != 2) co_return CoError::close();
    auto& read = std::get<2>(r);
    if (!read) co_return CoError::socket_can(read.error());
    const can_frame& frame = read.value().frame;
    const auto arrived = read.value().arrived;
    bool woke = false;
    switch (classify(frame)) {
      case FrameClass::StandardData: {
        RxMessage m = to_message(frame);
        m.arrived = arrived;
        // Nobody subscribed: lost, by design.
        woke = broadcast_.send(std::move(m)).woken != 0;
        break;
      }
      case FrameClass::ExtendedData:
        diagnostic("EEE\n");
        diagnostic("EEE RX node data\n");
        break;
      case FrameClass::Remote:
      case FrameClass::Error:
        diagnostic("EEE not data\n");
        break;
    }
    backlog_->passed(arrived, socket.held_arrival());
    // Whoever the frame woke reads it before the frame behind it is broadcast, however many
    // there are: that frame is taken now and held over the yield, the next pass broadcasts it.
    // With none behind it yet, the reader lets the woken tasks run first, and what they
    // woke in turn, until each waits again: the wait that follows is then armed only after a
    // request they send, off the path from one answer to the next request. Where a sent
    // frame comes back to the link's other sockets at once (vcan; the emulated controllers
    // of the test guest, whose transmission completes at once), it is in this socket by then,
    // and the look takes it without a wait on the socket; where it comes back only once it
    // was on the bus, the look costs one empty read.
    if (woke) {
      if (socket.read_ahead(backlog_.get())) {
        co_await rt::yield();
      } else {
        // Meanwhile the reader would be in its wait but for this yield: an interrupt that
        // comes meanwhile ends the cycle as it would have there.
        rt::InterruptListener meanwhile;
        co_await rt::yield_last();
        if (meanwhile.fired()) co_return CoError::close();
        socket.look_again();
      }
    }
  }
}

}  // namespace vor

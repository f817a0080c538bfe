#pragma once
// The reader task: the only source of received frames of a link. It keeps a raw CAN socket
// open and broadcasts every classic data frame with a standard identifier; everything else is
// dropped with a diagnostic line on standard error. After any failure it closes the socket and
// opens a new one 100 ms later.
//
// Shared objects: a Receiver is owned by its task.
#include <asio/awaitable.hpp>

#include <linux/can.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "can_socket.hpp"
#include "error.hpp"
#include "message.hpp"
#include "rt/broadcast.hpp"
#include "rt/mutex.hpp"
#include "rt/notify.hpp"

namespace vor {

// The link's interface name and bitrate; defined in "interface.hpp".
struct Connection;

// What the reader makes of one frame read from the socket.
enum class FrameClass { StandardData, ExtendedData, Remote, Error };
FrameClass classify(const can_frame& frame);
// The message for a standard data frame.
RxMessage to_message(const can_frame& frame);

// Frames that reached the reader's socket but are not broadcast yet: those queued in the
// socket, and the one the reader may have in hand. An SDO client whose wait for an answer has
// run out asks it before it gives up, since under load the reader can be many frames behind
// the bus and the answer may be among them; it is then woken once the reader has passed on a
// frame that came at or after the instant it watches for, or has emptied its socket.
//
// Shared objects: safe; the reader attaches and detaches its socket and reports its reads,
// any thread asks and watches.
class RxBacklog final : public rt::Upstream, public CanSocket::ReadWatch {
 public:
  bool holds_older_than(time_point t) override;
  void watch(rt::Listener& l, time_point t) override;
  void unwatch(rt::Listener& l) override;

  // The reader's side: its socket while open; each read (see CanSocket::Read); and each frame
  // done with (broadcast or dropped), by the time it came.
  void attach(int fd);
  void detach();
  void reading() override { busy_.store(true); }
  void emptied() override;
  // `next_in_hand`: when the frame behind it came, if the reader holds that one already (one
  // read can take several).
  void passed(time_point arrived, std::optional<time_point> next_in_hand = std::nullopt);

 private:
  // Wakes the watchers whose instant is not after `t`; under the lock.
  void wake_locked(time_point t);

  std::mutex mutex_;  // keeps the descriptor from being closed while it is looked at
  int fd_ = -1;
  // Set while a read may have taken a frame out of the socket that is not passed on yet.
  std::atomic<bool> busy_{false};
  // When the frame came that the reader holds, read and not passed on yet; NONE when it holds
  // none beyond what busy_ stands for.
  std::atomic<time_point::rep> in_hand_{NONE};
  struct Watcher {
    rt::Listener* listener;
    time_point until;
  };
  std::vector<Watcher> watchers_;
  // The earliest watcher's instant, in ticks of the steady clock; the maximum when none: the
  // reader looks at it for every frame, so it takes no lock while nobody waits.
  std::atomic<time_point::rep> earliest_{NONE};
  static constexpr time_point::rep NONE = std::numeric_limits<time_point::rep>::max();
};

class Receiver {
 public:
  Receiver(std::shared_ptr<rt::Mutex<Connection>> connection,
           RxBroadcast::Sender broadcast, std::shared_ptr<rt::Notify> rx_wakeup)
      : connection_(std::move(connection)),
        broadcast_(std::move(broadcast)),
        rx_wakeup_(std::move(rx_wakeup)),
        backlog_(std::make_shared<RxBacklog>()) {
    broadcast_.set_upstream(backlog_);
  }

  // The task body; returns only when an interrupt signal comes during a pause.
  asio::awaitable<void> run();
  // One socket cycle: open, serve, close. Returns what ended it (Io, SocketCan or Close).
  asio::awaitable<CoError> try_run();

 private:
  std::shared_ptr<rt::Mutex<Connection>> connection_;
  RxBroadcast::Sender broadcast_;
  std::shared_ptr<rt::Notify> rx_wakeup_;
  std::shared_ptr<RxBacklog> backlog_;
};

}  // namespace vor

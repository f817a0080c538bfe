#pragma once
// The reader task: the only source of received frames of a link. It keeps a raw CAN socket
// open and broadcasts every classic data frame with a standard identifier; everything else is
// dropped with a diagnostic line on standard error. After any failure it closes the socket and
// opens a new one 100 ms later.
//
// Shared objects: a Receiver is owned by its task.
#include <asio/awaitable.hpp>

#include <linux/can.h>

#include <memory>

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

class Receiver {
 public:
  Receiver(std::shared_ptr<rt::Mutex<Connection>> connection,
           RxBroadcast::Sender broadcast, std::shared_ptr<rt::Notify> rx_wakeup)
      : connection_(std::move(connection)),
        broadcast_(std::move(broadcast)),
        rx_wakeup_(std::move(rx_wakeup)) {}

  // The task body; returns only when an interrupt signal comes during a pause.
  asio::awaitable<void> run();
  // One socket cycle: open, serve, close. Returns what ended it (Io, SocketCan or Close).
  asio::awaitable<CoError> try_run();

 private:
  std::shared_ptr<rt::Mutex<Connection>> connection_;
  RxBroadcast::Sender broadcast_;
  std::shared_ptr<rt::Notify> rx_wakeup_;
};

}  // namespace vor

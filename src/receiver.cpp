#include "receiver.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "can_socket.hpp"
#include "reconnect.hpp"
#include "rt/interrupt.hpp"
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
  m.timestamp = std::chrono::steady_clock::now();
  return m;
}

namespace {

// Unbuffered on purpose: each line is one write, in the order the frames came. The lines
// ("EEE", "EEE RX node data", "EEE not data") are fixed word for word: tests compare them
// (Reader.ExtendedAndRemoteFramesGiveNoMessageAndTheirLines).
void diagnostic(const char* line) {
  std::fputs(line, stderr);
  std::fflush(stderr);
}

}  // namespace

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

  // The hot path: one frame per pass, no allocation unless the socket has to be waited for.
  for (;;) {
    rt::InterruptListener interrupt;
    auto wake = rx_wakeup_->wait();
    auto item = socket.read();
    auto r = co_await rt::select(interrupt, wake, item);
    if (r.index() != 2) co_return CoError::close();
    auto& read = std::get<2>(r);
    if (!read) co_return CoError::socket_can(read.error());
    const can_frame& frame = read.value();
    switch (classify(frame)) {
      case FrameClass::StandardData:
        // Nobody subscribed: lost, by design. Whoever the frame woke reads it before the next
        // frame is read, however many wait in the socket.
        if (broadcast_.send(to_message(frame)).woken) co_await rt::yield();
        break;
      case FrameClass::ExtendedData:
        diagnostic("EEE\n");
        diagnostic("EEE RX node data\n");
        break;
      case FrameClass::Remote:
      case FrameClass::Error:
        diagnostic("EEE not data\n");
        break;
    }
  }
}

}  // namespace vor

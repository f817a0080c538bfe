#include "transmitter.hpp"

#include <linux/can.h>

#include <algorithm>

#include "can_socket.hpp"
#include "debug.hpp"
#include "reconnect.hpp"
#include "rt/interrupt.hpp"
#include "rt/select.hpp"

namespace vor {

// Fixed word for word, like the writer's FrameError text built on it below: tests compare it
// (Renderings.PacketsAndErrors, Sync.SendSyncQueuesAnEmptyFrameOn0x080AndFailsOnAFullQueue).
std::string TxPacket::debug() const {
  return "TxPacket { cob_id: " + std::to_string(cob_id) + ", data: " + debug_bytes(data) + " }";
}

asio::awaitable<Result<void, CoError>> enqueue_packet(const rt::Queue<TxPacket>::Sender& tx,
                                                      TxPacket packet) {
  auto failed = co_await tx.send_timeout(std::move(packet), TX_ENQUEUE_TIMEOUT);
  if (failed) co_return err(CoError::from_send_timeout(std::move(*failed)));
  co_return Result<void, CoError>{};
}

asio::awaitable<void> Transmitter::run() {
  for (;;) {
    CoError ended = co_await try_run();
    (void)ended;  // the writer reports to nobody
    if (co_await pause_or_interrupt()) co_return;
  }
}

asio::awaitable<CoError> Transmitter::try_run() {
  auto opened = co_await CanSocket::open_locked(connection_, CanSocket::Use::WriteOnly);
  if (!opened) co_return CoError::io(opened.error());
  CanSocket socket = std::move(opened).value();

  for (;;) {
    auto next = queue_.recv();
    auto wake = tx_wakeup_->wait();
    rt::InterruptListener interrupt;
    auto r = co_await rt::select(next, wake, interrupt);
    if (r.index() != 0) co_return CoError::close();
    auto item = std::get<0>(std::move(r));
    if (!item) co_return CoError::close();  // cannot happen: tx_ keeps a sender alive
    TxPacket& packet = *item;

    if (packet.cob_id >= 0x800) continue;  // not a standard identifier: dropped without a sign
    if (packet.data.size() > CAN_MAX_DLEN) {
      co_return CoError::frame_error("Transmit frame create error: " + packet.debug());
    }
    can_frame frame{};
    frame.can_id = packet.cob_id;
    frame.len = static_cast<std::uint8_t>(packet.data.size());
    // Not memcpy: an empty packet's data() may be null, which memcpy must never be given.
    std::copy(packet.data.begin(), packet.data.end(), frame.data);

    // Deliberately deaf to wake-ups and interrupts here: a frame is either sent or lost.
    auto write = socket.write(frame);
    auto sent = co_await rt::select(write);
    auto& result = std::get<0>(sent);
    if (!result) co_return CoError::io(result.error());
  }
}

}  // namespace vor

#pragma once
// TxPacket, and the writer task: the only consumer of a link's transmit queue. It keeps a raw
// CAN socket open and writes each packet as a classic frame with a standard identifier; after
// any failure it closes the socket and opens a new one 100 ms later.
//
// Shared objects: TxPacket is a plain value; a Transmitter is owned by its task.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "error.hpp"
#include "result.hpp"
#include "rt/mutex.hpp"
#include "rt/notify.hpp"
#include "rt/queue.hpp"

namespace vor {

// The link's interface name and bitrate; defined in "interface.hpp", which includes this header.
struct Connection;

// The limit every producer of this system gives a hand-over to the transmit queue.
inline constexpr std::chrono::milliseconds TX_ENQUEUE_TIMEOUT{20};

struct TxPacket {
  std::uint16_t cob_id = 0;
  std::vector<std::uint8_t> data;  // any length; the writer refuses more than 8

  static TxPacket make(std::uint16_t cob_id, std::span<const std::uint8_t> data) {
    return TxPacket{cob_id, std::vector<std::uint8_t>(data.begin(), data.end())};
  }
  // "TxPacket { cob_id: 1537, data: [64, 0, 16, 1, 0, 0, 0, 0] }"
  std::string debug() const;
};

// Hands a packet to the transmit queue, waiting at most TX_ENQUEUE_TIMEOUT for a slot;
// TxPackerTimeout when the queue stays full or is closed. The one-shot NMT and SYNC sends.
asio::awaitable<Result<void, CoError>> enqueue_packet(const rt::Queue<TxPacket>::Sender& tx,
                                                      TxPacket packet);

class Transmitter {
 public:
  Transmitter(rt::Queue<TxPacket>::Receiver queue,
              std::shared_ptr<rt::Mutex<Connection>> connection,
              std::shared_ptr<rt::Notify> tx_wakeup, rt::Queue<TxPacket>::Sender tx)
      : queue_(std::move(queue)),
        connection_(std::move(connection)),
        tx_wakeup_(std::move(tx_wakeup)),
        tx_(std::move(tx)) {}

  // The task body; returns only when an interrupt signal comes during a pause.
  asio::awaitable<void> run();
  // One socket cycle: open, serve, close. Returns what ended it (Io, FrameError or Close).
  asio::awaitable<CoError> try_run();

 private:
  rt::Queue<TxPacket>::Receiver queue_;
  std::shared_ptr<rt::Mutex<Connection>> connection_;
  std::shared_ptr<rt::Notify> tx_wakeup_;
  // Never used to send: it keeps the queue from ever looking closed to the writer.
  rt::Queue<TxPacket>::Sender tx_;
};

}  // namespace vor

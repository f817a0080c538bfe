#pragma once
// The SDO client of one node: expedited and segmented uploads and downloads. A transfer is a
// sequence of steps; a step sends one request on 0x600 + node and takes the first frame on
// 0x580 + node that its subscription yields as the answer, with up to `attempts` attempts of
// a 20 ms queueing limit and a 20 ms answer window each.
//
// Shared objects: unsafe. Each client sits behind its own fair mutex in the interface's node
// map; a caller holds that lock for the whole transfer (two transfers at once would take each
// other's answers).
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "error.hpp"
#include "interface.hpp"
#include "proto/sdo.hpp"
#include "result.hpp"
#include "rt/lazy_timer.hpp"

namespace vor {

inline constexpr std::chrono::milliseconds SDO_TIMEOUT{20};
inline constexpr std::size_t SDO_ATTEMPTS = 3;

class SdoClient {
 public:
  SdoClient(std::chrono::nanoseconds timeout, CanOpenInterface interface, std::size_t attempts,
            std::uint8_t node_id)
      : timeout_(timeout), interface_(std::move(interface)), attempts_(attempts), node_id_(node_id) {}

  std::uint8_t node_id() const { return node_id_; }

  // Where a transfer begins (upload and download call it): whatever waits in the
  // subscription from before is passed over, and so is any frame read before the transfer's
  // first request is queued. A late answer to an earlier transfer, a duplicate or another
  // master's frame can then never be taken as an answer of this one.
  void begin_transfer();

  // One attempt: queue the request, then take the node's next frame as the answer.
  asio::awaitable<Result<proto::SdoResponse, CoError>> send_and_wait(const proto::SdoRequest& request);
  // One step: up to `attempts` attempts of the same request; any decodable answer ends it.
  asio::awaitable<Result<proto::SdoResponse, CoError>> retry_send_and_wait(proto::SdoRequest request);

  asio::awaitable<Result<std::vector<std::uint8_t>, CoError>> upload(std::uint16_t index,
                                                                     std::uint8_t subindex);
  // Aborts with "wrong size" for empty data, before anything is sent.
  asio::awaitable<Result<void, CoError>> download(std::uint16_t index, std::uint8_t subindex,
                                                  std::vector<std::uint8_t> data);
  asio::awaitable<Result<void, CoError>> download_segmented(std::uint16_t index,
                                                            std::uint8_t subindex,
                                                            std::vector<std::uint8_t> data);

 private:
  std::chrono::nanoseconds timeout_;
  CanOpenInterface interface_;
  std::size_t attempts_;
  std::uint8_t node_id_;
  // Frames of the node read before this instant are no answer of the current transfer.
  std::chrono::steady_clock::time_point cutoff_ = std::chrono::steady_clock::time_point::min();
  bool awaiting_first_request_ = false;
  // Shared by the client's receive waits, one after another.
  rt::LazyTimer answer_timer_;
};

// Adds a client for each node id 2 to 127 to the interface's node map; each client takes its
// own copy of the interface, subscribing from this moment on. `timeout` is each client's
// queueing limit and answer window; only a benchmark under an instruction counter, where the
// engine runs many times slower, needs another one.
void create_all_clients(CanOpenInterface& interface,
                        std::chrono::milliseconds timeout = SDO_TIMEOUT);

}  // namespace vor

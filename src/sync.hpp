#pragma once
// SYNC frames: once on request (send_sync), or periodically by a producer task that sends one
// frame at once and then one per period, until the period is taken away. A new period ends
// the current wait at once with a frame.
//
// Shared objects: Server is safe to call from any thread; the task owns its interface copy.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <optional>

#include "duration.hpp"
#include "error.hpp"
#include "interface.hpp"
#include "result.hpp"
#include "rt/watch.hpp"

namespace vor::sync {

inline constexpr std::uint16_t SYNC_COB_ID = 0x080;

// Queues one SYNC frame (COB-ID 0x080, no data), waiting at most 20 ms for a slot.
asio::awaitable<Result<void, CoError>> send_sync(const CanOpenInterface& interface);

using Period = std::optional<Duration>;

class Server {
 public:
  // Spawns the producer with no period set; it sends nothing until set_period.
  static Server start(const asio::any_io_executor& ex, CanOpenInterface interface);

  // Publishes the new period (or none) and returns at once. False only when the producer is
  // gone, which does not happen while the Server exists.
  bool set_period(Period period);

 private:
  explicit Server(rt::Watch<Period>::Publisher p) : publisher_(std::move(p)) {}
  rt::Watch<Period>::Publisher publisher_;
};

}  // namespace vor::sync

#pragma once
// NMT node-control frames: once on request (send_nmt_command), or periodically by a producer
// task that sends the configured command once per period. The producer waits first and then
// sends; a new setting ends the current wait at once and the old command goes out then.
//
// Shared objects: Server is safe to call from any thread; the task owns its interface copy.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <optional>

#include "duration.hpp"
#include "error.hpp"
#include "interface.hpp"
#include "proto/nmt.hpp"
#include "result.hpp"
#include "rt/watch.hpp"

namespace vor::nmt {

inline constexpr std::uint16_t NMT_COB_ID = 0x000;

// Queues the 2-byte frame (cs, node id) on COB-ID 0x000, waiting at most 20 ms for a slot.
asio::awaitable<Result<void, CoError>> send_nmt_command(const CanOpenInterface& interface,
                                                        proto::NmtCommand command);

struct Control {
  Duration period;
  std::optional<proto::NmtCommand> command;  // none: the producer sends nothing
};

class Server {
 public:
  // Spawns the producer with no command; it sends nothing until set_command_period.
  static Server start(const asio::any_io_executor& ex, CanOpenInterface interface);

  // Publishes period and command together and returns at once. False only when the producer
  // is gone, which does not happen while the Server exists.
  bool set_command_period(Duration period, std::optional<proto::NmtCommand> command);

 private:
  explicit Server(rt::Watch<Control>::Publisher p) : publisher_(std::move(p)) {}
  rt::Watch<Control>::Publisher publisher_;
};

}  // namespace vor::nmt

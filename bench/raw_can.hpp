#pragma once
// A blocking raw CAN socket with one receive filter: the benchmarks' baseline, the least any
// SDO client on this host can do for the same exchange.
//
// Shared objects: unsafe; owned by one thread.
#include <linux/can.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vor::bench {

class RawCan {
 public:
  // Receives the standard data frames whose identifier matches `id` in the bits of `mask`.
  // Throws std::system_error when the socket cannot be opened or bound.
  RawCan(const std::string& iface, canid_t id, canid_t mask);
  ~RawCan();
  RawCan(RawCan&& o) noexcept;
  RawCan& operator=(RawCan&&) = delete;
  RawCan(const RawCan&) = delete;
  RawCan& operator=(const RawCan&) = delete;

  // Throws std::system_error on a failed write.
  void send(canid_t id, std::span<const std::uint8_t, 8> data);
  // The next frame passing the filter, or nullopt after `limit` without one.
  std::optional<can_frame> recv(std::chrono::milliseconds limit);

 private:
  int fd_;
};

}  // namespace vor::bench

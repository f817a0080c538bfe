#pragma once
// Duration: whole seconds and nanoseconds, wide enough for every period a caller can give
// (2^64 - 1 ms does not fit std::chrono::nanoseconds). Deadlines built from it saturate at the
// clock's end instead of wrapping.
//
// Shared objects: a plain value.
#include <chrono>
#include <cstdint>
#include <limits>

namespace vor {

struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // below 1,000,000,000

  static constexpr Duration from_millis(std::uint64_t ms) {
    return {ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1'000'000)};
  }
  static constexpr Duration max() {
    return {std::numeric_limits<std::uint64_t>::max(), 999'999'999};
  }
  friend constexpr bool operator==(const Duration&, const Duration&) = default;

  // from + this, or the clock's last instant when that lies beyond it.
  std::chrono::steady_clock::time_point after(std::chrono::steady_clock::time_point from) const {
    using clock = std::chrono::steady_clock;
    using std::chrono::nanoseconds;
    const auto room = clock::time_point::max() - from;  // in the clock's own units (ns)
    const auto room_ns = std::chrono::duration_cast<nanoseconds>(room).count();
    const auto max_secs = static_cast<std::uint64_t>(room_ns / 1'000'000'000);
    if (secs > max_secs) return clock::time_point::max();
    const auto total = static_cast<std::int64_t>(secs) * 1'000'000'000;
    if (room_ns - total < static_cast<std::int64_t>(nanos)) return clock::time_point::max();
    return from + std::chrono::duration_cast<clock::duration>(nanoseconds(total + nanos));
  }
};

}  // namespace vor

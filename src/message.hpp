#pragma once
// RxMessage: one received classic data frame with a standard identifier, and the broadcast
// that carries them from the reader to every subscriber.
//
// Shared objects: a plain value; each subscriber gets its own copy.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "rt/broadcast.hpp"

namespace vor {

struct RxMessage {
  std::chrono::steady_clock::time_point timestamp;
  std::array<std::uint8_t, 8> data{};  // the frame's bytes, then zeros up to 8
  std::size_t dlc = 0;
  std::uint16_t cob_id = 0;
  // When the frame reached this host (the kernel's receive time), at or before `timestamp`.
  // How late an answer came is judged by it: a reader that fell behind under load makes a
  // frame no later.
  std::chrono::steady_clock::time_point arrived;
};

// A subscriber waiting for one COB-ID is woken only by frames on it.
struct CobIdKey {
  std::uint32_t operator()(const RxMessage& m) const { return m.cob_id; }
};
using RxBroadcast = rt::Broadcast<RxMessage, CobIdKey>;

}  // namespace vor

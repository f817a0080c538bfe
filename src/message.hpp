#pragma once
// RxMessage: one received classic data frame with a standard identifier.
//
// Shared objects: a plain value; each subscriber gets its own copy.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vor {

struct RxMessage {
  std::chrono::steady_clock::time_point timestamp;
  std::array<std::uint8_t, 8> data{};  // the frame's bytes, then zeros up to 8
  std::size_t dlc = 0;
  std::uint16_t cob_id = 0;
};

}  // namespace vor

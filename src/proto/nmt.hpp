#pragma once
// The NMT node-control frame (COB-ID 0x000, 2 data bytes).
//
// Shared objects: safe to call from any thread (a plain value and a pure function).
#include <cstdint>
#include <vector>

#include "proto/codec.hpp"
#include "result.hpp"

namespace vor::proto {

struct NmtCommand {
  std::uint8_t cs = 0;       // command specifier: 0x01 start, 0x02 stop, 0x80 pre-operational,
                             // 0x81 reset node, 0x82 reset communication
  std::uint8_t node_id = 0;  // 0 addresses every node; carried unchanged
};

// Always the two bytes cs, node_id.
Result<std::vector<std::uint8_t>, CodecError> encode(const NmtCommand& command);

}  // namespace vor::proto

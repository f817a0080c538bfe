#pragma once
// RxMessageParsed: a received message with the kind and node id its COB-ID range gives it.
//
// Shared objects: a plain value.
#include <cstdint>
#include <optional>

#include "message.hpp"

namespace vor {

enum class MessageKind { Tsdo, Rsdo, Pdo, Sync, Nmt, Lss, Heartbeat, Emergency, Unknown };

struct RxMessageParsed {
  RxMessage message;
  std::optional<std::uint8_t> node_id;
  MessageKind kind;

  static RxMessageParsed make(const RxMessage& message);
};

// The kind and node id of a COB-ID; every 16-bit value has exactly one.
std::pair<MessageKind, std::optional<std::uint8_t>> classify_cob_id(std::uint16_t cob_id);

}  // namespace vor

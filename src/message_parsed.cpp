/*
 * Maps a standard COB-ID to its CANopen message kind and, for ranges tied to a node, that node's
 * id. make pairs a received message with this classification.
 */
#include "message_parsed.hpp"

namespace vor {

std::pair<MessageKind, std::optional<std::uint8_t>> classify_cob_id(std::uint16_t id) {
  auto node = [](unsigned v) { return std::optional<std::uint8_t>(static_cast<std::uint8_t>(v)); };
  if (id <= 0x07F) return {MessageKind::Nmt, std::nullopt};
  if (id == 0x080) return {MessageKind::Sync, std::nullopt};
  if (id <= 0x0FF) return {MessageKind::Emergency, node(id - 0x080)};
  // The PDO range 0x180 to 0x57F takes the low seven bits as the node: 0x1A5 gives node 0x25.
  if (id <= 0x57F) return {MessageKind::Pdo, node(id & 0x7F)};
  if (id <= 0x5FF) return {MessageKind::Tsdo, node(id - 0x580)};
  if (id <= 0x67F) return {MessageKind::Rsdo, node(id - 0x600)};
  if (id <= 0x6FF) return {MessageKind::Unknown, std::nullopt};
  if (id <= 0x77F) return {MessageKind::Heartbeat, node(id - 0x700)};
  if (id <= 0x7FF) return {MessageKind::Lss, std::nullopt};
  // Ids above 0x7FF do not fit eleven bits and fall to Unknown.
  return {MessageKind::Unknown, std::nullopt};
}

RxMessageParsed RxMessageParsed::make(const RxMessage& message) {
  auto [kind, node_id] = classify_cob_id(message.cob_id);
  return RxMessageParsed{message, node_id, kind};
}

}  // namespace vor

#include "message_parsed.hpp"

#include <cstdint>
#include <optional>

#include <gtest/gtest.h>

namespace vor {
namespace {

// The edges of every COB-ID range, with the kind and node id each must give. The SDO client
// takes only Tsdo frames of its own node, so a shifted range edge or node id makes one node's
// answers reach another client or none.
TEST(MessageParsed, EveryRangeEdgeHasItsKindAndNode) {
  using K = MessageKind;
  constexpr std::optional<std::uint8_t> none;
  struct Case {
    std::uint16_t cob_id;
    MessageKind kind;
    std::optional<std::uint8_t> node;
  };
  const Case cases[] = {
      {0x000, K::Nmt, none},         {0x07F, K::Nmt, none},
      {0x080, K::Sync, none},
      {0x081, K::Emergency, 1},      {0x0FF, K::Emergency, 127},
      {0x100, K::Pdo, 0},            {0x181, K::Pdo, 1},
      {0x2A5, K::Pdo, 0x25},         {0x57F, K::Pdo, 127},
      {0x580, K::Tsdo, 0},           {0x585, K::Tsdo, 5},
      {0x5FF, K::Tsdo, 127},
      {0x600, K::Rsdo, 0},           {0x67F, K::Rsdo, 127},
      {0x680, K::Unknown, none},     {0x6FF, K::Unknown, none},
      {0x700, K::Heartbeat, 0},      {0x77F, K::Heartbeat, 127},
      {0x780, K::Lss, none},         {0x7E5, K::Lss, none},
      {0x7FF, K::Lss, none},
      {0x800, K::Unknown, none},     {0xFFFF, K::Unknown, none},
  };
  for (const auto& c : cases) {
    auto [kind, node] = classify_cob_id(c.cob_id);
    EXPECT_EQ(kind, c.kind) << std::hex << c.cob_id;
    EXPECT_EQ(node, c.node) << std::hex << c.cob_id;
  }
}

}  // namespace
}  // namespace vor

/*
 * Checks that encoding an NmtCommand gives two bytes, specifier then node, for each case in a
 * table.
 */
#include "proto/nmt.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace vor::proto {
namespace {

TEST(NmtCommand, EncodesSpecifierThenNode) {
  struct Case {
    NmtCommand command;
    std::vector<std::uint8_t> bytes;
  };
  // Node 255 written as 0xFF shows the node byte is copied whole.
  const Case cases[] = {
      {{0x81, 0}, {0x81, 0x00}},
      {{0x01, 200}, {0x01, 0xC8}},
      {{0x82, 255}, {0x82, 0xFF}},
  };
  for (const auto& c : cases) {
    auto bytes = encode(c.command);
    ASSERT_TRUE(bytes.ok()) << bytes.error().debug();
    EXPECT_EQ(bytes.value(), c.bytes);
  }
}

}  // namespace
}  // namespace vor::proto

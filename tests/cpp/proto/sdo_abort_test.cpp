/*
 * Tests decoding of four-byte SDO abort codes from a Reader: each known code maps to its enum
 * member and its name, both byte orders can be read, and failures leave a precise error. A
 * separate table of codes and names is compared with all_abort_codes() in order. Each code is then
 * written little-endian by hand and decoded back. The failure tests check the error kind, position
 * and message, and check that the reader is left where the code began.
 */
#include "proto/sdo_abort.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vor::proto {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Written out independently of the enum, so a mistyped value or name shows up here.
struct Member {
  // Numeric value the enum member must have; the test casts the decoded enum to this type to
  // compare.
  std::uint32_t code;
  const char* name;
};
constexpr Member kMembers[] = {
    {0x05030000, "ToggleBitNotAlternated"},
    {0x05040000, "SdoProtocolTimedOut"},
    {0x05040001, "ClientServerCommandSpecifierInvalid"},
    {0x05040002, "InvalidBlockSize"},
    {0x05040003, "InvalidSequenceNumber"},
    {0x05040004, "CrcError"},
    {0x05040005, "OutOfMemory"},
    {0x06010000, "UnsupportedAccessToObject"},
    {0x06010001, "AttemptToReadWriteOnlyObject"},
    {0x06010002, "AttemptToWriteReadOnlyObject"},
    {0x06020000, "ObjectDoesNotExistInObjectDictionary"},
    {0x06040041, "ObjectCannotBeMappedToPdo"},
    {0x06040042, "NumberAndLengthOfObjectsExceedPdoLength"},
    {0x06040043, "GeneralParameterIncompatibilityReason"},
    {0x06040047, "GeneralInternalIncompatibilityInDevice"},
    {0x06060000, "AccessFailedDueToHardwareError"},
    {0x06070010, "DataTypeDoesNotMatchLengthOfServiceParameter"},
    {0x06070012, "DataTypeDoesNotMatchLengthTooHigh"},
    {0x06070013, "DataTypeDoesNotMatchLengthTooLow"},
    {0x06090011, "SubIndexDoesNotExist"},
    {0x06090030, "ValueRangeOfParameterExceeded"},
    {0x06090031, "ValueOfParameterWrittenTooHigh"},
    {0x06090032, "ValueOfParameterWrittenTooLow"},
    {0x06090036, "MaximumValueLessThanMinimumValue"},
    {0x08000000, "GeneralError"},
    {0x08000020, "DataCannotBeTransferredToApplication"},
    {0x08000021, "DataCannotBeTransferredDueToLocalControl"},
    {0x08000022, "DataCannotBeTransferredDueToDeviceState"},
    {0x08000023, "ObjectDictionaryDynamicGenerationFails"},
};

// Builds the four bytes of v lowest first, so 0x06020000 becomes 00 00 02 06, the order a Little
// decode expects.
Bytes little_endian(std::uint32_t v) {
  return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
}

TEST(AbortCode, EveryMemberDecodesToItsName) {
  // The sizes must match first, because the loop indexes all_abort_codes() by the table's
  // positions; this also ties the enum's order to the table's order.
  ASSERT_EQ(all_abort_codes().size(), std::size(kMembers));
  for (std::size_t i = 0; i < std::size(kMembers); ++i) {
    const auto& m = kMembers[i];
    EXPECT_EQ(static_cast<std::uint32_t>(all_abort_codes()[i]), m.code) << m.name;
    const Bytes bytes = little_endian(m.code);
    Reader r(bytes);
    auto code = decode(r, ByteOrder::Little);
    ASSERT_TRUE(code.ok()) << m.name << ": " << code.error().debug();
    EXPECT_EQ(static_cast<std::uint32_t>(code.value()), m.code);
    EXPECT_EQ(debug(code.value()), m.name);
    // A successful decode consumes exactly the four code bytes.
    EXPECT_EQ(r.pos(), 4u);
  }
}

TEST(AbortCode, DecodesFromTheFrameBytes) {
  struct Case {
    Bytes bytes;
    const char* name;
  };
  const Case cases[] = {
      {{0x00, 0x00, 0x02, 0x06}, "ObjectDoesNotExistInObjectDictionary"},
      {{0x11, 0x00, 0x09, 0x06}, "SubIndexDoesNotExist"},
      {{0x00, 0x00, 0x00, 0x08}, "GeneralError"},
      {{0x23, 0x00, 0x00, 0x08}, "ObjectDictionaryDynamicGenerationFails"},
  };
  for (const auto& c : cases) {
    Reader r(c.bytes);
    auto code = decode(r, ByteOrder::Little);
    ASSERT_TRUE(code.ok()) << c.name;
    EXPECT_EQ(debug(code.value()), c.name);
  }
  // The same code with its bytes reversed decodes only when Big is asked for; read as Little it is
  // 518, as the next test expects.
  const Bytes big = {0x06, 0x02, 0x00, 0x00};
  Reader r(big);
  auto code = decode(r, ByteOrder::Big);
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(code.value(), AbortCode::ObjectDoesNotExistInObjectDictionary);
}

TEST(AbortCode, UnknownCodesFailWithTheirValue) {
  struct Case {
    Bytes bytes;
    ByteOrder order;
    const char* message;
  };
  // Each message carries the decimal value that was read: 23 00 0A 06 little-endian is 0x060A0023,
  // which is 101318691 and is not in the table.
  const Case cases[] = {
      {{0x23, 0x00, 0x0A, 0x06}, ByteOrder::Little, "Unexpected value for enum: 101318691"},
      {{0x24, 0x00, 0x00, 0x08}, ByteOrder::Little, "Unexpected value for enum: 134217764"},
      {{0x11, 0x00, 0x07, 0x06}, ByteOrder::Little, "Unexpected value for enum: 101122065"},
      {{0x00, 0x00, 0x00, 0x00}, ByteOrder::Little, "Unexpected value for enum: 0"},
      // 0x06020000 in the wrong byte order.
      {{0x06, 0x02, 0x00, 0x00}, ByteOrder::Little, "Unexpected value for enum: 518"},
  };
  for (const auto& c : cases) {
    // Two bytes in front, so the failure position is that of the code, not of the reader.
    Bytes bytes = {0xAA, 0xBB};
    bytes.insert(bytes.end(), c.bytes.begin(), c.bytes.end());
    Reader r(bytes);
    r.seek(2);
    auto code = decode(r, c.order);
    ASSERT_FALSE(code.ok()) << c.message;
    const CodecError& e = code.error();
    EXPECT_EQ(e.kind(), CodecError::Kind::NoVariant);
    EXPECT_EQ(e.pos(), 2u);
    EXPECT_EQ(e.message(), c.message);
    // The bare enum decode adds no context; in the response tests the enclosing decoders add
    // theirs, such as the 'reason' field of AbortResponse.
    EXPECT_TRUE(e.contexts().empty());
    EXPECT_EQ(r.pos(), 2u) << "the reader goes back to the code";
  }
}

TEST(AbortCode, ShortInputIsAnEndOfData) {
  const Bytes bytes = {0x00, 0x00, 0x02};
  Reader r(bytes);
  auto code = decode(r, ByteOrder::Little);
  ASSERT_FALSE(code.ok());
  EXPECT_EQ(code.error().kind(), CodecError::Kind::Eof);
  // Three bytes cannot hold a code, so the error is Eof rather than NoVariant, and the reader does
  // not move.
  EXPECT_EQ(r.pos(), 0u);
}

}  // namespace
}  // namespace vor::proto

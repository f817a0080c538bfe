/*
 * Tests the SDO request side: the Flags command-byte type, the helper constructors that build
 * SdoRequest values, and encode. The Flags tests pin each named constant, the bit operators and
 * the text form. The request tests compare encoded frames byte by byte and check the command bits
 * the constructors derive from the data length. They also check that constructors throw Abort,
 * while encode returns a CodecError, when data does not fit the frame.
 */
#include "proto/sdo.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "abort.hpp"

namespace vor::proto {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Flags, ConstantValues) {
  struct Case {
    Flags flag;
    std::uint8_t bits;
  };
  // The masks show the layout: bits 5 to 7 hold the specifier S, 0x10 is the toggle, 0x0C is a
  // two-bit N and 0x0E is a three-bit N8; CONTINUE and SIZE_SPECIFIED share 0x01.
  const Case cases[] = {
      {Flags::TOGGLE_BIT, 0x10}, {Flags::S_3, 0x60},    {Flags::S_5, 0xA0},
      {Flags::S_6, 0xC0},        {Flags::S_0, 0x00},    {Flags::S_1, 0x20},
      {Flags::S_2, 0x40},        {Flags::S_4, 0x80},    {Flags::S_MASK, 0xE0},
      {Flags::EXPEDITED, 0x02},  {Flags::SIZE_SPECIFIED, 0x01}, {Flags::CONTINUE, 0x01},
      {Flags::N_3, 0x0C},        {Flags::N_0, 0x00},    {Flags::N_1, 0x04},
      {Flags::N_2, 0x08},        {Flags::N_MASK, 0x0C}, {Flags::N8_3, 0x06},
      {Flags::N8_6, 0x0C},       {Flags::N8_0, 0x00},   {Flags::N8_1, 0x02},
      {Flags::N8_2, 0x04},       {Flags::N8_4, 0x08},   {Flags::N8_5, 0x0A},
      {Flags::N8_MASK, 0x0E},
  };
  for (const auto& c : cases) EXPECT_EQ(c.flag.bits(), c.bits) << debug(c.flag);
}

TEST(Flags, Arithmetic) {
  // 0x40 | 0x02 | 0x01 = 0x43; masking with S_MASK drops the low bits and leaves S_2.
  const Flags cmd = Flags::S_2 | Flags::EXPEDITED | Flags::SIZE_SPECIFIED;
  EXPECT_EQ(cmd.bits(), 0x43);
  EXPECT_EQ(cmd & Flags::S_MASK, Flags::S_2);
  EXPECT_TRUE(cmd.contains(Flags::EXPEDITED));
  EXPECT_FALSE(cmd.contains(Flags::TOGGLE_BIT));
  // Any raw byte, even one that is not a sum of named flags, converts back unchanged.
  EXPECT_EQ(static_cast<std::uint8_t>(Flags(0x7F)), 0x7F);
}

TEST(Flags, RendersTheNamesOfOneWalk) {
  struct Case {
    std::uint8_t bits;
    const char* text;
  };
  // The expected texts show the rule: names are tried in a fixed order, and a name is written when
  // all its bits are set and at least one of them is not yet covered by an earlier name. 0xE0
  // gives S_3 (0x60), then S_5 for the remaining 0x80, so S_6 is skipped. A zero byte gives the
  // hex form.
  const Case cases[] = {
      {0x00, "Flags(0x0)"},
      {0x10, "Flags(TOGGLE_BIT)"},
      {0x21, "Flags(S_1 | SIZE_SPECIFIED)"},
      {0x2F, "Flags(S_1 | EXPEDITED | SIZE_SPECIFIED | N_3)"},
      {0x43, "Flags(S_2 | EXPEDITED | SIZE_SPECIFIED)"},
      {0x60, "Flags(S_3)"},
      {0x70, "Flags(TOGGLE_BIT | S_3)"},
      {0x80, "Flags(S_4)"},
      {0xE0, "Flags(S_3 | S_5)"},
      {0x0E, "Flags(EXPEDITED | N_3)"},
      {0x08, "Flags(N_2)"},
      {0xFF, "Flags(TOGGLE_BIT | S_3 | S_5 | EXPEDITED | SIZE_SPECIFIED | N_3)"},
      // Further corners of the walk: S_6 takes the top bit only when S_5 has not.
      {0xC0, "Flags(S_6)"},
      {0x09, "Flags(SIZE_SPECIFIED | N_2)"},
      {0x04, "Flags(N_1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug(Flags(c.bits)), c.text) << int(c.bits);
}

TEST(SdoRequest, EncodesEveryKind) {
  struct Case {
    const char* what;
    SdoRequest request;
    Bytes bytes;
  };
  const std::uint8_t b1[] = {0x11}, b2[] = {0xE8, 0x03}, b4[] = {0x11, 0x12, 0x13, 0x14};
  const std::uint8_t s1[] = {1}, s3[] = {1, 2, 3}, s7[] = {1, 2, 3, 4, 5, 6, 7};
  // CONTINUE is added after construction: 0x10 | 0x08 | 0x01 gives the 0x19 expected for this
  // case.
  SdoRequest last = download_segment(true, s3);
  last.cmd |= Flags::CONTINUE;
  // The expected frames show the layout: the command byte, the index low byte first, the subindex,
  // then four data bytes, with expedited data and segments zero-padded to eight bytes. For
  // expedited data the command is 0x23 plus (4 - length) << 2, so two bytes give 0x2B.
  const Case cases[] = {
      {"initiate upload", {Flags::S_2, InitiateUpload{0x2000, 1}},
       {0x40, 0x00, 0x20, 0x01, 0x00, 0x00, 0x00, 0x00}},
      {"initiate download", initiate_download(0x2000, 0, 10),
       {0x21, 0x00, 0x20, 0x00, 0x0A, 0x00, 0x00, 0x00}},
      {"largest download", initiate_download(0x2000, 0, 4'294'967'295ull),
       {0x21, 0x00, 0x20, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"expedited 2", initiate_download_expedited(0x2000, 0, b2),
       {0x2B, 0x00, 0x20, 0x00, 0xE8, 0x03, 0x00, 0x00}},
      {"expedited 1", initiate_download_expedited(0x2000, 0, b1),
       {0x2F, 0x00, 0x20, 0x00, 0x11, 0x00, 0x00, 0x00}},
      {"expedited 4", initiate_download_expedited(0x2000, 0, b4),
       {0x23, 0x00, 0x20, 0x00, 0x11, 0x12, 0x13, 0x14}},
      {"upload segment", {Flags::S_3, UploadSegment{}},
       {0x60, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"upload segment, toggle", {Flags::S_3 | Flags::TOGGLE_BIT, UploadSegment{}},
       {0x70, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"segment 3", download_segment(false, s3),
       {0x08, 0x01, 0x02, 0x03, 0x00, 0x00, 0x00, 0x00}},
      {"segment 7, toggle", download_segment(true, s7),
       {0x10, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}},
      {"segment 1, toggle", download_segment(true, s1),
       {0x1C, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"last segment", last, {0x19, 0x01, 0x02, 0x03, 0x00, 0x00, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    auto bytes = encode(c.request);
    ASSERT_TRUE(bytes.ok()) << c.what << ": " << bytes.error().debug();
    EXPECT_EQ(bytes.value(), c.bytes) << c.what;
  }
}

TEST(SdoRequest, ConstructorCommandBytesFollowTheLength) {
  const std::uint8_t data[] = {1, 2, 3, 4, 5, 6, 7};
  const std::uint8_t expedited[] = {0x2F, 0x2B, 0x27, 0x23};
  // The expedited payload is held in four bytes whatever n is, and its first n bytes equal the
  // input.
  for (std::size_t n = 1; n <= 4; ++n) {
    SdoRequest r = initiate_download_expedited(0x1234, 5, std::span(data, n));
    EXPECT_EQ(r.cmd.bits(), expedited[n - 1]) << n;
    const auto& payload = std::get<InitiateDownloadExpedited>(r.req);
    EXPECT_EQ(payload.data.size(), 4u);
    EXPECT_EQ(Bytes(payload.data.begin(), payload.data.begin() + n), Bytes(data, data + n));
  }
  // A segment's command is (7 - n) << 1, so 3 bytes give 4 << 1 = 0x08, and the toggle adds 0x10.
  const std::uint8_t segment[] = {0x0C, 0x0A, 0x08, 0x06, 0x04, 0x02, 0x00};
  for (std::size_t n = 1; n <= 7; ++n) {
    EXPECT_EQ(download_segment(false, std::span(data, n)).cmd.bits(), segment[n - 1]) << n;
    EXPECT_EQ(download_segment(true, std::span(data, n)).cmd.bits(), segment[n - 1] | 0x10) << n;
  }
}

TEST(SdoRequest, ConstructorsRefuseWhatTheFrameCannotCarry) {
  const std::uint8_t five[] = {1, 2, 3, 4, 5};
  const std::uint8_t eight[] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Passes only if make throws Abort with exactly this text; returning without a throw is reported
  // as a failure.
  auto aborts_with = [](auto&& make, const std::string& message) {
    try {
      make();
    } catch (const Abort& a) {
      EXPECT_EQ(std::string(a.what()), message);
      return;
    }
    ADD_FAILURE() << "no abort, expected " << message;
  };
  aborts_with([] { initiate_download_expedited(0x2000, 0, {}); }, "wrong size");
  aborts_with([&] { initiate_download_expedited(0x2000, 0, five); }, "wrong size");
  aborts_with([] { download_segment(false, {}); }, "wrong size");
  aborts_with([&] { download_segment(false, eight); }, "wrong size");
  // 4'294'967'296 is one past the largest 32-bit size, which the largest-download case above
  // encodes as FF FF FF FF.
  EXPECT_THROW(initiate_download(0x2000, 0, 4'294'967'296ull), Abort);
}

TEST(SdoRequest, EncodeRefusesOversizedPayloads) {
  struct Case {
    SdoRequest request;
    const char* message;
    const char* context;
  };
  // These requests are built by hand, so the constructors' size checks are bypassed and encode
  // itself must refuse the data.
  const Case cases[] = {
      {{Flags(0x23), InitiateDownloadExpedited{0x2000, 0, {1, 2, 3, 4, 5}}},
       "assertion failed: `data.len() <= 4`",
       "While writing field 'self_0' in RequestData::InitiateDownloadExpedited"},
      {{Flags(0x00), DownloadSegment{{1, 2, 3, 4, 5, 6, 7, 8}}},
       "assertion failed: `data.len() <= 7`",
       "While writing field 'self_0' in RequestData::DownloadSegment"},
  };
  for (const auto& c : cases) {
    auto bytes = encode(c.request);
    ASSERT_FALSE(bytes.ok()) << c.message;
    const CodecError& e = bytes.error();
    EXPECT_EQ(e.kind(), CodecError::Kind::Assert);
    // Position 1 is just after the command byte, where the failing field starts; contexts run
    // innermost first.
    EXPECT_EQ(e.pos(), 1u);
    EXPECT_EQ(e.message(), c.message);
    ASSERT_EQ(e.contexts().size(), 2u);
    EXPECT_EQ(e.contexts()[0].text, c.context);
    EXPECT_EQ(e.contexts()[1].text, "While writing field 'req' in SdoRequest");
  }
}

TEST(SdoRequest, WritesShortDataAsItStands) {
  // Nothing pads behind the caller's back: a hand-made short segment stays short.
  auto bytes = encode({Flags(0x08), DownloadSegment{{1, 2, 3}}});
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes.value(), (Bytes{0x08, 1, 2, 3}));
}

}  // namespace
}  // namespace vor::proto

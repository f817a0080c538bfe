/*
 * Tests the codec building blocks: Reader and Writer integer access in either byte order, enum
 * reading against a table of known values, records whose later fields take arguments from earlier
 * ones, variants that try alternatives in order from the same start, and a checked wrapper that
 * refuses writes. A small Pair/Outer/Shape family drives the record and variant tests. Failures
 * are checked for kind, position, message, per-alternative errors and contexts. Expected source
 * lines in rendered errors are read back from the layout objects, so the tests do not hard-code
 * line numbers.
 */
#include "proto/codec.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace vor::proto {
namespace {

using namespace codec;
using Bytes8 = std::vector<std::uint8_t>;

// A toy frame family exercising every building block: a length field steering a later
// field, a big-endian enum, a nested variant with guards and a fallthrough.

enum class Colour : std::uint16_t { Red = 0x0001, Green = 0x0102 };
// read_enum accepts only the values in this table; any other u16 fails with NoVariant, e.g. bytes
// 0x01,0x03 read big-endian give 259.
constexpr Colour kColours[] = {Colour::Red, Colour::Green};
std::string debug(Colour c) { return c == Colour::Red ? "Red" : "Green"; }

// Alternative indices follow shape_layout's order: 0 Wide (u16), 1 Narrow (u8), 2 Empty
// (monostate); the variant tests compare shape.index() against these.
struct Shape : std::variant<std::uint16_t, std::uint8_t, std::monostate> {
  using variant::variant;
};

struct Pair {
  std::uint8_t len = 0;
  std::vector<std::uint8_t> data;
  Colour colour{};
};

struct Outer {
  std::uint8_t tag = 0;
  Shape shape;
};

// Ignores its arguments and reads two big-endian bytes, so 0x00,0x01 yields Red and 0x01,0x02
// yields Green.
constexpr auto colour_be = read_with(
    [](Reader& r, const auto&) { return read_enum<Colour, std::uint16_t>(r, ByteOrder::Big, kColours); });

// The data field's length comes from the len already read: args hands so_far.len to bytes, whose
// lambda returns it as the byte count. With len 3, data takes the next three bytes.
constexpr auto pair_layout = record<Pair>(
    "Pair",
    field("len", &Pair::len, u8),
    field("data", &Pair::data, bytes([](std::uint8_t n) { return n; }))
        .args([](const Pair& so_far, NoArgs) { return so_far.len; }),
    field("colour", &Pair::colour, colour_be));

// Wide and Narrow share the guard tag != 0, so for a nonzero tag Wide is tried first and Narrow
// only if Wide fails; Empty is the only alternative accepted when the tag is 0.
constexpr auto shape_layout = variant<Shape>(
    "Shape",
    alt("Wide", u16le).when([](std::uint8_t tag) { return tag != 0; }, "tag != 0"),
    alt("Narrow", u8).when([](std::uint8_t tag) { return tag != 0; }, "tag != 0"),
    alt("Empty", unit).when([](std::uint8_t tag) { return tag == 0; }, "tag == 0"));

// The shape field receives the tag just read as its argument, and that value feeds the guards in
// shape_layout.
constexpr auto outer_layout = record<Outer>(
    "Outer",
    field("tag", &Outer::tag, u8),
    field("shape", &Outer::shape, shape_layout)
        .args([](const Outer& so_far, NoArgs) { return so_far.tag; }));

std::string debug(const Shape& s) { return shape_layout.render(s); }

// Returns the line recorded in a field's or alternative's where; error contexts carry the same
// line, so expected text follows the layouts.
unsigned line_of(const auto& f) { return f.where.line(); }

TEST(Reader, ReadsIntegersInEitherOrder) {
  const Bytes8 bytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
  Reader r(bytes);
  EXPECT_EQ(r.uint<std::uint16_t>(ByteOrder::Little).value(), 0x0201);
  EXPECT_EQ(r.uint<std::uint32_t>(ByteOrder::Big).value(), 0x03040506u);
  EXPECT_EQ(r.pos(), 6u);
  EXPECT_EQ(r.remaining(), 0u);
  r.seek(0);
  EXPECT_EQ(r.uint<std::uint32_t>(ByteOrder::Little).value(), 0x04030201u);
}

// After take(1), a u32 needs 4 bytes with only 2 left: the error reports position 1 and the reader
// does not move.
TEST(Reader, RunningOutFailsAndKeepsThePosition) {
  const Bytes8 bytes = {0x01, 0x02, 0x03};
  Reader r(bytes);
  ASSERT_TRUE(r.take(1).ok());
  auto v = r.uint<std::uint32_t>(ByteOrder::Little);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().kind(), CodecError::Kind::Eof);
  EXPECT_EQ(v.error().pos(), 1u);
  EXPECT_EQ(v.error().debug(), "Eof at 1 \"needed 4 bytes, 2 left\"");
  EXPECT_EQ(r.pos(), 1u);
}

TEST(Writer, AppendsAndCountsFromItsStart) {
  std::vector<std::uint8_t> out = {0xAA};
  Writer w(out);
  w.uint<std::uint16_t>(0x0102, ByteOrder::Little);
  w.uint<std::uint32_t>(0x03040506, ByteOrder::Big);
  const std::array<std::uint8_t, 2> tail = {7, 8};
  w.put(tail);
  EXPECT_EQ(w.pos(), 8u);
  EXPECT_EQ(out, (Bytes8{0xAA, 0x02, 0x01, 0x03, 0x04, 0x05, 0x06, 7, 8}));
}

// Reading from 1, bytes 0x01,0x02 give 0x0102, which is Green; the next pair gives 259, which is
// unknown, and the error and reader both stay at 3, where that value began.
TEST(ReadEnum, KnownValueOrNamedFailureAtItsStart) {
  const Bytes8 bytes = {0xFF, 0x01, 0x02, 0x01, 0x03};
  Reader r(bytes);
  r.seek(1);
  auto green = read_enum<Colour, std::uint16_t>(r, ByteOrder::Big, kColours);
  ASSERT_TRUE(green.ok());
  EXPECT_EQ(green.value(), Colour::Green);
  EXPECT_EQ(r.pos(), 3u);

  auto unknown = read_enum<Colour, std::uint16_t>(r, ByteOrder::Big, kColours);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().kind(), CodecError::Kind::NoVariant);
  EXPECT_EQ(unknown.error().pos(), 3u);
  EXPECT_EQ(unknown.error().message(), "Unexpected value for enum: 259");
  EXPECT_TRUE(unknown.error().variants().empty());
  EXPECT_EQ(r.pos(), 3u);
}

// len 3 takes 0xA,0xB,0xC, then 0x00,0x01 is Red; the trailing 0xEE is left unread, so pos is 6.
TEST(Record, LaterFieldsSeeEarlierOnes) {
  const Bytes8 bytes = {3, 0xA, 0xB, 0xC, 0x00, 0x01, 0xEE};
  Reader r(bytes);
  auto p = pair_layout.read(r);
  ASSERT_TRUE(p.ok()) << p.error().debug();
  EXPECT_EQ(p.value().data, (Bytes8{0xA, 0xB, 0xC}));
  EXPECT_EQ(p.value().colour, Colour::Red);
  EXPECT_EQ(r.pos(), 6u);
  EXPECT_EQ(pair_layout.render(p.value()), "Pair { len: 3, data: [10, 11, 12], colour: Red }");
}

// From position 1: len 1, data 0x55, then colour bytes 0x07,0x07 give 1799. The error sits at 3,
// where colour began, one context names the field, and the reader rewinds to 1, where the record
// started.
TEST(Record, FailureNamesTheFieldAndRewinds) {
  const Bytes8 bytes = {0xFF, 1, 0x55, 0x07, 0x07};
  Reader r(bytes);
  r.seek(1);
  auto p = pair_layout.read(r);
  ASSERT_FALSE(p.ok());
  const CodecError& e = p.error();
  EXPECT_EQ(e.kind(), CodecError::Kind::NoVariant);
  EXPECT_EQ(e.pos(), 3u);
  EXPECT_EQ(e.message(), "Unexpected value for enum: 1799");
  ASSERT_EQ(e.contexts().size(), 1u);
  EXPECT_EQ(e.contexts()[0].text, "While parsing field 'colour' in Pair");
  EXPECT_EQ(e.contexts()[0].where.line(), line_of(std::get<2>(pair_layout.fields)));
  EXPECT_EQ(r.pos(), 1u);
}

TEST(Variant, FirstAlternativeThatReadsWins) {
  struct Case {
    Bytes8 bytes;
    std::size_t index;
    std::string rendering;
  };
  // Tag 1 with two bytes gives Wide 0x1234 = 4660; tag 0 picks Empty and leaves both trailing
  // bytes unread.
  const Case cases[] = {
      {{1, 0x34, 0x12}, 0, "Outer { tag: 1, shape: Wide(4660) }"},
      // Wide runs out of bytes; Narrow, tried from the same start, fits.
      {{1, 0x34}, 1, "Outer { tag: 1, shape: Narrow(52) }"},
      {{0, 0x34, 0x12}, 2, "Outer { tag: 0, shape: Empty }"},
  };
  for (const auto& c : cases) {
    Reader r(c.bytes);
    auto o = outer_layout.read(r);
    ASSERT_TRUE(o.ok()) << o.error().debug();
    EXPECT_EQ(o.value().shape.index(), c.index);
    EXPECT_EQ(outer_layout.render(o.value()), c.rendering);
  }
}

// Each alternative's own error is kept under its name, and a refused guard is an Assert carrying
// the guard's text and no context. The reader returns to 0, before the tag.
TEST(Variant, NoMatchListsEveryAlternative) {
  // tag 1 with no byte behind it: both guards hold, both payloads run out; Empty is refused.
  const Bytes8 bytes = {1};
  Reader r(bytes);
  auto o = outer_layout.read(r);
  ASSERT_FALSE(o.ok());
  const CodecError& e = o.error();
  EXPECT_EQ(e.kind(), CodecError::Kind::NoVariant);
  EXPECT_EQ(e.pos(), 1u);
  ASSERT_EQ(e.variants().size(), 3u);
  EXPECT_EQ(e.variants()[0].name, "Wide");
  EXPECT_EQ(e.variants()[0].error.kind(), CodecError::Kind::Eof);
  EXPECT_EQ(e.variants()[0].error.contexts()[0].text, "While parsing field 'self_0' in Shape::Wide");
  EXPECT_EQ(e.variants()[2].name, "Empty");
  EXPECT_EQ(e.variants()[2].error.kind(), CodecError::Kind::Assert);
  EXPECT_EQ(e.variants()[2].error.message(), "tag == 0");
  EXPECT_TRUE(e.variants()[2].error.contexts().empty());
  EXPECT_EQ(r.pos(), 0u);

  // Lines are taken from the layouts so the expected rendering matches wherever those declarations
  // sit in this file.
  const auto wide = std::to_string(line_of(std::get<0>(shape_layout.alts)));
  const auto narrow = std::to_string(line_of(std::get<1>(shape_layout.alts)));
  const auto shape = std::to_string(line_of(std::get<1>(outer_layout.fields)));
  EXPECT_EQ(e.debug(),
            "NoVariant at 1 ["
            "Wide: Eof at 1 \"needed 2 bytes, 0 left\" (While parsing field 'self_0' in Shape::Wide at "
            "codec_test.cpp:" + wide + "), "
            "Narrow: Eof at 1 \"needed 1 bytes, 0 left\" (While parsing field 'self_0' in Shape::Narrow at "
            "codec_test.cpp:" + narrow + "), "
            "Empty: Assert at 1 \"tag == 0\"] "
            "(While parsing field 'shape' in Outer at codec_test.cpp:" + shape + ")");

  // A copy is a full, independent value.
  CodecError copy = e;
  EXPECT_EQ(copy.debug(), e.debug());
}

struct Blob {
  std::vector<std::uint8_t> data;
};

// The first write appends 1,2 after 0x99, leaving the writer at 2. The second is refused at that
// position and appends nothing, so out is unchanged by it.
TEST(Checked, RefusesToWriteWhatBreaksTheAssertion) {
  constexpr auto blob = checked(record<Blob>("Blob", field("data", &Blob::data, bytes())),
                                [](const Blob& b) { return b.data.size() <= 2; },
                                "assertion failed: `data.len() <= 2`");
  std::vector<std::uint8_t> out = {0x99};
  Writer w(out);
  ASSERT_TRUE(blob.write(w, Blob{{1, 2}}).ok());
  auto refused = blob.write(w, Blob{{1, 2, 3}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), CodecError::Kind::Assert);
  EXPECT_EQ(refused.error().pos(), 2u);
  EXPECT_EQ(refused.error().message(), "assertion failed: `data.len() <= 2`");
  EXPECT_EQ(out, (Bytes8{0x99, 1, 2}));
}

// Contexts are kept in the order added, innermost first; debug escapes quotes in the message and
// joins contexts with "; ".
TEST(CodecError, ContextsRenderInnermostFirst) {
  auto e = CodecError::assertion(5, "say \"why\"");
  e.add_context("inner", std::source_location::current());
  e.add_context("outer", std::source_location::current());
  ASSERT_EQ(e.contexts().size(), 2u);
  EXPECT_EQ(e.contexts()[0].text, "inner");
  const std::string line = std::to_string(e.contexts()[0].where.line());
  const std::string line2 = std::to_string(e.contexts()[1].where.line());
  EXPECT_EQ(debug(e), "Assert at 5 \"say \\\"why\\\"\" (inner at codec_test.cpp:" + line +
                          "; outer at codec_test.cpp:" + line2 + ")");
}

}  // namespace
}  // namespace vor::proto

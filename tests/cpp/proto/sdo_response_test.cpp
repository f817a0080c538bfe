/*
 * Tests decoding of eight-byte SDO response frames into SdoResponse, and the text form of the
 * result. decode picks one of five alternatives, each guarded by a value of cmd & S_MASK. When
 * none accepts, the NoVariant error holds each alternative's own error in the order of kVariants.
 * Fixed cases pin the renderings and accessors, and expect_failure checks the shape of such
 * errors. expect_decodes_as_specified works out the expected result from the raw bytes, so all 256
 * command bytes and many random frames can be checked against it.
 */
#include "proto/sdo.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vor::proto {
namespace {

using Frame = std::array<std::uint8_t, 8>;
using Bytes = std::vector<std::uint8_t>;

// Guard messages in alternative order, paired with kVariants by index: Download needs S_3,
// DownloadSegment S_1, Upload S_2, UploadSegment S_0 and Abort S_4.
const char* const kGuards[] = {
    "assertion failed: `cmd & Flags :: S_MASK == Flags :: S_3`",
    "assertion failed: `cmd & Flags :: S_MASK == Flags :: S_1`",
    "assertion failed: `cmd & Flags :: S_MASK == Flags :: S_2`",
    "assertion failed: `cmd & Flags :: S_MASK == Flags :: S_0`",
    "assertion failed: `cmd & Flags :: S_MASK == Flags :: S_4`",
};
const char* const kVariants[] = {"Download", "DownloadSegment", "Upload", "UploadSegment", "Abort"};

std::string frame_text(const Frame& f) { return debug_bytes(f); }

// Renders a decode result either way, so one string comparison covers both success and failure;
// errors get an "error: " prefix.
std::string decoded(const Frame& f) {
  auto r = decode(f);
  return r.ok() ? debug(r.value()) : "error: " + r.error().debug();
}

// Line numbers of the descriptions are not what these tests are about.
std::string without_lines(std::string text) {
  // Only the digits after sdo.cpp: are replaced, so the rest of the text is still compared
  // exactly.
  return std::regex_replace(text, std::regex(R"(sdo\.cpp:[0-9]+)"), "sdo.cpp:N");
}

TEST(SdoResponse, DecodesAndRenders) {
  struct Case {
    Frame frame;
    const char* rendering;
  };
  // In expedited uploads N counts unused data bytes, so 0x47 (N_1) keeps three of the four bytes
  // and 0x4F (N_3) keeps one. In segments a three-bit count of unused bytes sits in bits 1 to 3:
  // 0x09 leaves 7 - 4 = 3 bytes and 0x0F leaves none. Size(266) is 0A 01 read low byte first.
  const Case cases[] = {
      {{0x80, 0x00, 0x10, 0x01, 0x00, 0x00, 0x02, 0x06},
       "SdoResponse { cmd: Flags(S_4), resp: Abort(AbortResponse { index: 4096, subindex: 1, "
       "reason: ObjectDoesNotExistInObjectDictionary }) }"},
      {{0x60, 0x00, 0x20, 0x00, 0x0A, 0x00, 0x00, 0x00},
       "SdoResponse { cmd: Flags(S_3), resp: Download(DownloadResponse { index: 8192, subindex: 0, "
       "size: 10 }) }"},
      // The s bit plays no part in a download response.
      {{0x61, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00},
       "SdoResponse { cmd: Flags(S_3 | SIZE_SPECIFIED), resp: Download(DownloadResponse { index: "
       "8192, subindex: 0, size: 0 }) }"},
      {{0x43, 0x00, 0x20, 0x01, 0x11, 0x12, 0x13, 0x14},
       "SdoResponse { cmd: Flags(S_2 | EXPEDITED | SIZE_SPECIFIED), resp: Upload(UploadResponse { "
       "index: 8192, subindex: 1, data: DataExpedited([17, 18, 19, 20]) }) }"},
      {{0x47, 0x00, 0x20, 0x01, 0x11, 0x12, 0x13, 0x14},
       "SdoResponse { cmd: Flags(S_2 | EXPEDITED | SIZE_SPECIFIED | N_1), resp: Upload(UploadResponse "
       "{ index: 8192, subindex: 1, data: DataExpedited([17, 18, 19]) }) }"},
      {{0x4B, 0x00, 0x20, 0x01, 0x11, 0x12, 0x13, 0x14},
       "SdoResponse { cmd: Flags(S_2 | EXPEDITED | SIZE_SPECIFIED | N_2), resp: Upload(UploadResponse "
       "{ index: 8192, subindex: 1, data: DataExpedited([17, 18]) }) }"},
      {{0x4F, 0x00, 0x20, 0x01, 0x11, 0x12, 0x13, 0x14},
       "SdoResponse { cmd: Flags(S_2 | EXPEDITED | SIZE_SPECIFIED | N_3), resp: Upload(UploadResponse "
       "{ index: 8192, subindex: 1, data: DataExpedited([17]) }) }"},
      {{0x41, 0x00, 0x20, 0x01, 0x0A, 0x01, 0x00, 0x00},
       "SdoResponse { cmd: Flags(S_2 | SIZE_SPECIFIED), resp: Upload(UploadResponse { index: 8192, "
       "subindex: 1, data: Size(266) }) }"},
      {{0x42, 0x00, 0x20, 0x01, 0xDE, 0xAD, 0xBE, 0xEF},
       "SdoResponse { cmd: Flags(S_2 | EXPEDITED), resp: Upload(UploadResponse { index: 8192, "
       "subindex: 1, data: ExpeditedWithoutSize }) }"},
      {{0x40, 0x00, 0x20, 0x01, 0xDE, 0xAD, 0xBE, 0xEF},
       "SdoResponse { cmd: Flags(S_2), resp: Upload(UploadResponse { index: 8192, subindex: 1, data: "
       "E0S0NotSupported }) }"},
      {{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07},
       "SdoResponse { cmd: Flags(0x0), resp: UploadSegment(SegmentData { data: [1, 2, 3, 4, 5, 6, 7] "
       "}) }"},
      {{0x09, 0x01, 0x02, 0x03, 0x00, 0x00, 0x00, 0x00},
       "SdoResponse { cmd: Flags(SIZE_SPECIFIED | N_2), resp: UploadSegment(SegmentData { data: [1, "
       "2, 3] }) }"},
      {{0x0F, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07},
       "SdoResponse { cmd: Flags(EXPEDITED | SIZE_SPECIFIED | N_3), resp: UploadSegment(SegmentData { "
       "data: [] }) }"},
      {{0x1F, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07},
       "SdoResponse { cmd: Flags(TOGGLE_BIT | EXPEDITED | SIZE_SPECIFIED | N_3), resp: "
       "UploadSegment(SegmentData { data: [] }) }"},
      // The toggle shows in cmd but does not change the payload.
      {{0x10, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07},
       "SdoResponse { cmd: Flags(TOGGLE_BIT), resp: UploadSegment(SegmentData { data: [1, 2, 3, 4, "
       "5, 6, 7] }) }"},
      {{0x20, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47},
       "SdoResponse { cmd: Flags(S_1), resp: DownloadSegment(SegmentData { data: [65, 66, 67, 68, 69, "
       "70, 71] }) }"},
      {{0x30, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47},
       "SdoResponse { cmd: Flags(TOGGLE_BIT | S_1), resp: DownloadSegment(SegmentData { data: [65, "
       "66, 67, 68, 69, 70, 71] }) }"},
      // A 5-byte frame arrives zero-filled.
      {{0x4F, 0x00, 0x20, 0x01, 0x2A, 0x00, 0x00, 0x00},
       "SdoResponse { cmd: Flags(S_2 | EXPEDITED | SIZE_SPECIFIED | N_3), resp: Upload(UploadResponse "
       "{ index: 8192, subindex: 1, data: DataExpedited([42]) }) }"},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded(c.frame), c.rendering) << frame_text(c.frame);
}

TEST(SdoResponse, AccessorsMatchTheAlternative) {
  auto upload = decode({0x43, 0x00, 0x20, 0x01, 0x11, 0x12, 0x13, 0x14});
  ASSERT_TRUE(upload.ok());
  const ResponseData& resp = upload.value().resp;
  EXPECT_EQ(resp.kind(), ResponseData::Kind::Upload);
  // Each accessor returns a pointer to its own alternative, or nullptr when the frame decoded to
  // another one.
  ASSERT_NE(resp.upload(), nullptr);
  EXPECT_EQ(resp.download(), nullptr);
  EXPECT_EQ(resp.abort(), nullptr);
  EXPECT_EQ(resp.upload()->data.kind(), UploadResponseData::Kind::DataExpedited);
  ASSERT_NE(resp.upload()->data.data_expedited(), nullptr);
  EXPECT_EQ(*resp.upload()->data.data_expedited(), (Bytes{0x11, 0x12, 0x13, 0x14}));
  EXPECT_EQ(resp.upload()->data.size(), nullptr);

  // Both segment alternatives carry SegmentData; the accessors keep them apart.
  auto up = decode({0x00, 1, 2, 3, 4, 5, 6, 7});
  auto down = decode({0x20, 1, 2, 3, 4, 5, 6, 7});
  ASSERT_TRUE(up.ok() && down.ok());
  EXPECT_NE(up.value().resp.upload_segment(), nullptr);
  EXPECT_EQ(up.value().resp.download_segment(), nullptr);
  EXPECT_NE(down.value().resp.download_segment(), nullptr);
  EXPECT_EQ(down.value().resp.upload_segment(), nullptr);

  auto abort = decode({0x80, 0x00, 0x10, 0x01, 0x00, 0x00, 0x02, 0x06});
  ASSERT_TRUE(abort.ok());
  ASSERT_NE(abort.value().resp.abort(), nullptr);
  EXPECT_EQ(abort.value().resp.abort()->reason, AbortCode::ObjectDoesNotExistInObjectDictionary);
}

TEST(SdoResponse, RendersEachPartAlone) {
  EXPECT_EQ(debug(DownloadResponse{0x1017, 2, 5}),
            "DownloadResponse { index: 4119, subindex: 2, size: 5 }");
  EXPECT_EQ(debug(SegmentData{{9}}), "SegmentData { data: [9] }");
  // std::in_place_index picks the alternative by position: 3 in UploadResponseData is
  // E0S0NotSupported, and 1 in ResponseData is DownloadSegment, matching kVariants.
  EXPECT_EQ(debug(UploadResponseData{std::in_place_index<3>}), "E0S0NotSupported");
  EXPECT_EQ(debug(UploadResponse{1, 2, UploadResponseData{std::uint32_t{7}}}),
            "UploadResponse { index: 1, subindex: 2, data: Size(7) }");
  EXPECT_EQ(debug(AbortResponse{1, 2, AbortCode::GeneralError}),
            "AbortResponse { index: 1, subindex: 2, reason: GeneralError }");
  EXPECT_EQ(debug(ResponseData{std::in_place_index<1>, SegmentData{}}),
            "DownloadSegment(SegmentData { data: [] })");
}

// Checks a failed decode against what it must carry: the five alternatives in order, the
// first four refused by their guards, the last either refused too (abort_code empty) or
// failing on an unknown abort code.
void expect_failure(const CodecError& e, std::optional<std::uint32_t> abort_code,
                    const std::string& frame) {
  // Tags every failure below with the frame text, since the callers loop over many frames.
  SCOPED_TRACE(frame);
  EXPECT_EQ(e.kind(), CodecError::Kind::NoVariant);
  // The outer error sits at 1, just after the command byte, where the resp field starts.
  EXPECT_EQ(e.pos(), 1u);
  ASSERT_EQ(e.contexts().size(), 1u);
  EXPECT_EQ(e.contexts()[0].text, "While parsing field 'resp' in SdoResponse");
  ASSERT_EQ(e.variants().size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    const auto& [name, failure] = e.variants()[i];
    EXPECT_EQ(name, kVariants[i]);
    if (i == 4 && abort_code) {
      EXPECT_EQ(failure.kind(), CodecError::Kind::NoVariant);
      // An unknown abort code fails at 4, the start of the code after cmd, index and subindex; its
      // two contexts run innermost first.
      EXPECT_EQ(failure.pos(), 4u);
      EXPECT_EQ(failure.message(), "Unexpected value for enum: " + std::to_string(*abort_code));
      ASSERT_EQ(failure.contexts().size(), 2u);
      EXPECT_EQ(failure.contexts()[0].text, "While parsing field 'reason' in AbortResponse");
      EXPECT_EQ(failure.contexts()[1].text, "While parsing field 'self_0' in ResponseData::Abort");
    } else {
      EXPECT_EQ(failure.kind(), CodecError::Kind::Assert);
      EXPECT_EQ(failure.pos(), 1u);
      EXPECT_EQ(failure.message(), kGuards[i]);
      EXPECT_TRUE(failure.contexts().empty());
    }
  }
}

TEST(SdoResponse, UnknownSpecifiersFail) {
  // Specifiers 5, 6 and 7 (0xA0, 0xC0 and 0xE0, plus 0xBF and 0xFF with other bits set) match none
  // of the five guards, so even Abort is refused at its guard.
  for (std::uint8_t cmd : {0xA0, 0xC0, 0xE0, 0xBF, 0xFF}) {
    const Frame f = {cmd, 0x00, 0x10, 0x01, 0x00, 0x00, 0x02, 0x06};
    auto r = decode(f);
    ASSERT_FALSE(r.ok()) << frame_text(f);
    expect_failure(r.error(), std::nullopt, frame_text(f));
  }
}

TEST(SdoResponse, UnknownAbortCodesFail) {
  struct Case {
    Frame frame;
    std::uint32_t code;
  };
  // The expected code is the little-endian tail: 23 00 0A 06 is 0x060A0023, which is 101318691.
  const Case cases[] = {
      {{0x80, 0x00, 0x10, 0x01, 0x23, 0x00, 0x0A, 0x06}, 101318691},
      // An abort frame of 4 data bytes, zero-filled.
      {{0x80, 0x00, 0x10, 0x01, 0x00, 0x00, 0x00, 0x00}, 0},
  };
  for (const auto& c : cases) {
    auto r = decode(c.frame);
    ASSERT_FALSE(r.ok()) << frame_text(c.frame);
    expect_failure(r.error(), c.code, frame_text(c.frame));
  }
}

TEST(SdoResponse, FailureRendersOnOneLine) {
  auto r = decode({0x80, 0x00, 0x10, 0x01, 0x23, 0x00, 0x0A, 0x06});
  ASSERT_FALSE(r.ok());
  const std::string text = r.error().debug();
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // The rendering nests each alternative's error in brackets and lists contexts in parentheses,
  // innermost first.
  EXPECT_EQ(without_lines(text),
            "NoVariant at 1 ["
            "Download: Assert at 1 \"assertion failed: `cmd & Flags :: S_MASK == Flags :: S_3`\", "
            "DownloadSegment: Assert at 1 \"assertion failed: `cmd & Flags :: S_MASK == Flags :: S_1`\", "
            "Upload: Assert at 1 \"assertion failed: `cmd & Flags :: S_MASK == Flags :: S_2`\", "
            "UploadSegment: Assert at 1 \"assertion failed: `cmd & Flags :: S_MASK == Flags :: S_0`\", "
            "Abort: NoVariant at 4 \"Unexpected value for enum: 101318691\" "
            "(While parsing field 'reason' in AbortResponse at sdo.cpp:N; "
            "While parsing field 'self_0' in ResponseData::Abort at sdo.cpp:N)] "
            "(While parsing field 'resp' in SdoResponse at sdo.cpp:N)");

  // Each context points at a distinct declaration.
  const auto& abort = r.error().variants()[4].error;
  // The line numbers are checked rather than matched: the first must be nonzero, and neighbouring
  // contexts must differ.
  const unsigned reason = abort.contexts()[0].where.line();
  const unsigned self_0 = abort.contexts()[1].where.line();
  const unsigned resp = r.error().contexts()[0].where.line();
  EXPECT_GT(reason, 0u);
  EXPECT_NE(reason, self_0);
  EXPECT_NE(self_0, resp);
  EXPECT_NE(std::string(abort.contexts()[0].where.file_name()).find("sdo.cpp"), std::string::npos);
}

// What the frame must decode to, worked out from the bytes alone, checked against decode.
void expect_decodes_as_specified(const Frame& f) {
  const std::string where = frame_text(f);
  auto r = decode(f);
  const std::uint8_t cmd = f[0];
  // The index is read low byte first; the bytes promote to int before shifting, so f[2] << 8
  // cannot overflow.
  const std::uint16_t index = f[1] | f[2] << 8;
  const std::uint8_t subindex = f[3];
  // f[7] is cast to uint32_t before the 24-bit shift, so a byte of 0x80 or more does not shift
  // into the sign bit of an int.
  const std::uint32_t tail = f[4] | f[5] << 8 | f[6] << 16 | std::uint32_t(f[7]) << 24;
  // Segment length is 7 minus the three-bit count in bits 1 to 3: 0x09 gives (0x09 >> 1) & 7 = 4,
  // which keeps f[1] to f[3].
  const Bytes segment(f.begin() + 1, f.begin() + 1 + (7 - ((cmd >> 1) & 7)));

  // The switch follows the specifier in the top three bits: 0x00 is upload segment, 0x20 download
  // segment, 0x40 upload, 0x60 download and 0x80 abort, and anything else must fail.
  switch (cmd & 0xE0) {
    case 0x00:
    case 0x20: {
      ASSERT_TRUE(r.ok()) << where << r.error().debug();
      const SegmentData* s = (cmd & 0xE0) == 0 ? r.value().resp.upload_segment()
                                               : r.value().resp.download_segment();
      ASSERT_NE(s, nullptr) << where;
      EXPECT_EQ(s->data, segment) << where;
      break;
    }
    case 0x40: {
      ASSERT_TRUE(r.ok()) << where << r.error().debug();
      const UploadResponse* u = r.value().resp.upload();
      ASSERT_NE(u, nullptr) << where;
      EXPECT_EQ(u->index, index);
      EXPECT_EQ(u->subindex, subindex);
      const bool e = cmd & 0x02, s = cmd & 0x01;
      using K = UploadResponseData::Kind;
      // e and s choose the upload form: s alone gives a size in the tail, e alone gives no size,
      // both give expedited data, and neither gives E0S0NotSupported.
      const K kind = !e && s ? K::Size : e && !s ? K::ExpeditedWithoutSize
                               : e && s        ? K::DataExpedited
                                               : K::E0S0NotSupported;
      EXPECT_EQ(u->data.kind(), kind) << where;
      if (kind == K::Size) EXPECT_EQ(*u->data.size(), tail) << where;
      // Expedited data runs from f[4] up to 8 minus the two-bit N, so N = 1 keeps f[4] to f[6].
      if (kind == K::DataExpedited)
        EXPECT_EQ(*u->data.data_expedited(), Bytes(f.begin() + 4, f.begin() + 8 - ((cmd >> 2) & 3)))
            << where;
      break;
    }
    case 0x60: {
      ASSERT_TRUE(r.ok()) << where << r.error().debug();
      const DownloadResponse* d = r.value().resp.download();
      ASSERT_NE(d, nullptr) << where;
      EXPECT_EQ(d->index, index);
      EXPECT_EQ(d->subindex, subindex);
      EXPECT_EQ(d->size, tail);
      break;
    }
    case 0x80: {
      bool known = false;
      // An abort frame decodes only if its tail equals some code in all_abort_codes(); otherwise
      // the failure must name the tail's value.
      for (AbortCode c : all_abort_codes()) known |= static_cast<std::uint32_t>(c) == tail;
      if (known) {
        ASSERT_TRUE(r.ok()) << where << r.error().debug();
        const AbortResponse* a = r.value().resp.abort();
        ASSERT_NE(a, nullptr) << where;
        EXPECT_EQ(a->index, index);
        EXPECT_EQ(a->subindex, subindex);
        EXPECT_EQ(static_cast<std::uint32_t>(a->reason), tail);
      } else {
        ASSERT_FALSE(r.ok()) << where;
        expect_failure(r.error(), tail, where);
      }
      break;
    }
    default:
      ASSERT_FALSE(r.ok()) << where;
      expect_failure(r.error(), std::nullopt, where);
  }
  if (r.ok()) {
    // Whichever alternative was chosen, the command byte comes back unchanged, with its toggle and
    // count bits.
    EXPECT_EQ(r.value().cmd.bits(), cmd) << where;
    EXPECT_FALSE(debug(r.value()).empty());
  }
}

TEST(SdoResponse, EveryCommandByteDecodesAsItsSpecifierSays) {
  // Zeros, all ones, distinct bytes and three abort-shaped tails; combined with each of the 256
  // command bytes this gives 1536 frames.
  const std::array<std::uint8_t, 7> payloads[] = {
      {0, 0, 0, 0, 0, 0, 0},
      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
      {1, 2, 3, 4, 5, 6, 7},
      {0x00, 0x10, 0x01, 0x00, 0x00, 0x02, 0x06},  // known abort code
      {0x00, 0x10, 0x01, 0x23, 0x00, 0x0A, 0x06},  // unknown abort code
      {0x17, 0x10, 0x02, 0x11, 0x00, 0x09, 0x06},  // known abort code
  };
  for (int cmd = 0; cmd < 256; ++cmd) {
    for (const auto& p : payloads) {
      Frame f;
      f[0] = static_cast<std::uint8_t>(cmd);
      std::copy(p.begin(), p.end(), f.begin() + 1);
      expect_decodes_as_specified(f);
    }
  }
}

TEST(SdoResponse, RandomFramesDecodeAsSpecified) {
  // A fixed seed keeps the 20,000 frames the same on every run.
  std::mt19937_64 rng(0x5D0);
  for (int i = 0; i < 20'000; ++i) {
    Frame f;
    std::uint64_t v = rng();
    // The eight frame bytes come from one 64-bit draw, lowest byte first.
    for (auto& b : f) {
      b = static_cast<std::uint8_t>(v);
      v >>= 8;
    }
    // Half of the abort frames get a real code, or they would almost never decode.
    if ((f[0] & 0xE0) == 0x80 && (i & 1)) {
      auto codes = all_abort_codes();
      auto c = static_cast<std::uint32_t>(codes[rng() % codes.size()]);
      // The chosen code is written into bytes 4 to 7 low byte first, the order decode reads it in.
      for (int k = 0; k < 4; ++k) f[4 + k] = static_cast<std::uint8_t>(c >> (8 * k));
    }
    expect_decodes_as_specified(f);
    // Stops at the first failing frame, so one fault does not flood the output with thousands of
    // reports.
    if (testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace vor::proto

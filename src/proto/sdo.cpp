/*
 * Builds and parses SDO frames through codec tables. The request tables write an SdoRequest as its
 * command byte followed by the payload it holds. The response tables read eight bytes back into an
 * SdoResponse. The command byte is read first and passed to the response variant, whose guards
 * pick the payload from the specifier bits and, for uploads, from the expedited and size bits. The
 * constructors set the command bits and zero-fill data, so encode adds no padding. The debug
 * overloads render through the same tables, while debug(Flags) names the bits with one walk over
 * kFlagNames.
 */
#include "proto/sdo.hpp"

#include <string_view>
#include <utility>

#include "abort.hpp"

namespace vor::proto {

namespace {

// Walk order of the rendering: the declaration order of the constants. The names, their order
// and the form debug(Flags) gives them ("Flags(0x0)", "Flags(S_1 | SIZE_SPECIFIED)") are fixed
// word for word: they reach Python users inside error texts, and callers and tests compare them
// (Flags.RendersTheNamesOfOneWalk, SdoResponse.DecodesAndRenders,
// SdoClient.UploadsAndTheirWrongAnswers).
constexpr std::pair<std::string_view, Flags> kFlagNames[] = {
    {"TOGGLE_BIT", Flags::TOGGLE_BIT},
    {"S_3", Flags::S_3},
    {"S_5", Flags::S_5},
    {"S_6", Flags::S_6},
    {"S_0", Flags::S_0},
    {"S_1", Flags::S_1},
    {"S_2", Flags::S_2},
    {"S_4", Flags::S_4},
    {"S_MASK", Flags::S_MASK},
    {"EXPEDITED", Flags::EXPEDITED},
    {"SIZE_SPECIFIED", Flags::SIZE_SPECIFIED},
    {"CONTINUE", Flags::CONTINUE},
    {"N_3", Flags::N_3},
    {"N_0", Flags::N_0},
    {"N_1", Flags::N_1},
    {"N_2", Flags::N_2},
    {"N_MASK", Flags::N_MASK},
    {"N8_3", Flags::N8_3},
    {"N8_6", Flags::N8_6},
    {"N8_0", Flags::N8_0},
    {"N8_1", Flags::N8_1},
    {"N8_2", Flags::N8_2},
    {"N8_4", Flags::N8_4},
    {"N8_5", Flags::N8_5},
    {"N8_MASK", Flags::N8_MASK},
};

// The frame tables. The responses' type, field and variant names (they make the renderings
// and the decoder's context texts), the ResponseData guard texts (their odd spacing
// "cmd & Flags :: S_MASK" included) and the two length assertions of the requests are fixed
// word for word: they reach Python users in error texts, and callers and tests compare them
// (SdoResponse.DecodesAndRenders, SdoResponse.RendersEachPartAlone,
// SdoResponse.FailureRendersOnOneLine, SdoRequest.EncodeRefusesOversizedPayloads,
// SdoClient.UndecodableAnswersAreRetriedThenFailWithCodec).
namespace wire {

using namespace codec;

// ---- requests ----

constexpr auto initiate_upload = record<InitiateUpload>(
    "InitiateUpload",
    field("index", &InitiateUpload::index, u16le),
    field("subindex", &InitiateUpload::subindex, u8),
    field("reserved", &InitiateUpload::reserved, array<4>));

// The non-expedited initiate carries the length of the whole download as a little-endian 32-bit
// size after index and subindex.
constexpr auto initiate_download = record<InitiateDownload>(
    "InitiateDownload",
    field("index", &InitiateDownload::index, u16le),
    field("subindex", &InitiateDownload::subindex, u8),
    field("size", &InitiateDownload::size, u32le));

// The check makes encode fail with the text below when data exceeds 4 bytes.
// initiate_download_expedited already refuses such data, so only requests filled in by hand can
// reach this failure.
constexpr auto initiate_download_expedited = checked(
    record<InitiateDownloadExpedited>(
        "InitiateDownloadExpedited",
        field("index", &InitiateDownloadExpedited::index, u16le),
        field("subindex", &InitiateDownloadExpedited::subindex, u8),
        field("data", &InitiateDownloadExpedited::data, bytes())),
    [](const InitiateDownloadExpedited& v) { return v.data.size() <= 4; },
    "assertion failed: `data.len() <= 4`");

constexpr auto upload_segment = record<UploadSegment>(
    "UploadSegment",
    field("reserved", &UploadSegment::reserved, array<7>));

// Same guard for segments at 7 bytes. download_segment refuses longer data before any request
// exists.
constexpr auto download_segment = checked(
    record<DownloadSegment>(
        "DownloadSegment",
        field("data", &DownloadSegment::data, bytes())),
    [](const DownloadSegment& v) { return v.data.size() <= 7; },
    "assertion failed: `data.len() <= 7`");

constexpr auto request_data = variant<RequestData>(
    "RequestData",
    alt("InitiateUpload", initiate_upload),
    alt("InitiateDownload", initiate_download),
    alt("InitiateDownloadExpedited", initiate_download_expedited),
    alt("UploadSegment", upload_segment),
    alt("DownloadSegment", download_segment));

// On write the payload is whichever RequestData alternative is held. It is not chosen from cmd, so
// the caller must keep cmd and req consistent.
constexpr auto sdo_request = record<SdoRequest>(
    "SdoRequest",
    field("cmd", &SdoRequest::cmd, u8),
    field("req", &SdoRequest::req, request_data));

// ---- responses: every payload gets the command byte as its argument ----

constexpr auto specifier_is(Flags s) {
  // Only the top three bits are compared, so cmd 0x41 and 0x4F both select Upload.
  return [s](Flags cmd) { return (cmd & Flags::S_MASK) == s; };
}

constexpr auto e_s_are(bool e, bool s) {
  // The four guards below cover every combination of the two bits, so exactly one
  // UploadResponseData alternative matches any cmd.
  return [e, s](Flags cmd) {
    return cmd.contains(Flags::EXPEDITED) == e && cmd.contains(Flags::SIZE_SPECIFIED) == s;
  };
}

// 7 minus the segment n field: 0 to 7 bytes, never past the frame.
constexpr auto segment_length = [](Flags cmd) { return 7u - ((cmd.bits() >> 1) & 7u); };
// 4 minus the expedited n field: 1 to 4 bytes.
constexpr auto expedited_length = [](Flags cmd) { return 4u - ((cmd.bits() >> 2) & 3u); };

constexpr auto download_response = record<DownloadResponse>(
    "DownloadResponse",
    field("index", &DownloadResponse::index, u16le),
    field("subindex", &DownloadResponse::subindex, u8),
    field("size", &DownloadResponse::size, u32le));

// The length is 7 minus bits 3-1 of cmd. For cmd 0x0B, (0x0B >> 1) & 7 is 5, so 2 data bytes are
// read. For n = 0, all 7 are read.
constexpr auto segment_data = record<SegmentData>(
    "SegmentData",
    field("data", &SegmentData::data, bytes(segment_length)));

// For DataExpedited the length is 4 minus bits 3-2 of cmd. cmd 0x4F has n = 3 and yields 1 byte,
// while 0x43 has n = 0 and yields 4.
constexpr auto upload_response_data = variant<UploadResponseData>(
    "UploadResponseData",
    alt("Size", u32le)
        .when(e_s_are(false, true),
              "assertion failed: `!cmd.contains(Flags :: EXPEDITED) && "
              "cmd.contains(Flags :: SIZE_SPECIFIED)`"),
    alt("ExpeditedWithoutSize", unit)
        .when(e_s_are(true, false),
              "assertion failed: `cmd.contains(Flags :: EXPEDITED) && "
              "!cmd.contains(Flags :: SIZE_SPECIFIED)`"),
    alt("DataExpedited", bytes(expedited_length))
        .when(e_s_are(true, true),
              "assertion failed: `cmd.contains(Flags :: EXPEDITED) && "
              "cmd.contains(Flags :: SIZE_SPECIFIED)`"),
    alt("E0S0NotSupported", unit)
        .when(e_s_are(false, false),
              "assertion failed: `!cmd.contains(Flags :: EXPEDITED) && "
              "!cmd.contains(Flags :: SIZE_SPECIFIED)`"));

constexpr auto upload_response = record<UploadResponse>(
    "UploadResponse",
    field("index", &UploadResponse::index, u16le),
    field("subindex", &UploadResponse::subindex, u8),
    field("data", &UploadResponse::data, upload_response_data));

// The reason is decoded from four little-endian bytes. A value that is no AbortCode makes the
// whole decode fail.
constexpr auto abort_response = record<AbortResponse>(
    "AbortResponse",
    field("index", &AbortResponse::index, u16le),
    field("subindex", &AbortResponse::subindex, u8),
    field("reason", &AbortResponse::reason,
          read_with([](Reader& r, const auto&) { return decode(r, ByteOrder::Little); })));

// Download and upload segment responses share segment_data and differ only by variant index, so
// kind() tells them apart. Specifiers 5, 6 and 7 match no guard, and decoding them fails with that
// guard's context.
constexpr auto response_data = variant<ResponseData>(
    "ResponseData",
    alt("Download", download_response)
        .when(specifier_is(Flags::S_3), "assertion failed: `cmd & Flags :: S_MASK == Flags :: S_3`"),
    alt("DownloadSegment", segment_data)
        .when(specifier_is(Flags::S_1), "assertion failed: `cmd & Flags :: S_MASK == Flags :: S_1`"),
    alt("Upload", upload_response)
        .when(specifier_is(Flags::S_2), "assertion failed: `cmd & Flags :: S_MASK == Flags :: S_2`"),
    alt("UploadSegment", segment_data)
        .when(specifier_is(Flags::S_0), "assertion failed: `cmd & Flags :: S_MASK == Flags :: S_0`"),
    alt("Abort", abort_response)
        .when(specifier_is(Flags::S_4), "assertion failed: `cmd & Flags :: S_MASK == Flags :: S_4`"));

// The args hook hands the already read cmd to response_data so its guards and length functions can
// see it. cmd must therefore stay the first field.
constexpr auto sdo_response = record<SdoResponse>(
    "SdoResponse",
    field("cmd", &SdoResponse::cmd, u8),
    field("resp", &SdoResponse::resp, response_data)
        .args([](const SdoResponse& read_so_far, NoArgs) { return read_so_far.cmd; }));

}  // namespace wire

// Callers check data.size() <= n beforehand, so resize only appends zeros and never truncates.
std::vector<std::uint8_t> zero_filled(std::span<const std::uint8_t> data, std::size_t n) {
  std::vector<std::uint8_t> out(data.begin(), data.end());
  out.resize(n, 0);
  return out;
}

}  // namespace

std::string debug(Flags flags) {
  // This is handled apart because the walk names nothing for zero and would produce "Flags()".
  if (flags.bits() == 0) return "Flags(0x0)";
  std::string out = "Flags(";
  std::uint8_t unclaimed = flags.bits();
  // Trace for 0x23: S_1 is taken, leaving 0x03; then EXPEDITED leaves 0x01; then SIZE_SPECIFIED
  // leaves 0. The result is "Flags(S_1 | EXPEDITED | SIZE_SPECIFIED)".
  for (const auto& [name, value] : kFlagNames) {
    if (unclaimed == 0) break;
    // Zero-valued constants such as S_0 and N_0 are contained in every value but claim no bit, so
    // they are skipped. CONTINUE is never named because SIZE_SPECIFIED claims that bit first.
    if (!flags.contains(value) || (value.bits() & unclaimed) == 0) continue;
    // Once any bit has been claimed, a name has already been written, so the separator goes before
    // each later one.
    if (unclaimed != flags.bits()) out += " | ";
    out += name;
    unclaimed &= static_cast<std::uint8_t>(~value.bits());
  }
  return out + ")";
}

SdoRequest initiate_download(std::uint16_t index, std::uint8_t subindex, std::uint64_t size) {
  // Sizes beyond 32 bits stop the program instead of being truncated into the frame.
  if (size > 0xFFFFFFFFu)
    vor::abort("download of " + std::to_string(size) + " bytes exceeds the 32-bit SDO size");
  return {Flags::S_1 | Flags::SIZE_SPECIFIED,
          InitiateDownload{index, subindex, static_cast<std::uint32_t>(size)}};
}

SdoRequest initiate_download_expedited(std::uint16_t index, std::uint8_t subindex,
                                       std::span<const std::uint8_t> data) {
  // "wrong size" is fixed word for word: it ends the Python task failure of an empty download,
  // and tests compare it (SdoRequest.ConstructorsRefuseWhatTheFrameCannotCarry,
  // SdoClient.EmptyDownloadAbortsBeforeAnyFrame,
  // test_sdo.py::test_empty_download_is_a_task_failure_and_leaves_the_node_usable,
  // test_sdo_bus.py::test_empty_download_fails_before_anything_is_sent).
  if (data.empty() || data.size() > 4) vor::abort("wrong size");
  // With 3 bytes, unused is 1, so the bits are 0x04 and cmd becomes 0x20 | 0x02 | 0x01 | 0x04 =
  // 0x27.
  auto unused = static_cast<std::uint8_t>(4 - data.size());
  return {Flags::S_1 | Flags::EXPEDITED | Flags::SIZE_SPECIFIED |
              Flags(static_cast<std::uint8_t>(unused << 2)),
          InitiateDownloadExpedited{index, subindex, zero_filled(data, 4)}};
}

SdoRequest download_segment(bool toggle, std::span<const std::uint8_t> data) {
  // Past 7 bytes the n field would wrap into the specifier.
  if (data.empty() || data.size() > 7) vor::abort("wrong size");
  // With 5 bytes, unused is 2, giving 0x04. With toggle set, cmd is 0x14, and CONTINUE is left to
  // the caller.
  auto unused = static_cast<std::uint8_t>(7 - data.size());
  Flags cmd = Flags::S_0 | Flags(static_cast<std::uint8_t>(unused << 1));
  if (toggle) cmd |= Flags::TOGGLE_BIT;
  return {cmd, DownloadSegment{zero_filled(data, 7)}};
}

Result<std::vector<std::uint8_t>, CodecError> encode(const SdoRequest& request) {
  std::vector<std::uint8_t> out;
  // Every SDO frame is at most 8 bytes, so one reservation covers the whole write.
  out.reserve(8);
  Writer w(out);
  auto done = wire::sdo_request.write(w, request);
  // The only failures come from the checked request tables, and their error is returned as it is.
  if (!done.ok()) return err(std::move(done).error());
  return out;
}

Result<SdoResponse, CodecError> decode(const std::array<std::uint8_t, 8>& data) {
  // The Reader works over exactly eight bytes, so no short-frame case arises here.
  Reader r(data);
  return wire::sdo_response.read(r);
}

// Each overload renders through its decoding table, so the text uses the same type, field and
// variant names that the decoder's error contexts use.
std::string debug(const SdoResponse& v) { return wire::sdo_response.render(v); }
std::string debug(const ResponseData& v) { return wire::response_data.render(v); }
std::string debug(const DownloadResponse& v) { return wire::download_response.render(v); }
std::string debug(const SegmentData& v) { return wire::segment_data.render(v); }
std::string debug(const UploadResponse& v) { return wire::upload_response.render(v); }
std::string debug(const UploadResponseData& v) { return wire::upload_response_data.render(v); }
std::string debug(const AbortResponse& v) { return wire::abort_response.render(v); }

}  // namespace vor::proto

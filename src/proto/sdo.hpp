#pragma once
// SDO expedited and segmented transfer frames: the command byte, the requests this client
// sends (COB-ID 0x600 + node) and the responses it receives (0x580 + node). Always 8 data
// bytes on the wire, multi-byte fields little-endian.
//
// Shared objects: safe to call from any thread (plain values and pure functions).
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "proto/codec.hpp"
#include "proto/sdo_abort.hpp"
#include "result.hpp"

namespace vor::proto {

// The command byte. Every byte value is a valid Flags value. The constants are declared in
// the order the rendering walks them.
class Flags {
 public:
  constexpr Flags() noexcept = default;
  constexpr explicit Flags(std::uint8_t bits) noexcept : bits_(bits) {}

  constexpr std::uint8_t bits() const noexcept { return bits_; }
  constexpr explicit operator std::uint8_t() const noexcept { return bits_; }

  friend constexpr Flags operator|(Flags a, Flags b) noexcept { return Flags(a.bits_ | b.bits_); }
  friend constexpr Flags operator&(Flags a, Flags b) noexcept { return Flags(a.bits_ & b.bits_); }
  constexpr Flags& operator|=(Flags o) noexcept { return *this = *this | o; }
  friend constexpr bool operator==(Flags, Flags) noexcept = default;
  // Every bit of f is set.
  constexpr bool contains(Flags f) const noexcept { return (bits_ & f.bits_) == f.bits_; }

  static const Flags TOGGLE_BIT;
  static const Flags S_3;
  static const Flags S_5;
  static const Flags S_6;
  static const Flags S_0;
  static const Flags S_1;
  static const Flags S_2;
  static const Flags S_4;
  static const Flags S_MASK;
  static const Flags EXPEDITED;
  static const Flags SIZE_SPECIFIED;
  static const Flags CONTINUE;  // same bit as SIZE_SPECIFIED, in segment frames
  static const Flags N_3;       // N_: unused bytes of an expedited frame, bits 3-2
  static const Flags N_0;
  static const Flags N_1;
  static const Flags N_2;
  static const Flags N_MASK;
  static const Flags N8_3;  // N8_: unused bytes of a segment frame, bits 3-1
  static const Flags N8_6;
  static const Flags N8_0;
  static const Flags N8_1;
  static const Flags N8_2;
  static const Flags N8_4;
  static const Flags N8_5;
  static const Flags N8_MASK;

 private:
  std::uint8_t bits_ = 0;
};

inline constexpr Flags Flags::TOGGLE_BIT{0x10};
inline constexpr Flags Flags::S_3{0x60};
inline constexpr Flags Flags::S_5{0xA0};
inline constexpr Flags Flags::S_6{0xC0};
inline constexpr Flags Flags::S_0{0x00};
inline constexpr Flags Flags::S_1{0x20};
inline constexpr Flags Flags::S_2{0x40};
inline constexpr Flags Flags::S_4{0x80};
inline constexpr Flags Flags::S_MASK{0xE0};
inline constexpr Flags Flags::EXPEDITED{0x02};
inline constexpr Flags Flags::SIZE_SPECIFIED{0x01};
inline constexpr Flags Flags::CONTINUE{0x01};
inline constexpr Flags Flags::N_3{0x0C};
inline constexpr Flags Flags::N_0{0x00};
inline constexpr Flags Flags::N_1{0x04};
inline constexpr Flags Flags::N_2{0x08};
inline constexpr Flags Flags::N_MASK{0x0C};
inline constexpr Flags Flags::N8_3{0x06};
inline constexpr Flags Flags::N8_6{0x0C};
inline constexpr Flags Flags::N8_0{0x00};
inline constexpr Flags Flags::N8_1{0x02};
inline constexpr Flags Flags::N8_2{0x04};
inline constexpr Flags Flags::N8_4{0x08};
inline constexpr Flags Flags::N8_5{0x0A};
inline constexpr Flags Flags::N8_MASK{0x0E};

// "Flags(0x0)", or the names picked by one walk over the constants in declaration order:
// a name is taken when all its bits are set and one of them is not yet named, so 0xE0 is
// "Flags(S_3 | S_5)" and neither S_MASK nor S_1.
std::string debug(Flags flags);

// ---- requests ----

struct InitiateUpload {
  std::uint16_t index = 0;
  std::uint8_t subindex = 0;
  std::array<std::uint8_t, 4> reserved{};
};

struct InitiateDownload {
  std::uint16_t index = 0;
  std::uint8_t subindex = 0;
  std::uint32_t size = 0;  // bytes the whole download carries
};

struct InitiateDownloadExpedited {
  std::uint16_t index = 0;
  std::uint8_t subindex = 0;
  std::vector<std::uint8_t> data;  // at most 4 bytes; encode writes it as it stands
};

struct UploadSegment {
  std::array<std::uint8_t, 7> reserved{};
};

struct DownloadSegment {
  std::vector<std::uint8_t> data;  // at most 7 bytes; encode writes it as it stands
};

using RequestData = std::variant<InitiateUpload, InitiateDownload, InitiateDownloadExpedited,
                                 UploadSegment, DownloadSegment>;

// The upload requests are filled in directly:
//   SdoRequest{Flags::S_2, InitiateUpload{index, subindex}}
//   SdoRequest{Flags::S_3 | (toggle ? Flags::TOGGLE_BIT : Flags()), UploadSegment{}}
struct SdoRequest {
  Flags cmd;
  RequestData req;
};

// cmd 0x21. Aborts when size does not fit in 32 bits.
SdoRequest initiate_download(std::uint16_t index, std::uint8_t subindex, std::uint64_t size);

// cmd 0x23 | (4 - n) << 2, data zero-filled to 4 bytes. Aborts with "wrong size" unless
// 1 <= data.size() <= 4.
SdoRequest initiate_download_expedited(std::uint16_t index, std::uint8_t subindex,
                                       std::span<const std::uint8_t> data);

// cmd (7 - n) << 1, with TOGGLE_BIT when toggle is set; data zero-filled to 7 bytes. The last
// segment of a download needs CONTINUE or-ed into cmd by the caller. Aborts with "wrong size"
// unless 1 <= data.size() <= 7.
SdoRequest download_segment(bool toggle, std::span<const std::uint8_t> data);

// cmd, then the payload's fields. Adds no padding: the constructors already fill data to full
// length. Fails only on an expedited payload over 4 bytes or a segment over 7.
Result<std::vector<std::uint8_t>, CodecError> encode(const SdoRequest& request);

// ---- responses ----

struct DownloadResponse {
  std::uint16_t index = 0;
  std::uint8_t subindex = 0;
  std::uint32_t size = 0;  // whatever the node put into bytes 4-7
};

struct SegmentData {
  std::vector<std::uint8_t> data;  // 0 to 7 bytes
};

// e is EXPEDITED, s is SIZE_SPECIFIED.
struct UploadResponseData : std::variant<std::uint32_t,               // Size: e=0 s=1
                                         std::monostate,              // ExpeditedWithoutSize: e=1 s=0
                                         std::vector<std::uint8_t>,   // DataExpedited: e=1 s=1
                                         std::monostate> {            // E0S0NotSupported: e=0 s=0
  enum class Kind : std::uint8_t { Size, ExpeditedWithoutSize, DataExpedited, E0S0NotSupported };

  using variant::variant;

  Kind kind() const noexcept { return static_cast<Kind>(index()); }
  // nullptr unless that alternative.
  const std::uint32_t* size() const noexcept { return std::get_if<0>(this); }
  const std::vector<std::uint8_t>* data_expedited() const noexcept { return std::get_if<2>(this); }
};

struct UploadResponse {
  std::uint16_t index = 0;
  std::uint8_t subindex = 0;
  UploadResponseData data;
};

struct AbortResponse {
  std::uint16_t index = 0;
  std::uint8_t subindex = 0;
  AbortCode reason{};
};

// The specifier field of cmd (cmd & S_MASK) selects the alternative: S_3 Download, S_1
// DownloadSegment, S_2 Upload, S_0 UploadSegment, S_4 Abort.
struct ResponseData : std::variant<DownloadResponse, SegmentData, UploadResponse, SegmentData,
                                   AbortResponse> {
  enum class Kind : std::uint8_t { Download, DownloadSegment, Upload, UploadSegment, Abort };

  using variant::variant;

  Kind kind() const noexcept { return static_cast<Kind>(index()); }
  // nullptr unless that alternative.
  const DownloadResponse* download() const noexcept { return std::get_if<0>(this); }
  const SegmentData* download_segment() const noexcept { return std::get_if<1>(this); }
  const UploadResponse* upload() const noexcept { return std::get_if<2>(this); }
  const SegmentData* upload_segment() const noexcept { return std::get_if<3>(this); }
  const AbortResponse* abort() const noexcept { return std::get_if<4>(this); }
};

struct SdoResponse {
  Flags cmd;  // all eight bits as received
  ResponseData resp;
};

// A frame shorter than 8 bytes arrives zero-filled and decodes as such. Fails for specifiers
// 5, 6 and 7 and for an abort frame whose code is no AbortCode; nothing else fails.
Result<SdoResponse, CodecError> decode(const std::array<std::uint8_t, 8>& data);

// One line each, e.g. "SdoResponse { cmd: Flags(S_4), resp: Abort(AbortResponse { index:
// 4096, subindex: 1, reason: ObjectDoesNotExistInObjectDictionary }) }".
std::string debug(const SdoResponse& v);
std::string debug(const ResponseData& v);
std::string debug(const DownloadResponse& v);
std::string debug(const SegmentData& v);
std::string debug(const UploadResponse& v);
std::string debug(const UploadResponseData& v);
std::string debug(const AbortResponse& v);

}  // namespace vor::proto

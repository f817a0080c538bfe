// libFuzzer target for the SDO codecs. The first 8 input bytes are a received frame
// (zero-filled when shorter, as a short CAN frame arrives); the rest feeds the abort-code
// reader and a hand-made download segment. Beyond not crashing, it checks what the SDO
// client relies on: the specifier alone decides success, lengths stay inside the frame,
// errors render on one line, readers end where they should.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "proto/sdo.hpp"
#include "proto/sdo_abort.hpp"

namespace {

using namespace vor::proto;

void require(bool ok) {
  if (!ok) __builtin_trap();
}

bool known_abort_code(std::uint32_t v) {
  for (AbortCode c : all_abort_codes())
    if (static_cast<std::uint32_t>(c) == v) return true;
  return false;
}

void check_frame(const std::array<std::uint8_t, 8>& f) {
  auto r = decode(f);
  const unsigned specifier = f[0] & 0xE0;
  const std::uint32_t tail = f[4] | f[5] << 8 | f[6] << 16 | std::uint32_t(f[7]) << 24;
  if (!r.ok()) {
    const CodecError& e = r.error();
    require(specifier >= 0xA0 || (specifier == 0x80 && !known_abort_code(tail)));
    require(e.kind() == CodecError::Kind::NoVariant && e.pos() == 1);
    require(e.variants().size() == 5 && e.contexts().size() == 1);
    const std::string text = e.debug();
    require(text.find('\n') == std::string::npos);
    require((text.find("Unexpected value for enum: ") != std::string::npos) == (specifier == 0x80));
    return;
  }
  const SdoResponse& s = r.value();
  require(s.cmd.bits() == f[0]);
  using K = ResponseData::Kind;
  switch (s.resp.kind()) {
    case K::Download: require(specifier == 0x60); break;
    case K::DownloadSegment:
      require(specifier == 0x20);
      require(s.resp.download_segment()->data.size() == 7u - ((f[0] >> 1) & 7u));
      break;
    case K::Upload: {
      require(specifier == 0x40);
      const auto* expedited = s.resp.upload()->data.data_expedited();
      if (expedited) require(expedited->size() == 4u - ((f[0] >> 2) & 3u));
      break;
    }
    case K::UploadSegment:
      require(specifier == 0x00);
      require(s.resp.upload_segment()->data.size() == 7u - ((f[0] >> 1) & 7u));
      break;
    case K::Abort: require(specifier == 0x80 && known_abort_code(tail)); break;
  }
  require(debug(s).rfind("SdoResponse { cmd: Flags(", 0) == 0);
}

void check_abort_reader(const std::uint8_t* data, std::size_t size) {
  for (ByteOrder order : {ByteOrder::Little, ByteOrder::Big}) {
    Reader r({data, size});
    auto code = decode(r, order);
    if (code.ok()) {
      require(r.pos() == 4);
      require(!debug(code.value()).empty());
    } else {
      require(r.pos() == 0);
      require((code.error().kind() == CodecError::Kind::Eof) == (size < 4));
    }
  }
}

void check_segment_encode(const std::uint8_t* data, std::size_t size) {
  const std::size_t n = std::min<std::size_t>(size, 9);
  SdoRequest req{Flags(data[0]), DownloadSegment{{data, data + n}}};
  auto bytes = encode(req);
  require(bytes.ok() == (n <= 7));
  if (bytes.ok()) {
    require(bytes.value().size() == 1 + n);
    require(bytes.value()[0] == data[0]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::array<std::uint8_t, 8> frame{};
  std::memcpy(frame.data(), data, std::min<std::size_t>(size, frame.size()));
  check_frame(frame);
  if (size > 8) {
    check_abort_reader(data + 8, size - 8);
    check_segment_encode(data + 8, size - 8);
  }
  return 0;
}

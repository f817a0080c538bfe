#include "error.hpp"

#include "debug.hpp"

namespace vor {

std::string debug_os_error(const std::error_code& ec) {
  return "Os { code: " + std::to_string(ec.value()) + ", message: " + debug_quoted(ec.message()) +
         " }";
}

// The renderings are fixed word for word: they are the text of a failed SDO transfer's
// RuntimeError and the tail of a failed one-shot send's message, and callers and tests compare
// them (Renderings.PacketsAndErrors, SdoClient.SilentNodeTimesOutAfterThreeWindows,
// test_sdo.py::test_silent_node_times_out_after_three_attempts,
// test_sdo_bus.py::test_failed_transfer).
std::string CoError::debug() const {
  switch (kind_) {
    case Kind::Io: return "Io(" + debug_os_error(ec_) + ")";
    case Kind::Timeout: return "Timeout(Elapsed(()))";
    case Kind::SdoRetryError: return "SdoRetryError(" + std::to_string(count_) + ")";
    case Kind::Codec: return "Codec(" + text_ + ")";
    case Kind::SdoWrongAnswer: return "SdoWrongAnswer(" + debug_quoted(text_) + ")";
    case Kind::TxPackerTimeout: return "TxPackerTimeout";
    case Kind::SocketCan: return "SocketCan(" + debug_os_error(ec_) + ")";
    case Kind::FrameError: return "FrameError(" + debug_quoted(text_) + ")";
    case Kind::Close: return "Close";
  }
  return "?";
}

}  // namespace vor

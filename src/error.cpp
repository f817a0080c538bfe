#include "error.hpp"

#include "debug.hpp"

namespace vor {

std::string debug_os_error(const std::error_code& ec) {
  return "Os { code: " + std::to_string(ec.value()) + ", message: " + debug_quoted(ec.message()) +
         " }";
}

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

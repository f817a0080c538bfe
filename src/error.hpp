#pragma once
// CoError: the engine's error value. Users see it only through debug(), which is the text of
// a failed SDO transfer's RuntimeError and the tail of a failed one-shot send's message.
//
// Shared objects: a plain value.
#include <cstddef>
#include <string>
#include <system_error>

#include "rt/queue.hpp"

namespace vor {

class CoError {
 public:
  enum class Kind {
    Io,
    Timeout,
    SdoRetryError,
    Codec,
    SdoWrongAnswer,
    TxPackerTimeout,
    SocketCan,
    FrameError,
    Close,
  };

  static CoError io(std::error_code ec) { return CoError(Kind::Io, ec); }
  static CoError timeout() { return CoError(Kind::Timeout); }
  static CoError sdo_retry_error(std::size_t attempts) {
    CoError e(Kind::SdoRetryError);
    e.count_ = attempts;
    return e;
  }
  // The codec error travels as its rendering: nothing downstream looks inside it.
  static CoError codec(std::string rendering) { return CoError(Kind::Codec, std::move(rendering)); }
  static CoError sdo_wrong_answer(std::string text) {
    return CoError(Kind::SdoWrongAnswer, std::move(text));
  }
  static CoError tx_packer_timeout() { return CoError(Kind::TxPackerTimeout); }
  static CoError socket_can(std::error_code ec) { return CoError(Kind::SocketCan, ec); }
  static CoError frame_error(std::string text) { return CoError(Kind::FrameError, std::move(text)); }
  static CoError close() { return CoError(Kind::Close); }

  // A failed hand-over to the transmit queue, timed out or closed alike.
  template <typename T>
  static CoError from_send_timeout(rt::SendError<T>&&) {
    return tx_packer_timeout();
  }

  std::string debug() const;

 private:
  explicit CoError(Kind k) : kind_(k) {}
  CoError(Kind k, std::error_code ec) : kind_(k), ec_(ec) {}
  CoError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}

  Kind kind_;
  std::error_code ec_;
  std::size_t count_ = 0;
  std::string text_;
};

// The rendering of a system error inside Io(..) and SocketCan(..).
std::string debug_os_error(const std::error_code& ec);

}  // namespace vor

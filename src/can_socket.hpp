#pragma once
// A raw CAN socket bound to one interface, registered with the runtime's reactor.
//
// Shared objects: unsafe; a socket belongs to one socket cycle of one task.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <linux/can.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "result.hpp"
#include "rt/mutex.hpp"
#include "rt/select.hpp"

namespace vor {

// The link's interface name and bitrate; defined in "interface.hpp".
struct Connection;

class CanSocket {
 public:
  // Whether the socket's owner reads from it. A socket that only writes gets an empty receive
  // filter, so that the kernel stops queueing every bus frame for it; its frames still loop
  // back to the other sockets on the interface, as with the defaults.
  enum class Use { ReadWrite, WriteOnly };

  // Resolves the name, creates an AF_CAN/SOCK_RAW/CAN_RAW socket with the kernel's default
  // options (but the filter of a write-only socket), binds it, makes it non-blocking and
  // registers it. Any failure closes what was opened.
  static Result<CanSocket, std::error_code> open(const std::string& name,
                                                 const asio::any_io_executor& ex,
                                                 Use use = Use::ReadWrite);

  // Opens on the connection's interface name while holding the connection lock, so a socket
  // is never opened while the watchdog queries or changes the bitrate.
  static asio::awaitable<Result<CanSocket, std::error_code>> open_locked(
      std::shared_ptr<rt::Mutex<Connection>> connection, Use use = Use::ReadWrite);

  CanSocket(CanSocket&&) noexcept = default;
  CanSocket& operator=(CanSocket&&) noexcept = default;

  // Set while a descriptor wait is outstanding; shared with its completion.
  using Pending = std::shared_ptr<std::atomic<bool>>;

  // A select branch for the next item of the socket: a frame, or the read error.
  class Read {
   public:
    using value_type = Result<can_frame, std::error_code>;
    explicit Read(CanSocket& s) : s_(s) {}
    std::optional<value_type> poll();
    void arm(const std::shared_ptr<rt::Waker>& w, const asio::any_io_executor&);
    void disarm();

   private:
    CanSocket& s_;
    Pending pending_;
  };

  // A select branch that sends one frame once the socket takes it.
  class Write {
   public:
    using value_type = Result<rt::Unit, std::error_code>;
    Write(CanSocket& s, const can_frame& f) : s_(s), frame_(f) {}
    std::optional<value_type> poll();
    void arm(const std::shared_ptr<rt::Waker>& w, const asio::any_io_executor&);
    void disarm();

   private:
    CanSocket& s_;
    const can_frame& frame_;
    Pending pending_;
  };

  Read read() { return Read(*this); }
  Write write(const can_frame& f) { return Write(*this, f); }

 private:
  explicit CanSocket(asio::posix::stream_descriptor d) : desc_(std::move(d)) {}
  void arm_wait(asio::posix::stream_descriptor::wait_type type, Pending& pending,
                const std::shared_ptr<rt::Waker>& w);
  void disarm_wait(const Pending& pending);
  asio::posix::stream_descriptor desc_;
};

}  // namespace vor

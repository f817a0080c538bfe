#pragma once
// A raw CAN socket bound to one interface, registered with the runtime's reactor.
//
// Shared objects: unsafe; a socket belongs to one socket cycle of one task.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <linux/can.h>

#include <atomic>
#include <chrono>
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
  // back to the other sockets on the interface, as with the defaults. A socket that reads has
  // the kernel stamp each frame with its receive time, which changes nothing of what it
  // delivers.
  enum class Use { ReadWrite, WriteOnly };

  // Resolves the name, creates an AF_CAN/SOCK_RAW/CAN_RAW socket with the kernel's default
  // options (but the filter of a write-only socket and the receive times of a reading one),
  // binds it, makes it non-blocking and registers it. Any failure closes what was opened.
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

  // A frame read, and when it reached this host on the steady clock: the kernel's receive
  // time, never later than the read and never earlier than the frame read before it.
  struct Received {
    can_frame frame;
    std::chrono::steady_clock::time_point arrived;
  };

  // Told by a read when it may take a frame out of the socket (before each attempt) and when
  // the socket turned out empty.
  class ReadWatch {
   public:
    virtual void reading() = 0;
    virtual void emptied() = 0;

   protected:
    ~ReadWatch() = default;
  };

  // A select branch for the next item of the socket: a frame, or the read error.
  class Read {
   public:
    using value_type = Result<Received, std::error_code>;
    explicit Read(CanSocket& s, ReadWatch* watch = nullptr) : s_(s), watch_(watch) {}
    // An item read before comes first (read ahead, or a later one of a read that took
    // several); after a read ahead found the socket empty, the first look is skipped.
    std::optional<value_type> poll();
    void arm(const std::shared_ptr<rt::Waker>& w, const asio::any_io_executor&);
    void disarm();
    // The reactor registers the descriptor anew for every wait, which reports a socket that
    // is ready at once: no look at the socket is needed right after arming.
    static constexpr bool reports_ready_when_armed = true;

   private:
    CanSocket& s_;
    ReadWatch* watch_;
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
    // The reactor registers the descriptor anew for every wait, which reports a socket that
    // is ready at once: no look at the socket is needed right after arming.
    static constexpr bool reports_ready_when_armed = true;

   private:
    CanSocket& s_;
    const can_frame& frame_;
    Pending pending_;
  };

  Read read(ReadWatch* watch = nullptr) { return Read(*this, watch); }

  // Reads the next item now, for the next Read to give first; true when it got one (a frame
  // or the read's error). For a reader that must know whether more is waiting before it lets
  // others run: finding out takes a read anyway, so the read is kept rather than repeated.
  // When the socket is empty, the next Read skips its first look: that look would only repeat
  // this one, and its wait, once armed, reports a frame that comes in between.
  bool read_ahead(ReadWatch* watch = nullptr);
  // After a read_ahead that found nothing: the next Read looks at the socket after all, for a
  // reader that let other tasks run meanwhile (what they send comes back to this socket).
  void look_again() noexcept { skip_look_ = false; }

  // The receive time of the frame at the head of the queue of the reading socket `fd`, which
  // stays there; nullopt when the queue is empty or the kernel gave no time. Safe beside a
  // read of the socket on another thread.
  static std::optional<std::chrono::steady_clock::time_point> peek_arrival(int fd);

  // When the frame came that was read and waits to be handed out, if one does.
  std::optional<std::chrono::steady_clock::time_point> held_arrival() const noexcept;

  int native_handle() { return desc_.native_handle(); }
  Write write(const can_frame& f) { return Write(*this, f); }

 private:
  explicit CanSocket(asio::posix::stream_descriptor d) : desc_(std::move(d)) {}
  void arm_wait(asio::posix::stream_descriptor::wait_type type, Pending& pending,
                const std::shared_ptr<rt::Waker>& w);
  void disarm_wait(const Pending& pending);
  // Reads what the socket has (HELD at most) into the items held, in order.
  void receive(ReadWatch* watch);
  void hold(Read::value_type v);
  std::optional<Read::value_type> take_held();
  void settle_empty(ReadWatch* watch, std::chrono::steady_clock::time_point seen);

  static constexpr std::size_t HELD = 8;  // frames one read takes at most
  asio::posix::stream_descriptor desc_;
  std::chrono::steady_clock::time_point last_arrival_{};
  // Items read and not handed out yet, in the socket's order.
  std::optional<Read::value_type> held_[HELD];
  std::size_t held_first_ = 0, held_count_ = 0;
  bool skip_look_ = false;
  // The last read saw the socket empty behind the frames it gave, at emptied_at_.
  bool empty_behind_ = false;
  std::chrono::steady_clock::time_point emptied_at_{};
};

}  // namespace vor

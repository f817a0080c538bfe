#include "can_socket.hpp"

#include <asio/this_coro.hpp>

#include <cerrno>
#include <fcntl.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>

#include "interface.hpp"

namespace vor {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

using steady = std::chrono::steady_clock;

// Room for the receive time that a reading socket attaches to each frame.
union Control {
  cmsghdr header;
  char bytes[CMSG_SPACE(sizeof(timespec))];
};

// The receive time that the kernel attached to a message, if any.
std::optional<timespec> stamp_of(msghdr& msg) {
  std::optional<timespec> stamp;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
        c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
      timespec ts;
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      if (ts.tv_sec != 0 || ts.tv_nsec != 0) stamp = ts;
    }
  }
  return stamp;
}

// Peeks at the frame at the head of the queue with its kernel receive time; the recv result.
ssize_t peek(int fd, can_frame& frame, std::optional<timespec>& stamp) {
  iovec iov{&frame, sizeof frame};
  Control control;
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.bytes;
  msg.msg_controllen = sizeof control.bytes;
  ssize_t n = ::recvmsg(fd, &msg, MSG_PEEK | MSG_DONTWAIT);
  stamp.reset();
  if (n >= 0) stamp = stamp_of(msg);
  return n;
}

// The kernel stamps frames on the real-time clock; this is the same instant on the steady
// one, from how long ago it was. A stamp from the future (the clock set back since) counts
// as now.
steady::time_point to_steady(const std::optional<timespec>& stamp) {
  if (!stamp) return steady::now();
  // The real-time clock first: a pause between the two reads then makes the frame look
  // younger, never older than it is (older could put it before a transfer it belongs to).
  timespec real;
  ::clock_gettime(CLOCK_REALTIME, &real);
  const auto now = steady::now();
  const auto age = std::chrono::seconds(real.tv_sec - stamp->tv_sec) +
                   std::chrono::nanoseconds(real.tv_nsec - stamp->tv_nsec);
  if (age <= std::chrono::nanoseconds::zero()) return now;
  return now - std::chrono::duration_cast<steady::duration>(age);
}

}  // namespace

Result<CanSocket, std::error_code> CanSocket::open(const std::string& name,
                                                   const asio::any_io_executor& ex, Use use) {
  // if_nametoindex would silently look up the prefix before the NUL.
  if (name.find('\0') != std::string::npos) return err(std::make_error_code(std::errc::invalid_argument));
  unsigned index = if_nametoindex(name.c_str());
  if (index == 0) return err(last_error());

  int fd = ::socket(AF_CAN, SOCK_RAW, CAN_RAW);
  if (fd < 0) return err(last_error());
  const int on = 1;
  if (use == Use::WriteOnly ? ::setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FILTER, nullptr, 0) != 0
                            : ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
    auto ec = last_error();
    ::close(fd);
    return err(ec);
  }
  sockaddr_can addr{};
  addr.can_family = AF_CAN;
  addr.can_ifindex = static_cast<int>(index);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    auto ec = last_error();
    ::close(fd);
    return err(ec);
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    auto ec = last_error();
    ::close(fd);
    return err(ec);
  }
  asio::posix::stream_descriptor desc(ex);
  asio::error_code ec;
  desc.assign(fd, ec);  // registers with the reactor
  if (ec) {
    ::close(fd);
    return err(std::error_code(ec.value(), std::system_category()));
  }
  return CanSocket(std::move(desc));
}

asio::awaitable<Result<CanSocket, std::error_code>> CanSocket::open_locked(
    std::shared_ptr<rt::Mutex<Connection>> connection, Use use) {
  auto ex = co_await asio::this_coro::executor;
  auto conn = co_await connection->lock();
  co_return open(conn->name, ex, use);
}

std::optional<CanSocket::Read::value_type> CanSocket::Read::poll() {
  if (auto held = s_.take_held()) return held;
  if (s_.skip_look_) {
    s_.skip_look_ = false;
    return std::nullopt;
  }
  s_.receive(watch_);
  return s_.take_held();
}

bool CanSocket::read_ahead(ReadWatch* watch) {
  if (held_count_ != 0) return true;
  receive(watch);
  if (held_count_ == 0) {
    skip_look_ = true;
    return false;
  }
  // Held for later: when it is handed out, what the read saw behind it is old news.
  empty_behind_ = false;
  return true;
}

std::optional<steady::time_point> CanSocket::held_arrival() const noexcept {
  if (held_count_ == 0 || !held_[held_first_]->ok()) return std::nullopt;
  return held_[held_first_]->value().arrived;
}

std::optional<CanSocket::Read::value_type> CanSocket::take_held() {
  if (held_count_ == 0) return std::nullopt;
  auto v = std::move(held_[held_first_]);
  held_first_ = (held_first_ + 1) % HELD;
  --held_count_;
  return v;
}

void CanSocket::hold(Read::value_type v) {
  held_[(held_first_ + held_count_) % HELD] = std::move(v);
  ++held_count_;
}

void CanSocket::receive(ReadWatch* watch) {
  using value_type = Read::value_type;
  if (empty_behind_) {
    // The read that gave the last frame found the socket empty behind it, and nothing has
    // happened since but that frame's handling: this look would only repeat that one.
    empty_behind_ = false;
    settle_empty(watch, emptied_at_);
    return;
  }
  // Several at a time: a burst (the answers to many transfers at once) costs one read per
  // batch instead of one per frame. A read that comes back with a single frame has also seen
  // the socket empty behind it, which spares the look that would find that out (a system
  // call per frame). After several, the look is made: more have likely come while they
  // were handled, and a read takes them at once, where an armed wait would first report
  // them.
  can_frame frames[HELD];
  iovec iov[HELD];
  Control control[HELD];
  mmsghdr msgs[HELD]{};
  for (std::size_t i = 0; i < HELD; ++i) {
    iov[i] = {&frames[i], sizeof frames[i]};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_control = control[i].bytes;
    msgs[i].msg_hdr.msg_controllen = sizeof control[i].bytes;
  }
  int n;
  do {
    if (watch) watch->reading();
    n = ::recvmmsg(desc_.native_handle(), msgs, HELD, MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    settle_empty(watch, steady::now());
    return;
  }
  if (n < 0) return hold(value_type(err(last_error())));
  for (int i = 0; i < n; ++i) {
    // A raw classic socket delivers whole frames; anything else is a broken socket, and
    // nothing after it counts.
    if (msgs[i].msg_len != sizeof(can_frame)) {
      return hold(value_type(err(std::make_error_code(std::errc::io_error))));
    }
    Received r;
    r.frame = frames[i];
    // The kernel's order is the order of arrival; a clock set forward meanwhile must not put
    // a frame before the one read before it.
    r.arrived = std::max(to_steady(stamp_of(msgs[i].msg_hdr)), last_arrival_);
    last_arrival_ = r.arrived;
    hold(value_type(r));
  }
  if (n == 1) {
    empty_behind_ = true;
    emptied_at_ = steady::now();
  }
}

void CanSocket::settle_empty(ReadWatch* watch, steady::time_point seen) {
  // The frames read from here on come after about then; a stamp much older than this is a
  // real-time clock set forward meanwhile.
  last_arrival_ = std::max(last_arrival_, seen);
  if (watch) watch->emptied();
}

std::optional<steady::time_point> CanSocket::peek_arrival(int fd) {
  can_frame frame;
  std::optional<timespec> stamp;
  for (;;) {
    ssize_t n = peek(fd, frame, stamp);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || !stamp) return std::nullopt;
    return to_steady(stamp);
  }
}

void CanSocket::arm_wait(asio::posix::stream_descriptor::wait_type type, Pending& pending,
                         const std::shared_ptr<rt::Waker>& w) {
  // One descriptor wait at a time; the completion clears the flag before it wakes the task,
  // so a wait that completed is renewed by the next arm.
  if (pending && *pending) return;
  pending = std::make_shared<std::atomic<bool>>(true);
  desc_.async_wait(type, [w, p = pending](std::error_code) {
    rt::ReadyScope scope;  // the task runs in this handler, not after another look at epoll
    *p = false;
    w->fire();
  });
}

void CanSocket::disarm_wait(const Pending& pending) {
  if (pending && *pending) desc_.cancel();
}

void CanSocket::Read::arm(const std::shared_ptr<rt::Waker>& w, const asio::any_io_executor&) {
  s_.arm_wait(asio::posix::stream_descriptor::wait_read, pending_, w);
}

void CanSocket::Read::disarm() { s_.disarm_wait(pending_); }

std::optional<CanSocket::Write::value_type> CanSocket::Write::poll() {
  for (;;) {
    ssize_t n = ::send(s_.desc_.native_handle(), &frame_, sizeof frame_, MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(sizeof frame_)) return value_type(rt::Unit{});
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
    if (n < 0) return value_type(err(last_error()));
    return value_type(err(std::make_error_code(std::errc::io_error)));
  }
}

void CanSocket::Write::arm(const std::shared_ptr<rt::Waker>& w, const asio::any_io_executor&) {
  s_.arm_wait(asio::posix::stream_descriptor::wait_write, pending_, w);
}

void CanSocket::Write::disarm() { s_.disarm_wait(pending_); }

}  // namespace vor

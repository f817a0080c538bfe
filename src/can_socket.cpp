#include "can_socket.hpp"

#include <asio/this_coro.hpp>

#include <cerrno>
#include <fcntl.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "interface.hpp"

namespace vor {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

Result<CanSocket, std::error_code> CanSocket::open(const std::string& name,
                                                   const asio::any_io_executor& ex, Use use) {
  // if_nametoindex would silently look up the prefix before the NUL.
  if (name.find('\0') != std::string::npos) return err(std::make_error_code(std::errc::invalid_argument));
  unsigned index = if_nametoindex(name.c_str());
  if (index == 0) return err(last_error());

  int fd = ::socket(AF_CAN, SOCK_RAW, CAN_RAW);
  if (fd < 0) return err(last_error());
  if (use == Use::WriteOnly && ::setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FILTER, nullptr, 0) != 0) {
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
  can_frame frame;
  for (;;) {
    ssize_t n = ::recv(s_.desc_.native_handle(), &frame, sizeof frame, MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(sizeof frame)) return value_type(frame);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
    if (n < 0) return value_type(err(last_error()));
    // A raw classic socket delivers whole frames; anything else is a broken socket.
    return value_type(err(std::make_error_code(std::errc::io_error)));
  }
}

void CanSocket::arm_wait(asio::posix::stream_descriptor::wait_type type, Pending& pending,
                         const std::shared_ptr<rt::Waker>& w) {
  // One descriptor wait at a time; the completion clears the flag before it wakes the task,
  // so a wait that completed is renewed by the next arm.
  if (pending && *pending) return;
  pending = std::make_shared<std::atomic<bool>>(true);
  desc_.async_wait(type, [w, p = pending](std::error_code) {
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

/*
 * Wraps a CAN_RAW socket bound to one interface, with a single receive filter. The constructor
 * opens, filters and binds it; on any failure it closes the descriptor and throws
 * std::system_error carrying the failing call's errno. send writes one 8-byte frame and retries
 * until the kernel takes it. recv waits up to the limit for one frame. After a move, only one
 * object closes the descriptor.
 */
#include "raw_can.hpp"

#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace vor::bench {
namespace {

[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

RawCan::RawCan(const std::string& iface, canid_t id, canid_t mask) {
  fd_ = ::socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
  if (fd_ < 0) fail("socket(PF_CAN)");
  // Standard data frames only: no remote frames, no extended ones.
  can_filter filter{id, (mask & CAN_SFF_MASK) | CAN_EFF_FLAG | CAN_RTR_FLAG};
  if (::setsockopt(fd_, SOL_CAN_RAW, CAN_RAW_FILTER, &filter, sizeof filter) != 0) {
    // close may overwrite errno, so the setsockopt error is saved and put back before fail reads
    // it.
    int e = errno;
    ::close(fd_);
    errno = e;
    fail("CAN_RAW_FILTER");
  }
  sockaddr_can addr{};
  addr.can_family = AF_CAN;
  addr.can_ifindex = static_cast<int>(::if_nametoindex(iface.c_str()));
  if (addr.can_ifindex == 0 ||
      ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd_);
    errno = e;
    fail("bind");
  }
}

RawCan::~RawCan() {
  if (fd_ >= 0) ::close(fd_);
}

RawCan::RawCan(RawCan&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

void RawCan::send(canid_t id, std::span<const std::uint8_t, 8> data) {
  can_frame f{};
  f.can_id = id;
  f.can_dlc = 8;
  std::memcpy(f.data, data.data(), 8);
  for (;;) {
    if (::write(fd_, &f, sizeof f) == static_cast<ssize_t>(sizeof f)) return;
    // A full transmit queue on the controller: wait for room rather than drop the request.
    if (errno == ENOBUFS || errno == EAGAIN) {
      ::usleep(100);
      continue;
    }
    if (errno != EINTR) fail("write");
  }
}

std::optional<can_frame> RawCan::recv(std::chrono::milliseconds limit) {
  pollfd p{fd_, POLLIN, 0};
  int n;
  do {
    // An interrupted poll restarts with the full limit, so the total wait can run longer than
    // `limit`.
    n = ::poll(&p, 1, static_cast<int>(limit.count()));
  } while (n < 0 && errno == EINTR);
  if (n < 0) fail("poll");
  if (n == 0) return std::nullopt;
  can_frame f{};
  if (::read(fd_, &f, sizeof f) != static_cast<ssize_t>(sizeof f)) fail("read");
  return f;
}

}  // namespace vor::bench

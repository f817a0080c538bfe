// Proves the guest's CAN setup with plain raw sockets: frames pass between two sockets on
// vcan0, and between can0 and can1 over the emulated bus.
//
// The test configures can0/can1 itself (ip, 500000 bit/s) and takes them down again
// afterwards, so the controllers are down and free for the next test.
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Owns one file descriptor. Shared objects: unsafe.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// A raw socket bound to one interface; an invalid Fd (and a test failure) when that fails.
Fd open_raw(const std::string& ifname) {
  Fd fd(::socket(AF_CAN, SOCK_RAW, CAN_RAW));
  if (fd.get() < 0) {
    ADD_FAILURE() << "socket(AF_CAN): " << std::strerror(errno)
                  << " (no SocketCAN here; run inside the guest: tests/vm/run.sh)";
    return Fd();
  }
  unsigned index = ::if_nametoindex(ifname.c_str());
  if (index == 0) {
    ADD_FAILURE() << "no interface " << ifname << ": " << std::strerror(errno);
    return Fd();
  }
  sockaddr_can addr{};
  addr.can_family = AF_CAN;
  addr.can_ifindex = static_cast<int>(index);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    ADD_FAILURE() << "bind to " << ifname << ": " << std::strerror(errno);
    return Fd();
  }
  return fd;
}

can_frame make_frame(canid_t id, std::vector<__u8> data) {
  can_frame frame{};
  frame.can_id = id;
  frame.len = static_cast<__u8>(data.size());
  // Not memcpy: an empty vector's data() may be null, which memcpy must not get.
  std::copy(data.begin(), data.end(), frame.data);
  return frame;
}

struct Received {
  bool ok = false;
  can_frame frame{};
  int ifindex = 0;
};

// Waits up to two seconds: the guest is emulated without KVM and slow.
Received receive(int fd) {
  Received r;
  pollfd pfd{fd, POLLIN, 0};
  int n = ::poll(&pfd, 1, 2000);
  if (n <= 0) {
    ADD_FAILURE() << (n == 0 ? "no frame within 2 s" : std::strerror(errno));
    return r;
  }
  sockaddr_can from{};
  socklen_t from_len = sizeof from;
  ssize_t got = ::recvfrom(fd, &r.frame, sizeof r.frame, 0, reinterpret_cast<sockaddr*>(&from),
                           &from_len);
  if (got != static_cast<ssize_t>(sizeof r.frame)) {
    ADD_FAILURE() << "recvfrom returned " << got << ": " << std::strerror(errno);
    return r;
  }
  r.ok = true;
  r.ifindex = from.can_ifindex;
  return r;
}

can_frame make_rtr(canid_t id, __u8 len) {
  can_frame frame = make_frame(id | CAN_RTR_FLAG, {});
  frame.len = len;  // the requested length; a remote frame carries no data
  return frame;
}

// Standard and extended ids at their limits, empty and full payloads, a remote request.
const std::vector<can_frame> FRAMES = {
    make_frame(0x123, {0x11, 0x22, 0x33}),
    make_frame(0x000, {}),
    make_frame(0x7FF, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}),
    make_frame(0x1ABCDEF | CAN_EFF_FLAG, {0xDE, 0xAD, 0xBE, 0xEF}),
    make_frame(CAN_EFF_MASK | CAN_EFF_FLAG, {0xFF}),
    make_rtr(0x321, 2),
};

// Sends every frame on one socket and expects each, unchanged, on the other.
void pass_frames(const std::string& from_if, const std::string& to_if) {
  SCOPED_TRACE(from_if + " -> " + to_if);
  Fd tx = open_raw(from_if);
  Fd rx = open_raw(to_if);
  ASSERT_GE(tx.get(), 0);
  ASSERT_GE(rx.get(), 0);
  int to_index = static_cast<int>(::if_nametoindex(to_if.c_str()));

  for (const can_frame& sent : FRAMES) {
    SCOPED_TRACE(testing::Message() << "can_id 0x" << std::hex << sent.can_id);
    ASSERT_EQ(::write(tx.get(), &sent, sizeof sent), static_cast<ssize_t>(sizeof sent))
        << std::strerror(errno);
    Received r = receive(rx.get());
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.ifindex, to_index);
    EXPECT_EQ(r.frame.can_id, sent.can_id);
    EXPECT_EQ(r.frame.len, sent.len);
    if (!(sent.can_id & CAN_RTR_FLAG)) {
      EXPECT_EQ(std::vector<__u8>(r.frame.data, r.frame.data + r.frame.len),
                std::vector<__u8>(sent.data, sent.data + sent.len));
    }
  }
}

TEST(RawSocket, PassesFramesOnVcan) { pass_frames("vcan0", "vcan0"); }

// can0 and can1 are two controllers on one emulated bus.
class RawSocketBus : public testing::Test {
 protected:
  void SetUp() override {
    for (std::string dev : {"can0", "can1"}) {
      std::string cmd = "ip link set " + dev + " down && ip link set " + dev +
                        " type can bitrate 500000 && ip link set " + dev + " up";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
  }
  void TearDown() override {
    for (std::string dev : {"can0", "can1"}) {
      std::string cmd = "ip link set " + dev + " down";
      EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
  }
};

TEST_F(RawSocketBus, PassesFramesBetweenControllers) {
  pass_frames("can0", "can1");
  pass_frames("can1", "can0");
}

}  // namespace

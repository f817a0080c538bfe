#pragma once
// Helpers for the bus tests, which run in the guest on real SocketCAN interfaces.
//
// A link's tasks can never be stopped except by SIGINT, and its watchdog and reader write to
// the process's stdout and stderr. So every scenario runs in a forked child (in_child): the
// child captures its own stdout and stderr, starts whatever links it needs, checks, and exits;
// nothing it started outlives it or leaks lines into the next scenario.
//
// Shared objects: unsafe unless a class says otherwise; everything here is used by the test's
// own thread.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <fcntl.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "interface.hpp"
#include "rt/runtime.hpp"

namespace vor::test::bus {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline long ms(Clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// ---------------------------------------------------------------------------------------------
// Shell commands (ip). Their output never reaches the captured stdout/stderr of the test.

struct Shell {
  int status;
  std::string output;  // stdout and stderr together
};

inline Shell sh(const std::string& cmd) {
  std::string full = "(" + cmd + ") 2>&1";
  FILE* p = ::popen(full.c_str(), "r");
  if (!p) return {-1, "popen failed"};
  std::string out;
  char buf[512];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, out};
}

#define BUS_SH(cmd)                                                   \
  do {                                                                \
    auto bus_sh_result_ = ::vor::test::bus::sh(cmd);                  \
    ASSERT_EQ(bus_sh_result_.status, 0) << (cmd) << ": " << bus_sh_result_.output; \
  } while (0)

// Creating it up in the same request matters: a writer that opens its socket on a vcan that is
// still down loses the packet it writes (ENETDOWN).
inline std::string vcan_add(const std::string& name) {
  return "ip link add dev " + name + " up type vcan";
}
inline std::string vcan_del(const std::string& name) { return "ip link del dev " + name; }

// Deletes the named interfaces on scope exit, whether or not they exist by then.
class VcanCleanup {
 public:
  VcanCleanup(std::initializer_list<std::string> names) : names_(names) {
    for (auto& n : names_) sh(vcan_del(n));
  }
  ~VcanCleanup() {
    for (auto& n : names_) sh(vcan_del(n));
  }

 private:
  std::vector<std::string> names_;
};

// Takes the named CAN controllers down on scope exit, the state the guest boots them in; their
// bitrate cannot be unset and stays.
class CanDownOnExit {
 public:
  CanDownOnExit(std::initializer_list<std::string> names) : names_(names) {}
  ~CanDownOnExit() {
    for (auto& n : names_) sh("ip link set " + n + " down");
  }

 private:
  std::vector<std::string> names_;
};

// `ip -details link show NAME`.
inline std::string link_details(const std::string& name) {
  return sh("ip -details link show " + name).output;
}

// The command that takes a CAN controller down, sets its bitrate and brings it up again when
// `up`.
inline std::string can_configure(const std::string& name, std::uint32_t bitrate, bool up) {
  std::string cmd = "ip link set " + name + " down && ip link set " + name + " type can bitrate " +
                    std::to_string(bitrate);
  if (up) cmd += " && ip link set " + name + " up";
  return cmd;
}

// ---------------------------------------------------------------------------------------------
// Captured output.

struct Line {
  Clock::time_point at;
  std::string text;  // without the line feed
};

// Redirects a descriptor (1 or 2) into a pipe that a thread drains into time-stamped lines.
// Everything is also copied to the original descriptor, so the test log keeps it.
class Capture {
 public:
  explicit Capture(int fd) : fd_(fd) {
    std::fflush(nullptr);
    saved_ = ::dup(fd_);
    int p[2];
    if (saved_ < 0 || ::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("capture: pipe");
    ::dup2(p[1], fd_);
    ::close(p[1]);
    read_end_ = p[0];
    thread_ = std::thread([this] { drain(); });
  }
  ~Capture() {
    std::fflush(nullptr);
    ::dup2(saved_, fd_);  // closes the last write end: the thread sees end of file
    thread_.join();
    ::close(read_end_);
    ::close(saved_);
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }
  std::vector<Line> lines(std::size_t from = 0) const {
    std::lock_guard lock(mutex_);
    if (from >= lines_.size()) return {};
    return {lines_.begin() + static_cast<std::ptrdiff_t>(from), lines_.end()};
  }
  std::vector<std::string> texts(std::size_t from = 0) const {
    std::vector<std::string> t;
    for (auto& l : lines(from)) t.push_back(l.text);
    return t;
  }
  // Writes to the original descriptor only, past the capture.
  void note(const std::string& text) const {
    std::string line = text + "\n";
    (void)!::write(saved_, line.data(), line.size());
  }

  // Bytes written after the last line feed.
  std::string partial() const {
    std::lock_guard lock(mutex_);
    return partial_;
  }
  // Waits until there are at least n lines; false if the limit passed first.
  bool wait_count(std::size_t n, Clock::duration limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return lines_.size() >= n; });
  }
  // Waits for a line equal to `text` among the lines from index `from` on.
  bool wait_line(const std::string& text, Clock::duration limit, std::size_t from = 0) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      for (std::size_t i = from; i < lines_.size(); ++i) {
        if (lines_[i].text == text) return true;
      }
      return false;
    });
  }

 private:
  void drain() {
    char buf[1024];
    for (;;) {
      ssize_t n = ::read(read_end_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      auto now = Clock::now();
      for (ssize_t done = 0; done < n;) {
        ssize_t w = ::write(saved_, buf + done, static_cast<std::size_t>(n - done));
        if (w <= 0) break;
        done += w;
      }
      std::lock_guard lock(mutex_);
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == '\n') {
          lines_.push_back({now, std::move(partial_)});
          partial_.clear();
        } else {
          partial_ += buf[i];
        }
      }
      changed_.notify_all();
    }
  }

  int fd_;
  int saved_ = -1;
  int read_end_ = -1;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Line> lines_;
  std::string partial_;
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------------
// The forked child.

struct ChildIo {
  Capture out{STDOUT_FILENO};
  Capture err{STDERR_FILENO};

  // A line for the test log that the captured stdout does not see (timings worth knowing).
  template <typename... A>
  void note(const char* format, A... args) {
    char buf[512];
    std::snprintf(buf, sizeof buf, format, args...);
    out.note(buf);
  }
};

extern "C" inline void ignore_sigint(int) {}

// Runs `body` in a forked child with stdout and stderr captured. The child first installs a
// no-op SIGINT handler: the engine's handler chains to it, so a test can send SIGINT to itself
// without being killed. Failures inside the child are reported by the child's own GoogleTest
// printer; the parent only checks how it exited.
inline void in_child(const std::function<void(ChildIo&)>& body,
                     Clock::duration limit = 60s) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0) << std::strerror(errno);
  if (pid == 0) {
    struct sigaction sa {};
    sa.sa_handler = ignore_sigint;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    {
      ChildIo io;
      try {
        body(io);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "exception: " << e.what();
      }
    }
    std::fflush(nullptr);
    // No exit handlers: the runtime's threads are still running.
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  auto deadline = Clock::now() + limit;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      FAIL() << "scenario did not finish within " << ms(limit) << " ms";
    }
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(WIFEXITED(status)) << "scenario ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "scenario failed (its output is above)";
}

// SIGINT to this process, as a user's ^C would send it.
inline void interrupt() { ::kill(::getpid(), SIGINT); }

// ---------------------------------------------------------------------------------------------
// CAN frames and the test's own raw socket.

inline can_frame frame(canid_t id, std::initializer_list<std::uint8_t> data) {
  can_frame f{};
  f.can_id = id;
  f.len = static_cast<std::uint8_t>(data.size());
  std::copy(data.begin(), data.end(), f.data);
  return f;
}

inline std::vector<std::uint8_t> bytes(const can_frame& f) {
  return {f.data, f.data + CAN_MAX_DLEN};
}

struct Received {
  can_frame frame;
  int ifindex;
  Clock::time_point at;
};

// A raw CAN socket with the kernel's defaults; an empty name binds it to every CAN interface.
class Peer {
 public:
  explicit Peer(const std::string& name) {
    fd_ = ::socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (fd_ < 0) throw std::runtime_error("peer socket: " + std::string(std::strerror(errno)));
    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    if (!name.empty()) {
      addr.can_ifindex = static_cast<int>(::if_nametoindex(name.c_str()));
      if (addr.can_ifindex == 0) {
        ::close(fd_);
        throw std::runtime_error("peer: no interface " + name);
      }
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      throw std::runtime_error("peer bind: " + std::string(std::strerror(errno)));
    }
  }
  ~Peer() { ::close(fd_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool send(const can_frame& f) { return ::write(fd_, &f, sizeof f) == sizeof f; }

  std::optional<Received> recv(Clock::duration limit) {
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(ms(limit)));
    if (r <= 0 || !(p.revents & POLLIN)) return std::nullopt;
    Received got{};
    sockaddr_can from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, &got.frame, sizeof got.frame, 0,
                           reinterpret_cast<sockaddr*>(&from), &len);
    if (n != sizeof got.frame) return std::nullopt;
    got.ifindex = from.can_ifindex;
    got.at = Clock::now();
    return got;
  }

  // Every frame that arrives within `limit`, waiting at most `quiet` after the last one.
  std::vector<Received> collect(Clock::duration limit, Clock::duration quiet = 150ms) {
    std::vector<Received> all;
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      auto r = recv(std::min<Clock::duration>(quiet, end - Clock::now()));
      if (!r) break;
      all.push_back(*r);
    }
    return all;
  }

  // The socket's pending error, cleared by reading it. A raw socket bound to an interface
  // gets ENETDOWN when that interface is taken down.
  int take_error() {
    int e = 0;
    socklen_t len = sizeof e;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &e, &len);
    return e;
  }

 private:
  int fd_ = -1;
};

// ---------------------------------------------------------------------------------------------
// The engine from the test's thread.

inline asio::any_io_executor runtime() { return rt::Runtime::get().executor(); }

template <typename T>
T block_on(asio::awaitable<T> a) {
  return asio::co_spawn(runtime(), std::move(a), asio::use_future).get();
}

using Recv = rt::RecvResult<RxMessage>;

// The subscription's next result, or nullopt if none comes within `limit`.
inline std::optional<Recv> next(RxBroadcast::Subscription& rx, Clock::duration limit) {
  auto end = Clock::now() + limit;
  for (;;) {
    if (auto r = rx.try_recv()) return r;
    if (Clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(1ms);
  }
}

// Reads the subscription until nothing new comes for `quiet`.
inline std::vector<Recv> drain(RxBroadcast::Subscription& rx, Clock::duration quiet = 50ms) {
  std::vector<Recv> all;
  while (auto r = next(rx, quiet)) {
    all.push_back(std::move(*r));
    if (all.back().kind == Recv::Kind::Closed) break;
  }
  return all;
}

// The COB-ID the helpers probe with; no test uses it for anything else.
inline constexpr canid_t PROBE_ID = 0x7E5;

// Sends probe frames from `peer` every 10 ms until one reaches `rx`, then drains `rx`; other
// messages met on the way are skipped. Returns the time until the first probe arrived, or
// nullopt if none did within `limit`.
inline std::optional<Clock::duration> wait_reader(Peer& peer, RxBroadcast::Subscription& rx,
                                                  Clock::duration limit = 3s) {
  auto t0 = Clock::now();
  for (std::uint8_t seq = 0; Clock::now() - t0 < limit; ++seq) {
    peer.send(frame(PROBE_ID, {seq}));
    auto until = Clock::now() + 10ms;
    while (Clock::now() < until) {
      auto r = rx.try_recv();
      if (!r) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      if (r->kind == Recv::Kind::Value && r->value->cob_id == PROBE_ID) {
        auto took = Clock::now() - t0;
        drain(rx);
        return took;
      }
    }
  }
  return std::nullopt;
}

// A hand-over with a time limit, as the engine's producers make it; nullopt when queued.
inline asio::awaitable<std::optional<rt::SendFailure>> hand_over_task(TxQueue::Sender tx,
                                                                      TxPacket packet,
                                                                      std::chrono::nanoseconds limit) {
  auto failed = co_await tx.send_timeout(std::move(packet), limit);
  if (!failed) co_return std::nullopt;
  co_return failed->kind;
}
inline std::optional<rt::SendFailure> hand_over(const TxQueue::Sender& tx, TxPacket packet,
                                                std::chrono::nanoseconds limit) {
  return block_on(hand_over_task(tx, std::move(packet), limit));
}

// Hands a probe packet to the writer and waits until `peer` sees it; drains `peer` after.
inline bool wait_writer(const TxQueue::Sender& tx, Peer& peer, Clock::duration limit = 3s) {
  TxPacket probe{static_cast<std::uint16_t>(PROBE_ID), {0xAA}};
  if (tx.try_send(probe) != TxQueue::TryResult::Queued) return false;
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    auto r = peer.recv(end - Clock::now());
    if (r && r->frame.can_id == PROBE_ID) {
      peer.collect(100ms, 50ms);
      return true;
    }
  }
  return false;
}

// Waits for the watchdog's first pass to end ("INTERFACE set UP") and for the reader and the
// writer it woke to be back on new sockets.
inline void wait_settled(ChildIo& io, CanOpenInterface& link, Peer& peer) {
  ASSERT_TRUE(io.out.wait_line("INTERFACE set UP", 3s)) << "no watchdog pass";
  std::this_thread::sleep_for(50ms);  // the wake-ups follow the line
  ASSERT_TRUE(wait_reader(peer, link.rx)) << "reader never received";
  ASSERT_TRUE(wait_writer(link.tx, peer)) << "writer never sent";
  drain(link.rx);  // the writer's probe, come back through the loopback
}

}  // namespace vor::test::bus

#include "rt/interrupt.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace vor::rt {

namespace {

std::atomic<std::uint64_t> generation{0};
struct sigaction previous;
int wake_pipe[2] = {-1, -1};

std::mutex listeners_mutex;
ListenerList listeners;

std::once_flag install_once;
bool install_failed = false;

extern "C" void on_sigint(int sig, siginfo_t* info, void* ctx) {
  int saved_errno = errno;
  // Chain first: the interpreter's own handler (KeyboardInterrupt) must keep working.
  if (previous.sa_flags & SA_SIGINFO) {
    if (previous.sa_sigaction) previous.sa_sigaction(sig, info, ctx);
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(sig);
  }
  generation.fetch_add(1, std::memory_order_acq_rel);
  // Only async-signal-safe work here: the dispatcher thread does the waking.
  char b = 1;
  (void)!write(wake_pipe[1], &b, 1);
  errno = saved_errno;
}

void dispatch() {
  char buf[64];
  for (;;) {
    ssize_t n = read(wake_pipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::lock_guard lock(listeners_mutex);
    listeners.notify_all();
  }
}

void install() {
  if (pipe2(wake_pipe, O_CLOEXEC) != 0) {
    install_failed = true;
    return;
  }
  // A full pipe must never block the handler; one pending byte is enough to wake.
  fcntl(wake_pipe[1], F_SETFL, fcntl(wake_pipe[1], F_GETFL) | O_NONBLOCK);
  try {
    std::thread(dispatch).detach();
  } catch (...) {
    install_failed = true;
    return;
  }
  struct sigaction action {};
  action.sa_sigaction = on_sigint;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGINT, &action, &previous) != 0) install_failed = true;
}

}  // namespace

InterruptListener::InterruptListener() {
  std::call_once(install_once, install);
  failed_ = install_failed;
  generation_ = generation.load(std::memory_order_acquire);
}

bool InterruptListener::fired() const {
  return failed_ || generation.load(std::memory_order_acquire) != generation_;
}

void InterruptListener::arm(const std::shared_ptr<Waker>& w, const asio::any_io_executor&) {
  registration_.arm(listeners_mutex, listeners, *w);
}

void InterruptListener::disarm() { registration_.disarm(listeners_mutex, listeners); }

std::uint64_t interrupt_count() { return generation.load(std::memory_order_acquire); }

}  // namespace vor::rt

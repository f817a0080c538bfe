#include "rt/interrupt.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vor::rt {

namespace {

// The action our handler calls before it wakes the listeners: the one it replaced. A record
// never changes once published and is never freed, since a handler on any thread may be
// reading it at any moment; the records are interned, so their number stays that of the
// distinct handlers the program ever installed over ours (for the interpreter: one).
struct Chained {
  struct sigaction action;
};

std::atomic<const Chained*> chained{nullptr};
std::atomic<std::uint64_t> generation{0};
// The thread inside on_sigint, so that a handler which took our place and calls ours in turn
// (it had saved ours as its predecessor) does not send the signal round in circles.
std::atomic<pid_t> handling_thread{0};
int wake_pipe[2] = {-1, -1};
// Tells the dispatcher that the module is in use again, so that it looks often from now on;
// otherwise it sleeps until a signal comes.
int busy_fd = -1;
using Clock = std::chrono::steady_clock;
std::atomic<Clock::rep> busy_until{0};
// When look_at_interrupt_handler_now_and_then next looks whether our handler is still
// installed.
std::atomic<Clock::rep> next_look{0};

std::mutex listeners_mutex;
ListenerList listeners;

std::once_flag install_once;
bool install_failed = false;
std::atomic<bool> install_attempted{false};  // set after install_once ran, install_failed with it
std::atomic<bool> installed{false};

// DeferEarlierHandler: how many exist, and whether a signal came meanwhile whose call of the
// chained handler waits for the last of them to end.
// `chaining` counts the handlers between their look at `deferring` and the end of their call
// of the chained handler, so that a new deferral can wait for those that did not see it.
std::atomic<unsigned> deferring{0};
std::atomic<bool> deferred{false};
std::atomic<unsigned> chaining{0};

// Serialises installation and re-assertion (the dispatcher thread and the callers of
// keep_interrupt_handler) and guards the records. Neither is ever destroyed: the dispatcher
// and signal handlers outlive static destruction at exit.
std::mutex& reassert_mutex = *new std::mutex;
std::vector<const Chained*>& records = *new std::vector<const Chained*>;

bool is_plain(const Chained* c) { return c && !(c->action.sa_flags & SA_SIGINFO); }

void call_chained(const Chained* c, int sig, siginfo_t* info, void* ctx) {
  if (!c) return;
  if (c->action.sa_flags & SA_SIGINFO) {
    c->action.sa_sigaction(sig, info, ctx);
  } else {
    c->action.sa_handler(sig);
  }
}

extern "C" void on_sigint(int sig, siginfo_t* info, void* ctx) {
  int saved_errno = errno;
  const pid_t me = gettid();
  pid_t other = 0;
  if (!handling_thread.compare_exchange_strong(other, me) && other == me) {
    errno = saved_errno;
    return;  // called again by the handler we called: this signal is being handled already
  }
  // Chain first: the interpreter's own handler (KeyboardInterrupt) must keep working.
  const Chained* c = chained.load(std::memory_order_acquire);
  chaining.fetch_add(1);
  if (is_plain(c) && deferring.load() > 0) {
    deferred.store(true);
    // The last deferral may have ended in between, finding nothing to run: run it here.
    if (deferring.load() == 0 && deferred.exchange(false)) c->action.sa_handler(sig);
  } else {
    call_chained(c, sig, info, ctx);
  }
  chaining.fetch_sub(1);
  generation.fetch_add(1, std::memory_order_acq_rel);
  // Only async-signal-safe work here: the dispatcher thread does the waking.
  char b = 1;
  (void)!write(wake_pipe[1], &b, 1);
  pid_t mine = me;
  handling_thread.compare_exchange_strong(mine, 0);
  errno = saved_errno;
}

bool is_function(const struct sigaction& a) {
  // sa_handler and sa_sigaction share their storage; the kernel reads SIG_DFL and SIG_IGN
  // there whatever the flags say.
  return a.sa_handler != SIG_DFL && a.sa_handler != SIG_IGN;
}

bool is_ours(const struct sigaction& a) {
  return (a.sa_flags & SA_SIGINFO) && a.sa_sigaction == on_sigint;
}

bool same_action(const struct sigaction& a, const struct sigaction& b) {
  return a.sa_handler == b.sa_handler && a.sa_flags == b.sa_flags;
}

// Under reassert_mutex.
const Chained* intern(const struct sigaction& a) {
  for (const Chained* r : records) {
    if (same_action(r->action, a)) return r;
  }
  records.push_back(new Chained{a});
  return records.back();
}

// Ours, installed in front of `c`: system calls that the signal interrupts are restarted,
// and the handler runs on the alternate stack, as `c` would have had them. The interpreter
// wants no restart (a read on the main thread must fail with EINTR, or Ctrl-C would wait for
// the read to end before raising); with nothing to chain to, calls are restarted.
struct sigaction our_action(const Chained* c) {
  struct sigaction action {};
  action.sa_sigaction = on_sigint;
  action.sa_flags = SA_SIGINFO | (c ? c->action.sa_flags & (SA_RESTART | SA_ONSTACK) : SA_RESTART);
  sigemptyset(&action.sa_mask);
  return action;
}

// Installs our handler in place of `current`, which was just read. The record to chain to is
// published before the swap, so that a signal right after it already reaches `current`; the
// swap itself reports what it really replaced, and a program that changed its handler in
// between wins: a new function is chained to instead, the default or ignore action is put
// back (except at the first installation, which takes the place of whatever is there).
// Under reassert_mutex. Returns false when sigaction fails.
bool take_over(const struct sigaction& current, bool first) {
  const Chained* record = is_function(current) ? intern(current) : nullptr;
  chained.store(record, std::memory_order_release);
  const struct sigaction ours = our_action(record);
  struct sigaction replaced {};
  if (sigaction(SIGINT, &ours, &replaced) != 0) return false;
  if (same_action(replaced, current) || is_ours(replaced)) return true;
  if (is_function(replaced)) {
    record = intern(replaced);
    chained.store(record, std::memory_order_release);
    const struct sigaction again = our_action(record);
    (void)sigaction(SIGINT, &again, nullptr);
  } else if (!first) {
    (void)sigaction(SIGINT, &replaced, nullptr);
  }
  return true;
}

void reassert() {
  std::lock_guard lock(reassert_mutex);
  struct sigaction current {};
  if (sigaction(SIGINT, nullptr, &current) != 0) return;
  if (is_ours(current) || !is_function(current)) return;
  (void)take_over(current, false);
}

bool busy() { return Clock::now().time_since_epoch().count() < busy_until.load(); }

// Set while the dispatcher sleeps its long sleep, or is about to.
std::atomic<bool> dispatcher_resting{false};

void note_busy() {
  const auto until = (Clock::now() + REASSERT_BUSY_SPAN).time_since_epoch().count();
  busy_until.store(until);
  // After the store: a dispatcher that decided to rest before it saw the store has said so.
  if (dispatcher_resting.load() && dispatcher_resting.exchange(false)) {
    std::uint64_t one = 1;
    (void)!write(busy_fd, &one, sizeof one);
  }
}

// How long the dispatcher sleeps before it looks at the handler again.
int dispatch_timeout() {
  if (busy()) return static_cast<int>(REASSERT_PERIOD.count());
  dispatcher_resting.store(true);
  // Looked at again after the flag: a note_busy from before it is seen here, one from after it
  // writes to busy_fd.
  if (busy()) {
    dispatcher_resting.store(false);
    return static_cast<int>(REASSERT_PERIOD.count());
  }
  return static_cast<int>(REASSERT_REST_PERIOD.count());
}

// Wakes the listeners after each signal and, between signals, keeps our handler installed:
// often while the module is in use, seldom otherwise, when the link tasks' pauses do most of
// the looking (see look_at_interrupt_handler_now_and_then).
void dispatch() {
  char buf[64];
  pollfd fds[2] = {{wake_pipe[0], POLLIN, 0}, {busy_fd, POLLIN, 0}};
  for (;;) {
    const int ready = poll(fds, 2, dispatch_timeout());
    dispatcher_resting.store(false);
    if (ready > 0) {
      if (fds[0].revents & POLLIN) {
        ssize_t n = read(wake_pipe[0], buf, sizeof buf);
        if (n == 0) return;  // never: the writing end is never closed
        if (n > 0) {
          std::lock_guard lock(listeners_mutex);
          listeners.notify_all();
        }
      }
      if (fds[1].revents & POLLIN) {
        std::uint64_t count;
        (void)!read(busy_fd, &count, sizeof count);
      }
    }
    if (installed.load(std::memory_order_acquire)) reassert();
  }
}

void install() {
  if (pipe2(wake_pipe, O_CLOEXEC) != 0) {
    install_failed = true;
    return;
  }
  busy_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (busy_fd < 0) {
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
  std::lock_guard lock(reassert_mutex);
  struct sigaction current {};
  if (sigaction(SIGINT, nullptr, &current) != 0 || !take_over(current, true)) {
    install_failed = true;
    return;
  }
  installed.store(true, std::memory_order_release);
}

}  // namespace

InterruptListener::InterruptListener() {
  // Every select of the link makes a listener, several per SDO exchange: once the attempt is
  // over, a look at a flag instead of std::call_once, which sets up thread-locals each time.
  if (!install_attempted.load(std::memory_order_acquire)) {
    std::call_once(install_once, [] {
      install();
      install_attempted.store(true, std::memory_order_release);
    });
  }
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

void InterruptListener::watch(Listener& l) {
  std::lock_guard lock(listeners_mutex);
  listeners.add(l);
}

void InterruptListener::unwatch(Listener& l) {
  std::lock_guard lock(listeners_mutex);
  listeners.remove(l);
}

void keep_interrupt_handler() {
  if (!installed.load(std::memory_order_acquire)) return;
  reassert();
  note_busy();
}

void look_at_interrupt_handler_now_and_then() {
  if (!installed.load(std::memory_order_acquire)) return;
  const auto now = Clock::now().time_since_epoch().count();
  auto due = next_look.load(std::memory_order_relaxed);
  if (now < due) return;
  const auto next = now + std::chrono::duration_cast<Clock::duration>(REASSERT_IDLE_PERIOD).count();
  if (!next_look.compare_exchange_strong(due, next, std::memory_order_relaxed)) return;
  reassert();
}

DeferEarlierHandler::DeferEarlierHandler() {
  deferring.fetch_add(1);
  // A handler on another thread that looked before this may still be calling the chained
  // one; once it is through, whatever that left pending is there for the caller to see.
  while (chaining.load() != 0) std::this_thread::yield();
}

DeferEarlierHandler::~DeferEarlierHandler() {
  if (deferring.fetch_sub(1) != 1 || !deferred.exchange(false)) return;
  // Outside signal context, which a plain handler function does not mind.
  const Chained* c = chained.load(std::memory_order_acquire);
  if (is_plain(c)) c->action.sa_handler(SIGINT);
}

std::uint64_t interrupt_count() { return generation.load(std::memory_order_acquire); }

}  // namespace vor::rt

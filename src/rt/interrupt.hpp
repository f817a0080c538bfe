#pragma once
// The process interrupt signal (SIGINT) as a select branch.
//
// The first listener installs a process-wide handler that first calls the handler installed
// before it, when that is a handler function (not the default or ignore action), and then
// wakes the listeners. Every listener counts only signals delivered after it was made: a
// signal is seen by the waits that exist when it arrives.
//
// The handler is kept in place: a program that installs a handler function of its own over
// ours (the interpreter does so for every Python-level handler, asyncio.run among them) gets
// ours back at the next look (see REASSERT_PERIOD below), or at once at keep_interrupt_handler,
// and from then on ours calls that function first. A program that sets the default or ignore
// action is left alone. A signal that comes while another handler is in place reaches only
// that one.
//
// Shared objects: a Listener belongs to one task; creating listeners is safe from any thread.
#include "rt/select.hpp"
#include "rt/waker.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

namespace vor::rt {

// How often our handler is looked at to see whether it is still the installed one: by the
// dispatcher thread, often for a while after keep_interrupt_handler was called (a program
// changes its handlers around its calls into us: asyncio.run right after its last
// completion); otherwise at most once per idle period, from the link tasks' pauses (see
// look_at_interrupt_handler_now_and_then), so that an idle link costs next to no wake-up of its
// own; and by the dispatcher once per rest period, for when no task pauses any more.
inline constexpr std::chrono::milliseconds REASSERT_PERIOD{10};
inline constexpr std::chrono::milliseconds REASSERT_BUSY_SPAN{250};
inline constexpr std::chrono::milliseconds REASSERT_IDLE_PERIOD{100};
inline constexpr std::chrono::milliseconds REASSERT_REST_PERIOD{1000};

class InterruptListener {
 public:
  // Installs the process-wide handler on first use. A listener whose installation failed is
  // ready at once: callers treat a failure to listen like the signal itself.
  InterruptListener();
  InterruptListener(const InterruptListener&) = delete;
  InterruptListener& operator=(const InterruptListener&) = delete;

  bool failed() const { return failed_; }
  // True once a signal arrived after this listener was made (or listening failed).
  bool fired() const;

  using value_type = Unit;
  std::optional<Unit> poll() const {
    if (fired()) return Unit{};
    return std::nullopt;
  }
  void arm(const std::shared_ptr<Waker>& w, const asio::any_io_executor&);
  void disarm();

  // For waits outside the runtime: `l.notify` runs on the dispatcher thread, under the lock
  // of the listener list, after every signal until unwatch. It must not take a lock that is
  // held by anyone who calls watch or unwatch.
  void watch(Listener& l);
  void unwatch(Listener& l);

 private:
  std::uint64_t generation_ = 0;
  bool failed_ = false;
  Registration registration_;
};

// Puts our handler back at once if a handler function has replaced it since, and makes the
// dispatcher look every REASSERT_PERIOD for the next REASSERT_BUSY_SPAN; nothing before the
// first listener was made. For callers that are about to depend on it (the Python methods,
// right after a program may have changed the interpreter's handlers).
void keep_interrupt_handler();

// The look of keep_interrupt_handler, at most once per REASSERT_IDLE_PERIOD however often it
// is called, and without making the dispatcher look often. For the link tasks' 100 ms pauses
// (the watchdog makes one every pass), so that an idle link keeps our handler installed
// without a wake-up of its own; one clock read when it is not yet due.
void look_at_interrupt_handler_now_and_then();

// While one of these exists, a SIGINT still wakes the listeners at once, but the handler
// that ours calls first runs only when the last of them ends, on the thread that ends it.
// For code that must not be interrupted by what that handler makes happen (the interpreter
// raising KeyboardInterrupt inside asyncio's callback scheduling). What signals from before
// the construction left pending is the caller's to take care of right after it (the
// constructor waits for handler calls still under way on other threads). Only a plain
// handler function (no SA_SIGINFO) is put off; any other runs at once.
//
// Shared objects: one belongs to one scope; any number may exist on any threads.
class DeferEarlierHandler {
 public:
  DeferEarlierHandler();
  ~DeferEarlierHandler();
  DeferEarlierHandler(const DeferEarlierHandler&) = delete;
  DeferEarlierHandler& operator=(const DeferEarlierHandler&) = delete;
};

// For tests: the number of SIGINTs the handler has seen.
std::uint64_t interrupt_count();

}  // namespace vor::rt

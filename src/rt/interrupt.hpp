#pragma once
// The process interrupt signal (SIGINT) as a select branch.
//
// The first listener installs a process-wide handler that first calls the handler installed
// before it, when that is a handler function (not the default or ignore action), and then
// wakes the listeners. Every listener counts only signals delivered after it was made: a
// signal is seen by the waits that exist when it arrives.
//
// Shared objects: a Listener belongs to one task; creating listeners is safe from any thread.
#include "rt/select.hpp"
#include "rt/waker.hpp"

#include <cstdint>
#include <optional>

namespace vor::rt {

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

 private:
  std::uint64_t generation_ = 0;
  bool failed_ = false;
  Registration registration_;
};

// For tests: the number of SIGINTs the handler has seen.
std::uint64_t interrupt_count();

}  // namespace vor::rt

/*
 * Runs the reconnect pause as a race between a timer and an interrupt listener.
 */
#include "reconnect.hpp"

#include "rt/interrupt.hpp"
#include "rt/select.hpp"

namespace vor {

asio::awaitable<bool> pause_or_interrupt() {
  rt::look_at_interrupt_handler_now_and_then();
  auto timer = rt::Deadline::after(RECONNECT_PAUSE);
  rt::InterruptListener interrupt;
  auto r = co_await rt::select(timer, interrupt);
  // Index 1 is the interrupt branch; when the timer wins, this returns false.
  co_return r.index() == 1;
}

}  // namespace vor

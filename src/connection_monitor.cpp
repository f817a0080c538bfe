#include "connection_monitor.hpp"

#include <cstdio>
#include <string>

#include "netlink.hpp"
#include "reconnect.hpp"
#include "rt/interrupt.hpp"
#include "rt/runtime.hpp"

namespace vor {

namespace {

// The diagnostic lines of this file ("INTERFACE connected", "STATE ERROR -> reconnect: " ...)
// are fixed word for word: people and scripts watch for them, and tests compare them
// (Watchdog.ConfiguresTheSja1000AsTheBitrateAsks,
// Watchdog.BitrateOnVcanFailsToSetAndTheLinkStillComesUp,
// Watchdog.VcanDeletedWhilePolledGivesOneStateErrorThenANewPassWhenBack,
// Link.InterfaceAbsentAtStartThenCreated).
void print_line(const std::string& line) {
  rt::BlockingSection blocking;  // standard output may be a pipe that nobody empties
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

void ConnectionMonitor::wake_link_tasks() {
  tx_wakeup_->notify();
  rx_wakeup_->notify();
}

asio::awaitable<void> ConnectionMonitor::run() {
  for (;;) {
    {
      rt::InterruptListener probe;
      if (probe.failed()) co_return;
    }
    std::string name = (co_await interface_.connection->lock())->name;

    auto index = netlink::lookup(name);
    if (!index) {
      if (co_await pause_or_interrupt()) co_return;
      continue;
    }
    print_line("INTERFACE connected");
    co_await interface_setup(index.value());
    wake_link_tasks();

    for (;;) {
      auto state = netlink::query_state(index.value());
      if (!state) {
        auto second = netlink::query_state(index.value());
        print_line("STATE ERROR -> reconnect: " + netlink::debug_string(second));
        wake_link_tasks();
        // A state query may keep failing while the name still resolves (a socket error, a
        // kernel that refuses the request): without this pause the passes would follow one
        // another as fast as the kernel answers, flooding the output and the link tasks.
        if (co_await pause_or_interrupt()) co_return;
        break;
      }
      if (co_await pause_or_interrupt()) co_return;
    }
  }
}

asio::awaitable<void> ConnectionMonitor::interface_setup(int index) {
  {
    // Held across the query and the change, so no link task opens a socket meanwhile.
    auto conn = co_await interface_.connection->lock();
    if (conn->bitrate) {
      const std::uint32_t wanted = *conn->bitrate;
      auto current = netlink::query_bitrate(index);
      // A failed query leaves the bitrate alone.
      if (current && current.value() != wanted) {
        if (auto down = netlink::set_link_down(index); !down) {
          print_line("INTERFACE DOWN " + netlink::debug_string(down.error()));
        }
        if (auto timing = netlink::set_bittiming(index, wanted); !timing) {
          print_line("INTERFACE BITRATE " + netlink::debug_string(timing.error()));
        }
        print_line("INTERFACE set bitrate " + std::to_string(wanted));
      }
    }
  }
  if (auto up = netlink::set_link_up(index); !up) {
    print_line("INTERFACE UP " + netlink::debug_string(up.error()));
  }
  print_line("INTERFACE set UP");
}

}  // namespace vor

#pragma once
// The interface watchdog: finds the link's interface, sets its bitrate when one was given and
// the interface reports another or none, brings it up, makes the writer and then the reader
// reopen their sockets, and polls the CAN state every 100 ms; a failed state query starts a new
// pass. It reports only through diagnostic lines on standard output.
//
// Shared objects: a ConnectionMonitor is owned by its task.
#include <asio/awaitable.hpp>

#include <memory>

#include "interface.hpp"
#include "rt/notify.hpp"

namespace vor {

class ConnectionMonitor {
 public:
  ConnectionMonitor(CanOpenInterface interface, std::shared_ptr<rt::Notify> tx_wakeup,
                    std::shared_ptr<rt::Notify> rx_wakeup)
      : interface_(std::move(interface)),
        tx_wakeup_(std::move(tx_wakeup)),
        rx_wakeup_(std::move(rx_wakeup)) {}

  // The task body; returns when an interrupt signal comes during one of its 100 ms waits.
  asio::awaitable<void> run();
  // The bitrate check and change, then the bring-up, with their diagnostic lines.
  asio::awaitable<void> interface_setup(int index);

 private:
  void wake_link_tasks();

  CanOpenInterface interface_;
  std::shared_ptr<rt::Notify> tx_wakeup_;
  std::shared_ptr<rt::Notify> rx_wakeup_;
};

}  // namespace vor

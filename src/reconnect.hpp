#pragma once
// The reconnect pause: the 100 ms wait of the reader and the writer between socket cycles and
// of the watchdog between its passes and state polls. An interrupt signal during the pause
// ends it early and tells the task to end.
//
// Shared objects: safe to call from any task (a constant and a free function).
#include <asio/awaitable.hpp>

#include <chrono>

namespace vor {

inline constexpr std::chrono::milliseconds RECONNECT_PAUSE{100};

// Waits RECONNECT_PAUSE or for an interrupt signal; true when the signal (or a failure to
// listen for it) came first.
asio::awaitable<bool> pause_or_interrupt();

}  // namespace vor

#pragma once
// start: the engine's entry point. Builds one CAN link on a named interface and spawns its
// tasks; nothing is checked here, so a missing interface only shows as the tasks' silent
// retries.
//
// Shared objects: safe to call from any thread; each call builds a link of its own.
#include <asio/any_io_executor.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "close.hpp"
#include "interface.hpp"

namespace vor {

inline constexpr std::size_t TX_QUEUE_SLOTS = 128;
inline constexpr std::size_t RX_BROADCAST_SLOTS = 128;

// Spawns the tasks on `ex`, the runtime's executor.
std::pair<CanOpenInterface, JoinHandles> start(const asio::any_io_executor& ex, std::string name,
                                               std::optional<std::uint32_t> bitrate);

}  // namespace vor

#pragma once
// Detached tasks. A task's handle only tells whether it has finished; nothing joins or
// aborts a task through it.
//
// Shared objects: safe to call from any thread.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <memory>

namespace vor::rt {

struct TaskHandle {
  std::shared_ptr<std::atomic<bool>> finished;
  bool is_finished() const { return finished && finished->load(); }
};

// Spawns a detached task. An exception escaping the task is a bug: it is reported on
// standard error as an abort, and the task ends.
TaskHandle spawn(const asio::any_io_executor& ex, asio::awaitable<void> task);

}  // namespace vor::rt

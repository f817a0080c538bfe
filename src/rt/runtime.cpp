#include "rt/runtime.hpp"

#include <asio/executor_work_guard.hpp>

#include <mutex>
#include <thread>
#include <vector>

namespace vor::rt {

namespace {

std::mutex creation_mutex;
Runtime* instance = nullptr;

}  // namespace

Runtime::Runtime(unsigned threads) : context_(static_cast<int>(threads)), threads_(threads) {
  // The guard is leaked with the runtime on purpose: run() must never return for lack of work.
  auto* guard = new asio::executor_work_guard<asio::io_context::executor_type>(
      context_.get_executor());
  (void)guard;
  std::vector<std::thread> started;
  for (unsigned i = 0; i < threads_; ++i) {
    started.emplace_back([this] { context_.run(); });
  }
  for (auto& t : started) t.detach();
}

Runtime& Runtime::get() {
  std::lock_guard lock(creation_mutex);
  if (!instance) {
    unsigned n = std::thread::hardware_concurrency();
    instance = new Runtime(n ? n : 1);
  }
  return *instance;
}

}  // namespace vor::rt

#include "rt/runtime.hpp"

#include <asio/executor_work_guard.hpp>

#include <mutex>
#include <system_error>
#include <thread>

namespace vor::rt {

namespace {

std::mutex creation_mutex;
Runtime* instance = nullptr;
bool creation_failed = false;
asio::executor_work_guard<asio::io_context::executor_type>* work_guard = nullptr;

}  // namespace

Runtime::Runtime(unsigned threads) : context_(static_cast<int>(threads)), threads_(threads) {
  // Never released, like the runtime: run() must never return for lack of work. Kept where
  // a leak checker finds it, so that it is not reported as lost.
  work_guard = new asio::executor_work_guard<asio::io_context::executor_type>(
      context_.get_executor());
}

void Runtime::start_threads() {
  for (unsigned i = 0; i < threads_; ++i) {
    std::thread([this] { context_.run(); }).detach();
  }
}

Runtime& Runtime::get() {
  std::lock_guard lock(creation_mutex);
  if (creation_failed) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "the runtime could not be created");
  }
  if (!instance) {
    unsigned n = std::thread::hardware_concurrency();
    // Leaked on failure too: threads that did start still run its context.
    auto* runtime = new Runtime(n ? n : 1);
    try {
      runtime->start_threads();
    } catch (...) {
      creation_failed = true;
      throw;
    }
    instance = runtime;
  }
  return *instance;
}

}  // namespace vor::rt

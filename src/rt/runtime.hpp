#pragma once
// The process-wide multi-threaded runtime: one io_context served by one worker thread per
// available CPU. It is created on first use and never shut down; its threads live until the
// process ends.
//
// Shared objects: safe to call from any thread.
#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>

namespace vor::rt {

class Runtime {
 public:
  // Throws std::system_error when the worker threads cannot be created, and on every later
  // call after that.
  static Runtime& get();

  asio::io_context& context() noexcept { return context_; }
  asio::any_io_executor executor() noexcept { return context_.get_executor(); }

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

 private:
  explicit Runtime(unsigned threads);
  void start_threads();
  ~Runtime() = delete;  // never shut down: tasks may still run while the process exits

  asio::io_context context_;
  unsigned threads_;
};

}  // namespace vor::rt

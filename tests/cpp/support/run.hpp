#pragma once
// Runs coroutines to completion on a private multi-threaded io_context, so tests exercise the
// primitives across threads the way the runtime does.
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <thread>
#include <vector>

namespace vor::test {

class Pool {
 public:
  explicit Pool(unsigned threads = 4) : guard_(ctx_.get_executor()) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  ~Pool() {
    guard_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& ctx() { return ctx_; }
  asio::any_io_executor ex() { return ctx_.get_executor(); }

  // Runs the coroutine and waits for its result (exceptions propagate).
  template <typename T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(ctx_, std::move(a), asio::use_future).get();
  }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

inline asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace vor::test

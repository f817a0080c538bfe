#include "rt/runtime.hpp"

#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vor::rt {
namespace {

using namespace std::chrono_literals;

// One runtime for the process, with one worker per available CPU: as many handlers as there
// are CPUs all run at the same time, each holding its worker until the last has begun.
TEST(Runtime, OneProcessWideRuntimeWithAWorkerPerCpu) {
  Runtime& rt = Runtime::get();
  EXPECT_EQ(&Runtime::get(), &rt);

  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  std::mutex mutex;
  std::condition_variable cv;
  unsigned arrived = 0, running = 0, most_at_once = 0, ended = 0;
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  for (unsigned i = 0; i < cpus; ++i) {
    asio::post(rt.context(), [&] {
      std::unique_lock lock(mutex);
      ++arrived;
      most_at_once = std::max(most_at_once, ++running);
      cv.notify_all();
      cv.wait_until(lock, give_up, [&] { return arrived == cpus; });
      --running;
      ++ended;
      cv.notify_all();
    });
  }
  std::unique_lock lock(mutex);
  ASSERT_TRUE(cv.wait_until(lock, give_up + 10s, [&] { return ended == cpus; }));
  EXPECT_EQ(most_at_once, cpus);
}

}  // namespace
}  // namespace vor::rt

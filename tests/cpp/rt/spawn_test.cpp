#include "rt/spawn.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/run.hpp"

namespace vor::rt {
namespace {

using namespace std::chrono_literals;

bool finishes(const TaskHandle& h) {
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (!h.is_finished() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(1ms);
  }
  return h.is_finished();
}

// A task's handle tells when it has ended, whether it returned or threw; an exception that
// escapes is reported on standard error as an abort, with its text.
TEST(Spawn, HandleTellsTheEndAndAnEscapingExceptionIsReported) {
  test::Pool pool(2);
  struct Case {
    const char* what;
    bool throws;
    std::function<asio::awaitable<void>()> task;
  };
  for (const Case& c : {
           Case{"returns", false,
                []() -> asio::awaitable<void> { co_await test::sleep_for(20ms); }},
           Case{"throws", true,
                []() -> asio::awaitable<void> {
                  co_await test::sleep_for(20ms);
                  throw std::runtime_error("the task broke down");
                }},
       }) {
    SCOPED_TRACE(c.what);
    testing::internal::CaptureStderr();
    auto h = spawn(pool.ex(), c.task());
    EXPECT_FALSE(h.is_finished());
    const bool ended = finishes(h);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ended);
    if (c.throws) {
      // One line: the worker's thread as std::thread::id prints it, where, and the reason.
      EXPECT_TRUE(std::regex_match(
          err, std::regex("vor_canopen: thread [0-9]+ aborted at .*spawn\\.cpp:[0-9]+: "
                          "the task broke down\n")))
          << err;
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

}  // namespace
}  // namespace vor::rt

#include "rt/runtime.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <functional>
#include <future>
#include <thread>

#include "rt/ready.hpp"
#include "rt/waker.hpp"

namespace vor::rt {
namespace {

using namespace std::chrono_literals;

// One runtime for the process, with one worker per available CPU: as many handlers as there
// are CPUs, each blocking in a section until the last has begun, all run at the same time.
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
      BlockingSection blocking;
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

// How often a chain of handlers, each posted by the one before, changed worker in `steps`
// steps; -1 when the chain did not finish within 10 s.
int worker_changes_in_a_chain(Runtime& rt, int steps) {
  struct Chain {
    std::thread::id last;
    int changes = 0;
    int left;
    std::promise<void> done;
  };
  auto chain = std::make_shared<Chain>();
  chain->left = steps;
  auto step = std::make_shared<std::function<void()>>();
  *step = [&rt, chain, steps, weak = std::weak_ptr<std::function<void()>>(step)] {
    // One step at a time: the chain itself orders them.
    if (chain->left != steps && chain->last != std::this_thread::get_id()) ++chain->changes;
    chain->last = std::this_thread::get_id();
    if (--chain->left == 0) {
      chain->done.set_value();
      return;
    }
    if (auto next = weak.lock()) asio::post(rt.context(), *next);
  };
  asio::post(rt.context(), *step);
  if (chain->done.get_future().wait_for(10s) != std::future_status::ready) return -1;
  return chain->changes;
}

// Without a section, a chain of handlers stays on the worker that serves: nobody else is woken
// to take the next one. Other tests' links may hand the runtime over now and then (their
// watchdogs' netlink requests), so a few changes of worker are allowed; a runtime that woke an
// idle worker for every post changes on most of the 400 steps.
constexpr int CHAIN_STEPS = 400;
constexpr int FEW_CHANGES = 4;

// A handler blocked in a section does not hold the runtime up, however often that happens in
// a row: work queued behind it runs meanwhile, on another worker (so this needs two CPUs).
// Afterwards one worker serves again: the one that blocked does not stay on beside the one
// that took over.
TEST(Runtime, WorkGoesOnWhileAHandlerBlocksInASection) {
  ASSERT_GE(std::thread::hardware_concurrency(), 2u) << "a second worker is what this is about";
  Runtime& rt = Runtime::get();
  for (int round = 0; round < 50; ++round) {
    auto ran_behind = std::make_shared<std::atomic<bool>>(false);
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    asio::post(rt.context(), [ran_behind, done] {
      BlockingSection blocking;
      const auto give_up = std::chrono::steady_clock::now() + 10s;
      while (!ran_behind->load() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(100us);
      }
      done->set_value(ran_behind->load());
    });
    asio::post(rt.context(), [ran_behind] { ran_behind->store(true); });
    ASSERT_TRUE(result.get()) << "round " << round;
  }
  const int changes = worker_changes_in_a_chain(rt, CHAIN_STEPS);
  ASSERT_GE(changes, 0) << "the chain did not finish";
  EXPECT_LE(changes, FEW_CHANGES) << "more than one worker serves after the sections";
}

// A task that a handler has woken waits in the runtime's ready queue until that handler is
// done with it. The handler blocking in a section hands it over: it runs meanwhile, on the
// worker that took over, instead of waiting for the section to end; so does one woken to run
// only once the queue has run dry.
TEST(Runtime, TasksWokenBeforeASectionRunWhileItBlocks) {
  ASSERT_GE(std::thread::hardware_concurrency(), 2u) << "a second worker is what this is about";
  Runtime& rt = Runtime::get();
  for (int round = 0; round < 40; ++round) {
    const bool last = round % 2 == 1;
    SCOPED_TRACE(last ? "fire_last" : "fire");
    auto waker = std::make_shared<Waker>();
    auto ran = std::make_shared<std::promise<void>>();
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    asio::co_spawn(rt.context(), [waker, ran]() -> asio::awaitable<void> {
      co_await waker->async_wait(asio::use_awaitable);
      ran->set_value();
    }, asio::detached);
    asio::post(rt.context(), [waker, ran, done, last] {
      ReadyScope scope;
      if (last) waker->fire_last(); else waker->fire();
      BlockingSection blocking;
      done->set_value(ran->get_future().wait_for(10s) == std::future_status::ready);
    });
    ASSERT_TRUE(result.get()) << "round " << round;
  }
}

TEST(Runtime, OneWorkerServesUnlessOneBlocks) {
  Runtime& rt = Runtime::get();
  const int changes = worker_changes_in_a_chain(rt, CHAIN_STEPS);
  ASSERT_GE(changes, 0) << "the chain did not finish";
  EXPECT_LE(changes, FEW_CHANGES);
}

}  // namespace
}  // namespace vor::rt

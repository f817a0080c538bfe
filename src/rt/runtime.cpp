#include "rt/runtime.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/defer.hpp>
#include <asio/post.hpp>

#include <system_error>
#include <thread>

namespace vor::rt {

namespace {

std::mutex creation_mutex;
Runtime* instance = nullptr;
bool creation_failed = false;
asio::executor_work_guard<asio::io_context::executor_type>* work_guard = nullptr;

// The runtime whose worker this thread is, if any.
thread_local Runtime* worker_of = nullptr;
// Sections within sections count once: the worker blocks at most once at a time.
thread_local unsigned section_depth = 0;

}  // namespace

Runtime::Runtime(unsigned threads) : context_(static_cast<int>(threads)), threads_(threads) {
  // Never released, like the runtime: run() must never return for lack of work. Kept where
  // a leak checker finds it, so that it is not reported as lost.
  work_guard = new asio::executor_work_guard<asio::io_context::executor_type>(
      context_.get_executor());
}

void Runtime::start_threads() {
  // All but one worker park as soon as they run: the handlers are queued before any of them
  // starts, so whichever workers take them, one is left serving.
  for (unsigned i = 1; i < threads_; ++i) asio::post(context_, [this] { park(); });
  for (unsigned i = 0; i < threads_; ++i) {
    std::thread([this] { worker(); }).detach();
  }
}

void Runtime::worker() {
  worker_of = this;
  ReadyQueue::Worker serving(ready_);
  context_.run();
}

unsigned Runtime::serving_locked() const noexcept {
  // A worker given a turn serves from the moment it was given, though it may not run yet.
  return threads_ - blocked_ - (parked_ - turns_);
}

void Runtime::park() {
  std::unique_lock lock(park_mutex_);
  if (serving_locked() <= 1) return;  // the last one serving stays
  ++parked_;
  turn_.wait(lock, [this] { return turns_ > 0; });
  --turns_;
  --parked_;
}

void Runtime::enter_blocking() {
  bool give_turn = false;
  {
    std::lock_guard lock(park_mutex_);
    ++blocked_;
    if (serving_locked() == 0 && parked_ > turns_) {
      ++turns_;
      give_turn = true;
    }
  }
  // Outside the lock: the parked worker wakes to take it, and would find it still held.
  if (give_turn) turn_.notify_one();
}

void Runtime::leave_blocking() {
  std::lock_guard lock(park_mutex_);
  --blocked_;
  // The worker that took over goes on serving; this one parks once its handler is done.
  // Deferred, not posted: a post would wake the one serving (it waits in the reactor) only
  // to have one of the two park, and the one serving has the reactor already.
  if (serving_locked() > 1) asio::defer(context_, [this] { park(); });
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

BlockingSection::BlockingSection() : counted_(worker_of && section_depth++ == 0) {
  if (!counted_) return;
  // The tasks this worker woke and has not run yet go to whichever worker serves meanwhile.
  worker_of->ready_.hand_over();
  worker_of->enter_blocking();
}

BlockingSection::~BlockingSection() {
  if (!worker_of) return;
  --section_depth;
  if (counted_) worker_of->leave_blocking();
}

}  // namespace vor::rt

#pragma once
// The process-wide multi-threaded runtime: one io_context with one worker thread per
// available CPU. It is created on first use and never shut down; its threads live until the
// process ends.
//
// One worker serves the context at a time; the others wait (parked) until the one serving
// is about to block (BlockingSection), and one of them takes over for as long as that lasts.
// Asio wakes an idle worker for every event while another one is still inside the context,
// so that the idle one takes over the reactor: every frame read and every task woken then
// cost a thread wake-up and often a trip of the work to another CPU, which is most of the
// cost of a round trip where a wake-up is dear (the guest: about a tenth of a millisecond and
// more). A CAN link's tasks need far less than one CPU; what they need is to be woken fast.
//
// Shared objects: safe to call from any thread.
#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>

#include <condition_variable>
#include <mutex>

#include "rt/ready.hpp"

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
  friend class BlockingSection;

  explicit Runtime(unsigned threads);
  void start_threads();
  void worker();
  // The body of a parking handler: the worker that runs it waits for a turn unless it is the
  // last one serving.
  void park();
  void enter_blocking();
  void leave_blocking();
  // Under park_mutex_.
  unsigned serving_locked() const noexcept;
  ~Runtime() = delete;  // never shut down: tasks may still run while the process exits

  asio::io_context context_;
  ReadyQueue ready_{context_};
  const unsigned threads_;

  std::mutex park_mutex_;
  std::condition_variable turn_;
  unsigned parked_ = 0;   // workers waiting in park(), turns given to them included
  unsigned turns_ = 0;    // turns given and not taken yet
  unsigned blocked_ = 0;  // workers inside a BlockingSection
};

// A call on a runtime worker that may block for long (the interpreter lock, a netlink round
// trip, a write to a pipe nobody reads): while it lasts, a parked worker serves the runtime,
// so the link's tasks go on. Does nothing on any other thread.
//
// Shared objects: one belongs to one scope on one thread.
class BlockingSection {
 public:
  BlockingSection();
  ~BlockingSection();
  BlockingSection(const BlockingSection&) = delete;
  BlockingSection& operator=(const BlockingSection&) = delete;

 private:
  bool counted_;
};

}  // namespace vor::rt

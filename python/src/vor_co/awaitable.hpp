#pragma once
// The bridge from asyncio to the runtime: an awaitable method hands its work (a coroutine
// that owns copies of everything it uses) to spawn_awaitable, which returns a future of the
// caller's running event loop and runs the work as a task on the runtime. A worker thread
// completes the future through the loop's call_soon_threadsafe; cancelling the future stops
// the work at its current wait.
//
// Shared objects: spawn_awaitable needs the interpreter lock; the work runs without it and
// must never hold a Python object.
#include <Python.h>

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "abort.hpp"
#include "pyref.hpp"

namespace vor::py {

// A Python exception that a work ends with, made only when the outcome is delivered (the
// work has no interpreter lock). `type` is one of the interpreter's static exception
// classes, such as PyExc_RuntimeError.
struct PyErrorValue {
  PyObject* type;
  std::string message;
};

// A value that becomes None.
struct NoValue {};

template <class T>
using WorkOutcome = std::variant<T, PyErrorValue>;

template <class T>
using Work = asio::awaitable<WorkOutcome<T>>;

// Turns a work's value into a Python object, under the interpreter lock on a worker thread.
// New reference, or NULL with an exception set (which then becomes the outcome).
template <class T>
using ToPython = PyObject* (*)(T&& value);

namespace detail {

// What one awaitable call holds on the Python side, and its cancel signal.
// Shared objects: safe; the Python references are touched only under the interpreter lock.
class Call {
 public:
  using Strand = asio::strand<asio::io_context::executor_type>;

  // The call side up to the spawn: running loop, context copy, future, done-callback, then
  // the runtime and this call's strand. Returns NULL with the exception of the step that
  // failed.
  static std::shared_ptr<Call> begin();

  ~Call();

  // Borrowed; the future that the caller gets.
  PyObject* future() const noexcept { return future_.get(); }
  Strand& strand() noexcept { return *strand_; }
  asio::cancellation_slot slot() noexcept;
  bool cancel_fired() const noexcept;
  // Emits the cancellation once more when it was fired already; for a work bound to its
  // signal only after the caller had cancelled it.
  void cancel_again_if_fired();

  // How a work ended. For Value, `make_value` builds the Python result under the lock.
  struct Outcome {
    enum class Kind { Value, Error, Abort, Dropped } kind;
    std::function<PyObject*()> make_value;
    PyErrorValue error{};
    std::string abort_message;
  };

  // Work side after the work has been released: hands the outcome to the delivery of
  // outcomes, which takes the interpreter lock, checks the future and makes its completion
  // (finish), then hands the completions to their loops. Delivery runs as a plain handler
  // of the runtime, never inside a coroutine: an interpreter that finalizes meanwhile ends
  // the waiting thread with a forced unwind, which a coroutine frame would swallow and turn
  // into a crash.
  static void deliver(std::shared_ptr<Call> call, Outcome outcome);

  struct Completions;  // completions made under one hold of the interpreter lock

  // The part of delivery under the interpreter lock, for one outcome: the completion it
  // makes, if any, joins `ready`, which is handed to the loops once the whole batch is in.
  // Also lets go of the call's Python references.
  void finish(Outcome& outcome, Completions& ready);
  // Without the interpreter (it is exiting): lets go of them unreleased.
  void abandon() noexcept { abandon_references(); }

  struct Cancel;  // the cancel signal, shared with the done-callback

 private:
  Call() = default;
  void abandon_references() noexcept;
  Ref loop_;
  Ref context_;  // held for the life of the work; nothing of ours runs in it
  Ref future_;
  Ref done_;  // the done-callback added to future_
  std::shared_ptr<Cancel> cancel_;
  std::optional<Strand> strand_;
};

// Spawns the supervising coroutine on the call's strand, bound to its cancel signal.
void spawn(std::shared_ptr<Call> call, asio::awaitable<void> supervisor);

// The Outcome for an exception escaping a work (call it inside a catch block).
Call::Outcome outcome_of_current_exception(const Call& call);

template <class T>
asio::awaitable<void> supervise(std::shared_ptr<Call> call, Work<T> work, ToPython<T> to_python) {
  Call::Outcome outcome{};
  try {
    // co_await destroys the work's frame as it resumes us: locks, queue handles and copies
    // are gone before finish() asks for the interpreter lock.
    WorkOutcome<T> result = co_await std::move(work);
    if (auto* value = std::get_if<T>(&result)) {
      outcome.kind = Call::Outcome::Kind::Value;
      outcome.make_value = [v = std::make_shared<T>(std::move(*value)), to_python] {
        return to_python(std::move(*v));
      };
    } else {
      outcome.kind = Call::Outcome::Kind::Error;
      outcome.error = std::move(std::get<PyErrorValue>(result));
    }
  } catch (...) {
    outcome = outcome_of_current_exception(*call);
  }
  Call::deliver(std::move(call), std::move(outcome));
}

}  // namespace detail

// Runs `work` on the runtime and returns a new reference to the future that its outcome
// completes, or NULL with the exception of the call-side step that failed (RuntimeError
// outside a running loop). An internal abort on the way (no runtime) throws vor::Abort.
template <class T>
PyObject* spawn_awaitable(Work<T> work, ToPython<T> to_python) {
  std::shared_ptr<detail::Call> call = detail::Call::begin();
  if (!call) return nullptr;
  Ref future = Ref::borrow(call->future());
  detail::spawn(call, detail::supervise<T>(call, std::move(work), to_python));
  return future.release();
}

// ToPython for works without a value.
PyObject* none_to_python(NoValue&&);

}  // namespace vor::py

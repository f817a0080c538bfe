#pragma once
// Exceptions of the binding layer and the helpers that move errors between C++ and Python.
//
// Two exception classes of our own, made on first use and kept for the process's lifetime.
// Neither is a module attribute (the module exposes only its two public classes), so user
// code recognises them by name or by their base class:
//   vor_canopen.InternalAbort(BaseException): an internal abort in the synchronous part of
//     a method (or during import). Deliberately not an Exception, so a broad
//     `except Exception` does not swallow what is a bug or a broken precondition.
//   vor_canopen.TaskFailed(Exception): the work of an awaitable aborted on the runtime; its
//     message is TASK_FAILED_PREFIX followed by the abort message.
//
// Every function here needs the interpreter lock. Shared objects: none (free functions).
#include <Python.h>

#include <source_location>
#include <string>
#include <string_view>

#include "pyref.hpp"

namespace vor::py {

inline constexpr std::string_view ABORT_FALLBACK_MESSAGE = "internal abort without a message";
inline constexpr std::string_view TASK_FAILED_PREFIX = "task aborted: ";

// The abort exception class, created on first call. Borrowed; NULL with an exception set
// when the class cannot be made.
PyObject* abort_exception_type();

// The task-failure exception class, created on first call. Borrowed; NULL with an
// exception set when the class cannot be made.
PyObject* task_failed_type();

// Raises the abort exception with `message` (the fallback text when it is empty). The abort
// report must have been written already (vor::abort does that). Always returns NULL.
PyObject* raise_abort(std::string_view message);

// Writes the abort report and raises the abort exception. Always returns NULL.
PyObject* abort_now(std::string_view message,
                    std::source_location where = std::source_location::current());

// Call only inside a catch block: turns the C++ exception in flight into the abort
// exception (a vor::Abort has written its report already; anything else gets one now).
// Always returns NULL.
PyObject* raise_from_cpp_exception(std::source_location where = std::source_location::current());

// Takes the pending exception off the interpreter, normalised and with its traceback
// attached. New reference; empty when no exception was pending.
Ref fetch_error();

// Makes `exc` (an exception instance, stolen) the pending exception again.
void restore_error(Ref exc);

// A one-line rendering of an exception instance (borrowed) that shows its type and value,
// e.g. RuntimeError('no running event loop'). Never fails; clears what it raises itself.
std::string render_exception(PyObject* exc);

// Prints the pending exception with its traceback to standard error and clears it, as the
// interpreter does for errors nobody can receive.
void print_pending_error();

// Runs `body` (returning a new reference or NULL with an exception set) and turns any C++
// exception escaping it into the abort exception. Used at every entry from Python.
template <class F>
PyObject* guarded(F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return raise_from_cpp_exception();
  }
}

}  // namespace vor::py

#pragma once
// Internal aborts: an operation that meets a violated precondition or a failure it does not
// handle ends with an abort. It never ends the process: the Python layer turns it into an
// exception (the abort exception in a method's synchronous part, the task-failure exception
// in the work of an awaitable).
//
// Shared objects: safe (abort is a free function; Abort is an ordinary exception value).
#include <source_location>
#include <stdexcept>
#include <string>

namespace vor {

class Abort : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes the abort report (thread, source position, message) to standard error, then throws
// Abort carrying the message.
[[noreturn]] void abort(std::string message,
                        std::source_location where = std::source_location::current());

// Writes the report alone; for layers that turn an abort into something other than an Abort
// exception (the Python bindings).
void report_abort(const std::string& message, std::source_location where);

}  // namespace vor

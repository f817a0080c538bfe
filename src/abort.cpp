#include "abort.hpp"

#include <cstdio>
#include <sstream>
#include <thread>

namespace vor {

void report_abort(const std::string& message, std::source_location where) {
  std::ostringstream thread;
  thread << std::this_thread::get_id();
  // One fprintf call, so reports from two threads do not interleave mid-line.
  std::fprintf(stderr, "vor_canopen: thread %s aborted at %s:%u: %s\n", thread.str().c_str(),
               where.file_name(), static_cast<unsigned>(where.line()), message.c_str());
}

[[noreturn]] void abort(std::string message, std::source_location where) {
  report_abort(message, where);
  throw Abort(std::move(message));
}

}  // namespace vor

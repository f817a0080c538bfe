#include "abort.hpp"

#include <pthread.h>

#include <cstdio>
#include <type_traits>

namespace vor {

// What std::thread::id holds and prints on this platform.
static_assert(std::is_same_v<pthread_t, unsigned long>);

void report_abort(const std::string& message, std::source_location where) {
  // The thread as std::thread::id prints it (the pthread_t as a number), without the stream
  // that printing it would build: a reader that lags under a flood reports once per Lagged,
  // and each stream set up a locale of its own.
  // One fprintf call, so reports from two threads do not interleave mid-line.
  std::fprintf(stderr, "vor_canopen: thread %lu aborted at %s:%u: %s\n",
               static_cast<unsigned long>(pthread_self()), where.file_name(),
               static_cast<unsigned>(where.line()), message.c_str());
}

[[noreturn]] void abort(std::string message, std::source_location where) {
  report_abort(message, where);
  throw Abort(std::move(message));
}

}  // namespace vor

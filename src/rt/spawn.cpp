#include "rt/spawn.hpp"

#include <asio/co_spawn.hpp>

#include <exception>
#include <source_location>

#include "abort.hpp"

namespace vor::rt {

TaskHandle spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(ex, std::move(task), [finished](std::exception_ptr e) {
    // Finished only once the report is out: whoever sees the end can count on it.
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        report_abort(x.what(), std::source_location::current());
      } catch (...) {
        report_abort("task ended with an unknown exception", std::source_location::current());
      }
    }
    finished->store(true);
  });
  return TaskHandle{finished};
}

}  // namespace vor::rt

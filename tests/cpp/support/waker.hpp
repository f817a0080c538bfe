#pragma once
// Looks whether a Waker holds a stored fire, without leaving a wait behind.
#include <asio/bind_executor.hpp>
#include <asio/io_context.hpp>

#include <system_error>

#include "rt/waker.hpp"

namespace vor::test {

// Takes the fire stored in `w`, if there is one; true when there was. A wait found pending
// is ended by a fire of our own, so the waker is left as it was found: with nothing stored.
// Not while another wait on `w` is pending.
inline bool take_stored_fire(rt::Waker& w) {
  asio::io_context io;
  bool done = false;
  w.async_wait(asio::bind_executor(io, [&](std::error_code) { done = true; }));
  io.poll();
  if (done) return true;
  w.fire();
  io.run();
  return false;
}

}  // namespace vor::test

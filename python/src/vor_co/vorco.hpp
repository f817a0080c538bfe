#pragma once
// The Python class VorCO: one running CAN link with its SYNC and NMT producers, and the
// nine methods through which Python reaches them.
//
// Shared objects: a VorCO object may be used from any Python thread; every instance method
// holds its exclusive borrow for the length of the call, so a second call on the same
// object meanwhile fails with RuntimeError "Already borrowed".
#include <Python.h>

#include <optional>

#include "close.hpp"
#include "interface.hpp"
#include "nmt.hpp"
#include "sync.hpp"

namespace vor::py {

// What a VorCO object owns; set once by start and never changed. The fields are optional
// only so that they can be dropped in declaration order: the interface first (its
// subscription ends), then the task handles (the tasks detach and keep running), then the
// producers' control handles (which closes their control channels).
struct VorCoValue {
  std::optional<CanOpenInterface> interface;
  std::optional<JoinHandles> join_handles;
  std::optional<sync::Server> sync_server;
  std::optional<nmt::Server> nmt_server;

  VorCoValue() = default;
  VorCoValue(VorCoValue&&) noexcept = default;
  VorCoValue& operator=(VorCoValue&&) noexcept = default;
  ~VorCoValue() {
    interface.reset();
    join_handles.reset();
    sync_server.reset();
    nmt_server.reset();
  }
};

// The class object, created on first call. Borrowed; NULL with the underlying error
// pending.
PyTypeObject* vorco_type();

// Makes a VorCO object owning `value`. New reference, or NULL with an exception set.
PyObject* make_vorco(VorCoValue value);

}  // namespace vor::py

#pragma once
// The Python class VorCO: one running CAN link with its SYNC and NMT producers, and the
// nine methods through which Python reaches them.
//
// Shared objects: a VorCO object may be used from any Python thread; every instance method
// holds its exclusive borrow for the length of the call, so a second call on the same
// object meanwhile fails with RuntimeError "Already borrowed".
#include <Python.h>

namespace vor::py {

// What a VorCO object owns; set once by start and never changed.
struct VorCoValue {};

// The class object, created on first call. Borrowed; NULL with the underlying error
// pending.
PyTypeObject* vorco_type();

// Makes a VorCO object owning `value`. New reference, or NULL with an exception set.
PyObject* make_vorco(VorCoValue value);

}  // namespace vor::py

#pragma once
// The Python class NmtCmd: the five NMT node-control commands as singleton members that
// carry the command-specifier byte.
//
// Shared objects: members are immutable and may be used from any thread holding the
// interpreter lock; every function here needs the lock.
#include <Python.h>

#include <cstdint>

namespace vor::py {

// The class object with its five members, created on first call. Borrowed; NULL with the
// underlying error pending.
PyTypeObject* nmtcmd_type();

// Conversion of a method argument (borrowed) to a command value: only NmtCmd members are
// accepted, integers are refused. Returns 0, or -1 with TypeError set.
int to_command(PyObject* obj, std::uint8_t& out);

}  // namespace vor::py

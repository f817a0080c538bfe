#pragma once
// The Python class Msg: one received CAN frame as recv_blocking hands it out. The class is
// created with the first message, not at import.
//
// Shared objects: immutable once made; every function here needs the interpreter lock.
#include <Python.h>

#include <cstdint>
#include <vector>

namespace vor::py {

struct MsgValue {
  std::vector<std::uint8_t> data;  // 0 to 8 bytes
  std::uint16_t cob = 0;
};

// Makes a Msg object. New reference, or NULL with an exception set: the abort exception
// when the class cannot be created (the underlying error is printed first), the
// interpreter's error when the allocation fails.
PyObject* make_msg(MsgValue value);

}  // namespace vor::py

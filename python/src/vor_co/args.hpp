#pragma once
// Argument binding for fast-call methods and the conversions of argument values, with the
// interpreter-style TypeError/OverflowError texts that Python users know.
//
// Every function needs the interpreter lock. Every conversion returns 0, or -1 with an
// exception set (and leaves `out` unspecified). Shared objects: none (free functions).
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace vor::py {

// What a method accepts: every parameter positional-or-keyword, the required ones first.
struct Signature {
  const char* fn;                                // as shown in errors: "VorCO.send()"
  std::initializer_list<const char*> params;
  std::size_t required;
};

// Most parameters any method of ours has.
inline constexpr std::size_t MAX_PARAMS = 4;

// Binds a fast-call argument vector (`args` borrowed, `nargs` positional ones followed by
// the values of `kwnames`, borrowed, may be NULL) onto `out`, one borrowed slot per
// parameter. An optional parameter that is absent or None gets NULL. Returns 0, or -1 with
// TypeError set.
int bind_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
              PyObject* out[MAX_PARAMS]);

// Conversions; `obj` is borrowed. They raise without naming the argument; see convert().
int to_u8(PyObject* obj, std::uint8_t& out);
int to_u16(PyObject* obj, std::uint16_t& out);
int to_u32(PyObject* obj, std::uint32_t& out);
int to_u64(PyObject* obj, std::uint64_t& out);
int to_text(PyObject* obj, std::string& out);
int to_bytes(PyObject* obj, std::vector<std::uint8_t>& out);

// Raises TypeError "'<type>' object cannot be converted to '<target>'" for `obj`
// (borrowed). Always returns -1.
int raise_cannot_convert(PyObject* obj, const char* target);

// Rewrites a pending conversion failure of argument `name`: an exception of exactly
// TypeError becomes a new TypeError "argument '<name>': <text>" whose __cause__ is the old
// one's __cause__; anything else stays as it is. Always returns -1.
int name_argument_error(const char* name);

// Converts argument `name` with `conv`, applying the naming rule on failure.
template <class T>
int convert(const char* name, PyObject* obj, int (*conv)(PyObject*, T&), T& out) {
  if (conv(obj, out) < 0) return name_argument_error(name);
  return 0;
}

// Same for an optional argument: `obj` NULL leaves `out` empty.
template <class T>
int convert(const char* name, PyObject* obj, int (*conv)(PyObject*, T&), std::optional<T>& out) {
  if (!obj) {
    out.reset();
    return 0;
  }
  T value{};
  if (conv(obj, value) < 0) return name_argument_error(name);
  out = std::move(value);
  return 0;
}

}  // namespace vor::py

/*
 * Binds vectorcall arguments to the named parameter slots of a Signature, and converts bound
 * Python objects to fixed-width unsigned integers, text and bytes. bind_args fills out[] by
 * position first, then by keyword, then reports missing required parameters and turns None in
 * optional slots into null, so a caller tests a slot for null to learn whether an optional
 * argument was given. Every function returns 0, or -1 with an exception set. name_argument_error
 * is meant to follow a failed conversion, putting the parameter's name in front of a TypeError's
 * text.
 */
#include "args.hpp"

#include <string>

#include "pyref.hpp"
#include "errors.hpp"

namespace vor::py {

namespace {

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
std::string name_list(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) {
        out += " and ";
      } else {
        out += (i + 1 == names.size()) ? ", and " : ", ";
      }
    }
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

// The binding and conversion errors of this file have the interpreter's own texts, fixed word
// for word ("takes from 1 to 2 positional arguments but 3 were given", "out of range integral
// type conversion attempted", "argument 'data': ..."): callers match them, and tests compare
// them (test_arguments.py::test_start_arguments, test_arguments.py::test_method_arguments,
// test_arguments.py::test_renamed_type_error_keeps_only_the_inner_cause).
int too_many_positional(const Signature& sig, Py_ssize_t given) {
  const char* verb = given == 1 ? "was" : "were";
  std::size_t n = sig.params.size();
  // With 2 of 2 required and 3 given this yields "takes 2 positional arguments but 3 were given";
  // a single count is shown because no optional parameters exist.
  if (sig.required == n) {
    PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zd %s given", sig.fn,
                 n, given, verb);
  } else {
    PyErr_Format(PyExc_TypeError,
                 "%s takes from %zu to %zu positional arguments but %zd %s given", sig.fn,
                 sig.required, n, given, verb);
  }
  return -1;
}

// `obj` borrowed. Returns 0, or -1 with an exception set.
template <class T>
int to_unsigned_small(PyObject* obj, T& out, long max) {
  long v = PyLong_AsLong(obj);
  // PyLong_AsLong also returns -1 for a genuine -1, so only PyErr_Occurred tells failure apart; a
  // genuine -1 then fails the range check below like any negative.
  if (v == -1 && PyErr_Occurred()) return -1;
  if (v < 0 || v > max) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return -1;
  }
  out = static_cast<T>(v);
  return 0;
}

}  // namespace

int bind_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
              PyObject* out[MAX_PARAMS]) {
  const std::size_t n = sig.params.size();
  const char* const* names = sig.params.begin();
  for (std::size_t i = 0; i < n; ++i) out[i] = nullptr;

  // Strips the PY_VECTORCALL_ARGUMENTS_OFFSET flag bit, leaving the real positional count.
  nargs = PyVectorcall_NARGS(nargs);
  // Checked before copying, so at most n slots of out are ever written by position.
  if (static_cast<std::size_t>(nargs) > n) return too_many_positional(sig, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];

  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);  // borrowed; always a str
    std::size_t slot = n;
    for (std::size_t i = 0; i < n; ++i) {
      if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) {
        slot = i;
        break;
      }
    }
    if (slot == n) {
      PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", sig.fn, key);
      return -1;
    }
    // A slot already filled, by position or by an earlier keyword, means the argument was given
    // twice.
    if (out[slot]) {
      PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%U'", sig.fn, key);
      return -1;
    }
    // Keyword values follow the positionals in args, so the k-th name's value sits at args[nargs +
    // k].
    out[slot] = args[nargs + k];
  }

  std::vector<const char*> missing;
  // Only the first sig.required parameters are checked, so required parameters must come first in
  // the signature.
  for (std::size_t i = 0; i < sig.required; ++i) {
    if (!out[i]) missing.push_back(names[i]);
  }
  if (!missing.empty()) {
    PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s", sig.fn,
                 missing.size(), missing.size() == 1 ? "argument" : "arguments",
                 name_list(missing).c_str());
    return -1;
  }

  // An explicit None for an optional parameter means the same as leaving it out.
  for (std::size_t i = sig.required; i < n; ++i) {
    if (out[i] == Py_None) out[i] = nullptr;
  }
  return 0;
}

int to_u8(PyObject* obj, std::uint8_t& out) { return to_unsigned_small(obj, out, 0xFF); }
int to_u16(PyObject* obj, std::uint16_t& out) { return to_unsigned_small(obj, out, 0xFFFF); }
int to_u32(PyObject* obj, std::uint32_t& out) { return to_unsigned_small(obj, out, 0xFFFFFFFFL); }

int to_u64(PyObject* obj, std::uint64_t& out) {
  unsigned long long v;
  // An int is read directly; any other object goes through __index__, which raises TypeError when
  // it has none.
  if (PyLong_Check(obj)) {
    v = PyLong_AsUnsignedLongLong(obj);
  } else {
    Ref index = Ref::steal(PyNumber_Index(obj));
    if (!index) return -1;
    v = PyLong_AsUnsignedLongLong(index.get());
  }
  // All ones is both the error value and a valid maximum, so PyErr_Occurred decides; negative ints
  // fail here with OverflowError.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return -1;
  out = v;
  return 0;
}

int to_text(PyObject* obj, std::string& out) {
  if (!PyUnicode_Check(obj)) return raise_cannot_convert(obj, "PyString");
  Py_ssize_t len = 0;
  // Uses the explicit length, so embedded NUL characters are kept; a str holding lone surrogates
  // fails here.
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &len);
  if (!utf8) return -1;
  out.assign(utf8, static_cast<std::size_t>(len));
  return 0;
}

int to_bytes(PyObject* obj, std::vector<std::uint8_t>& out) {
  // Subclasses of bytes pass; bytearray and memoryview are refused.
  if (!PyBytes_Check(obj)) return raise_cannot_convert(obj, "PyBytes");
  const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(obj));
  out.assign(p, p + PyBytes_GET_SIZE(obj));
  return 0;
}

int raise_cannot_convert(PyObject* obj, const char* target) {
  Ref qualname = Ref::steal(PyType_GetQualName(Py_TYPE(obj)));
  if (qualname) {
    PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to '%s'", qualname.get(),
                 target);
  } else {
    // Clears the lookup's own error so that the TypeError below is the only exception left set.
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError,
                 "'<failed to extract type name>' object cannot be converted to '%s'", target);
  }
  return -1;
}

int name_argument_error(const char* name) {
  Ref exc = fetch_error();
  // Only an exact TypeError is renamed; subclasses and other exceptions are put back unchanged.
  if (!exc || !Py_IS_TYPE(exc.get(), reinterpret_cast<PyTypeObject*>(PyExc_TypeError))) {
    restore_error(std::move(exc));
    return -1;
  }
  Ref text = Ref::steal(PyObject_Str(exc.get()));
  // If this or a later step fails, the new failure's exception is the one left set and the
  // original TypeError is dropped.
  if (!text) return -1;
  Ref msg = Ref::steal(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
  if (!msg) return -1;
  Ref renamed = Ref::steal(PyObject_CallOneArg(PyExc_TypeError, msg.get()));
  if (!renamed) return -1;
  // The old exception is replaced, not chained: only its own cause carries over.
  PyException_SetCause(renamed.get(), PyException_GetCause(exc.get()));  // steals the cause
  restore_error(std::move(renamed));
  return -1;
}

}  // namespace vor::py

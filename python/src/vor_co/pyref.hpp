#pragma once
// Owning reference to a Python object: the one RAII piece every other file of the binding
// layer builds on. A Ref holds one strong reference (or nothing) and gives it back when it
// goes out of scope.
//
// Shared objects: unsafe; every operation on a non-empty Ref needs the interpreter lock,
// destruction included.
#include <Python.h>

#include <utility>

namespace vor::py {

class Ref {
 public:
  Ref() noexcept = default;

  // Takes over a new reference; `o` may be NULL (an empty Ref, usually an error to report).
  static Ref steal(PyObject* o) noexcept { return Ref(o); }
  // Adds a reference of its own to a borrowed one; `o` may be NULL.
  static Ref borrow(PyObject* o) noexcept {
    Py_XINCREF(o);
    return Ref(o);
  }

  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    Ref old(std::exchange(obj_, std::exchange(other.obj_, nullptr)));
    return *this;
  }
  ~Ref() { Py_XDECREF(obj_); }

  // Borrowed: valid as long as this Ref holds it.
  PyObject* get() const noexcept { return obj_; }
  // New reference for the caller; the Ref is empty afterwards.
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
  void reset() noexcept { Ref old(std::exchange(obj_, nullptr)); }

  explicit operator bool() const noexcept { return obj_ != nullptr; }

 private:
  explicit Ref(PyObject* o) noexcept : obj_(o) {}
  PyObject* obj_ = nullptr;
};

}  // namespace vor::py

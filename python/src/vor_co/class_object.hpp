#pragma once
// Heap classes of the module: one lazily created class object per class and process, and
// the instance layout (object header, value, borrow state) that all three classes share.
//
// Shared objects: a ClassObject needs the interpreter lock for every call; instances follow
// the interpreter's rules, their borrow state is atomic (borrow.hpp).
#include <Python.h>

#include <new>
#include <span>
#include <utility>

#include "borrow.hpp"

namespace vor::py {

// Instance layout of every class of ours. `value` is constructed in place after the
// allocation and destroyed by dealloc_instance.
template <class T>
struct Instance {
  PyObject_HEAD
  T value;
  BorrowFlag borrow;
};

template <class T>
Instance<T>* instance_of(PyObject* self) noexcept {
  return reinterpret_cast<Instance<T>*>(self);
}

// tp_dealloc of every class of ours.
template <class T>
void dealloc_instance(PyObject* self) {
  auto* inst = instance_of<T>(self);
  inst->value.~T();
  inst->borrow.~BorrowFlag();
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);  // instances of heap types own a reference to their class
}

// tp_new of every class of ours: instances come only from the module's own code.
PyObject* refuse_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// Allocates an instance of `type` (borrowed) holding `value`. New reference, or NULL with
// the interpreter's error (normally MemoryError), in which case `value` is dropped.
template <class T>
PyObject* make_instance(PyTypeObject* type, T value) {
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  auto* inst = instance_of<T>(self);
  new (&inst->value) T(std::move(value));
  new (&inst->borrow) BorrowFlag();
  return self;
}

class ClassObject {
 public:
  // One class attribute and the factory that makes its value from the class under
  // construction (borrowed). The factory returns a new reference or NULL with an exception.
  struct Attribute {
    const char* name;
    PyObject* (*make)(PyTypeObject* type);
  };

  ClassObject(const char* name, PyType_Spec* spec, std::span<const Attribute> attributes = {})
      : name_(name), spec_(spec), attributes_(attributes) {}

  // The class object, created on first request. Borrowed; NULL with the underlying error
  // pending when creation fails, in which case nothing is kept and the next request tries
  // again.
  PyTypeObject* get();

 private:
  const char* name_;
  PyType_Spec* spec_;
  std::span<const Attribute> attributes_;
  PyTypeObject* type_ = nullptr;  // kept for the process's lifetime once set
};

}  // namespace vor::py

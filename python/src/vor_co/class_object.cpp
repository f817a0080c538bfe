#include "class_object.hpp"

#include <vector>

#include "errors.hpp"
#include "pyref.hpp"

namespace vor::py {

namespace {

// Turns the pending error into the __cause__ of a new RuntimeError
// "An error occurred while initializing `<class>.<what>`". This text and "No constructor
// defined for <name>" below are fixed word for word for callers; tests compare the second
// (test_module.py::test_class_properties, test_vorco_bus.py::test_msg_class_properties), the
// first has no test that could make a class attribute fail.
void raise_attribute_error(const char* class_name, const char* what) {
  Ref cause = fetch_error();
  PyErr_Format(PyExc_RuntimeError, "An error occurred while initializing `%s.%s`", class_name,
               what);
  Ref exc = fetch_error();
  if (exc && cause) PyException_SetCause(exc.get(), cause.release());  // steals the cause
  restore_error(std::move(exc));
}

}  // namespace

PyObject* refuse_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  Ref name = Ref::steal(PyType_GetName(type));
  if (!name) {
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, "No constructor defined for <unknown>");
    return nullptr;
  }
  PyErr_Format(PyExc_TypeError, "No constructor defined for %U", name.get());
  return nullptr;
}

PyTypeObject* ClassObject::get() {
  if (type_) return type_;
  Ref type = Ref::steal(PyType_FromSpec(spec_));
  if (!type) return nullptr;

  // Made first, stored afterwards: a half-filled class is never published.
  std::vector<std::pair<const char*, Ref>> values;
  for (const Attribute& attr : attributes_) {
    Ref value = Ref::steal(attr.make(reinterpret_cast<PyTypeObject*>(type.get())));
    if (!value) {
      raise_attribute_error(name_, attr.name);
      return nullptr;
    }
    values.emplace_back(attr.name, std::move(value));
  }
  for (auto& [name, value] : values) {
    if (PyObject_SetAttrString(type.get(), name, value.get()) < 0) {
      raise_attribute_error(name_, "__dict__");
      return nullptr;
    }
  }

  // Building may run Python code that lets another thread in and build the class too: the
  // first one stored wins.
  if (!type_) type_ = reinterpret_cast<PyTypeObject*>(type.release());
  return type_;
}

}  // namespace vor::py

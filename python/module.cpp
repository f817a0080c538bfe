// Module entry point of vor_canopen: single-phase initialisation that registers VorCO and
// NmtCmd. The module is made once per process and handed out again on every later
// initialisation, so a re-import (after removal from sys.modules) sees the same classes.
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "vor_co/errors.hpp"
#include "vor_co/nmtcmd.hpp"
#include "vor_co/pyref.hpp"
#include "vor_co/vorco.hpp"

namespace {

using vor::py::Ref;

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "vor_canopen",
    "Python module implemented natively: a CANopen master for Linux SocketCAN.",
    0,
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Interpreter that made the module; -1 until then. Our classes and the runtime's
// completions assume a single interpreter, so any other is refused.
std::atomic<std::int64_t> owner_interpreter{-1};

// The module object, kept for the process's lifetime once complete.
PyObject* module_object = nullptr;

// Appends `name` to the module's __all__ (made first when missing), then sets the module
// attribute. `module` and `type` borrowed. Returns 0, or -1 with an exception set.
// Its error texts ("An error occurred while initializing class <name>", "could not append
// __name__ to __all__: ") are fixed word for word for callers; no test can make these steps fail.
int register_class(PyObject* module, const char* name, PyTypeObject* (*get_type)()) {
  PyTypeObject* type = get_type();
  if (!type) {
    Ref cause = vor::py::fetch_error();
    PyErr_Format(PyExc_RuntimeError, "An error occurred while initializing class %s", name);
    Ref exc = vor::py::fetch_error();
    if (exc && cause) PyException_SetCause(exc.get(), cause.release());  // steals the cause
    vor::py::restore_error(std::move(exc));
    return -1;
  }

  PyObject* dict = PyModule_GetDict(module);  // borrowed
  PyObject* all = PyDict_GetItemString(dict, "__all__");  // borrowed, may be NULL
  Ref made;
  if (!all) {
    made = Ref::steal(PyList_New(0));
    if (made && PyDict_SetItemString(dict, "__all__", made.get()) < 0) made.reset();
    all = made.get();
  }
  Ref text = Ref::steal(PyUnicode_FromString(name));
  if (!all || !text || PyList_Append(all, text.get()) < 0) {
    Ref err = vor::py::fetch_error();
    std::string rendering = err ? vor::py::render_exception(err.get()) : "unknown error";
    vor::py::abort_now("could not append __name__ to __all__: " + rendering);
    return -1;
  }

  return PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject*>(type));
}

// Returns a new reference to the module, or NULL with an exception set.
PyObject* init_module() {
  PyInterpreterState* interp = PyInterpreterState_Get();
  std::int64_t id = PyInterpreterState_GetID(interp);
  if (id == -1) return nullptr;
  std::int64_t expected = -1;
  if (!owner_interpreter.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError,
                    "vor_canopen does not support sub-interpreters: it can be imported only "
                    "in the interpreter that first loaded it");
    return nullptr;
  }

  if (module_object) return Py_NewRef(module_object);

  Ref module = Ref::steal(PyModule_Create(&module_def));
  if (!module) return nullptr;
  if (register_class(module.get(), "VorCO", vor::py::vorco_type) < 0) return nullptr;
  if (register_class(module.get(), "NmtCmd", vor::py::nmtcmd_type) < 0) return nullptr;

  module_object = module.release();
  return Py_NewRef(module_object);
}

}  // namespace

PyMODINIT_FUNC PyInit_vor_canopen() {
  return vor::py::guarded([] { return init_module(); });
}

// Module entry point of vor_canopen.
#include <Python.h>

namespace {

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "vor_canopen",
    "Python module implemented natively: a CANopen master for Linux SocketCAN.",
    0,
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

// Returns a new reference to the module, or NULL with an exception set.
PyMODINIT_FUNC PyInit_vor_canopen() { return PyModule_Create(&module_def); }

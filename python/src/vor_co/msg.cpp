#include "msg.hpp"

#include "class_object.hpp"
#include "errors.hpp"

namespace vor::py {

namespace {

using MsgObject = Instance<MsgValue>;

// Getter of `data`: a new bytes object on every read, so callers never share a buffer.
PyObject* msg_data(PyObject* self, void*) {
  auto* inst = instance_of<MsgValue>(self);
  SharedBorrow borrow(inst->borrow);
  if (!borrow.ok()) return nullptr;
  const auto& d = inst->value.data;
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(d.data()),
                                   static_cast<Py_ssize_t>(d.size()));
}

// Getter of `cob`: new reference.
PyObject* msg_cob(PyObject* self, void*) {
  auto* inst = instance_of<MsgValue>(self);
  SharedBorrow borrow(inst->borrow);
  if (!borrow.ok()) return nullptr;
  return PyLong_FromLong(inst->value.cob);
}

// The getter docstrings and the class docstring below are fixed word for word: callers read
// them, and tests compare them (test_vorco_bus.py::test_msg_class_properties).
PyGetSetDef GETSET[] = {
    {"data", msg_data, nullptr, "Get the data payload of the message", nullptr},
    {"cob", msg_cob, nullptr, "Get the COB-ID of the message", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

char DOC[] = "Represents a received CAN message";

PyType_Slot SLOTS[] = {
    {Py_tp_doc, DOC},
    {Py_tp_new, reinterpret_cast<void*>(refuse_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<MsgValue>)},
    {Py_tp_getset, GETSET},
    {0, nullptr},
};

PyType_Spec SPEC = {
    "builtins.Msg",
    static_cast<int>(sizeof(MsgObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    SLOTS,
};

ClassObject CLASS("Msg", &SPEC);

}  // namespace

PyObject* make_msg(MsgValue value) {
  PyTypeObject* type = CLASS.get();
  if (!type) {
    print_pending_error();
    // Fixed word for word for callers; no test can make the class creation fail.
    return abort_now("failed to create type object for Msg");
  }
  return make_instance(type, std::move(value));
}

}  // namespace vor::py

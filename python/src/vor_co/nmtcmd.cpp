#include "nmtcmd.hpp"

#include <array>

#include "args.hpp"
#include "class_object.hpp"

namespace vor::py {

namespace {

using Cmd = Instance<std::uint8_t>;

struct Member {
  const char* name;
  const char* repr;
  std::uint8_t value;
};

// The member names, their repr texts and the class docstring below are fixed word for word:
// callers print and compare them, and so do tests (test_nmtcmd.py::test_members,
// test_module.py::test_class_properties).
constexpr std::array<Member, 5> MEMBERS = {{
    {"StartRemoteNode", "NmtCmd.StartRemoteNode", 0x01},
    {"StopRemoteNode", "NmtCmd.StopRemoteNode", 0x02},
    {"EnterPreOperational", "NmtCmd.EnterPreOperational", 0x80},
    {"ResetNode", "NmtCmd.ResetNode", 0x81},
    {"ResetCommunication", "NmtCmd.ResetCommunication", 0x82},
}};

// Value of a member (borrowed). Members are only ever borrowed shared, which cannot fail.
std::uint8_t value_of(PyObject* self) { return instance_of<std::uint8_t>(self)->value; }

// tp_repr: new reference.
PyObject* nmtcmd_repr(PyObject* self) {
  SharedBorrow borrow(instance_of<std::uint8_t>(self)->borrow);
  if (!borrow.ok()) return nullptr;
  std::uint8_t v = value_of(self);
  for (const Member& m : MEMBERS) {
    if (m.value == v) return PyUnicode_FromString(m.repr);
  }
  return PyUnicode_FromFormat("NmtCmd(%d)", static_cast<int>(v));  // no such member exists
}

// nb_int: new reference.
PyObject* nmtcmd_int(PyObject* self) {
  SharedBorrow borrow(instance_of<std::uint8_t>(self)->borrow);
  if (!borrow.ok()) return nullptr;
  return PyLong_FromLong(value_of(self));
}

// tp_richcompare: `self` is always a member (the interpreter swaps the operands for the
// reflected call); `other` borrowed; new reference. Never raises: a failed integer
// conversion of `other` just means "not comparable".
PyObject* nmtcmd_richcompare(PyObject* self, PyObject* other, int op) {
  long mine = value_of(self);
  long theirs;
  if (Py_IS_TYPE(other, Py_TYPE(self))) {  // the class admits no subclasses
    theirs = value_of(other);
  } else {
    theirs = PyLong_AsLong(other);
    if (theirs == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      Py_RETURN_NOTIMPLEMENTED;
    }
  }
  switch (op) {
    case Py_EQ:
      return PyBool_FromLong(mine == theirs);
    case Py_NE:
      return PyBool_FromLong(mine != theirs);
    default:
      Py_RETURN_NOTIMPLEMENTED;
  }
}

// Member factories: each makes one new member object of the class under construction.
template <std::size_t I>
PyObject* make_member(PyTypeObject* type) {
  return make_instance<std::uint8_t>(type, MEMBERS[I].value);
}

const ClassObject::Attribute ATTRIBUTES[] = {
    {MEMBERS[0].name, make_member<0>}, {MEMBERS[1].name, make_member<1>},
    {MEMBERS[2].name, make_member<2>}, {MEMBERS[3].name, make_member<3>},
    {MEMBERS[4].name, make_member<4>},
};

char DOC[] = "Network Management (NMT) commands for node control";

PyType_Slot SLOTS[] = {
    {Py_tp_doc, DOC},
    {Py_tp_new, reinterpret_cast<void*>(refuse_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<std::uint8_t>)},
    {Py_tp_repr, reinterpret_cast<void*>(nmtcmd_repr)},
    {Py_nb_int, reinterpret_cast<void*>(nmtcmd_int)},
    {Py_tp_richcompare, reinterpret_cast<void*>(nmtcmd_richcompare)},
    {0, nullptr},
};

PyType_Spec SPEC = {
    "builtins.NmtCmd",
    static_cast<int>(sizeof(Cmd)),
    0,
    Py_TPFLAGS_DEFAULT,
    SLOTS,
};

ClassObject CLASS("NmtCmd", &SPEC, ATTRIBUTES);

}  // namespace

PyTypeObject* nmtcmd_type() { return CLASS.get(); }

int to_command(PyObject* obj, std::uint8_t& out) {
  PyTypeObject* type = nmtcmd_type();
  if (!type) return -1;
  if (!PyObject_TypeCheck(obj, type)) return raise_cannot_convert(obj, "NmtCmd");
  SharedBorrow borrow(instance_of<std::uint8_t>(obj)->borrow);
  if (!borrow.ok()) return -1;
  out = value_of(obj);
  return 0;
}

}  // namespace vor::py

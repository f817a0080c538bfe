/*
 * Implements the error helpers: two exception classes created lazily on first call and cached in
 * file-level pointers, the raising of the abort exception, and moving pending Python errors in and
 * out of Ref values. raise_from_cpp_exception rethrows the exception in flight and sorts it,
 * writing a report through abort_now for everything but vor::Abort. fetch_error and restore_error
 * form a pair: an error fetched and then restored is pending again with its traceback.
 */
#include "errors.hpp"

#include <exception>

#include "abort.hpp"

namespace vor::py {

namespace {

// Both classes live as long as the process: they are created once and never released.
PyObject* abort_type = nullptr;
PyObject* task_type = nullptr;

const char ABORT_DOC[] =
    "Internal abort of vor_canopen: a broken precondition or an unhandled failure in the\n"
    "synchronous part of a call. Derives from BaseException, so `except Exception` does\n"
    "not catch it. The argument is the abort message.";

const char TASK_FAILED_DOC[] =
    "The work behind an awaitable of vor_canopen aborted on the runtime. The argument is\n"
    "the abort message, after a fixed prefix.";

}  // namespace

PyObject* abort_exception_type() {
  // When creation fails the pointer stays NULL with the exception pending, so the next call tries
  // again.
  if (!abort_type) {
    // PyErr_NewExceptionWithDoc: new reference, kept forever.
    abort_type = PyErr_NewExceptionWithDoc("vor_canopen.InternalAbort", ABORT_DOC,
                                           PyExc_BaseException, nullptr);
  }
  return abort_type;
}

PyObject* task_failed_type() {
  if (!task_type) {
    task_type = PyErr_NewExceptionWithDoc("vor_canopen.TaskFailed", TASK_FAILED_DOC,
                                          PyExc_Exception, nullptr);
  }
  return task_type;
}

PyObject* raise_abort(std::string_view message) {
  // An empty message, such as an abort's empty what(), becomes ABORT_FALLBACK_MESSAGE.
  if (message.empty()) message = ABORT_FALLBACK_MESSAGE;
  PyObject* type = abort_exception_type();
  if (!type) return nullptr;
  // "replace" turns invalid UTF-8 bytes into replacement characters instead of failing the decode.
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(message.data(),
                                             static_cast<Py_ssize_t>(message.size()), "replace"));
  if (!text) return nullptr;
  PyErr_SetObject(type, text.get());
  return nullptr;
}

PyObject* abort_now(std::string_view message, std::source_location where) {
  std::string text(message.empty() ? ABORT_FALLBACK_MESSAGE : message);
  report_abort(text, where);
  return raise_abort(text);
}

PyObject* raise_from_cpp_exception(std::source_location where) {
  try {
    // Rethrowing the exception in flight is why this needs a catch block; Abort is matched first
    // because its report is written already.
    throw;
  } catch (const Abort& a) {
    return raise_abort(a.what());
  } catch (const std::exception& e) {
    return abort_now(e.what(), where);
  } catch (...) {
    return abort_now({}, where);
  }
}

Ref fetch_error() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (!type) return {};
  // Normalising turns a lazily set error into an exception instance, and attaching the traceback
  // to it means dropping tb loses nothing.
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb && value) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return Ref::steal(value);
}

void restore_error(Ref exc) {
  if (!exc) return;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc.get()));
  Py_INCREF(type);
  PyObject* tb = PyException_GetTraceback(exc.get());  // new reference or NULL
  PyErr_Restore(type, exc.release(), tb);               // steals all three
}

std::string render_exception(PyObject* exc) {
  Ref r = Ref::steal(PyObject_Repr(exc));
  const char* utf8 = nullptr;
  Py_ssize_t len = 0;
  if (r) utf8 = PyUnicode_AsUTF8AndSize(r.get(), &len);
  // A failed repr or UTF-8 conversion falls back to the type name, such as
  // "RuntimeError(<unprintable>)", and is cleared.
  if (!utf8) {
    PyErr_Clear();
    const char* name = Py_TYPE(exc)->tp_name;
    return std::string(name) + "(<unprintable>)";
  }
  return std::string(utf8, static_cast<std::size_t>(len));
}

void print_pending_error() {
  // 0: do not set sys.last_*; these errors belong to nobody's interactive session.
  if (PyErr_Occurred()) PyErr_PrintEx(0);
}

}  // namespace vor::py

#include "vorco.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "args.hpp"
#include "awaitable.hpp"
#include "canopen.hpp"
#include "class_object.hpp"
#include "debug.hpp"
#include "duration.hpp"
#include "errors.hpp"
#include "msg.hpp"
#include "nmtcmd.hpp"
#include "rt/interrupt.hpp"
#include "rt/runtime.hpp"
#include "sdo_client.hpp"
#include "transmitter.hpp"

namespace vor::py {

namespace {

using VorCoObject = Instance<VorCoValue>;

// A work that meets a failure only because its wait was cancelled ends quietly: nobody is
// waiting for its outcome, and an abort report would be noise.
asio::awaitable<void> end_if_cancelled() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw std::system_error(asio::error::operation_aborted);
  }
}

// Every method first puts the engine's SIGINT handler back if the program replaced it since
// the last call (asyncio.run does on its way out, signal.signal does): the link tasks, and a
// recv_blocking about to wait, then see the next Ctrl-C at once.
//
// Common frame of every instance method with arguments: bind, borrow, then `body`
// (converts and runs; returns a new reference or NULL with an exception set). `self`,
// `args` and `kwnames` borrowed. The borrow is released before a C++ exception is turned
// into the abort exception.
template <class Body>
PyObject* instance_call(PyObject* self, const Signature& sig, PyObject* const* args,
                        Py_ssize_t nargs, PyObject* kwnames, Body&& body) {
  rt::keep_interrupt_handler();
  return guarded([&]() -> PyObject* {
    PyObject* bound[MAX_PARAMS];
    if (bind_args(sig, args, nargs, kwnames, bound) < 0) return nullptr;
    auto* inst = instance_of<VorCoValue>(self);
    ExclusiveBorrow borrow(inst->borrow);
    if (!borrow.ok()) return nullptr;
    return body(inst->value, bound);
  });
}

// Same for the methods without arguments; `self` borrowed. `keep_handler` false: the body
// puts the engine's handler back itself where it matters.
template <class Body>
PyObject* instance_call_noargs(PyObject* self, Body&& body, bool keep_handler = true) {
  if (keep_handler) rt::keep_interrupt_handler();
  return guarded([&]() -> PyObject* {
    auto* inst = instance_of<VorCoValue>(self);
    ExclusiveBorrow borrow(inst->borrow);
    if (!borrow.ok()) return nullptr;
    return body(inst->value);
  });
}

// ---- start ------------------------------------------------------------------------------

// The signatures' names ("VorCO.start()") open the binding errors of args.cpp and are fixed
// word for word with them.
const Signature START_SIG{"VorCO.start()", {"name", "bitrate"}, 1};

// Time the link gets to come up before the producers start.
constexpr std::chrono::milliseconds START_SETTLING{100};

// The link's tasks run on the runtime itself, not on this work's strand.
Work<VorCoValue> start_work(std::string name, std::optional<std::uint32_t> bitrate) {
  asio::any_io_executor runtime = rt::Runtime::get().executor();
  auto [interface, handles] = vor::start(runtime, std::move(name), bitrate);
  asio::steady_timer settle(co_await asio::this_coro::executor, START_SETTLING);
  co_await settle.async_wait(asio::use_awaitable);
  VorCoValue value;
  value.sync_server.emplace(sync::Server::start(runtime, interface.clone()));
  value.nmt_server.emplace(nmt::Server::start(runtime, interface.clone()));
  value.interface.emplace(std::move(interface));
  value.join_handles.emplace(std::move(handles));
  co_return value;
}

// ToPython of start: new reference.
PyObject* vorco_to_python(VorCoValue&& value) { return make_vorco(std::move(value)); }

// Static method: `args` and `kwnames` borrowed; returns a new reference, or NULL with an
// exception set.
PyObject* vorco_start(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  rt::keep_interrupt_handler();
  return guarded([&]() -> PyObject* {
    PyObject* bound[MAX_PARAMS];
    if (bind_args(START_SIG, args, nargs, kwnames, bound) < 0) return nullptr;
    std::string name;
    std::optional<std::uint32_t> bitrate;
    if (convert("name", bound[0], to_text, name) < 0) return nullptr;
    if (convert("bitrate", bound[1], to_u32, bitrate) < 0) return nullptr;
    PyObject* future = spawn_awaitable<VorCoValue>(start_work(std::move(name), bitrate),
                                                   vorco_to_python);
    if (!future) {
      // start reports a failed call side as an abort; the other awaitable methods raise the
      // interpreter's exception as it is.
      Ref exc = fetch_error();
      return abort_now("start: could not create the awaitable: " +
                       (exc ? render_exception(exc.get()) : std::string("unknown error")));
    }
    return future;
  });
}

// ---- SDO --------------------------------------------------------------------------------

// The node's client, or an abort for node ids that have none (0, 1, 128 and above).
SdoClientHandle client_of(const VorCoValue& value, std::uint8_t node_id, const char* method) {
  SdoClientHandle client = value.interface->sdo_client(node_id);
  if (!client) {
    vor::abort(std::string(method) + ": no SDO client for node id " + std::to_string(node_id));
  }
  return client;
}

// ToPython of sdo_upload: new reference.
PyObject* bytes_to_python(std::vector<std::uint8_t>&& data) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()),
                                   static_cast<Py_ssize_t>(data.size()));
}

// The node's lock is held for the whole transfer and released, with the work's reference
// to the client, before the outcome goes back to Python.
Work<std::vector<std::uint8_t>> sdo_upload_work(SdoClientHandle client, std::uint16_t index,
                                                std::uint8_t subindex) {
  std::optional<Result<std::vector<std::uint8_t>, CoError>> result;
  {
    auto guard = co_await client->lock();
    result.emplace(co_await guard->upload(index, subindex));
  }
  client.reset();
  if (!result->ok()) co_return PyErrorValue{PyExc_RuntimeError, result->error().debug()};
  co_return std::move(*result).value();
}

Work<NoValue> sdo_download_work(SdoClientHandle client, std::uint16_t index,
                                std::uint8_t subindex, std::vector<std::uint8_t> data) {
  std::optional<Result<void, CoError>> result;
  {
    auto guard = co_await client->lock();
    result.emplace(co_await guard->download(index, subindex, std::move(data)));
  }
  client.reset();
  if (!result->ok()) co_return PyErrorValue{PyExc_RuntimeError, result->error().debug()};
  co_return NoValue{};
}

const Signature SDO_UPLOAD_SIG{"VorCO.sdo_upload()", {"node_id", "index", "subindex"}, 3};

// Entry point: `self`, `args` and `kwnames` borrowed; returns a new reference, or NULL
// with an exception set.
PyObject* vorco_sdo_upload(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return instance_call(self, SDO_UPLOAD_SIG, args, nargs, kwnames,
                       [](VorCoValue& value, PyObject** bound) -> PyObject* {
                         std::uint8_t node_id, subindex;
                         std::uint16_t index;
                         if (convert("node_id", bound[0], to_u8, node_id) < 0) return nullptr;
                         if (convert("index", bound[1], to_u16, index) < 0) return nullptr;
                         if (convert("subindex", bound[2], to_u8, subindex) < 0) return nullptr;
                         SdoClientHandle client = client_of(value, node_id, "sdo_upload");
                         return spawn_awaitable<std::vector<std::uint8_t>>(
                             sdo_upload_work(std::move(client), index, subindex),
                             bytes_to_python);
                       });
}

const Signature SDO_DOWNLOAD_SIG{
    "VorCO.sdo_download()", {"node_id", "index", "subindex", "data"}, 4};

// Entry point: `self`, `args` and `kwnames` borrowed; returns a new reference, or NULL
// with an exception set.
PyObject* vorco_sdo_download(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  return instance_call(self, SDO_DOWNLOAD_SIG, args, nargs, kwnames,
                       [](VorCoValue& value, PyObject** bound) -> PyObject* {
                         std::uint8_t node_id, subindex;
                         std::uint16_t index;
                         std::vector<std::uint8_t> data;
                         if (convert("node_id", bound[0], to_u8, node_id) < 0) return nullptr;
                         if (convert("index", bound[1], to_u16, index) < 0) return nullptr;
                         if (convert("subindex", bound[2], to_u8, subindex) < 0) return nullptr;
                         if (convert("data", bound[3], to_bytes, data) < 0) return nullptr;
                         SdoClientHandle client = client_of(value, node_id, "sdo_download");
                         return spawn_awaitable<NoValue>(
                             sdo_download_work(std::move(client), index, subindex,
                                               std::move(data)),
                             none_to_python);
                       });
}

// ---- raw frames -------------------------------------------------------------------------

const Signature SEND_SIG{"VorCO.send()", {"cob_id", "data"}, 2};

// Hands the packet to the queue within TX_ENQUEUE_TIMEOUT. A cancellation that ends the wait
// still lets the packet take a slot that came free meanwhile, then ends the work.
Work<NoValue> send_work(TxQueue::Sender tx, TxPacket packet) {
  // A cancelled wait gives the packet one more try inside send_timeout.
  auto failed = co_await tx.send_timeout(std::move(packet), TX_ENQUEUE_TIMEOUT);
  if (failed) {
    // The message ends with "Timeout(..)" or "Closed(..)" in quotes, fixed word for word:
    // callers and tests compare it (test_awaitable.py::test_send_fills_the_queue_then_times_out).
    const char* why = failed->kind == rt::SendFailure::Timeout ? "Timeout(..)" : "Closed(..)";
    vor::abort("send: the transmit queue refused the frame: " + debug_quoted(why));
  }
  co_return NoValue{};
}

// Entry point: `self`, `args` and `kwnames` borrowed; returns a new reference, or NULL
// with an exception set.
PyObject* vorco_send(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  return instance_call(self, SEND_SIG, args, nargs, kwnames,
                       [](VorCoValue& value, PyObject** bound) -> PyObject* {
                         std::uint16_t cob_id;
                         std::vector<std::uint8_t> data;
                         if (convert("cob_id", bound[0], to_u16, cob_id) < 0) return nullptr;
                         if (convert("data", bound[1], to_bytes, data) < 0) return nullptr;
                         // Named, not prvalues: GCC 12 mishandles prvalue arguments of
                         // coroutine calls.
                         TxPacket packet{cob_id, std::move(data)};
                         return spawn_awaitable<NoValue>(
                             send_work(value.interface->tx, std::move(packet)), none_to_python);
                       });
}

// Lets other Python threads run for the length of a scope. Shared objects: unsafe.
class ReleasedGil {
 public:
  ReleasedGil() : state_(PyEval_SaveThread()) {}
  ReleasedGil(const ReleasedGil&) = delete;
  ReleasedGil& operator=(const ReleasedGil&) = delete;
  ~ReleasedGil() { PyEval_RestoreThread(state_); }

 private:
  PyThreadState* state_;
};

// The object stays exclusively borrowed while this thread waits without the interpreter
// lock: every other call on it meanwhile fails with "Already borrowed". A SIGINT ends the
// wait without taking a frame, so that the interpreter can run its handler: whatever that
// raises (KeyboardInterrupt) ends the call, otherwise the wait goes on. Only the main thread
// runs handlers; elsewhere the wait just goes on, as in the interpreter's own blocking calls.
// Entry point: `self` borrowed; returns a new reference, or NULL with an exception set.
PyObject* vorco_recv_blocking(PyObject* self, PyObject*) {
  return instance_call_noargs(self, [](VorCoValue& value) -> PyObject* {
    auto& rx = value.interface->rx;
    // A frame that already waits needs no wait: under a flood most calls find one, and
    // letting go of the interpreter lock and listening for SIGINT cost more than the read.
    std::optional<rt::RecvResult<RxMessage>> received = rx.try_recv();
    while (!received) {
      // Only a call that waits needs the engine's handler in place now (to be woken by a
      // SIGINT): one that returns a frame at once spares the system call of that look. Again
      // after each signal, whose Python handler may have set a handler of its own.
      rt::keep_interrupt_handler();
      rt::InterruptListener interrupt;
      // A signal that came before the listener was made is handled here instead.
      if (PyErr_CheckSignals() < 0) return nullptr;
      ReleasedGil unlocked;
      if (interrupt.failed()) {
        received.emplace(rx.recv_blocking());
      } else {
        received = rx.recv_blocking_or(interrupt);
      }
    }
    // The abort messages end with "Lagged(<n>)" or "Closed", fixed word for word: callers and
    // tests compare them (test_vorco_bus.py::test_lag_then_the_oldest_held_frame).
    using Kind = rt::RecvResult<RxMessage>::Kind;
    switch (received->kind) {
      case Kind::Value: {
        const RxMessage& m = *received->value;
        std::size_t len = std::min<std::size_t>(m.dlc, m.data.size());
        return make_msg(MsgValue{{m.data.begin(), m.data.begin() + len}, m.cob_id});
      }
      case Kind::Lagged:
        return abort_now("recv_blocking: receive failed: Lagged(" +
                         std::to_string(received->lagged) + ")");
      case Kind::Closed:
        break;
    }
    return abort_now("recv_blocking: receive failed: Closed");
  }, false);
}

// ---- NMT and SYNC -----------------------------------------------------------------------

// One-shot NMT and SYNC frames: a refused hand-over is an abort of the work.
Work<NoValue> nmt_send_work(CanOpenInterface interface, proto::NmtCommand command) {
  Result<void, CoError> sent = co_await nmt::send_nmt_command(interface, command);
  if (!sent.ok()) {
    co_await end_if_cancelled();
    vor::abort("nmt_send: the NMT frame was not queued: " + sent.error().debug());
  }
  co_return NoValue{};
}

Work<NoValue> sync_send_work(CanOpenInterface interface) {
  Result<void, CoError> sent = co_await sync::send_sync(interface);
  if (!sent.ok()) {
    co_await end_if_cancelled();
    vor::abort("sync_send: the SYNC frame was not queued: " + sent.error().debug());
  }
  co_return NoValue{};
}

const Signature NMT_SEND_SIG{"VorCO.nmt_send()", {"cmd", "node_id"}, 2};

// Entry point: `self`, `args` and `kwnames` borrowed; returns a new reference, or NULL
// with an exception set.
PyObject* vorco_nmt_send(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return instance_call(self, NMT_SEND_SIG, args, nargs, kwnames,
                       [](VorCoValue& value, PyObject** bound) -> PyObject* {
                         std::uint8_t cmd, node_id;
                         if (convert("cmd", bound[0], to_command, cmd) < 0) return nullptr;
                         if (convert("node_id", bound[1], to_u8, node_id) < 0) return nullptr;
                         CanOpenInterface interface = value.interface->clone();
                         proto::NmtCommand command{cmd, node_id};
                         return spawn_awaitable<NoValue>(
                             nmt_send_work(std::move(interface), command), none_to_python);
                       });
}

// Entry point: `self` borrowed; returns a new reference, or NULL with an exception set.
PyObject* vorco_sync_send(PyObject* self, PyObject*) {
  return instance_call_noargs(self, [](VorCoValue& value) -> PyObject* {
    CanOpenInterface interface = value.interface->clone();
    return spawn_awaitable<NoValue>(sync_send_work(std::move(interface)), none_to_python);
  });
}

const Signature SYNC_SET_PERIOD_SIG{"VorCO.sync_set_period()", {"period_ms"}, 0};

// Entry point: `self`, `args` and `kwnames` borrowed; returns a new reference, or NULL
// with an exception set.
PyObject* vorco_sync_set_period(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return instance_call(self, SYNC_SET_PERIOD_SIG, args, nargs, kwnames,
                       [](VorCoValue& value, PyObject** bound) -> PyObject* {
                         std::optional<std::uint64_t> period_ms;
                         if (convert("period_ms", bound[0], to_u64, period_ms) < 0)
                           return nullptr;
                         sync::Period period;
                         if (period_ms) period = Duration::from_millis(*period_ms);
                         (void)value.sync_server->set_period(period);
                         Py_RETURN_NONE;
                       });
}

const Signature NMT_SET_PERIOD_SIG{
    "VorCO.nmt_set_period()", {"period_ms", "cmd", "node_id"}, 1};

// Entry point: `self`, `args` and `kwnames` borrowed; returns a new reference, or NULL
// with an exception set.
PyObject* vorco_nmt_set_period(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return instance_call(self, NMT_SET_PERIOD_SIG, args, nargs, kwnames,
                       [](VorCoValue& value, PyObject** bound) -> PyObject* {
                         std::uint64_t period_ms;
                         std::optional<std::uint8_t> cmd, node_id;
                         if (convert("period_ms", bound[0], to_u64, period_ms) < 0)
                           return nullptr;
                         if (convert("cmd", bound[1], to_command, cmd) < 0) return nullptr;
                         if (convert("node_id", bound[2], to_u8, node_id) < 0) return nullptr;
                         std::optional<proto::NmtCommand> command;
                         if (cmd) command = proto::NmtCommand{*cmd, node_id.value_or(0)};
                         (void)value.nmt_server->set_command_period(
                             Duration::from_millis(period_ms), command);
                         Py_RETURN_NONE;
                       });
}

// ---- class object -----------------------------------------------------------------------

template <class F>
PyCFunction as_cfunction(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

constexpr int FASTCALL_KW = METH_FASTCALL | METH_KEYWORDS;

// The text signatures and docstrings here and the class docstring below are fixed word for
// word, "Target node ID (1-127)" included although node 1 has no client: callers read them,
// and tests compare them (test_module.py::test_method_table,
// test_module.py::test_class_properties).
PyMethodDef METHODS[] = {
    {"start", as_cfunction(vorco_start), FASTCALL_KW | METH_STATIC,
     "start(name, bitrate=None)\n--\n\n"
     "Initialize the CANopen interface\n\n"
     "# Arguments\n"
     "* `name` - CAN interface name (e.g. \"can0\")\n"
     "* `bitrate` - Optional bitrate in bits/sec. Uses default if not specified\n\n"
     "# Returns\n"
     "VorCO instance wrapped in a Python awaitable"},
    {"sdo_upload", as_cfunction(vorco_sdo_upload), FASTCALL_KW,
     "sdo_upload($self, node_id, index, subindex)\n--\n\n"
     "Read data from a node's object dictionary using SDO upload\n\n"
     "# Arguments\n"
     "* `node_id` - Target node ID (1-127)\n"
     "* `index` - Object dictionary index\n"
     "* `subindex` - Object dictionary subindex\n\n"
     "# Returns\n"
     "Awaitable that resolves to the read data as bytes\n\n"
     "# Raises\n"
     "PyRuntimeError if communication fails or timeout occurs"},
    {"sdo_download", as_cfunction(vorco_sdo_download), FASTCALL_KW,
     "sdo_download($self, node_id, index, subindex, data)\n--\n\n"
     "Write data to a node's object dictionary using SDO download\n\n"
     "# Arguments\n"
     "* `node_id` - Target node ID (1-127)\n"
     "* `index` - Object dictionary index\n"
     "* `subindex` - Object dictionary subindex\n"
     "* `data` - Data to write as bytes\n\n"
     "# Returns\n"
     "Awaitable that resolves when write completes\n\n"
     "# Raises\n"
     "PyRuntimeError if communication fails or timeout occurs"},
    {"send", as_cfunction(vorco_send), FASTCALL_KW,
     "send($self, cob_id, data)\n--\n\n"
     "Send a raw CAN message\n\n"
     "# Arguments\n"
     "* `cob_id` - CAN Identifier (COB-ID)\n"
     "* `data` - Payload data as bytes (max 8 bytes)\n\n"
     "# Returns\n"
     "Awaitable that resolves when message is sent"},
    {"recv_blocking", as_cfunction(vorco_recv_blocking), METH_NOARGS,
     "recv_blocking($self)\n--\n\n"
     "Receive a CAN message (blocking)\n\n"
     "# Returns\n"
     "Received message or blocks until one is available"},
    {"nmt_send", as_cfunction(vorco_nmt_send), FASTCALL_KW,
     "nmt_send($self, cmd, node_id)\n--\n\n"
     "Send an NMT command to a specific node\n\n"
     "# Arguments\n"
     "* `cmd` - NMT command to send\n"
     "* `node_id` - Target node ID (0 for broadcast)\n\n"
     "# Returns\n"
     "Awaitable that resolves when command is sent"},
    {"sync_send", as_cfunction(vorco_sync_send), METH_NOARGS,
     "sync_send($self)\n--\n\n"
     "Send a SYNC message\n\n"
     "# Returns\n"
     "Awaitable that resolves when SYNC is sent"},
    {"sync_set_period", as_cfunction(vorco_sync_set_period), FASTCALL_KW,
     "sync_set_period($self, period_ms=None)\n--\n\n"
     "Configure periodic SYNC message transmission\n\n"
     "# Arguments\n"
     "* `period_ms` - Transmission period in milliseconds. None stops periodic SYNC"},
    {"nmt_set_period", as_cfunction(vorco_nmt_set_period), FASTCALL_KW,
     "nmt_set_period($self, period_ms, cmd=None, node_id=None)\n--\n\n"
     "Configure periodic NMT command transmission\n\n"
     "# Arguments\n"
     "* `period_ms` - Transmission period in milliseconds\n"
     "* `cmd` - Optional NMT command to send periodically. None stops periodic transmission\n"
     "* `node_id` - Target node ID for command (required if cmd is specified)"},
    {nullptr, nullptr, 0, nullptr},
};

char DOC[] =
    "Main CANopen interface handling communication with CAN network\n\n"
    "Provides methods for SDO communication, SYNC management, NMT control,\n"
    "and raw CAN message transmission/reception.";

PyType_Slot SLOTS[] = {
    {Py_tp_doc, DOC},
    {Py_tp_new, reinterpret_cast<void*>(refuse_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<VorCoValue>)},
    {Py_tp_methods, METHODS},
    {0, nullptr},
};

PyType_Spec SPEC = {
    "builtins.VorCO",
    static_cast<int>(sizeof(VorCoObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    SLOTS,
};

ClassObject CLASS("VorCO", &SPEC);

}  // namespace

PyTypeObject* vorco_type() { return CLASS.get(); }

PyObject* make_vorco(VorCoValue value) {
  PyTypeObject* type = CLASS.get();
  if (!type) return nullptr;
  return make_instance(type, std::move(value));
}

}  // namespace vor::py

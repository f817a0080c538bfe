#include "awaitable.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/defer.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <source_location>
#include <thread>
#include <vector>

#include "errors.hpp"
#include "rt/interrupt.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"
#include "rt/spawn.hpp"

namespace vor::py {

namespace detail {

struct Call::Cancel {
  std::atomic<bool> fired{false};
  asio::cancellation_signal signal;  // touched only on the strand
  std::optional<Strand> strand;      // set under the interpreter lock before the spawn

  // On the loop's thread, under the interpreter lock.
  void fire(const std::shared_ptr<Cancel>& self) {
    if (fired.exchange(true) || !strand) return;
    // cancellation_signal is not thread-safe: emit where the work's waits are set up.
    asio::post(*strand, [self] { self->signal.emit(asio::cancellation_type::terminal); });
  }
};

namespace {

// A runtime that could not be made is not retried: every later call aborts the same way.
asio::io_context& runtime_context() {
  try {
    return rt::Runtime::get().context();
  } catch (const std::exception& e) {
    vor::abort(std::string("could not create the task runtime: ") + e.what());
  }
}

// asyncio.get_running_loop, looked up once. Borrowed; kept for the process.
PyObject* get_running_loop_fn() {
  static PyObject* fn = nullptr;
  if (!fn) {
    Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
    if (!asyncio) return nullptr;
    fn = PyObject_GetAttrString(asyncio.get(), "get_running_loop");
  }
  return fn;
}

// The names of the methods every call uses, interned once and kept (borrowed). Made under
// the interpreter lock; NULL with an exception set if the interpreter could not make them.
struct Names {
  PyObject* cancelled;
  PyObject* create_future;
  PyObject* add_done_callback;
  PyObject* remove_done_callback;
  PyObject* call_soon_threadsafe;
  PyObject* set_result;
  PyObject* set_exception;
  PyObject* context_kwnames;  // ("context",)
};
const Names* names() {
  static Names n{};
  static bool made = false;
  if (made) return &n;
  n.cancelled = PyUnicode_InternFromString("cancelled");
  n.create_future = PyUnicode_InternFromString("create_future");
  n.add_done_callback = PyUnicode_InternFromString("add_done_callback");
  n.remove_done_callback = PyUnicode_InternFromString("remove_done_callback");
  n.call_soon_threadsafe = PyUnicode_InternFromString("call_soon_threadsafe");
  n.set_result = PyUnicode_InternFromString("set_result");
  n.set_exception = PyUnicode_InternFromString("set_exception");
  n.context_kwnames = Py_BuildValue("(s)", "context");
  if (!n.cancelled || !n.create_future || !n.add_done_callback || !n.remove_done_callback ||
      !n.call_soon_threadsafe ||
      !n.set_result || !n.set_exception || !n.context_kwnames) {
    return nullptr;  // the ones made are kept; the next call tries again
  }
  made = true;
  return &n;
}

// Returns fut.cancelled() as 1 or 0, or -1 with an exception set. `fut` borrowed.
int future_cancelled(PyObject* fut) {
  const Names* n = names();
  if (!n) return -1;
  Ref r = Ref::steal(PyObject_CallMethodNoArgs(fut, n->cancelled));
  if (!r) return -1;
  return PyObject_IsTrue(r.get());
}

// Takes the call's done-callback off `fut` (both borrowed) just before the future completes:
// a future that completes can no longer be cancelled, and the callback would only cost the
// loop one more handle to schedule and run, and a look at the future, for every call. A
// future that will not let it go (one of a loop's own kind) keeps it, and it runs as it
// always could: that is no error of the call's. Only what is no ordinary error (a
// KeyboardInterrupt or SystemExit that a signal handler raised in there) is returned; null
// otherwise.
Ref take_off_done_callback(PyObject* fut, PyObject* done) {
  const Names* n = names();
  Ref removed =
      n ? Ref::steal(PyObject_CallMethodOneArg(fut, n->remove_done_callback, done)) : Ref();
  if (removed) return Ref();
  if (PyErr_ExceptionMatches(PyExc_Exception)) {
    PyErr_Clear();
    return Ref();
  }
  return fetch_error();
}

// Same, but an error is printed and counts as "not cancelled".
bool future_cancelled_or_print(PyObject* fut) {
  int c = future_cancelled(fut);
  if (c < 0) {
    print_pending_error();
    return false;
  }
  return c == 1;
}

// The done-callback: called by the loop with the future (borrowed); `capsule` (borrowed)
// holds the sending side of the call's cancel signal. New reference (None).
PyObject* on_future_done(PyObject* capsule, PyObject* fut) {
  if (future_cancelled_or_print(fut)) {
    auto* cancel = static_cast<std::shared_ptr<Call::Cancel>*>(
        PyCapsule_GetPointer(capsule, "vor_canopen.cancel"));
    if (!cancel) return nullptr;
    (*cancel)->fire(*cancel);
  }
  Py_RETURN_NONE;
}

PyMethodDef DONE_CALLBACK_DEF = {"_vor_canopen_done", on_future_done, METH_O, nullptr};

// Capsule destructor; `capsule` borrowed.
void destroy_cancel_capsule(PyObject* capsule) {
  delete static_cast<std::shared_ptr<Call::Cancel>*>(
      PyCapsule_GetPointer(capsule, "vor_canopen.cancel"));
}

// New reference to a done-callback holding `cancel`, or NULL with an exception set.
PyObject* make_done_callback(const std::shared_ptr<Call::Cancel>& cancel) {
  auto* held = new std::shared_ptr<Call::Cancel>(cancel);
  Ref capsule = Ref::steal(PyCapsule_New(held, "vor_canopen.cancel", destroy_cancel_capsule));
  if (!capsule) {
    delete held;
    return nullptr;
  }
  return PyCFunction_New(&DONE_CALLBACK_DEF, capsule.get());
}

// Builds the Python side of an outcome: sets `value` and whether it is an exception.
// Returns false when nothing is to be delivered.
bool build_delivery(Call::Outcome& outcome, Ref& value, bool& is_exception) {
  using Kind = Call::Outcome::Kind;
  switch (outcome.kind) {
    case Kind::Dropped:
      return false;
    case Kind::Value:
      value = Ref::steal(outcome.make_value());
      outcome.make_value = nullptr;  // the engine value goes before we call into the loop
      is_exception = !value;
      if (is_exception) value = fetch_error();
      return true;
    case Kind::Error: {
      Ref text = Ref::steal(PyUnicode_DecodeUTF8(
          outcome.error.message.data(), static_cast<Py_ssize_t>(outcome.error.message.size()),
          "replace"));
      if (text) value = Ref::steal(PyObject_CallOneArg(outcome.error.type, text.get()));
      break;
    }
    case Kind::Abort: {
      PyObject* type = task_failed_type();
      std::string message(TASK_FAILED_PREFIX);
      message += outcome.abort_message.empty() ? ABORT_FALLBACK_MESSAGE
                                               : std::string_view(outcome.abort_message);
      Ref text = Ref::steal(PyUnicode_DecodeUTF8(
          message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
      if (type && text) value = Ref::steal(PyObject_CallOneArg(type, text.get()));
      break;
    }
  }
  is_exception = true;
  if (!value) value = fetch_error();  // making the exception failed: deliver that instead
  return static_cast<bool>(value);
}

// Interpreter exit. A worker that waits for the interpreter lock while the interpreter
// finalizes is ended by an unwind of its stack, which no C++ frame with Python references in
// it survives. So the workers stop touching Python before finalization begins: an atexit
// hook closes the door and waits for the sections already under way.
std::atomic<bool> interpreter_exiting{false};
std::atomic<int> python_sections{0};

// A worker's permission to use Python for a scope. Shared objects: unsafe.
class PythonSection {
 public:
  PythonSection() {
    python_sections.fetch_add(1);
    entered_ = !interpreter_exiting.load();
    if (!entered_) python_sections.fetch_sub(1);
  }
  PythonSection(const PythonSection&) = delete;
  PythonSection& operator=(const PythonSection&) = delete;
  ~PythonSection() {
    if (entered_) python_sections.fetch_sub(1);
  }
  bool entered() const noexcept { return entered_; }

 private:
  bool entered_;
};

// The atexit hook: arguments unused; new reference (None).
PyObject* close_python_sections(PyObject*, PyObject*) {
  interpreter_exiting.store(true);
  Py_BEGIN_ALLOW_THREADS
  while (python_sections.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

PyMethodDef EXIT_HOOK_DEF = {"_vor_canopen_exit", close_python_sections, METH_NOARGS, nullptr};

// Registers the hook once. Returns 0, or -1 with an exception set.
int register_exit_hook() {
  static bool registered = false;
  if (registered) return 0;
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return -1;
  Ref hook = Ref::steal(PyCFunction_New(&EXIT_HOOK_DEF, nullptr));
  if (!hook) return -1;
  Ref r = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  if (!r) return -1;
  registered = true;
  return 0;
}

// Holds the interpreter lock for a scope, from any thread. A runtime worker keeps one
// thread state for its whole life instead of making and freeing one per completion: that
// allocation happens without the lock, where tracemalloc (3.11) can crash on it, and it is
// wasted work anyway.
class GilScope {
 public:
  GilScope() {
    thread_local bool keeps_state = false;
    if (!keeps_state) {
      // Only a thread the interpreter does not know yet; a Python thread (a call side that
      // failed half-way) already has its state and may be holding the lock right now.
      if (!PyGILState_GetThisThreadState()) {
        // Counter 1 from here on: later releases never drop the thread state.
        (void)PyGILState_Ensure();
        (void)PyEval_SaveThread();
      }
      keeps_state = true;
    }
    state_ = PyGILState_Ensure();
    unwinding_ = std::uncaught_exceptions();
  }
  GilScope(const GilScope&) = delete;
  GilScope& operator=(const GilScope&) = delete;
  ~GilScope() {
    // A finalizing interpreter ends a thread that waits for the lock by unwinding it; the
    // lock was never regained then, so there is nothing to release.
    if (std::uncaught_exceptions() > unwinding_) return;
    PyGILState_Release(state_);
  }

 private:
  // The wait for the lock lasts as long as Python code keeps it (a switch interval at
  // least), and the code run under it may release and wait for it again: another worker
  // serves the link meanwhile. First, so it covers the whole scope.
  rt::BlockingSection blocking_;
  PyGILState_STATE state_;
  int unwinding_;
};

// ---- completion ---------------------------------------------------------------------------
//
// A completion is handed to the loop as a handle that runs the completer, and asyncio loses
// a handle when a KeyboardInterrupt is raised between its taking the handle off the ready
// queue and running it; the future would then never complete. So a completion stays
// registered until its completer has run (or its loop is closed), and after every SIGINT
// each one still registered is handed to its loop once more. However many handles a
// completion gets, it runs once.
//
// The completions that one hold of the interpreter lock makes for one loop share a handle:
// each call_soon_threadsafe costs the worker a wake-up write and the loop a pass over its
// ready queue, and a burst of transfers ending together paid that once per transfer.

// One completion on its way to its loop. Shared objects: guarded by the interpreter lock.
struct Delivery {
  Ref loop;
  Ref future;
  Ref done_callback;  // the call's, taken off the future before it completes
  PyObject* setter = nullptr;  // the name of the future's method: set_result or set_exception
  Ref value;
  bool waiting = true;  // registered and not run yet
  std::list<std::shared_ptr<Delivery>>::iterator registered;
};

// Never destroyed: it may still hold references when the process exits, when they can no
// longer be given back.
std::list<std::shared_ptr<Delivery>>& waiting_deliveries() {
  static auto* list = new std::list<std::shared_ptr<Delivery>>();
  return *list;
}
// Its length, for a look without the interpreter lock.
std::atomic<std::size_t> waiting_count{0};

void register_delivery(const std::shared_ptr<Delivery>& d) {
  auto& list = waiting_deliveries();
  d->registered = list.insert(list.end(), d);
  waiting_count.fetch_add(1);
}

// Lets go of the delivery's references; it will not run any more.
void retire_delivery(Delivery& d) {
  if (d.waiting) {
    d.waiting = false;
    waiting_count.fetch_sub(1);
    auto keep = std::move(*d.registered);  // the list's reference may be the last one
    waiting_deliveries().erase(d.registered);
    d.loop.reset();
    d.future.reset();
    d.done_callback.reset();
    d.value.reset();
  }
}

const char* const DELIVERY_CAPSULE = "vor_canopen.delivery";

// What one handle completes, in order; all for the same loop.
using DeliveryList = std::vector<std::shared_ptr<Delivery>>;

// Capsule destructor; `capsule` borrowed.
void destroy_delivery_capsule(PyObject* capsule) {
  delete static_cast<DeliveryList*>(PyCapsule_GetPointer(capsule, DELIVERY_CAPSULE));
}

// The completer, scheduled on the loop: completer(deliveries) calls each one's setter(value)
// unless its future was cancelled meanwhile, and only the first time, after taking the call's
// done-callback off the future. `capsule` borrowed; new reference. Errors go to the loop's own
// handling: a setter's failure comes out of the completer once every other delivery has run
// (any later one is printed).
//
// Setting the result schedules the future's callbacks through the loop's call_soon, which is
// Python code: a KeyboardInterrupt raised in there would leave the rest unscheduled, the
// waiting task among them, never to wake. So the handlers of signals that came before run
// first, those of signals that come meanwhile only once all is scheduled, and what they
// raise comes out of the completer after that.
PyObject* complete_future(PyObject*, PyObject* capsule) {
  // The last completion of asyncio.run comes just before it puts the interpreter's handler
  // back: keep the dispatcher looking often. Also makes sure that ours defers it below.
  rt::keep_interrupt_handler();
  auto* held = static_cast<DeliveryList*>(PyCapsule_GetPointer(capsule, DELIVERY_CAPSULE));
  if (!held) return nullptr;
  const DeliveryList deliveries = *held;  // the capsule may go while the setters run
  if (std::none_of(deliveries.begin(), deliveries.end(),
                   [](const std::shared_ptr<Delivery>& d) { return d->waiting; })) {
    Py_RETURN_NONE;  // handed over again after a SIGINT, and ran already
  }

  Ref raised;  // by a signal handler: comes out of the completer once the futures are done
  Ref failed;  // the first setter's failure
  {
    rt::DeferEarlierHandler defer;
    if (PyErr_CheckSignals() < 0) raised = fetch_error();
    for (const auto& d : deliveries) {
      if (!d->waiting) continue;  // handed over again after a SIGINT, and ran already
      Ref future = Ref::borrow(d->future.get()), value = Ref::borrow(d->value.get()),
          done = Ref::borrow(d->done_callback.get());
      PyObject* setter = d->setter;
      retire_delivery(*d);
      int c = future_cancelled(future.get());
      if (c == 0) {
        // The future completes all the same; a signal's exception on the way comes out with
        // those of the signals that came before.
        if (Ref interrupted = take_off_done_callback(future.get(), done.get())) {
          if (raised) {
            restore_error(std::move(interrupted));
            print_pending_error();
          } else {
            raised = std::move(interrupted);
          }
        }
        Ref result = Ref::steal(PyObject_CallMethodOneArg(future.get(), setter, value.get()));
        if (result) continue;
      } else if (c == 1) {
        continue;
      }
      if (failed) {
        print_pending_error();
      } else {
        failed = fetch_error();
      }
    }
  }
  if (raised || (!failed && PyErr_CheckSignals() < 0)) {
    if (!raised) raised = fetch_error();
    if (failed) {  // the setter's own failure: nobody else will see it
      restore_error(std::move(failed));
      print_pending_error();
    }
    restore_error(std::move(raised));
    return nullptr;
  }
  if (failed) {
    restore_error(std::move(failed));
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyMethodDef COMPLETER_DEF = {"_vor_canopen_complete", complete_future, METH_O, nullptr};

// Borrowed; made once and kept.
PyObject* completer() {
  static PyObject* fn = nullptr;
  if (!fn) fn = PyCFunction_New(&COMPLETER_DEF, nullptr);
  return fn;
}

// Schedules completer(deliveries) on `loop` (borrowed; theirs, held by the caller: a
// delivery that runs meanwhile lets go of its own reference) with context=None. Returns 0,
// or -1 with an exception set.
int hand_to_loop(PyObject* loop, DeliveryList deliveries) {
  const Names* n = names();
  if (!n) return -1;
  PyObject* cb = completer();
  if (!cb) return -1;
  auto* held = new DeliveryList(std::move(deliveries));
  Ref capsule = Ref::steal(PyCapsule_New(held, DELIVERY_CAPSULE, destroy_delivery_capsule));
  if (!capsule) {
    delete held;
    return -1;
  }
  // loop.call_soon_threadsafe(cb, capsule, context=None), without a bound method.
  PyObject* argv[] = {loop, cb, capsule.get(), Py_None};
  Ref r = Ref::steal(
      PyObject_VectorcallMethod(n->call_soon_threadsafe, argv, 3, n->context_kwnames));
  return r ? 0 : -1;
}

// After a SIGINT, on a worker: hands every completion still waiting to its loop again.
void redeliver() {
  PythonSection section;
  if (!section.entered()) return;
  GilScope gil;
  try {
    // A copy: the calls below let other threads in, whose completers retire deliveries.
    std::vector<std::shared_ptr<Delivery>> waiting(waiting_deliveries().begin(),
                                                   waiting_deliveries().end());
    for (const auto& d : waiting) {
      if (!d->waiting) continue;
      Ref loop = Ref::borrow(d->loop.get());
      Ref closed = Ref::steal(PyObject_CallMethod(loop.get(), "is_closed", nullptr));
      int is_closed = closed ? PyObject_IsTrue(closed.get()) : -1;
      if (!d->waiting) {  // the look let the loop's thread in, and it ran meanwhile
        if (PyErr_Occurred()) PyErr_Clear();
        continue;
      }
      if (is_closed == 0 && hand_to_loop(loop.get(), {d}) == 0) continue;
      // A closed loop will never run it; its scheduling error was printed the first time.
      if (PyErr_Occurred()) PyErr_Clear();
      retire_delivery(*d);
    }
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    PyErr_Clear();
  }
}

// The time between a SIGINT and the new hand-over: the KeyboardInterrupt that may lose a
// handle is raised by the loop's thread as soon as it runs Python code again.
constexpr std::chrono::milliseconds REDELIVERY_DELAY{100};

asio::awaitable<void> redeliver_after_interrupts() {
  auto next = std::make_unique<rt::InterruptListener>();
  if (next->failed()) co_return;  // no signal is ever seen: nothing to hand over again
  for (;;) {
    (void)co_await rt::select(*next);
    next = std::make_unique<rt::InterruptListener>();  // a signal from here on starts a round
    auto pause = rt::Deadline::after(REDELIVERY_DELAY);
    (void)co_await rt::select(pause);
    if (waiting_count.load() != 0) asio::post(rt::Runtime::get().context(), redeliver);
  }
}

// The registered completion of `fut` with `value` (borrowed arguments), not yet handed to
// the loop; null with an exception set.
std::shared_ptr<Delivery> make_delivery(PyObject* loop, PyObject* fut, PyObject* done,
                                        bool is_exception, PyObject* value) {
  static std::once_flag watching;
  std::call_once(watching, [] {
    rt::spawn(rt::Runtime::get().executor(), redeliver_after_interrupts());
  });
  auto d = std::make_shared<Delivery>();
  d->loop = Ref::borrow(loop);
  d->future = Ref::borrow(fut);
  d->done_callback = Ref::borrow(done);
  const Names* n = names();
  if (!n) return nullptr;
  d->setter = is_exception ? n->set_exception : n->set_result;
  d->value = Ref::borrow(value);
  register_delivery(d);
  return d;
}

// Hands one completion to its loop. A loop that cannot take it (a closed one) strands its
// future: the future stays pending forever, and the reason is printed.
void hand_one_to_loop(const std::shared_ptr<Delivery>& d) {
  if (!d->waiting) return;  // handed over again after a SIGINT meanwhile, and ran
  Ref loop = Ref::borrow(d->loop.get());
  if (hand_to_loop(loop.get(), {d}) == 0) return;
  Ref error = fetch_error();
  retire_delivery(*d);
  restore_error(std::move(error));
  print_pending_error();
}

}  // namespace

struct Call::Completions {
  DeliveryList made;  // in the order of the outcomes

  // One handle per loop, in the order of each loop's first completion. Should a loop not
  // take the shared handle, each completion is handed over on its own, and reports its own
  // failure as it did when each had its handle. Handing over runs Python code, which lets
  // other threads in: a redelivery after a SIGINT may have handed over and run some of the
  // rest meanwhile, and those are retired, their loop let go of.
  void hand_to_loops() {
    for (;;) {
      std::erase_if(made, [](const std::shared_ptr<Delivery>& d) { return !d->waiting; });
      if (made.empty()) return;
      Ref loop = Ref::borrow(made.front()->loop.get());
      DeliveryList mine, rest;
      for (auto& d : made) (d->loop.get() == loop.get() ? mine : rest).push_back(std::move(d));
      made = std::move(rest);
      if (mine.size() == 1) {
        hand_one_to_loop(mine.front());
      } else if (hand_to_loop(loop.get(), mine) < 0) {
        PyErr_Clear();
        for (const auto& d : mine) hand_one_to_loop(d);
      }
    }
  }
};

std::shared_ptr<Call> Call::begin() {
  if (register_exit_hook() < 0) return nullptr;
  std::shared_ptr<Call> call(new Call());

  PyObject* get_loop = get_running_loop_fn();
  if (!get_loop) return nullptr;
  call->loop_ = Ref::steal(PyObject_CallNoArgs(get_loop));
  if (!call->loop_) return nullptr;

  call->context_ = Ref::steal(PyContext_CopyCurrent());
  if (!call->context_) return nullptr;

  call->cancel_ = std::make_shared<Cancel>();

  const Names* n = names();
  if (!n) return nullptr;
  call->future_ = Ref::steal(PyObject_CallMethodNoArgs(call->loop_.get(), n->create_future));
  if (!call->future_) return nullptr;

  Ref done = Ref::steal(make_done_callback(call->cancel_));
  if (!done) return nullptr;
  Ref added = Ref::steal(
      PyObject_CallMethodOneArg(call->future_.get(), n->add_done_callback, done.get()));
  if (!added) return nullptr;
  call->done_ = std::move(done);

  call->strand_.emplace(asio::make_strand(runtime_context()));
  call->cancel_->strand = *call->strand_;
  return call;
}

Call::~Call() {
  if (!loop_ && !context_ && !future_) return;  // done_ goes with future_
  // Normally finish() has let go of these already; this is the path of a work that never
  // ran to its end.
  PythonSection section;
  if (!section.entered()) {
    abandon_references();
    return;
  }
  GilScope gil;
  loop_.reset();
  context_.reset();
  future_.reset();
  done_.reset();
}

void Call::abandon_references() noexcept {
  // An exiting interpreter can no longer take references back: they are let go unreleased.
  (void)loop_.release();
  (void)context_.release();
  (void)future_.release();
  (void)done_.release();
}

asio::cancellation_slot Call::slot() noexcept { return cancel_->signal.slot(); }

bool Call::cancel_fired() const noexcept { return cancel_->fired.load(); }

namespace {

// Outcomes waiting for the interpreter lock. One worker at a time takes the lock and hands
// over every outcome that has come by then, in order; the others only queue theirs and go
// on. A worker waiting for the interpreter lock waits as long as Python code keeps it
// (a switch interval, 5 ms, at least, while the event loop is busy): with one such wait per
// outcome, a burst of completions kept every worker there in turn, and the link's tasks
// (the reader, the SDO clients' timers) stood still long enough to fail healthy transfers.
struct QueuedOutcome {
  std::shared_ptr<Call> call;
  Call::Outcome outcome;
};
struct OutcomeQueue {
  std::mutex mutex;
  std::deque<QueuedOutcome> queued;  // guarded by mutex
  bool delivering = false;           // guarded by mutex: a worker is handing them over
};
// Never destroyed: workers may still queue outcomes while the process exits.
OutcomeQueue& outcome_queue() {
  static auto* q = new OutcomeQueue();
  return *q;
}

void deliver_queued_outcomes() {
  OutcomeQueue& q = outcome_queue();
  auto take_queued = [&q](std::deque<QueuedOutcome>& batch) {
    std::lock_guard lock(q.mutex);
    batch.swap(q.queued);
  };
  for (;;) {
    {
      std::lock_guard lock(q.mutex);
      if (q.queued.empty()) {
        q.delivering = false;
        return;
      }
    }
    std::deque<QueuedOutcome> batch;
    PythonSection section;
    if (!section.entered()) {
      take_queued(batch);
      for (auto& d : batch) d.call->abandon();
      continue;
    }
    GilScope gil;
    // Taken only now: the outcomes that came while this worker waited for the lock go with
    // the others, under this one hold and in the same handles.
    take_queued(batch);
    Call::Completions ready;
    try {
      for (auto& d : batch) d.call->finish(d.outcome, ready);
      ready.hand_to_loops();
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // Only allocation can throw here; what is not handed over stays registered, and the
      // next SIGINT hands it over again.
      PyErr_Clear();
    }
  }
}

}  // namespace

void Call::deliver(std::shared_ptr<Call> call, Outcome outcome) {
  OutcomeQueue& q = outcome_queue();
  {
    std::lock_guard lock(q.mutex);
    q.queued.push_back({std::move(call), std::move(outcome)});
    if (q.delivering) return;
    q.delivering = true;
  }
  // Deferred: the worker that ended the work delivers next, without waking another thread.
  asio::defer(rt::Runtime::get().context(), [] { deliver_queued_outcomes(); });
}

void Call::finish(Outcome& outcome, Completions& ready) {
  try {
    if (!cancel_fired() && !future_cancelled_or_print(future_.get())) {
      Ref value;
      bool is_exception = false;
      if (build_delivery(outcome, value, is_exception)) {
        auto d = make_delivery(loop_.get(), future_.get(), done_.get(), is_exception,
                               value.get());
        if (d) {
          ready.made.push_back(std::move(d));
        } else {
          print_pending_error();
        }
      } else if (PyErr_Occurred()) {
        print_pending_error();
      }
    }
  } catch (const abi::__forced_unwind&) {
    throw;  // the interpreter is ending this thread (finalization): let it
  } catch (...) {
    // Only allocation can throw here; there is nobody left to tell.
    PyErr_Clear();
  }
  outcome.make_value = nullptr;
  loop_.reset();
  context_.reset();
  future_.reset();
  done_.reset();
}

namespace {

// Works wait here for their start, and start a batch at a time, each batch after the tasks that
// were ready when the one before it started. A burst of calls (126 uploads at once) would
// otherwise queue up ahead of the link's own tasks (the writer with the requests, the reader
// with the answers, the clients that the answers woke), and those transfers that had already
// queued their request would see their 20 ms run out behind the starts of the others. A work
// that has not started has not queued its request: holding it back costs it nothing. One start
// per pass is too careful: in the guest a pass takes about half a millisecond under such a
// burst, so the last of 100 uploads began some 50 ms after the first. A batch of 16 bounds a
// request's wait for the writer by 16 starts and lets a burst of 126 in within 8 passes.
constexpr std::size_t INTAKE_BATCH = 16;

struct Intake {
  std::mutex mutex;
  std::deque<std::pair<std::shared_ptr<Call>, asio::awaitable<void>>> waiting;  // guarded
  bool starting = false;  // guarded by mutex: a start is due on the runtime
};
// Never destroyed: calls may still come while the process exits.
Intake& intake() {
  static auto* i = new Intake();
  return *i;
}

void start_one(std::shared_ptr<Call> call, asio::awaitable<void> supervisor) {
  // On the call's strand: the caller may have cancelled already, and the cancel signal is
  // touched only there.
  Call::Strand& strand = call->strand();
  asio::dispatch(strand, [call = std::move(call), supervisor = std::move(supervisor)]() mutable {
    asio::co_spawn(call->strand(), std::move(supervisor),
                   asio::bind_cancellation_slot(call->slot(), asio::detached));
    // A cancellation that came before the work was bound to its signal found nobody.
    call->cancel_again_if_fired();
  });
}

void start_next() {
  Intake& in = intake();
  for (std::size_t i = 0; i < INTAKE_BATCH; ++i) {
    std::shared_ptr<Call> call;
    asio::awaitable<void> supervisor;
    {
      std::lock_guard lock(in.mutex);
      if (in.waiting.empty()) break;
      call = std::move(in.waiting.front().first);
      supervisor = std::move(in.waiting.front().second);
      in.waiting.pop_front();
    }
    start_one(std::move(call), std::move(supervisor));
  }
  {
    std::lock_guard lock(in.mutex);
    if (in.waiting.empty()) {
      in.starting = false;
      return;
    }
  }
  // Deferred: behind whatever this batch and the tasks before it made ready.
  asio::defer(rt::Runtime::get().context(), start_next);
}

}  // namespace

void spawn(std::shared_ptr<Call> call, asio::awaitable<void> supervisor) {
  Intake& in = intake();
  {
    std::lock_guard lock(in.mutex);
    in.waiting.emplace_back(std::move(call), std::move(supervisor));
    if (in.starting) return;
    in.starting = true;
  }
  asio::post(rt::Runtime::get().context(), start_next);
}

void Call::cancel_again_if_fired() {
  if (!cancel_->fired.load()) return;
  asio::post(*strand_, [c = cancel_] { c->signal.emit(asio::cancellation_type::terminal); });
}

Call::Outcome outcome_of_current_exception(const Call& call) {
  Call::Outcome outcome{};
  if (call.cancel_fired()) {
    // The work stopped at the wait that the cancellation ended; nobody wants its outcome.
    outcome.kind = Call::Outcome::Kind::Dropped;
    return outcome;
  }
  outcome.kind = Call::Outcome::Kind::Abort;
  try {
    throw;
  } catch (const Abort& a) {
    outcome.abort_message = a.what();  // vor::abort has written the report
  } catch (const std::exception& e) {
    outcome.abort_message = e.what();
    report_abort(outcome.abort_message, std::source_location::current());
  } catch (...) {
    outcome.abort_message = std::string(ABORT_FALLBACK_MESSAGE);
    report_abort(outcome.abort_message, std::source_location::current());
  }
  return outcome;
}

}  // namespace detail

PyObject* none_to_python(NoValue&&) { Py_RETURN_NONE; }

}  // namespace vor::py

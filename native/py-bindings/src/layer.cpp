// The binding layer's shared pieces: deferred releases, the fault exception,
// borrow state, type and module building.
#include <atomic>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "velto/py/boundary.hpp"
#include "velto/py/module.hpp"
#include "velto/py/type.hpp"
#include "velto/runtime/fork_lock.hpp"

namespace velto::py {

void raise(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  throw ErrorAlreadySet{};
}

// ---- deferred releases ------------------------------------------------------

namespace {
// Set by the exit hook, with the thread that ran it. From then on the
// interpreter's own answer to "does this thread hold the lock" cannot be
// trusted (late in finalization it says yes to every thread), and only the
// exiting thread may touch Python objects.
std::atomic<bool> g_exiting{false};
std::thread::id g_exit_thread;

std::atomic<bool> g_pending{false};
// A ForkLock: a fork waits for a thread that holds it, so that a child never
// inherits it held by a thread that does not exist there; the child releases
// what the list holds as usual.
rt::ForkLock g_pending_mutex;
// Made as the library loads, never destroyed: used at exit.
std::vector<PyObject*>* const g_pending_list = new std::vector<PyObject*>();
std::vector<PyObject*>& pending_list() { return *g_pending_list; }
}  // namespace

void begin_interpreter_exit() noexcept {
  if (g_exiting.load(std::memory_order_acquire)) return;
  g_exit_thread = std::this_thread::get_id();
  g_exiting.store(true, std::memory_order_release);
}

// PyGILState_Check is no help here: once any sub-interpreter has existed in
// the process, 3.11 turns it off and it answers yes on every thread. The same
// test without that switch: the thread state that holds the lock right now is
// this thread's own. Neither read needs the lock; the current thread state
// can only equal this thread's while this thread holds the lock, since it is
// set on taking the lock and cleared before letting go of it. A thread
// without a thread state (or once the interpreter is gone) has none to match.
bool holds_interpreter_lock() noexcept {
  if (g_exiting.load(std::memory_order_acquire))
    return std::this_thread::get_id() == g_exit_thread;
  PyThreadState* own = PyGILState_GetThisThreadState();
  return own != nullptr && own == _PyThreadState_UncheckedGet();
}

void release_anywhere(PyObject* obj) noexcept {
  if (!obj) return;
  if (holds_interpreter_lock()) {
    Py_DECREF(obj);
    return;
  }
  defer_release(obj);
}

void defer_release(PyObject* obj) noexcept {
  if (!obj) return;
  std::lock_guard lock(g_pending_mutex);
  pending_list().push_back(obj);
  g_pending.store(true, std::memory_order_release);
}

void drain_deferred_releases() noexcept {
  if (!g_pending.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> batch;
  {
    std::lock_guard lock(g_pending_mutex);
    batch.swap(pending_list());
    g_pending.store(false, std::memory_order_relaxed);
  }
  // A release may run a finaliser that defers more releases; those wait for
  // the next entry.
  for (PyObject* o : batch) Py_DECREF(o);
}

// ---- internal faults --------------------------------------------------------

PyObject* fault_type() {
  static PyObject* type = nullptr;
  if (!type) {
    type = PyErr_NewExceptionWithDoc(
        "velto_agents.InternalFault",
        "An internal fault of the native core. Not an Exception: it signals a defect, not a "
        "condition to handle.",
        PyExc_BaseException, nullptr);
    if (!type) throw ErrorAlreadySet{};
  }
  return type;
}

void set_fault_from_current() {
  std::string message = "unknown internal fault";
  try {
    throw;
  } catch (const std::bad_alloc&) {
    // Memory ran out, or a size was asked for that no allocation can hold
    // (below): the interpreter's own MemoryError, as for its own objects.
    PyErr_NoMemory();
    return;
  } catch (const std::length_error&) {
    PyErr_NoMemory();
    return;
  } catch (const std::exception& e) {
    message = e.what();
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is being ended: not a fault
  } catch (...) {
  }
  try {
    PyErr_SetString(fault_type(), message.c_str());
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // fault_type() left the interpreter's own error set.
  }
}

// ---- borrow state -----------------------------------------------------------

SharedBorrow::SharedBorrow(BorrowFlag& f) : flag_(f) {
  if (flag_.state < 0) raise(PyExc_RuntimeError, "Already mutably borrowed");
  ++flag_.state;
}

ExclusiveBorrow::ExclusiveBorrow(BorrowFlag& f) : flag_(f) {
  if (flag_.state != 0) raise(PyExc_RuntimeError, "Already borrowed");
  flag_.state = -1;
}

// ---- types ------------------------------------------------------------------

TypeBuilder::TypeBuilder(const char* qualname, int basicsize, const char* doc)
    : qualname_(qualname), basicsize_(basicsize), doc_(doc) {}

TypeBuilder& TypeBuilder::slot(int id, void* fn) {
  for (auto& s : slots_) {
    if (s.slot == id) {
      s.pfunc = fn;
      return *this;
    }
  }
  slots_.push_back({id, fn});
  return *this;
}

TypeBuilder& TypeBuilder::method(const char* name, FastMethod fn, const char* doc,
                                 int extra_flags) {
  methods_.push_back({name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)),
                      METH_FASTCALL | METH_KEYWORDS | extra_flags, doc});
  return *this;
}

TypeBuilder& TypeBuilder::property(const char* name, ::getter get, const char* doc) {
  getsets_.push_back({name, get, nullptr, doc, nullptr});
  return *this;
}

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  PyErr_Format(PyExc_TypeError, "No constructor defined for %s", _PyType_Name(type));
  return nullptr;
}

PyTypeObject* TypeBuilder::build() {
  // The interpreter keeps pointers into the method and property tables, so
  // they are moved to storage that lives as long as the process.
  bool has_new = false;
  for (auto& s : slots_) has_new |= s.slot == Py_tp_new;
  if (!has_new) slots_.push_back({Py_tp_new, reinterpret_cast<void*>(&no_constructor)});
  if (doc_) slots_.push_back({Py_tp_doc, const_cast<char*>(doc_)});
  if (!methods_.empty()) {
    auto* table = new std::vector<PyMethodDef>(std::move(methods_));
    table->push_back({nullptr, nullptr, 0, nullptr});
    slots_.push_back({Py_tp_methods, table->data()});
  }
  if (!getsets_.empty()) {
    auto* table = new std::vector<PyGetSetDef>(std::move(getsets_));
    table->push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    slots_.push_back({Py_tp_getset, table->data()});
  }
  slots_.push_back({0, nullptr});
  const unsigned int flags = Py_TPFLAGS_DEFAULT | (collected_ ? Py_TPFLAGS_HAVE_GC : 0u);
  PyType_Spec spec{qualname_, basicsize_, 0, flags, slots_.data()};
  return reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&spec)));
}

Ref eq_result(bool equal, int op) {
  bool result = op == Py_EQ ? equal : !equal;
  return Ref::incref(result ? Py_True : Py_False);
}

// ---- modules ----------------------------------------------------------------

Ref new_module(const char* name) { return Ref::checked(PyModule_New(name)); }

void add(PyObject* module, const char* name, PyObject* value) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw ErrorAlreadySet{};
    PyErr_Clear();
    all = check(PyList_New(0));
    if (PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_DECREF(all);
      throw ErrorAlreadySet{};
    }
  }
  Ref all_ref = Ref::steal(all);
  if (!PyList_Check(all)) raise(PyExc_TypeError, "`__all__` must be a list");
  Ref text = Ref::checked(PyUnicode_FromString(name));
  check(PyList_Append(all, text.get()));
  check(PyObject_SetAttrString(module, name, value));
}

}  // namespace velto::py

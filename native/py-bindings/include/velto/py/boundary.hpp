// The boundary between the interpreter and native code: every entry from the
// interpreter runs through `guard`, which applies deferred releases, turns an
// ErrorAlreadySet back into the interpreter's error return, and turns any other
// C++ exception (an internal fault) into the fault exception instead of
// letting it end the process.
#pragma once

#include <cxxabi.h>

#include <exception>
#include <type_traits>

#include "velto/py/ref.hpp"

namespace velto::py {

// The internal-fault exception class: a direct subclass of BaseException,
// created once on first need and exported by no module.
PyObject* fault_type();
// Sets the fault exception from the exception currently being handled. A
// forced unwind (the thread being ended) is rethrown, never turned into a fault.
void set_fault_from_current();

// True when the calling thread holds the interpreter lock. Unlike
// PyGILState_Check it stays right after a sub-interpreter has existed and
// while the interpreter exits: from `begin_interpreter_exit` on, only the
// thread that called it counts as holding the lock.
bool holds_interpreter_lock() noexcept;
// Called once, on the thread running the interpreter's exit hooks (holding the
// lock), before the interpreter starts finalizing.
void begin_interpreter_exit() noexcept;

// Queues the release of `obj` for the next entry into the binding layer,
// without asking whether this thread holds the interpreter lock. For a thread
// that is ending, which holds no lock by then, and may end after the
// interpreter is gone (the main thread at process exit): the pointer is only
// queued, and a queue that nothing drains any more is left to the process's end.
void defer_release(PyObject* obj) noexcept;

// Error sentinel of an entry returning R.
template <class R>
constexpr R error_return() {
  if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else {
    return R(-1);
  }
}

template <class F>
auto guard(F&& body) -> decltype(body()) {
  using R = decltype(body());
  drain_deferred_releases();
  try {
    return body();
  } catch (const ErrorAlreadySet&) {
    return error_return<R>();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    set_fault_from_current();
    return error_return<R>();
  }
}

}  // namespace velto::py

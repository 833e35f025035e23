// Owned and borrowed Python references, and releases deferred from threads
// that do not hold the interpreter lock.
#pragma once

#include <Python.h>

#include <string>
#include <utility>

namespace velto::py {

// Raised inside the binding layer when a Python exception is already set;
// the entry boundary turns it back into the interpreter's error return.
struct ErrorAlreadySet {};

// Throws ErrorAlreadySet when `p` is null (the interpreter set an error).
inline PyObject* check(PyObject* p) {
  if (!p) throw ErrorAlreadySet{};
  return p;
}
inline int check(int rc) {
  if (rc < 0) throw ErrorAlreadySet{};
  return rc;
}

// Sets a Python exception and unwinds to the entry boundary.
[[noreturn]] void raise(PyObject* type, const char* message);
[[noreturn]] inline void raise(PyObject* type, const std::string& message) {
  raise(type, message.c_str());
}

// Releases `obj` now when this thread holds the interpreter lock, else queues
// the release for the next entry into the binding layer.
void release_anywhere(PyObject* obj) noexcept;
// Carries out the queued releases; called with the interpreter lock held.
void drain_deferred_releases() noexcept;

// A non-owning reference.
class Borrowed {
 public:
  Borrowed(PyObject* p) noexcept : p_(p) {}  // NOLINT: implicit on purpose
  PyObject* get() const noexcept { return p_; }
  operator PyObject*() const noexcept { return p_; }

 private:
  PyObject* p_;
};

// An owned (strong) reference; move-only. Safe to drop on any thread: without
// the interpreter lock the release is deferred.
class Ref {
 public:
  Ref() noexcept = default;
  static Ref steal(PyObject* p) noexcept { return Ref(p); }
  // Takes a new reference to `p`, throwing ErrorAlreadySet when it is null.
  static Ref checked(PyObject* p) { return Ref(check(p)); }
  static Ref incref(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }

  // A second owned reference (interpreter lock required).
  Ref clone() const noexcept { return incref(p_); }
  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  operator Borrowed() const noexcept { return Borrowed(p_); }
  void reset() noexcept {
    if (PyObject* p = std::exchange(p_, nullptr)) release_anywhere(p);
  }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

}  // namespace velto::py

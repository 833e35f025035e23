#pragma once

#include <mutex>

namespace velto::rt {

// A lock that every fork of the process waits for. Before a fork the forking
// thread takes each such lock, and after it lets go of each on both sides, so
// a child never inherits one held by a thread that does not exist there, nor
// sees what it guards half made: first set-ups (parsed roots, libcurl's
// global state, a TLS context) and short sections a child goes through too.
// For locks that live as long as the process (objects at namespace scope),
// held over work that ends by itself and waits for nothing the forking thread
// may hold (the interpreter lock included). Never take one while holding
// another: a fork takes them in no particular order.
class ForkLock {
 public:
  ForkLock() noexcept;
  ForkLock(const ForkLock&) = delete;
  ForkLock& operator=(const ForkLock&) = delete;

  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  friend struct ForkLocks;
  std::mutex mutex_;
  ForkLock* next_ = nullptr;  // the lock made before this one
};

}  // namespace velto::rt

#pragma once
// Threads that the runtime starts beyond its fixed ones (for file reads, for
// blocking calls that may never end, for name lookups).
#include <cstddef>
#include <functional>

namespace velto::rt::detail {

// What a new thread must leave free for the rest of the process.
struct ThreadRoom {
  // Address space, under an address-space limit: a new thread's first touch
  // of this library's thread-local storage allocates it, and when that
  // allocation fails the C library ends the process.
  std::size_t bytes;
  // Tasks, under a pids cgroup or RLIMIT_NPROC: the application's own
  // threads, the processes it spawns and the package's other pools start
  // under the same limit, and a thread a pool takes for speed is one they
  // cannot have.
  std::size_t tasks;
};

// Starts a detached thread running `run`, with a small stack (512 KiB: a
// blocking call needs little, and however many are stuck, each holds that
// much address space, not the usual 8 MiB) and every signal blocked (they go
// to the threads that handle them). Returns 0, or the error (ENOMEM when out
// of memory, EAGAIN when short of tasks, as pthread_create gives).
int start_small_thread(std::move_only_function<void()> run) noexcept;

// Whether a new thread would leave `room` for the rest of the process, under
// the limits that can be read (true where none can). Reads small files under
// /proc (and the cgroup's, for tasks): call it holding no lock that other
// threads wait for.
bool room_for_thread(ThreadRoom room) noexcept;

// Starts a thread as above, once room_for_thread(room) has found that it
// would leave `room`: otherwise the return is ENOMEM (short of address
// space) or EAGAIN (short of tasks). Work that cannot get a thread waits for
// one, or fails.
int start_small_thread(std::move_only_function<void()> run, ThreadRoom room) noexcept;

// The room a thread for a call that cannot go on without one must leave:
// the address space of its thread-local storage and first allocations. No
// tasks: such a thread (a lookup, a blocking read) is started whenever the
// limit on tasks has room for it, and when it has none the start fails as
// any thread's would; a reserve held back from it would fail calls the
// process could serve.
inline constexpr ThreadRoom kNeededThreadRoom{std::size_t{16} << 20, 0};
// The room a thread must leave that a pool of such threads adds beside
// those it has, when the work could wait for them (a lookup thread while
// others exist): a few tasks as well. The check and the start are two
// steps, and the pools check side by side, so the reserve covers the
// threads the other pools may start in between (a lookup, a blocking call),
// with one or two left over for the application (a thread of its own, a
// process it spawns).
inline constexpr ThreadRoom kBesideThreadRoom{std::size_t{16} << 20, 4};
// The room a thread that only adds to a pool's pace must leave: address
// space enough that the memory allocator's per-thread arena, which reserves
// 64 MiB of address space, leaves room for the calls' own data; and tasks
// for the rest of the process: the application's own threads, the processes
// it spawns and the package's needed threads (the lookups, the blocking
// calls of a busy moment) that may start while a burst goes on. A pool that
// stops growing there still serves its work on the threads it has.
inline constexpr ThreadRoom kSpareThreadRoom{std::size_t{192} << 20, 16};

}  // namespace velto::rt::detail

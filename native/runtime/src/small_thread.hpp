#pragma once
// Threads that the runtime starts beyond its fixed ones (for file reads, for
// blocking calls that may never end, for name lookups).
#include <cstddef>
#include <functional>

namespace velto::rt::detail {

// Starts a detached thread running `run`, with a small stack (512 KiB: a
// blocking call needs little, and however many are stuck, each holds that
// much address space, not the usual 8 MiB) and every signal blocked (they go
// to the threads that handle them). Returns 0, or the error (ENOMEM when out
// of memory).
//
// Under an address-space limit a thread is started only while `room` bytes
// are left: a new thread's first touch of this library's thread-local
// storage allocates it, and when that allocation fails the C library ends
// the process. Work that cannot get a thread waits for one or fails with
// ENOMEM instead.
int start_small_thread(std::move_only_function<void()> run, std::size_t room) noexcept;

// The address space a thread for a call that cannot go on without one must
// leave free (its thread-local storage and first allocations).
inline constexpr std::size_t kNeededThreadRoom = std::size_t{16} << 20;
// The address space a thread that only adds to a pool's pace must leave
// free: enough that the memory allocator's per-thread arena, which reserves
// 64 MiB of address space, leaves room for the calls' own data.
inline constexpr std::size_t kSpareThreadRoom = std::size_t{192} << 20;

}  // namespace velto::rt::detail

#pragma once
// Name lookups for TCP connects, on a small pool of threads of their own.
//
// A lookup is getaddrinfo itself, with the hints any program passes for a
// TCP connect (so /etc/hosts, nsswitch.conf and resolv.conf count exactly as
// for any other program, and every address found is given, whatever
// addresses the host has itself), run on a thread of the lookup pool:
// lookups run side by side, the pool grows while lookups wait, up to a fixed
// number of threads, and a thread left idle for a while ends. Callers of one
// host and port share one lookup: a caller joins the lookup of that name in
// line or under way, so a name server that never answers holds the callers
// of that name and one thread, nothing else; once every thread is taken (by
// as many different names), later lookups wait in line, each cancellable. No
// runtime thread ever waits for a lookup: the outcome is handed back on the
// caller's executor.
#include "velto/runtime/runtime.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

namespace velto::rt {

using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;
// The addresses of a name, in getaddrinfo's order, or why there are none
// (Asio's resolver errors: host_not_found, service_not_found, ...; the
// system's error when no thread could be started for the lookup).
using Resolved = std::expected<Endpoints, boost::system::error_code>;

// The most threads the lookup pool runs at once: as many lookups of different
// host and port pairs as may be under way together (callers of the same
// pair share one lookup, and so one thread).
inline constexpr std::size_t kMaxLookupThreads = 64;

// Looks `host` up for a TCP connect to `port` (a number or a service name)
// and resumes the caller on its own executor with the addresses. An address
// literal with a numeric port needs no lookup and gives that address at
// once. Callers of the same host and port while a lookup of it waits in line
// or is under way share that lookup and its outcome. A cancelled caller is
// resumed at once with operation_aborted (as a value, not thrown) and leaves
// its lookup, which goes on for the callers still there: the last caller to
// leave a lookup still waiting in line takes it out of the line; one under
// way finishes on its thread and its outcome goes to those still there (a
// caller of the same name meanwhile joins it).
boost::asio::awaitable<Resolved> resolve(std::string host, std::string port);

namespace detail {
// What a lookup thread runs for one lookup (getaddrinfo, turned into
// endpoints or an error).
using LookupFn = Resolved (*)(const std::string& host, const std::string& port);

// For tests: the lookup the pool's threads run from now on in place of
// getaddrinfo (nullptr: getaddrinfo again).
void set_lookup_for_tests(LookupFn fn) noexcept;

// For tests: the lookup pool's threads in this process now (busy or idle),
// and the lookups (each for one host and port) waiting in line for one.
std::size_t lookup_threads() noexcept;
std::size_t lookups_waiting() noexcept;
// For tests: the callers waiting for a lookup in line or under way, and
// those lookups (in line, or under way with or without callers).
std::size_t lookup_callers() noexcept;
std::size_t lookups_open() noexcept;
}  // namespace detail

}  // namespace velto::rt

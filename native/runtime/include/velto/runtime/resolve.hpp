#pragma once
// Name lookups for TCP connects, on a small pool of threads of their own.
//
// A lookup is getaddrinfo itself (so /etc/hosts, nsswitch.conf and
// resolv.conf count exactly as for any other program), run on a thread of
// the lookup pool: lookups run side by side, the pool grows while lookups
// wait, up to a fixed number of threads, and a thread left idle for a while
// ends. A lookup that never answers (a name server that stays silent) holds
// its own caller and its thread, nothing else; once every thread is taken,
// later lookups wait in line, each cancellable. No runtime thread ever waits
// for a lookup: the outcome is handed back on the caller's executor.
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

// The most threads the lookup pool runs at once.
inline constexpr std::size_t kMaxLookupThreads = 64;

// Looks `host` up for a TCP connect to `port` (a number or a service name)
// and resumes the caller on its own executor with the addresses. An address
// literal with a numeric port needs no lookup and gives that address at
// once. A cancelled caller is resumed at once with operation_aborted (as a
// value, not thrown): a lookup still waiting in line is taken out of it, one
// under way finishes on its thread and its outcome is dropped.
boost::asio::awaitable<Resolved> resolve(std::string host, std::string port);

namespace detail {
// What a lookup thread runs for one lookup (getaddrinfo, turned into
// endpoints or an error).
using LookupFn = Resolved (*)(const std::string& host, const std::string& port);

// For tests: the lookup the pool's threads run from now on in place of
// getaddrinfo (nullptr: getaddrinfo again).
void set_lookup_for_tests(LookupFn fn) noexcept;

// For tests: the lookup pool's threads in this process now (busy or idle),
// and the lookups waiting in line for one.
std::size_t lookup_threads() noexcept;
std::size_t lookups_waiting() noexcept;
}  // namespace detail

}  // namespace velto::rt

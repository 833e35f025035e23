#include "velto/runtime/resolve.hpp"

#include "small_thread.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>

#include <cxxabi.h>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace velto::rt {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

std::atomic<detail::LookupFn> g_lookup_hook{nullptr};

// getaddrinfo's error as the error Asio's resolver reports for it.
error_code lookup_error(int error) {
  switch (error) {
    case EAI_AGAIN:
      return asio::error::host_not_found_try_again;
    case EAI_BADFLAGS:
      return asio::error::invalid_argument;
    case EAI_FAIL:
      return asio::error::no_recovery;
    case EAI_FAMILY:
      return asio::error::address_family_not_supported;
    case EAI_MEMORY:
      return asio::error::no_memory;
    case EAI_NONAME:
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
#ifdef EAI_NODATA
#if EAI_NODATA != EAI_NONAME
    case EAI_NODATA:
#endif
#endif
      return asio::error::host_not_found;
    case EAI_SERVICE:
      return asio::error::service_not_found;
    case EAI_SOCKTYPE:
      return asio::error::socket_type_not_supported;
    case EAI_SYSTEM:
      return error_code(errno, boost::system::system_category());
    default:
      return error_code(error, asio::error::get_addrinfo_category());
  }
}

// A lookup of a host and a service for a TCP connect: any family, stream
// sockets over TCP, and no flags. AI_ADDRCONFIG is left out on purpose: it
// drops the addresses of a family the host has no address of its own for
// (loopback addresses do not count), so a name whose only address is ::1 on
// a host with IPv4 alone would not be found, and it makes glibc check the
// host's interfaces under a lock of its own, which a fork while another
// thread holds it leaves held for good in the child (every lookup of the
// child would then wait for ever).
Resolved getaddrinfo_lookup(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = 0;
  addrinfo* list = nullptr;
  errno = 0;
  const int error = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.empty() ? nullptr : port.c_str(),
                                  &hints, &list);
  if (error != 0) return std::unexpected(lookup_error(error));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, &::freeaddrinfo);
  Endpoints out;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    asio::ip::tcp::endpoint ep;
    if (a->ai_addrlen > ep.capacity()) continue;
    std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
    ep.resize(a->ai_addrlen);
    out.push_back(ep);
  }
  return out;
}

Resolved look_up(const std::string& host, const std::string& port) {
  if (detail::LookupFn hook = g_lookup_hook.load(std::memory_order_acquire)) return hook(host, port);
  return getaddrinfo_lookup(host, port);
}

using Pending = detail::HandOver<Resolved>;

struct Job;
using JobPtr = std::shared_ptr<Job>;

// One caller of resolve: how it is resumed, and the lookup it waits for.
struct Caller {
  explicit Caller(std::shared_ptr<Pending> p) : pending(std::move(p)) {}
  const std::shared_ptr<Pending> pending;
  std::weak_ptr<Job> job;  // guarded by the pool's mutex; set once it joined one
};
using CallerPtr = std::shared_ptr<Caller>;

// One lookup of a host and port, shared by every caller that asks for the
// same while it waits in line or is under way.
struct Job {
  Job(std::string h, std::string p) : host(std::move(h)), port(std::move(p)) {}
  const std::string host;
  const std::string port;
  // Guarded by the pool's mutex.
  std::vector<CallerPtr> callers;  // those still waiting for its outcome
  bool queued = false;
  std::list<JobPtr>::iterator place;
};

std::string job_key(const std::string& host, const std::string& port) {
  std::string key;
  key.reserve(host.size() + port.size() + 1);
  key.append(host).push_back('\0');
  key.append(port);
  return key;
}

// Hands a lookup's outcome to its caller, unless the caller has given up.
void finish(Pending& pending, Resolved outcome) noexcept {
  std::optional<Resolved> value(std::move(outcome));
  if (pending.take(nullptr, value)) detail::retry_until_posted([&pending] { pending.post(); });
}

// The lookup pool of a process. Lookups wait in one line; a lookup that
// finds more waiting than threads idle starts a thread, up to
// kMaxLookupThreads: the first whenever the limits on tasks have room for
// it, the others while they leave a few tasks for the rest of the process
// (short of those, the lookups wait for the threads there are). Its threads
// take lookups from the line until none has come for kIdle, then end. A
// caller asking for a host and port that a lookup in line or under way is
// for joins that lookup instead of starting another: callers of one name
// never take more than one thread, however many there are and however long
// their name server keeps silent. Never
// destroyed (threads may still be inside getaddrinfo when the process
// exits), and a child made by fork starts with a pool of its own.
class Lookups {
 public:
  // Has `caller` wait for the lookup of `host` and `port`: joins the one in
  // line or under way, or puts a new one in line. Returns 0, or, when no
  // thread of the pool exists, the error of the thread a new lookup needed
  // and could not start (the lookup is then out of the line again, and the
  // caller in none).
  int join(const CallerPtr& caller, const std::string& host, const std::string& port) {
    std::string key = job_key(host, port);
    std::unique_lock lock(mutex_);
    if (caller->pending->taken()) return 0;  // cancelled before it joined
    if (auto found = jobs_.find(key); found != jobs_.end()) {
      found->second->callers.push_back(caller);
      caller->job = found->second;
      return 0;
    }
    auto job = std::make_shared<Job>(host, port);
    job->callers.push_back(caller);
    auto entry = jobs_.emplace(std::move(key), job).first;
    try {
      job->place = line_.insert(line_.end(), job);
    } catch (...) {
      jobs_.erase(entry);
      throw;
    }
    job->queued = true;
    caller->job = job;
    if (line_.size() <= idle_) {
      wake_.notify_one();
      return 0;
    }
    if (threads_ >= kMaxLookupThreads) return 0;  // waits for a thread
    if (threads_ > 0) {
      grow(lock);
      return 0;
    }
    // No thread: the lookup cannot go on without one, which starts whenever
    // the limits have room for it.
    ++threads_;
    if (const int error = start_thread(detail::kNeededThreadRoom); error != 0) {
      --threads_;
      line_.erase(job->place);
      job->queued = false;
      jobs_.erase(entry);
      caller->job.reset();
      return error;
    }
    return 0;
  }

  // A caller that gave up leaves its lookup. The lookup goes on for the
  // callers still there; the last one to leave a lookup still in line takes
  // it out of the line. One under way runs to its end on its thread (a
  // caller that asks for the same name meanwhile joins it).
  void leave(const CallerPtr& caller) {
    CallerPtr gone;  // released once the lock is let go of
    JobPtr withdrawn;
    std::lock_guard lock(mutex_);
    JobPtr job = caller->job.lock();
    caller->job.reset();
    if (!job) return;
    auto& callers = job->callers;
    if (auto it = std::find(callers.begin(), callers.end(), caller); it != callers.end()) {
      gone = std::move(*it);
      callers.erase(it);
    }
    if (!callers.empty() || !job->queued) return;
    withdrawn = std::move(*job->place);
    line_.erase(job->place);
    job->queued = false;
    forget(*job);
  }

  std::size_t threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

  std::size_t waiting() {
    std::lock_guard lock(mutex_);
    return line_.size();
  }

  std::size_t callers() {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [key, job] : jobs_) n += job->callers.size();
    return n;
  }

  std::size_t open() {
    std::lock_guard lock(mutex_);
    return jobs_.size();
  }

 private:
  static constexpr std::chrono::seconds kIdle{2};

  int start_thread(detail::ThreadRoom room) noexcept {
    return detail::start_small_thread([this] { serve(); }, room);
  }

  // More lookups wait than threads are idle, and a thread exists: one more
  // is for pace (the lookups could wait for those there are: each takes the
  // line's next lookup when its own ends), so it leaves room for the rest of
  // the process, and when it cannot start the next lookup to come tries
  // again. `lock` holds mutex_, and holds it again on return; it is let go
  // of while the room is checked (the check reads files, which may be slow).
  // Callers check side by side: each leaves a task more for each check under
  // way before its own, which may start a thread too.
  void grow(std::unique_lock<std::mutex>& lock) {
    detail::ThreadRoom room = detail::kBesideThreadRoom;
    room.tasks += checking_++;
    lock.unlock();
    const bool fits = detail::room_for_thread(room);
    lock.lock();
    --checking_;
    if (!fits || line_.size() <= idle_ || threads_ >= kMaxLookupThreads) return;
    ++threads_;
    if (detail::start_small_thread([this] { serve(); }) != 0) --threads_;
  }

  // Takes `job` out of the map of lookups that callers may join.
  void forget(const Job& job) {
    auto it = jobs_.find(job_key(job.host, job.port));
    if (it != jobs_.end() && it->second.get() == &job) jobs_.erase(it);
  }

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!line_.empty()) {
        JobPtr job = std::move(line_.front());
        line_.pop_front();
        job->queued = false;
        lock.unlock();
        Resolved outcome = run(*job);
        std::vector<CallerPtr> callers;
        lock.lock();
        // From here on a caller asking for the same name starts afresh.
        forget(*job);
        callers.swap(job->callers);
        for (auto& c : callers) c->job.reset();
        lock.unlock();
        for (std::size_t i = 0; i < callers.size(); ++i) {
          if (i + 1 == callers.size()) {
            finish(*callers[i]->pending, std::move(outcome));
          } else {
            finish(*callers[i]->pending, copy(outcome));
          }
        }
        callers.clear();
        job.reset();
        lock.lock();
        continue;
      }
      ++idle_;
      const bool woken = wake_.wait_for(lock, kIdle, [this] { return !line_.empty(); });
      --idle_;
      if (!woken) {
        --threads_;
        return;
      }
    }
  }

  static Resolved run(const Job& job) {
    try {
      return look_up(job.host, job.port);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      return std::unexpected(error_code(asio::error::no_memory));
    }
  }

  // A copy of an outcome for one of several callers; out of memory, that
  // caller is told so.
  static Resolved copy(const Resolved& outcome) noexcept {
    try {
      return outcome;
    } catch (...) {
      return std::unexpected(error_code(asio::error::no_memory));
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::list<JobPtr> line_;
  // The lookups in line or under way, by host and port.
  std::unordered_map<std::string, JobPtr> jobs_;
  std::size_t threads_ = 0;  // started, not yet ended
  std::size_t idle_ = 0;     // waiting for a job
  std::size_t checking_ = 0;  // callers checking the room for a thread
};

PerProcess<Lookups> g_lookups;

// The address of a literal host with a numeric port, which needs no lookup.
std::optional<asio::ip::tcp::endpoint> literal(const std::string& host, const std::string& port) {
  std::uint16_t number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size()) return std::nullopt;
  error_code parse;
  const asio::ip::address address = asio::ip::make_address(host, parse);
  if (parse) return std::nullopt;
  return asio::ip::tcp::endpoint(address, number);
}

}  // namespace

asio::awaitable<Resolved> resolve(std::string host, std::string port) {
  if (auto ep = literal(host, port)) co_return Endpoints{*ep};
  auto initiate = [&host, &port](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    Executor executor = asio::get_associated_executor(handler);
    auto pending = std::make_shared<Pending>(
        std::move(executor), [h = std::move(handler), slot](std::exception_ptr, std::optional<Resolved> v) mutable {
          if (slot.is_connected()) slot.clear();
          std::move(h)(std::move(*v));
        });
    auto caller = std::make_shared<Caller>(pending);
    Lookups& lookups = g_lookups.get();
    // Connected before the caller joins a lookup: a thread may finish it at once.
    if (slot.is_connected()) {
      slot.assign([&lookups, weak = std::weak_ptr<Caller>(caller)](asio::cancellation_type) {
        CallerPtr caller = weak.lock();
        if (!caller) return;
        std::optional<Resolved> aborted(std::unexpected(error_code(asio::error::operation_aborted)));
        if (!caller->pending->take(nullptr, aborted)) return;
        lookups.leave(caller);
        caller->pending->post_from_cancellation();
      });
    }
    if (const int error = lookups.join(caller, host, port); error != 0) {
      std::optional<Resolved> failed(std::unexpected(error_code(error, boost::system::system_category())));
      if (pending->take(nullptr, failed)) pending->post_from_initiation();
    }
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Resolved)>(std::move(initiate),
                                                                                          asio::use_awaitable);
}

namespace detail {
void set_lookup_for_tests(LookupFn fn) noexcept { g_lookup_hook.store(fn, std::memory_order_release); }
std::size_t lookup_threads() noexcept { return g_lookups.get().threads(); }
std::size_t lookups_waiting() noexcept { return g_lookups.get().waiting(); }
std::size_t lookup_callers() noexcept { return g_lookups.get().callers(); }
std::size_t lookups_open() noexcept { return g_lookups.get().open(); }
}  // namespace detail

}  // namespace velto::rt

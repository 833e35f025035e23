#include "velto/runtime/resolve.hpp"

#include "small_thread.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>

#include <cxxabi.h>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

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

// A lookup as Asio's resolver makes it for a host and a service: any family
// with a configured address, stream sockets over TCP.
Resolved getaddrinfo_lookup(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_ADDRCONFIG;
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

struct Job {
  Job(std::string h, std::string p, std::shared_ptr<Pending> d)
      : host(std::move(h)), port(std::move(p)), pending(std::move(d)) {}
  const std::string host;
  const std::string port;
  const std::shared_ptr<Pending> pending;
  // Guarded by the pool's mutex.
  bool queued = false;
  std::list<JobPtr>::iterator place;
};

// Hands a lookup's outcome to its caller, unless the caller has given up.
void finish(Pending& pending, Resolved outcome) noexcept {
  std::optional<Resolved> value(std::move(outcome));
  if (pending.take(nullptr, value)) detail::retry_until_posted([&pending] { pending.post(); });
}

// The lookup pool of a process. Lookups wait in one line; a lookup that
// finds more waiting than threads idle starts a thread, up to
// kMaxLookupThreads. Its threads take lookups from the line until none has
// come for kIdle, then end. Never destroyed (threads may still be inside
// getaddrinfo when the process exits), and a child made by fork starts with
// a pool of its own.
class Lookups {
 public:
  // Puts `job` in line. Returns 0, or the error of the thread it needed and
  // could not start (the job is then out of the line again).
  int submit(const JobPtr& job) {
    std::unique_lock lock(mutex_);
    job->place = line_.insert(line_.end(), job);
    job->queued = true;
    if (line_.size() <= idle_) {
      wake_.notify_one();
      return 0;
    }
    if (threads_ >= kMaxLookupThreads) return 0;  // waits for a thread
    ++threads_;
    if (const int error = start_thread(); error != 0) {
      --threads_;
      line_.erase(job->place);
      job->queued = false;
      return error;
    }
    return 0;
  }

  // Takes a job whose caller gave up out of the line, if it still waits.
  void withdraw(const JobPtr& job) {
    JobPtr gone;  // released once the lock is let go of
    std::lock_guard lock(mutex_);
    if (!job->queued) return;
    gone = std::move(*job->place);
    line_.erase(job->place);
    job->queued = false;
  }

  std::size_t threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

  std::size_t waiting() {
    std::lock_guard lock(mutex_);
    return line_.size();
  }

 private:
  static constexpr std::chrono::seconds kIdle{2};

  int start_thread() noexcept {
    return detail::start_small_thread([this] { serve(); }, detail::kNeededThreadRoom);
  }

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!line_.empty()) {
        JobPtr job = std::move(line_.front());
        line_.pop_front();
        job->queued = false;
        lock.unlock();
        run(*job);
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

  static void run(Job& job) {
    if (job.pending->taken()) return;  // the caller gave up meanwhile
    Resolved outcome;
    try {
      outcome = look_up(job.host, job.port);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      outcome = std::unexpected(error_code(asio::error::no_memory));
    }
    finish(*job.pending, std::move(outcome));
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::list<JobPtr> line_;
  std::size_t threads_ = 0;  // started, not yet ended
  std::size_t idle_ = 0;     // waiting for a job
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
    auto job = std::make_shared<Job>(std::move(host), std::move(port), pending);
    Lookups& lookups = g_lookups.get();
    // Connected before the job is in line: a thread may finish it at once.
    if (slot.is_connected()) {
      slot.assign([&lookups, weak = std::weak_ptr<Job>(job)](asio::cancellation_type) {
        JobPtr job = weak.lock();
        if (!job) return;
        std::optional<Resolved> aborted(std::unexpected(error_code(asio::error::operation_aborted)));
        if (!job->pending->take(nullptr, aborted)) return;
        lookups.withdraw(job);
        job->pending->post_from_cancellation();
      });
    }
    if (const int error = lookups.submit(job); error != 0) {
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
}  // namespace detail

}  // namespace velto::rt

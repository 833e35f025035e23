#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <string.h>
#include <sys/epoll.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <charconv>
#include <climits>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "connect_target.hpp"
#include "redact.hpp"
#include "testing_internal.hpp"
#include "text.hpp"
#include "velto/runtime/resolve.hpp"
#include "velto/runtime/detail/waiter.hpp"
#include "velto/runtime/runtime.hpp"
#include "velto/stt-remote-core/http.hpp"

namespace velto::stt {

namespace asio = boost::asio;

namespace {

constexpr const char* kUserAgent = "velto-agents-stt/0.6.0";
// The receive buffer of a streamed transfer: one read of the connection.
// libcurl hands the body over in pieces of at most CURL_MAX_WRITE_SIZE; a
// larger buffer would only make one read several pieces, and a transfer
// paused at the first of them would leave the others held back in libcurl
// as well. So one read is one piece, and a paused transfer holds back one.
constexpr long kStreamBufferBytes = CURL_MAX_WRITE_SIZE;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A header name is an HTTP token.
bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c > 0x20 && c < 0x7F && !std::strchr("\"(),/:;<=>?@[\\]{}", ch);
  });
}

// No control characters but tab: CR or LF would split the header.
bool valid_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

// Never names the value: it may be a key.
std::optional<std::string> check_headers(const HttpRequest& request) {
  for (const auto& h : request.headers) {
    if (!valid_name(h.name)) return "invalid header name";
    if (!valid_value(h.value.view())) return "header `" + lower(h.name) + "` holds a control character";
  }
  if (const auto* parts = std::get_if<std::vector<MultipartPart>>(&request.body)) {
    for (const auto& p : *parts) {
      if (!valid_value(p.name) || (p.filename && !valid_value(*p.filename)) ||
          (p.content_type && !valid_value(*p.content_type))) {
        return "multipart part holds a control character";
      }
    }
  }
  return std::nullopt;
}

// libcurl's global set-up (see set_up_http_library). A fork waits for a
// set-up under way (a ForkLock), so a child never inherits libcurl's own
// set-up lock held, nor its state half made; a child of a process that did
// it has it done.
rt::ForkLock g_curl_init_lock;
std::atomic<bool> g_curl_ready{false};

void init_curl_once() {
  if (g_curl_ready.load(std::memory_order_acquire)) [[likely]] return;
  std::lock_guard lock(g_curl_init_lock);
  if (g_curl_ready.load(std::memory_order_relaxed)) return;
  (void)curl_global_init(CURL_GLOBAL_DEFAULT);
  g_curl_ready.store(true, std::memory_order_release);
}

// Reads a shared buffer into a multipart part without copying it.
struct PartReader {
  SharedBytes data;
  std::size_t pos = 0;

  static std::size_t read(char* buffer, std::size_t size, std::size_t items, void* arg) {
    auto* self = static_cast<PartReader*>(arg);
    const auto bytes = self->data.span();
    const std::size_t n = std::min(size * items, bytes.size() - self->pos);
    std::memcpy(buffer, bytes.data() + self->pos, n);
    self->pos += n;
    return n;
  }
  static int seek(void* arg, curl_off_t offset, int origin) {
    auto* self = static_cast<PartReader*>(arg);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > self->data.size()) {
      return CURL_SEEKFUNC_CANTSEEK;
    }
    self->pos = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }
};

using Completion = std::move_only_function<void(std::exception_ptr, HttpResult)>;
using PieceHandler = std::move_only_function<void(std::exception_ptr, BodyPiece)>;
using Clock = std::chrono::steady_clock;

// Runs `fn` inside a libcurl callback: nothing may be thrown back into
// libcurl, so a failure gives `on_error()` instead (which must not throw),
// the value that ends the transfer.
template <class Fn, class OnError>
auto guarded(Fn&& fn, OnError&& on_error) -> decltype(fn()) {
  try {
    return fn();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return on_error();
  }
}

}  // namespace

void set_up_http_library() { init_curl_once(); }

// The queue between a streamed transfer and its reader. The transfer side
// (libcurl's callbacks, the transfer's end) runs on the client's strand; the
// reader takes queued pieces from any thread without a trip through the
// strand, so everything below `mutex` is guarded by it. libcurl is never
// called with the mutex held (resuming hands pieces over at once).
struct HttpBodyReader::State {
  std::shared_ptr<HttpClient::Core> core;
  std::uint64_t id = 0;  // set before the transfer starts
  // The process generation the transfer runs in: in a child made by fork the
  // transfer is the parent's, and the reader fails at once (see opened_here).
  const std::uint64_t generation = rt::process_generation();
  std::mutex mutex;
  // Pieces that may wait here with no reader waiting for them; the reader
  // may change it at any time (see HttpBodyReader::set_max_queued).
  std::size_t max_queued = 1;
  std::deque<SharedBytes> pieces;
  // The write callback paused the transfer: there was no room for a piece,
  // which libcurl holds back until the transfer is resumed.
  bool paused = false;
  bool ended = false;
  std::optional<std::string> error;  // why the body ended early, until handed over
  PieceHandler waiter;               // a reader waiting for the next piece
  PieceHandler ready_waiter;         // a reader waiting to learn what comes next (see ready())
  // Pieces and bytes taken from libcurl so far.
  std::size_t pieces_taken = 0;
  std::size_t bytes_taken = 0;
  // The prints of the keys the request carried (set before the transfer
  // starts): the body may be a refusal that repeats them.
  std::shared_ptr<const detail::SecretPrints> prints;

  // Hands `piece` to the waiting reader (the handler only posts).
  void deliver(BodyPiece piece) {
    PieceHandler w = std::move(waiter);
    waiter = nullptr;
    w(nullptr, std::move(piece));
  }

  // What the reader would get next, if it is known yet: a piece (queued, or
  // held back by libcurl), or how the body ended.
  std::optional<BodyPiece::Kind> next_kind() const {
    if (!pieces.empty() || paused) return BodyPiece::Kind::data;
    if (ended) return error ? BodyPiece::Kind::error : BodyPiece::Kind::end;
    return std::nullopt;
  }

  // Tells a reader waiting in ready() what comes next, once that is known.
  void wake_ready() {
    if (!ready_waiter) return;
    const auto kind = next_kind();
    if (!kind) return;
    PieceHandler w = std::move(ready_waiter);
    ready_waiter = nullptr;
    w(nullptr, BodyPiece{*kind, {}, {}});
  }

  // The transfer is over: the reader gets what is queued, then this.
  void finish(std::optional<std::string> failure) {
    if (ended) return;
    ended = true;
    error = std::move(failure);
    if (waiter && pieces.empty()) deliver(take_end());
    wake_ready();
  }

  BodyPiece take_end() {
    if (error) {
      BodyPiece out{BodyPiece::Kind::error, {}, std::move(*error)};
      error.reset();
      return out;
    }
    return BodyPiece{BodyPiece::Kind::end, {}, {}};
  }
};

namespace {

// One request, owned by its client's multi handle; touched on its strand only.
struct Transfer {

  std::uint64_t id = 0;
  HttpRequest request;
  Completion complete;
  // The caller waits on one of the runtime's I/O threads: its outcome is
  // posted there straight from the strand (see HttpClient::Core::hand_over).
  bool direct = false;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  // The addresses of the host it connects to, looked up beforehand
  // (CURLOPT_RESOLVE), and how long that took.
  curl_slist* addresses = nullptr;
  std::chrono::milliseconds lookup_took{0};
  // The proxy it goes through, chosen with the lookup: "" for none.
  std::string proxy;
  // The kept name ("host:port") and the addresses given for it, dropped
  // from the kept names when the connect to them fails.
  std::string known_key;
  std::string known_addresses;
  curl_mime* mime = nullptr;
  std::deque<PartReader> readers;
  HttpResponse response;
  bool head_done = false;
  char error[CURL_ERROR_SIZE] = {};
  // Set by a callback that ended the transfer: the reason, shown in place of
  // libcurl's own text.
  std::optional<std::string> failure;
  std::size_t max_body = 0;
  HttpClient::Core* core = nullptr;  // the client that runs it
  // A streamed body: its queue. The head goes to `complete` as soon as it is
  // known; the body (and how it ends) to the queue.
  std::shared_ptr<HttpBodyReader::State> stream;
  // The prints of the keys the request carries, to keep them out of the
  // texts made of the transfer: its failure, and the body of a refusal
  // (a status outside 200 to 299), where a service may repeat the request.
  std::shared_ptr<const detail::SecretPrints> prints;

  // The read timeout: counted once the connection is ready to carry the
  // request (`read_armed`); every piece of data sent or received moves
  // `last_data`, and the transfer fails once `last_data` + limit has passed.
  std::optional<std::chrono::milliseconds> read_limit;
  Clock::time_point last_data{};
  bool read_armed = false;
  curl_off_t uploaded = 0;

  bool paused_for_reader() const {
    if (!stream) return false;
    std::lock_guard lock(stream->mutex);
    return stream->paused;
  }

  std::optional<Clock::time_point> read_deadline() const {
    // A transfer paused for its reader is not waiting for the server.
    if (!read_armed || !read_limit || paused_for_reader()) return std::nullopt;
    return last_data + *read_limit;
  }

  ~Transfer() {
    if (mime) curl_mime_free(mime);
    if (easy) curl_easy_cleanup(easy);
    // The header lines may carry a key: zero them before they are freed.
    for (curl_slist* h = headers; h; h = h->next) explicit_bzero(h->data, std::strlen(h->data));
    if (headers) curl_slist_free_all(headers);
    if (addresses) curl_slist_free_all(addresses);
  }

  void saw_data() { last_data = Clock::now(); }

  // One line of a response head: interim (1xx) heads come first and each
  // starts over; the final head ends with the first blank line after a
  // status of 200 or above. What follows it (a chunked body's trailers) is
  // not part of the head and is dropped.
  void header_line(std::string_view line) {
    saw_data();
    if (head_done) return;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new head (after an interim 1xx reply): start over.
      response.headers.clear();
      head_done = false;
      const std::size_t sp = line.find(' ');
      unsigned status = 0;
      if (sp != std::string_view::npos) {
        std::from_chars(line.data() + sp + 1, line.data() + line.size(), status);
      }
      response.status = static_cast<std::uint16_t>(status);
    } else if (line.empty()) {
      if (response.status >= 200) {
        head_done = true;
        if (stream && complete) {
          // The head of a streamed response: the caller may start reading.
          HttpResponse head;
          head.status = response.status;
          head.headers = response.headers;
          hand_over_head(std::move(head));
        }
      }
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      response.headers.emplace_back(lower(line.substr(0, colon)), std::string(value));
    }
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t items, void* arg) {
    auto* self = static_cast<Transfer*>(arg);
    const std::size_t n = size * items;
    return guarded(
        [&] {
          self->header_line(std::string_view(data, n));
          return n;
        },
        [self] { return self->fail("out of memory reading the response head"); });
  }

  // A body larger than the client's bound ends the transfer: a server that
  // never stops sending cannot grow the process without limit.
  static std::size_t on_body(char* data, std::size_t size, std::size_t items, void* arg) {
    auto* self = static_cast<Transfer*>(arg);
    const std::size_t n = size * items;
    self->saw_data();
    return guarded(
        [&]() -> std::size_t {
          if (self->stream) return self->queue_piece(data, n);
          if (n > self->max_body - std::min(self->max_body, self->response.body.size())) {
            return self->fail("response body larger than " + std::to_string(self->max_body) + " bytes");
          }
          self->response.body.append(data, n);
          return n;
        },
        [self] { return self->fail("out of memory reading the response body"); });
  }

  // A piece of a streamed body: straight to a waiting reader, else into the
  // queue; a full queue pauses the transfer (libcurl keeps the piece and
  // hands it over again once the reader resumes the transfer).
  std::size_t queue_piece(const char* data, std::size_t n) {
    auto& q = *stream;
    if (n == 0) return 0;
    std::lock_guard lock(q.mutex);
    if (!q.waiter && q.pieces.size() >= q.max_queued) {
      q.paused = true;
      q.wake_ready();
      return CURL_WRITEFUNC_PAUSE;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    SharedBytes piece(std::vector<std::uint8_t>(bytes, bytes + n));
    ++q.pieces_taken;
    q.bytes_taken += n;
    if (q.waiter) {
      q.deliver(BodyPiece{BodyPiece::Kind::data, std::move(piece), {}});
    } else {
      q.pieces.push_back(std::move(piece));
      q.wake_ready();
    }
    return n;
  }

  // Upload progress counts as data too: a slow link sending a large body is
  // not a silent server.
  static int on_progress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* self = static_cast<Transfer*>(arg);
    if (ulnow != self->uploaded) {
      self->uploaded = ulnow;
      self->saw_data();
    }
    return 0;
  }

  // The connection is ready and the request is about to go out.
  static int on_ready(void* arg, char*, char*, int, int);

  // Gives the head of a streamed response to the caller.
  void hand_over_head(HttpResponse head);

  // Records why a callback ends the transfer; returns 0, the value that makes
  // libcurl stop (a short write or header count). Never throws: when even
  // the text cannot be made, libcurl's own error stands.
  std::size_t fail(std::string reason) {
    if (!failure) {
      try {
        failure = std::move(reason);
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
      }
    }
    return 0;
  }
  std::size_t fail(const char* reason) {
    if (!failure) {
      try {
        failure.emplace(reason);
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
      }
    }
    return 0;
  }
};

// A transfer's failure text as the caller may see it: without the user info
// of its proxy or of any URL named (libcurl quotes a proxy it rejects as it
// was given it, password included), and without what the request carried
// of a key (see detail::request_prints).
std::string without_credentials(std::string_view text, const Transfer& t) {
  std::string out = detail::without_user_info(text, t.proxy);
  if (!t.prints) return out;
  return t.prints->mask(out);
}

// The roots of one client, parsed once. Loading them into every new TLS
// connection from PEM text costs tens of milliseconds per connection (the
// whole bundle is parsed again), which a burst of concurrent calls would pay
// in series on the client's strand; a shared store is parsed once.
class RootStore {
 public:
  // Empty (null) when the text holds no certificate or cannot be read.
  explicit RootStore(std::string_view pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(std::min<std::size_t>(pem.size(), INT_MAX)));
    if (bio == nullptr) return;
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (infos != nullptr) {
      X509_STORE* store = X509_STORE_new();
      int added = 0;
      for (int i = 0; store != nullptr && i < sk_X509_INFO_num(infos); ++i) {
        X509_INFO* info = sk_X509_INFO_value(infos, i);
        if (info->x509 != nullptr && X509_STORE_add_cert(store, info->x509) == 1) ++added;
      }
      sk_X509_INFO_pop_free(infos, X509_INFO_free);
      if (added > 0) {
        store_ = store;
      } else if (store != nullptr) {
        X509_STORE_free(store);
      }
    }
    // Reading stops at the end of the text with an error on this thread's
    // queue; leave nothing behind for the next TLS user of the thread.
    ERR_clear_error();
  }
  ~RootStore() {
    if (store_ != nullptr) X509_STORE_free(store_);
  }
  RootStore(const RootStore&) = delete;
  RootStore& operator=(const RootStore&) = delete;

  X509_STORE* get() const { return store_; }

  // CURLOPT_SSL_CTX_FUNCTION: called for each new TLS connection before its
  // handshake; the connection verifies against the shared store.
  static CURLcode install(CURL*, void* ssl_ctx, void* store) {
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
    return CURLE_OK;
  }

 private:
  X509_STORE* store_ = nullptr;
};

// libcurl reads http_proxy only in lower case (upper case HTTP_PROXY is
// ignored on purpose, because CGI servers put a client's "Proxy:" header
// there). Follow the common convention instead: HTTP_PROXY counts too, after
// http_proxy (unset or "") and before all_proxy, except inside a CGI request.
// The route chosen from it and the other variables is set on each transfer
// (see HttpClient::Core::look_up).
const char* upper_case_http_proxy(std::string_view url, const CallEnv& env) {
  if (!url.starts_with("http://")) return nullptr;
  if (detail::proxy_variable(env, "http_proxy") != nullptr || env.get("REQUEST_METHOD") != nullptr) return nullptr;
  return detail::proxy_variable(env, "HTTP_PROXY");
}

// The names the clients of this process looked up in the last minute (see
// HttpClient::Core::look_up). A name whose addresses a connect failed to
// reach is dropped (see HttpClient::Core::finish): the service may have
// moved, and the next call, from any client, looks it up afresh. One per
// process: a child made by fork starts with none, since a thread of the
// parent may have held the lock.
class KnownNames {
 public:
  // The addresses of `key` ("host:port"), or nothing when not known lately.
  std::string find(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = names_.find(key);
    if (it == names_.end()) return {};
    if (Clock::now() - it->second.at > kFor) {
      names_.erase(it);
      return {};
    }
    return it->second.addresses;
  }

  void remember(const std::string& key, const std::string& addresses) {
    std::lock_guard lock(mutex_);
    if (names_.size() >= kMax) {
      const auto now = Clock::now();
      std::erase_if(names_, [now](const auto& k) { return now - k.second.at > kFor; });
      if (names_.size() >= kMax) names_.clear();
    }
    names_.insert_or_assign(key, Known{Clock::now(), addresses});
  }

  // Drops `key` if it still has `addresses` (a call that looked it up
  // afresh meanwhile keeps what it found).
  void forget(const std::string& key, const std::string& addresses) {
    std::lock_guard lock(mutex_);
    auto it = names_.find(key);
    if (it != names_.end() && it->second.addresses == addresses) names_.erase(it);
  }

  // For tests: runs `fn(arg)` while holding the lock.
  void hold(void (*fn)(void*), void* arg) {
    std::lock_guard lock(mutex_);
    fn(arg);
  }

 private:
  struct Known {
    Clock::time_point at;
    std::string addresses;
  };
  static constexpr auto kFor = std::chrono::seconds(60);
  static constexpr std::size_t kMax = 256;
  std::mutex mutex_;
  std::unordered_map<std::string, Known> names_;
};

rt::PerProcess<KnownNames> g_known_names;

KnownNames& known_names() { return g_known_names.get(); }

}  // namespace

// The multi handle of one client, driven by the shared runtime: libcurl tells
// which sockets to watch (socket callback) and when to call it back (timer
// callback). The sockets go into an epoll set of the client's own, which the
// runtime's reactor watches as one descriptor: when any of them is ready,
// one job on the client's strand collects every ready socket and answers
// each with curl_multi_socket_action. (One Asio wait per socket costs a
// handler, a wake-up and a re-arm for every event; the set costs one per
// burst.) libcurl's timer is an Asio timer on the same strand. Every call on
// the multi handle and its easy handles runs on that strand, so pausing or
// resuming a transfer later is a post there as well. Nothing runs while no
// transfer is in flight.
class HttpClient::Core : public std::enable_shared_from_this<HttpClient::Core> {
 public:
  // Making a client touches nothing: no runtime, no libcurl, no TLS library.
  // `roots`: PEM text of the trusted roots; absent: the built-in ones.
  Core(HttpClientOptions options, HttpClientLimits limits, std::optional<std::string> roots)
      : options_(options), limits_(limits), own_roots_(roots.has_value()), roots_(std::move(roots).value_or("")) {}

  // Runs once no request and no handler holds the client: nothing else can
  // touch the multi handle any more. Closing the cached connections calls
  // back into on_socket / on_timer, which still find every member alive.
  ~Core() {
    if (io_ && bound_.load(std::memory_order_acquire) != rt::process_generation() + 1) {
      forget_parent_binding();  // dropped in a child made by fork: the parent's stays as it is
      return;
    }
    closing_ = true;
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
  }

  const HttpClientOptions& options() const { return options_; }
  std::uint64_t make_id() { return next_id_.fetch_add(1) + 1; }

  // Looks up the host a request connects to first (the URL's, or its
  // proxy's) on the runtime's lookup pool and keeps the addresses in the
  // transfer, for libcurl to use instead of a lookup of its own. Returns
  // the request's failure, in libcurl's words: no address, or the lookup
  // outlasted the connect or request limit (which it counts against, as
  // libcurl does). A cancelled caller gets operation_aborted thrown. Names
  // looked up in the last minute are not looked up again, as libcurl's own
  // cache of names would not, unless a connect to their addresses failed
  // since (see finish). The addresses given replace those libcurl holds
  // for the same host and port.
  asio::awaitable<std::optional<std::string>> look_up(Transfer& t) {
    // The route is chosen here once; configure sets it on the transfer, so
    // libcurl connects to the host looked up here and to no other.
    auto route = detail::choose_route(t.request.url, upper_case_http_proxy(t.request.url, t.request.env),
                                      t.request.env);
    t.proxy = std::move(route.proxy);
    const auto& target = route.lookup;
    if (!target) co_return std::nullopt;
    const std::string key = target->host + ":" + target->port;
    std::string addresses = known_names().find(key);
    if (addresses.empty()) {
      const auto start = Clock::now();
      std::optional<rt::Resolved> found;
      if (auto limit = lookup_limit()) {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor, *limit);
        auto either = co_await (rt::resolve(target->host, target->port) || timer.async_wait(asio::use_awaitable));
        if (either.index() == 0) found = std::move(std::get<0>(either));
      } else {
        found = co_await rt::resolve(target->host, target->port);
      }
      t.lookup_took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      if (!found) co_return "Resolving timed out after " + std::to_string(t.lookup_took.count()) + " milliseconds";
      if (!*found) {
        if (found->error() == asio::error::operation_aborted)
          throw boost::system::system_error(asio::error::operation_aborted);
        if (found->error().category() == boost::system::system_category())
          co_return std::string("getaddrinfo() thread failed to start");
        co_return target->not_found;
      }
      addresses = address_list(**found);
      if (addresses.empty()) co_return std::nullopt;  // none libcurl reads: it looks up itself
      known_names().remember(key, addresses);
    }
    const std::string entry = key + ":" + addresses;
    t.addresses = curl_slist_append(nullptr, entry.c_str());
    if (t.addresses == nullptr) co_return std::string("failed to set up the request");
    t.known_key = key;
    t.known_addresses = std::move(addresses);
    co_return std::nullopt;
  }

  // The client's strand; the first call binds the client (see bind).
  const rt::Executor& strand() {
    bind();
    return io_->strand;
  }

  // Binds the client to one of the runtime's I/O threads and sets up its
  // multi handle, on the first request (or the first question for its
  // executor), not when it is made: a backend that is only built starts
  // nothing. Throws when that fails; a later call tries again.
  //
  // A client bound before a fork is bound afresh in the child, at its first
  // use there: what it was bound to is the parent's (see forget_parent_binding).
  void bind() {
    const std::uint64_t generation = rt::process_generation() + 1;
    if (bound_.load(std::memory_order_acquire) == generation) [[likely]] return;
    std::lock_guard lock(binding_lock());
    if (bound_.load(std::memory_order_relaxed) == generation) return;
    if (io_) forget_parent_binding();
    // Done already where a call started from the bindings (see
    // set_up_http_library); a native caller may come here first.
    init_curl_once();
    std::shared_ptr<const RootStore> store = own_roots_ ? parse_roots(roots_) : builtin_store();
    auto io = std::make_unique<Io>(asio::make_strand(rt::io_executor()));
    CURLM* multi = curl_multi_init();
    if (!multi) throw std::runtime_error("curl_multi_init failed");
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) {
      const int error = errno;
      curl_multi_cleanup(multi);
      throw std::runtime_error(std::string("epoll_create1: ") + std::strerror(error));
    }
    io->ready.assign(epoll);  // owned from here on
    // By default the cache shrinks with the number of transfers in flight, so
    // a burst of concurrent calls would close most of its connections when it
    // ends; keep a burst's worth of idle connections for the next one.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 256L);
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Core::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Core::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    store_ = std::move(store);
    io_ = std::move(io);
    multi_ = multi;
    bound_.store(generation, std::memory_order_release);
  }

  // In a child made by fork: leaves the binding of the parent as it is, never
  // cleaned up nor destroyed. Its I/O objects live on the parent's runtime,
  // which has no thread here; its transfers are the parent's callers'; and
  // its connections are shared with the parent, whose TLS sessions a close
  // from here would end. Every member that a binding's strand uses starts
  // afresh (nothing of this process has used them yet: every use goes
  // through bind first). Its locks may be held by threads that are gone.
  void forget_parent_binding() {
    (void)io_.release();
    multi_ = nullptr;
    std::construct_at(&incoming_mutex_);
    std::construct_at(&incoming_);
    std::construct_at(&watched_);
    std::construct_at(&active_);
    std::construct_at(&done_mutex_);
    std::construct_at(&done_);
    done_scheduled_ = false;
    waiting_ = false;
    curl_timer_pending_ = false;
    timeout_posted_ = false;
    curl_deadline_.reset();
    read_timer_pending_ = false;
  }

  // One lock for the binding of every client, made afresh in a child made by
  // fork (a thread of the parent may have been binding a client then).
  static std::mutex& binding_lock() {
    static rt::PerProcess<std::mutex> lock;
    return lock.get();
  }

  // bind, with its failure as the text of a client that cannot be built:
  // "build_http_client: " and the cause (the shared runtime could not be
  // built, descriptors are used up, ...). A system error's cause is its
  // step and the system's text, without Boost's "[system:24]" tag.
  std::optional<std::string> try_bind() {
    try {
      bind();
      return std::nullopt;
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (const boost::system::system_error& e) {
      return "build_http_client: " + std::string(detail::without_error_tag(e.what()));
    } catch (const std::exception& e) {
      return std::string("build_http_client: ") + e.what();
    }
  }

  // Hands a transfer to the strand. A burst of requests from many callers
  // is started by one job on the strand, not one each: the first of a burst
  // posts the job, which starts every transfer queued by the time it runs.
  void submit(std::unique_ptr<Transfer> transfer) {
    bool first;
    {
      std::lock_guard lock(incoming_mutex_);
      first = incoming_.empty();
      incoming_.push_back(std::move(transfer));
    }
    if (first) {
      asio::post(strand(), [self = shared_from_this()] { self->start_incoming(); });
    }
  }

  void cancel(std::uint64_t id) {
    asio::post(io_->strand, [self = shared_from_this(), id] {
      self->end(id, std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)),
                std::unexpected(std::string("cancelled")));
    });
  }

  // A transfer's read timeout starts counting: make sure the client's read
  // timer fires by then. One timer serves every transfer of the client: data
  // only ever moves a deadline later, so the timer may fire early (and then
  // waits again) but never late.
  void watch_reads(Clock::time_point deadline) {
    if (read_timer_pending_ && io_->read_timer.expiry() <= deadline) return;
    arm_read_timer(deadline);
  }

  // The reader is gone: end the transfer, closing its connection.
  void drop_stream(HttpBodyReader::State& q) {
    {
      std::lock_guard lock(q.mutex);
      q.waiter = nullptr;
      q.ready_waiter = nullptr;
      q.pieces.clear();
    }
    end(q.id, nullptr, std::unexpected(std::string("body reader dropped")));
  }

  // Lets a transfer paused for its reader go on: libcurl hands over the
  // piece it kept (the write callback may pause it again at once) and reads on.
  void resume(HttpBodyReader::State& q) {
    {
      std::lock_guard lock(q.mutex);
      if (!q.paused) return;
      q.paused = false;
    }
    auto it = active_.find(q.id);
    if (it == active_.end()) return;
    Transfer& t = *it->second;
    t.saw_data();
    curl_easy_pause(t.easy, CURLPAUSE_CONT);
    if (auto deadline = t.read_deadline()) watch_reads(*deadline);
  }

 public:

 private:
  void arm_read_timer(Clock::time_point at) {
    read_timer_pending_ = true;
    io_->read_timer.expires_at(at);
    io_->read_timer.async_wait([weak = weak_from_this(), generation = ++read_timer_generation_](boost::system::error_code ec) {
      if (ec) return;
      auto self = weak.lock();
      if (self && generation == self->read_timer_generation_) self->sweep_reads();
    });
  }

  // Ends every transfer whose read limit has passed with no data; waits
  // again for the earliest deadline left.
  void sweep_reads() {
    read_timer_pending_ = false;
    const auto now = Clock::now();
    std::vector<std::uint64_t> expired;
    std::optional<Clock::time_point> next;
    for (const auto& [id, t] : active_) {
      const auto deadline = t->read_deadline();
      if (!deadline) continue;
      if (*deadline <= now) {
        expired.push_back(id);
      } else if (!next || *deadline < *next) {
        next = deadline;
      }
    }
    for (std::uint64_t id : expired) {
      auto it = active_.find(id);
      if (it == active_.end()) continue;
      Transfer& t = *it->second;
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(*t.read_limit).count();
      std::string text = "read timed out: no data for " + std::to_string(secs) + " s";
      if (t.head_done) {
        t.response.body_error = std::move(text);
        end(id, nullptr, std::move(t.response));
      } else {
        end(id, nullptr, std::unexpected(std::move(text)));
      }
    }
    if (next) arm_read_timer(*next);
  }

  // --- libcurl's callbacks, called from inside curl_multi_* on the strand.

  static int on_socket(CURL*, curl_socket_t fd, int what, void* arg, void*) {
    auto* self = static_cast<Core*>(arg);
    return guarded(
        [&] {
          self->watch(fd, what);
          return 0;
        },
        [] { return -1; });
  }

  static int on_timer(CURLM*, long timeout_ms, void* arg) {
    auto* self = static_cast<Core*>(arg);
    return guarded(
        [&] {
          self->set_timer(timeout_ms);
          return 0;
        },
        [] { return -1; });
  }

  void watch(curl_socket_t fd, int what) {
    if (what == CURL_POLL_REMOVE) {
      // Before libcurl closes it: out of the set (an error means it was
      // never in or is gone already).
      if (watched_.erase(fd) != 0) ::epoll_ctl(io_->ready.native_handle(), EPOLL_CTL_DEL, fd, nullptr);
      return;
    }
    if (closing_) return;
    const std::uint32_t wanted =
        ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
    epoll_event event{};
    event.events = wanted;
    event.data.fd = fd;
    auto [it, added] = watched_.try_emplace(fd, wanted);
    if (!added && it->second == wanted) return;
    if (::epoll_ctl(io_->ready.native_handle(), added ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &event) != 0) {
      if (added) watched_.erase(it);
      throw std::system_error(errno, std::generic_category(), "epoll_ctl");
    }
    it->second = wanted;
    wait_ready();
  }

  // Waits (once) until a socket of the set is ready.
  void wait_ready() {
    if (waiting_) return;
    waiting_ = true;
    io_->ready.async_wait(asio::posix::descriptor_base::wait_read,
                      [weak = weak_from_this()](boost::system::error_code ec) {
                        auto self = weak.lock();
                        if (!self) return;
                        self->waiting_ = false;
                        if (ec) {
                          self->watch_failed(ec);
                          return;
                        }
                        self->collect_ready();
                        if (!self->watched_.empty()) self->wait_ready();
                      });
  }

  // The set itself cannot be waited on (never expected): no transfer of the
  // client could make progress, so each ends with the reason.
  void watch_failed(boost::system::error_code ec) {
    std::vector<std::uint64_t> ids;
    for (const auto& [id, t] : active_) ids.push_back(id);
    for (std::uint64_t id : ids) {
      end(id, nullptr, std::unexpected("waiting for the sockets failed: " + ec.message()));
    }
  }

  // Answers every ready socket. The set is level-triggered: a socket that
  // libcurl did not drain is reported again by the next collection.
  //
  // A read of a streamed body takes one piece (see kStreamBufferBytes): a
  // socket that is still readable after its answer is answered again, a few
  // rounds, before the client waits for the reactor again.
  void collect_ready() {
    constexpr int kBatch = 64;
    constexpr int kRoundsWhileReady = 8;
    epoll_event events[kBatch];
    for (int round = 0; round < 16; ++round) {
      const int n = ::epoll_wait(io_->ready.native_handle(), events, kBatch, 0);
      if (n <= 0) return;
      for (int i = 0; i < n; ++i) {
        const std::uint32_t e = events[i].events;
        int flags = 0;
        if (e & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) flags |= CURL_CSELECT_IN;
        if (e & EPOLLOUT) flags |= CURL_CSELECT_OUT;
        if (e & EPOLLERR) flags |= CURL_CSELECT_ERR;
        // A socket removed by an earlier answer of this batch is skipped.
        if (watched_.contains(events[i].data.fd)) action(events[i].data.fd, flags);
      }
      if (n < kBatch && round + 1 >= kRoundsWhileReady) return;
    }
  }

  // libcurl asks to be called back after `timeout_ms` (-1: never). It moves
  // its deadline on nearly every call; the Asio timer is only re-armed when
  // the deadline comes earlier than the wait in place (a later one is caught
  // when that wait ends), and a deadline of now is a post to the strand.
  // libcurl is never called from inside its own callback.
  void set_timer(long timeout_ms) {
    if (timeout_ms < 0) {
      curl_deadline_.reset();
      return;
    }
    if (closing_) return;
    const auto at = Clock::now() + std::chrono::milliseconds(timeout_ms);
    curl_deadline_ = at;
    if (timeout_ms == 0) {
      if (!timeout_posted_) {
        timeout_posted_ = true;
        asio::post(io_->strand, [weak = weak_from_this()] {
          if (auto self = weak.lock()) {
            self->timeout_posted_ = false;
            self->on_curl_deadline();
          }
        });
      }
      return;
    }
    if (curl_timer_pending_ && io_->timer.expiry() <= at) return;
    arm_curl_timer(at);
  }

  void arm_curl_timer(Clock::time_point at) {
    curl_timer_pending_ = true;
    io_->timer.expires_at(at);
    io_->timer.async_wait([weak = weak_from_this(), generation = ++timer_generation_](boost::system::error_code ec) {
      if (ec) return;
      auto self = weak.lock();
      if (self && generation == self->timer_generation_) {
        self->curl_timer_pending_ = false;
        self->on_curl_deadline();
      }
    });
  }

  void on_curl_deadline() {
    if (!curl_deadline_) return;
    if (Clock::now() < *curl_deadline_) {
      if (!curl_timer_pending_ || io_->timer.expiry() > *curl_deadline_) arm_curl_timer(*curl_deadline_);
      return;
    }
    curl_deadline_.reset();
    action(CURL_SOCKET_TIMEOUT, 0);
  }

  // --- On the strand.

  void action(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
    }
  }

  void start_incoming() {
    std::deque<std::unique_ptr<Transfer>> batch;
    {
      std::lock_guard lock(incoming_mutex_);
      batch.swap(incoming_);
    }
    for (auto& t : batch) start(std::move(t));
    // Adding the handles asked for a call back at once: make it now rather
    // than after another trip through the strand's queue.
    on_curl_deadline();
  }

  void start(std::unique_ptr<Transfer> t) {
    if (auto zero = zero_limit()) {
      // A limit of 0 s cannot be met by any request (libcurl would read 0
      // as no limit at all).
      hand_over(t->complete, nullptr, std::unexpected(std::move(*zero)), t->direct);
      return;
    }
    t->max_body = limits_.max_body_bytes;
    if (t->stream) t->stream->id = t->id;
    t->easy = curl_easy_init();
    if (!t->easy || !configure(*t)) {
      hand_over(t->complete, nullptr, std::unexpected(std::string("failed to set up the request")), t->direct);
      return;
    }
    const std::uint64_t id = t->id;
    Transfer& ref = *t;
    active_.emplace(id, std::move(t));
    if (curl_multi_add_handle(multi_, ref.easy) != CURLM_OK) {
      end(id, nullptr, std::unexpected(std::string("failed to start the request")));
      return;
    }
    // Adding the handle asked libcurl's timer for a call back at once: the
    // transfer starts then.
  }

  std::optional<std::string> zero_limit() const {
    if (options_.request_timeout_secs == 0u) return "request timed out: limit of 0 s";
    if (options_.connect_timeout_secs == 0u) return "connect timed out: limit of 0 s";
    if (options_.read_timeout_secs == 0u) return "read timed out: limit of 0 s";
    return std::nullopt;
  }

  bool configure(Transfer& t) {
    CURL* e = t.easy;
    const HttpRequest& r = t.request;
    bool ok = curl_easy_setopt(e, CURLOPT_URL, r.url.c_str()) == CURLE_OK;
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // The host's addresses come from our own lookup: libcurl starts no
    // lookup of its own, and removing a transfer never waits for one.
    if (t.addresses) ok = ok && curl_easy_setopt(e, CURLOPT_RESOLVE, t.addresses) == CURLE_OK;
    curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    if (t.stream) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kStreamBufferBytes);

    // Only the built-in roots (and a test CA, when one was added); no CA file
    // or directory of the system is consulted, and verification stays on.
    // The parsed store is shared where libcurl's TLS backend takes it; the
    // PEM text is handed over otherwise.
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    const bool shared_store = store_->get() != nullptr &&
                              curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &RootStore::install) == CURLE_OK &&
                              curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, store_->get()) == CURLE_OK;
    if (!shared_store) {
      curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, nullptr);
      const std::string_view roots = roots_pem();
      curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
      ok = ok && curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob) == CURLE_OK;
    }

    // The lookup counted against both limits already.
    const long took = static_cast<long>(std::min<std::int64_t>(t.lookup_took.count(), LONG_MAX));
    if (options_.request_timeout_secs) {
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, std::max(1L, ms(*options_.request_timeout_secs) - took));
    }
    if (options_.connect_timeout_secs) {
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, ms(*options_.connect_timeout_secs) - took));
    }
    if (options_.read_timeout_secs) {
      t.read_limit = std::chrono::milliseconds(ms(*options_.read_timeout_secs));
      ok = ok && curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::on_ready) == CURLE_OK;
      curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
      curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
      curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
      curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    }
    // The route look_up chose: its proxy, or "" for none, which keeps
    // libcurl from reading the proxy variables. The route already passed
    // no_proxy: an empty list keeps libcurl from applying it twice, and from
    // reading no_proxy from the environment on this thread while the
    // application may be changing it.
    ok = ok && curl_easy_setopt(e, CURLOPT_PROXY, t.proxy.c_str()) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_NOPROXY, "") == CURLE_OK;
    // Behind a proxy that tunnels (every https URL), the proxy's reply to
    // CONNECT ("200 Connection established") is not the service's: only
    // the service's head may reach the header callback. A proxy that
    // refuses the tunnel fails the transfer (a transport error).
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    for (const auto& h : r.headers) {
      std::string line;
      line.reserve(h.name.size() + 2 + h.value.view().size());
      if (h.value.empty()) {
        // "Name:" alone would drop the header; "Name;" sends it empty.
        line.append(h.name).append(";");
      } else {
        line.append(h.name).append(": ").append(h.value.view());
      }
      curl_slist* grown = curl_slist_append(t.headers, line.c_str());
      explicit_bzero(line.data(), line.size());
      if (grown == nullptr) return false;
      t.headers = grown;
    }
    // No "Expect: 100-continue" round trip before a large body.
    if (curl_slist* grown = curl_slist_append(t.headers, "Expect:")) t.headers = grown;
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);

    if (r.method == HttpRequest::Method::get) {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (const auto* bytes = std::get_if<SharedBytes>(&r.body)) {
      static const char kEmpty = 0;
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes->size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, bytes->empty() ? &kEmpty : reinterpret_cast<const char*>(bytes->data()));
    } else if (const auto* parts = std::get_if<std::vector<MultipartPart>>(&r.body)) {
      t.mime = curl_mime_init(e);
      ok = ok && t.mime != nullptr;
      for (const auto& p : *parts) {
        if (!ok) break;
        curl_mimepart* part = curl_mime_addpart(t.mime);
        ok = ok && curl_mime_name(part, p.name.c_str()) == CURLE_OK;
        PartReader& reader = t.readers.emplace_back(PartReader{p.data, 0});
        ok = ok && curl_mime_data_cb(part, static_cast<curl_off_t>(p.data.size()), &PartReader::read,
                                     &PartReader::seek, nullptr, &reader) == CURLE_OK;
        if (p.filename) ok = ok && curl_mime_filename(part, p.filename->c_str()) == CURLE_OK;
        if (p.content_type) ok = ok && curl_mime_type(part, p.content_type->c_str()) == CURLE_OK;
      }
      ok = ok && curl_easy_setopt(e, CURLOPT_MIMEPOST, t.mime) == CURLE_OK;
    } else {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
    }
    return ok;
  }

  static long ms(std::uint64_t secs) {
    return static_cast<long>(std::min<std::uint64_t>(secs, LONG_MAX / 1000) * 1000);
  }

  void finish(CURL* easy, CURLcode code) {
    Transfer* raw = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &raw);
    if (raw == nullptr) return;
    Transfer& t = *raw;
    if (connect_failed(easy, code) && !t.known_key.empty()) known_names().forget(t.known_key, t.known_addresses);
    std::string text = t.failure ? *t.failure : t.error[0] ? std::string(t.error) : std::string(curl_easy_strerror(code));
    try {
      text = without_credentials(text, t);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      text = "request failed";  // out of memory: never the text unscrubbed (short: no allocation)
    }
    // A refusal's body is read only to be shown: a service may repeat the
    // request in it, key and all.
    const bool refused = t.response.status < 200 || t.response.status > 299;
    if (t.head_done && !t.stream && refused && t.prints) {
      std::string masked = detail::masked_text(t.prints.get(), t.response.body, "");
      detail::wipe_text(t.response.body);
      t.response.body = std::move(masked);
    }
    if (code == CURLE_OK) {
      end(t.id, nullptr, std::move(t.response));
    } else if (t.head_done) {
      t.response.body_error = std::move(text);
      end(t.id, nullptr, std::move(t.response));
    } else {
      end(t.id, nullptr, std::unexpected(std::move(text)));
    }
  }

  // Whether a transfer ended for want of a connection to the addresses it
  // was given: refused or unreachable, or out of time before one was made.
  static bool connect_failed(CURL* easy, CURLcode code) {
    if (code == CURLE_COULDNT_CONNECT) return true;
    if (code != CURLE_OPERATION_TIMEDOUT) return false;
    curl_off_t connected = 0;
    return curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected) == CURLE_OK && connected == 0;
  }

  // Ends a transfer that is still in flight: removing the handle closes its
  // connection unless the transfer had completed.
  void end(std::uint64_t id, std::exception_ptr error, HttpResult result) {
    auto it = active_.find(id);
    if (it == active_.end()) return;  // already ended
    std::unique_ptr<Transfer> t = std::move(it->second);
    active_.erase(it);
    curl_multi_remove_handle(multi_, t->easy);
    if (t->stream) {
      // How the body ended, for the reader; nothing when it ended well.
      std::optional<std::string> failure;
      if (!result) {
        failure = result.error();
      } else if (result->body_error) {
        failure = *result->body_error;
      }
      std::lock_guard lock(t->stream->mutex);
      t->stream->paused = false;
      t->stream->finish(std::move(failure));
    }
    if (t->complete) hand_over(t->complete, error, std::move(result), t->direct);
  }

 public:
  // Gives a transfer's outcome to its caller. The callers' coroutines are not
  // resumed from the strand (they would hold up every other transfer of the
  // client while they run) nor each through a job of its own (every job may
  // wake another worker): the outcomes of one turn of the strand are handed
  // over by one job, which resumes the callers one after another on its
  // thread. `done` is taken only once the outcome is queued: if queueing
  // fails (out of memory) it is still there, and the exception says why.
  //
  // A caller that waits on an I/O thread (`direct`) gets its outcome posted
  // there at once: a trip through a worker would only wake that worker to
  // post it back, and the post runs the caller after this turn of the
  // strand, never inside libcurl's callback.
  void hand_over(Completion& done, std::exception_ptr error, HttpResult result, bool direct) {
    if (direct) {
      Completion now = std::move(done);
      done = nullptr;
      try {
        now(std::move(error), std::move(result));
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
        // Out of memory posting the outcome: as in run_done, the caller's
        // coroutine cannot be resumed.
      }
      return;
    }
    bool schedule;
    {
      std::lock_guard lock(done_mutex_);
      Done& queued = done_.emplace_back();  // may throw; the moves below do not
      queued.done = std::move(done);
      queued.error = std::move(error);
      queued.result = std::move(result);
      schedule = !done_scheduled_;
      done_scheduled_ = true;
    }
    done = nullptr;
    // A continuation of this turn: queued behind it on this worker rather
    // than waking another one for it.
    if (schedule) schedule_done(true);
  }

 private:
  struct Done {
    Completion done;
    std::exception_ptr error;
    HttpResult result;
  };

  // `continuation`: the job that a turn of the strand queues behind itself;
  // else a helper, for any worker.
  void schedule_done(bool continuation) {
    try {
      if (continuation) {
        asio::defer(rt::shared_runtime().executor(), [self = shared_from_this()] { self->run_done(true); });
      } else {
        asio::post(rt::shared_runtime().executor(), [self = shared_from_this()] { self->run_done(false); });
      }
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // Out of memory: the outcomes go with the next one handed over.
      std::lock_guard lock(done_mutex_);
      done_scheduled_ = false;
    }
  }

  // Resumes the callers one at a time. A caller may keep the thread long
  // (a long computation, a wait for the interpreter lock) before it gives
  // it back, holding up the outcomes queued behind its own. So a job that
  // leaves outcomes behind the first it hands over queues one helper for
  // another worker to take them on; and whoever hands them over queues a
  // further helper after a caller that kept it longer than a moment. Quick
  // callers thus cost one wake-up of another worker per turn, not one each.
  void run_done(bool first_job) {
    {
      std::lock_guard lock(done_mutex_);
      done_scheduled_ = false;
    }
    bool want_helper = first_job;
    for (;;) {
      std::optional<Done> next;
      bool helper = false;
      {
        std::lock_guard lock(done_mutex_);
        if (done_.empty()) return;
        next.emplace(std::move(done_.front()));
        done_.pop_front();
        if (want_helper && !done_.empty() && !done_scheduled_) helper = done_scheduled_ = true;
      }
      if (helper) schedule_done(false);
      const auto started = Clock::now();
      try {
        next->done(std::move(next->error), std::move(next->result));
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
        // Out of memory handing the outcome over: the caller's coroutine
        // cannot be resumed; the others still are.
      }
      want_helper = Clock::now() - started >= kSlowCaller;
    }
  }

  static constexpr std::chrono::microseconds kSlowCaller{500};

  // What a bound client waits on, all on its strand.
  struct Io {
    explicit Io(rt::Executor s) : strand(std::move(s)), timer(strand), read_timer(strand), ready(strand) {}
    rt::Executor strand;
    asio::steady_timer timer;               // libcurl's timeout
    asio::steady_timer read_timer;          // the read timeouts of every transfer
    asio::posix::stream_descriptor ready;  // the client's epoll set
  };

  // Parses roots under a ForkLock: a fork waits for a parse under way, which
  // holds locks of the TLS library's own (its tables of decoders).
  static std::shared_ptr<const RootStore> parse_roots(std::string_view pem) {
    std::lock_guard lock(roots_lock);
    return std::make_shared<const RootStore>(pem);
  }

  // The built-in roots, parsed once for every client that trusts them, and
  // kept for the process (connections of any client may use them until it
  // ends). A child made by fork finds them parsed or not begun, never begun
  // by a thread that is gone.
  static std::shared_ptr<const RootStore> builtin_store() {
    static constinit std::shared_ptr<const RootStore>* store = nullptr;
    std::lock_guard lock(roots_lock);
    if (store == nullptr) store = new std::shared_ptr<const RootStore>(std::make_shared<const RootStore>(builtin_roots()));
    return *store;
  }
  static inline rt::ForkLock roots_lock;

  std::string_view roots_pem() const { return own_roots_ ? std::string_view(roots_) : builtin_roots(); }

  HttpClientOptions options_;
  HttpClientLimits limits_;
  bool own_roots_ = false;
  std::string roots_;  // own_roots_ only
  // Set by bind(); read after it (every reader went through bind, or runs on
  // the strand, which exists only after it). `bound_`: the process generation
  // it was bound in, plus one (0: never bound).
  std::atomic<std::uint64_t> bound_{0};
  std::shared_ptr<const RootStore> store_;
  std::unique_ptr<Io> io_;
  CURLM* multi_ = nullptr;
  std::uint64_t timer_generation_ = 0;
  bool curl_timer_pending_ = false;
  bool timeout_posted_ = false;
  std::optional<Clock::time_point> curl_deadline_;
  std::uint64_t read_timer_generation_ = 0;
  bool read_timer_pending_ = false;
  bool closing_ = false;
  std::atomic<std::uint64_t> next_id_{0};

  // --- Names looked up (see look_up).

  // The shorter of the connect and request limits, if any.
  std::optional<std::chrono::milliseconds> lookup_limit() const {
    std::optional<std::uint64_t> secs = options_.connect_timeout_secs;
    if (options_.request_timeout_secs && (!secs || *options_.request_timeout_secs < *secs))
      secs = options_.request_timeout_secs;
    if (!secs) return std::nullopt;
    return std::chrono::milliseconds(ms(*secs));
  }

  // The addresses as CURLOPT_RESOLVE lists them ("192.0.2.1,[2001:db8::1]"),
  // those with a scope (which libcurl cannot read) left out.
  static std::string address_list(const rt::Endpoints& endpoints) {
    std::string out;
    for (const auto& ep : endpoints) {
      const auto address = ep.address();
      if (address.is_v6() && address.to_v6().scope_id() != 0) continue;
      if (!out.empty()) out.push_back(',');
      out += address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    }
    return out;
  }

  std::mutex incoming_mutex_;
  std::deque<std::unique_ptr<Transfer>> incoming_;  // guarded by incoming_mutex_
  // Strand only.
  std::unordered_map<curl_socket_t, std::uint32_t> watched_;  // socket -> epoll events
  bool waiting_ = false;
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> active_;
  std::mutex done_mutex_;
  std::deque<Done> done_;        // outcomes waiting to be handed over
  bool done_scheduled_ = false;  // a job to hand them over is queued, not yet running; guarded by done_mutex_

  friend struct Transfer;
};

void Transfer::hand_over_head(HttpResponse head) { core->hand_over(complete, nullptr, std::move(head), direct); }

int Transfer::on_ready(void* arg, char*, char*, int, int) {
  auto* self = static_cast<Transfer*>(arg);
  return guarded(
      [&] {
        self->saw_data();
        if (!self->read_armed && self->core) {
          self->read_armed = true;
          self->core->watch_reads(*self->read_deadline());
        }
        return CURL_PREREQFUNC_OK;
      },
      [self] {
        self->fail("failed to start the read timer");
        return CURL_PREREQFUNC_ABORT;
      });
}

const std::string* HttpResponse::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return &value;
  }
  return nullptr;
}

namespace {

// The completion of a transfer: resumes the caller's handler on its own
// executor. From the job that hands outcomes over (a worker), dispatching
// runs it at once when the caller's strand is free; a caller on an I/O
// thread gets it posted there, since its completion is called on the
// client's strand, often inside one of libcurl's callbacks.
template <class Handler>
void set_completion(Transfer& t, Handler handler, asio::any_io_executor executor,
                    asio::cancellation_slot slot) {
  t.direct = rt::detail::is_io_executor(executor);
  t.complete = [h = std::move(handler), executor, slot, direct = t.direct](std::exception_ptr e,
                                                                          HttpResult result) mutable {
    auto resume = [h = std::move(h), slot, e, result = std::move(result)]() mutable {
      if (slot.is_connected()) slot.clear();
      std::move(h)(e, std::move(result));
    };
    if (direct) {
      asio::post(executor, std::move(resume));
    } else {
      asio::dispatch(executor, std::move(resume));
    }
  };
}

}  // namespace

asio::awaitable<HttpResult> HttpClient::send(HttpRequest request) const {
  if (auto bad = check_headers(request)) co_return std::unexpected(std::move(*bad));
  // Held for the whole wait: the client outlives each of its transfers.
  std::shared_ptr<Core> core = core_;
  if (auto failed = core->try_bind()) co_return std::unexpected(std::move(*failed));
  auto transfer = std::make_unique<Transfer>();
  transfer->core = core.get();
  transfer->request = std::move(request);
  transfer->prints = detail::request_prints(transfer->request.headers, transfer->request.url);
  if (auto failed = co_await core->look_up(*transfer)) co_return std::unexpected(std::move(*failed));
  auto initiate = [&core, &transfer](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto executor = asio::get_associated_executor(handler);
        transfer->id = core->make_id();
        // The cancellation handler is in place before the strand can see
        // the transfer; the completion removes it on the caller's executor.
        if (slot.is_connected()) {
          slot.assign([c = core.get(), id = transfer->id](asio::cancellation_type) { c->cancel(id); });
        }
        set_completion(*transfer, std::move(handler), executor, slot);
        core->submit(std::move(transfer));
  };
  HttpResult result =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, HttpResult)>(
          std::move(initiate), asio::use_awaitable);
  co_return result;
}

const std::string* HttpStreamedResponse::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return &value;
  }
  return nullptr;
}

asio::awaitable<HttpStreamedResult> HttpClient::send_streamed(HttpRequest request, std::size_t max_queued) const {
  if (auto bad = check_headers(request)) co_return std::unexpected(std::move(*bad));
  std::shared_ptr<Core> core = core_;
  if (auto failed = core->try_bind()) co_return std::unexpected(std::move(*failed));
  auto transfer = std::make_unique<Transfer>();
  transfer->request = std::move(request);
  transfer->prints = detail::request_prints(transfer->request.headers, transfer->request.url);
  if (auto failed = co_await core->look_up(*transfer)) co_return std::unexpected(std::move(*failed));
  auto state = std::make_shared<HttpBodyReader::State>();
  state->core = core;
  state->max_queued = max_queued;
  state->prints = transfer->prints;
  // Made before the transfer starts: however this coroutine ends, dropping
  // the reader ends the transfer.
  HttpBodyReader reader(state);
  transfer->core = core.get();
  transfer->stream = state;
  auto initiate = [&core, &transfer](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto executor = asio::get_associated_executor(handler);
    transfer->id = core->make_id();
    if (slot.is_connected()) {
      slot.assign([c = core.get(), id = transfer->id](asio::cancellation_type) { c->cancel(id); });
    }
    set_completion(*transfer, std::move(handler), executor, slot);
    core->submit(std::move(transfer));
  };
  HttpResult head =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, HttpResult)>(
          std::move(initiate), asio::use_awaitable);
  if (!head) co_return std::unexpected(std::move(head.error()));
  HttpStreamedResponse out;
  out.status = head->status;
  out.headers = std::move(head->headers);
  out.body = std::move(reader);
  co_return out;
}

namespace {

constexpr const char* kForkedBodyText =
    "the response was opened before os.fork(): its transfer belongs to the parent process";

// False in a child made by fork for a body whose transfer the parent started:
// nothing here runs that transfer, and its connection is the parent's.
bool opened_here(const HttpBodyReader::State& state) {
  return state.generation == rt::process_generation();
}

}  // namespace

HttpBodyReader& HttpBodyReader::operator=(HttpBodyReader&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

HttpBodyReader::~HttpBodyReader() { release(); }

asio::any_io_executor HttpBodyReader::executor() const {
  return state_ ? state_->core->strand() : rt::make_strand();
}

void HttpBodyReader::release() {
  if (!state_) return;
  auto state = std::move(state_);
  state_.reset();
  if (!opened_here(*state)) return;  // the transfer is the parent's
  try {
    asio::post(state->core->strand(), [state] { state->core->drop_stream(*state); });
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // Posting failed (out of memory): the transfer ends with its client.
  }
}

namespace {

// Takes a queued piece (or the end) if there is one; asks the strand to
// resume a transfer that was paused because the queue was full.
std::optional<BodyPiece> take_ready(const std::shared_ptr<HttpBodyReader::State>& state) {
  std::optional<BodyPiece> out;
  bool resume = false;
  {
    std::lock_guard lock(state->mutex);
    if (!state->pieces.empty()) {
      out = BodyPiece{BodyPiece::Kind::data, std::move(state->pieces.front()), {}};
      state->pieces.pop_front();
      resume = state->paused && state->pieces.size() < state->max_queued;
    } else if (state->ended) {
      out = state->take_end();
    }
  }
  if (resume) asio::post(state->core->strand(), [state] { state->core->resume(*state); });
  return out;
}

// The waiter of a reader's wait on the body, kept in `which` of the state:
// it resumes the awaiting coroutine on that coroutine's own executor. A
// cancellation of the wait takes the waiter back out of `which` and ends it
// with operation_aborted. Made before the waiter is published: the
// cancellation comes from the awaiting coroutine's executor, which is
// running this.
template <class Handler>
PieceHandler body_waiter(Handler handler, const std::shared_ptr<HttpBodyReader::State>& state,
                         PieceHandler HttpBodyReader::State::*which) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto executor = asio::get_associated_executor(handler);
  if (slot.is_connected()) {
    slot.assign([state, which](asio::cancellation_type) {
      PieceHandler w;
      {
        std::lock_guard lock(state->mutex);
        w = std::exchange((*state).*which, nullptr);
      }
      if (w) w(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)), BodyPiece{});
    });
  }
  return [h = std::move(handler), executor, slot](std::exception_ptr e, BodyPiece piece) mutable {
    asio::post(executor, [h = std::move(h), slot, e, piece = std::move(piece)]() mutable {
      if (slot.is_connected()) slot.clear();
      std::move(h)(e, std::move(piece));
    });
  };
}

}  // namespace

asio::awaitable<BodyPiece> HttpBodyReader::next() {
  if (!state_) co_return BodyPiece{BodyPiece::Kind::end, {}, {}};
  if (!opened_here(*state_)) co_return BodyPiece{BodyPiece::Kind::error, {}, kForkedBodyText};
  auto state = state_;
  // Pieces already queued are taken here, without waiting on the strand.
  if (auto ready = take_ready(state)) co_return std::move(*ready);
  auto initiate = [&state](auto handler) {
    PieceHandler deliver = body_waiter(std::move(handler), state, &HttpBodyReader::State::waiter);
    std::unique_lock lock(state->mutex);
    if (state->waiter) {
      // One reader at a time: a second wait is a program error, answered
      // with an error rather than a lost handler.
      deliver(nullptr, BodyPiece{BodyPiece::Kind::error, {}, "body already being read"});
      return;
    }
    if (!state->pieces.empty() || state->ended) {
      // Something arrived since the first look.
      lock.unlock();
      deliver(nullptr, *take_ready(state));
      return;
    }
    state->waiter = std::move(deliver);
    // A piece held back by libcurl comes to this reader once the transfer
    // goes on.
    const bool resume = state->paused;
    lock.unlock();
    if (resume) asio::post(state->core->strand(), [state] { state->core->resume(*state); });
  };
  BodyPiece piece = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, BodyPiece)>(
      std::move(initiate), asio::use_awaitable);
  co_return piece;
}

asio::awaitable<BodyPiece::Kind> HttpBodyReader::ready() {
  if (!state_) co_return BodyPiece::Kind::end;
  if (!opened_here(*state_)) co_return BodyPiece::Kind::error;  // next() says why
  auto state = state_;
  {
    std::lock_guard lock(state->mutex);
    if (auto kind = state->next_kind()) co_return *kind;
  }
  auto initiate = [&state](auto handler) {
    PieceHandler deliver = body_waiter(std::move(handler), state, &HttpBodyReader::State::ready_waiter);
    std::lock_guard lock(state->mutex);
    if (state->ready_waiter || state->waiter) {
      deliver(nullptr, BodyPiece{BodyPiece::Kind::error, {}, "body already being read"});
      return;
    }
    if (auto kind = state->next_kind()) {
      deliver(nullptr, BodyPiece{*kind, {}, {}});
      return;
    }
    state->ready_waiter = std::move(deliver);
  };
  BodyPiece piece = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, BodyPiece)>(
      std::move(initiate), asio::use_awaitable);
  co_return piece.kind;
}

void HttpBodyReader::set_max_queued(std::size_t max_queued) {
  if (!state_ || !opened_here(*state_)) return;
  bool resume;
  {
    std::lock_guard lock(state_->mutex);
    state_->max_queued = max_queued;
    resume = state_->paused && state_->pieces.size() < max_queued;
  }
  if (resume) asio::post(state_->core->strand(), [state = state_] { state->core->resume(*state); });
}

HttpBodyWatch HttpBodyReader::watch() const { return HttpBodyWatch(state_); }

std::string HttpBodyReader::masked(std::string_view text) const {
  // `prints` is set before the transfer starts and never changes.
  return detail::masked_text(state_ ? state_->prints.get() : nullptr, text, "");
}

HttpBodyCounters HttpBodyWatch::counters() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mutex);
  return HttpBodyCounters{state_->pieces_taken, state_->bytes_taken, state_->pieces.size(), state_->paused};
}

Result<asio::any_io_executor> HttpClient::set_up() const {
  if (auto failed = core_->try_bind()) return std::unexpected(SttError::transport(std::move(*failed)));
  return core_->strand();
}

asio::any_io_executor HttpClient::executor() const {
  auto strand = set_up();
  if (!strand) throw HttpSetUpError(std::move(strand.error()));
  return std::move(*strand);
}

HttpSetUpError::HttpSetUpError(SttError error) : std::runtime_error(error.to_string()), error_(std::move(error)) {}

std::uint64_t HttpClient::longest_rate_limit_wait_ms() const {
  const auto& limit = core_->options().request_timeout_secs;
  return limit ? secs_to_ms_saturating(*limit) : kDefaultLongestRateLimitWaitMs;
}

namespace {

Result<HttpClient> make_client(const HttpClientOptions& options, std::optional<std::string> roots_pem,
                               HttpClientLimits limits) {
  try {
    return HttpClient(std::make_shared<HttpClient::Core>(options, limits, std::move(roots_pem)));
  } catch (const std::exception& e) {
    return std::unexpected(SttError::transport(std::string("build_http_client: ") + e.what()));
  }
}

}  // namespace

Result<HttpClient> build_http_client_with_roots(const HttpClientOptions& options, std::string roots_pem,
                                                HttpClientLimits limits) {
  return make_client(options, std::move(roots_pem), limits);
}

Result<HttpClient> build_http_client(const HttpClientOptions& options, HttpClientLimits limits) {
  return make_client(options, std::nullopt, limits);
}

namespace http_test_hooks {
void hold_known_names(void (*fn)(void*), void* arg) { known_names().hold(fn, arg); }
}  // namespace http_test_hooks

}  // namespace velto::stt

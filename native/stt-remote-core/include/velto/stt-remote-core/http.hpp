#pragma once
// The HTTP client every remote speech backend shares: libcurl's multi-socket
// interface driven by the shared runtime's sockets and timers (no thread of
// its own), awaited from coroutines.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "velto/stt-core/audio.hpp"
#include "velto/stt-core/bytes.hpp"
#include "velto/stt-core/error.hpp"
#include "velto/stt-remote-core/retry.hpp"
#include "velto/stt-remote-core/secret.hpp"

namespace velto::stt {

// Limits in whole seconds; absent = no limit of that kind.
struct HttpClientOptions {
  std::optional<std::uint64_t> request_timeout_secs;  // connecting until the body is read
  std::optional<std::uint64_t> connect_timeout_secs;  // establishing a connection
  std::optional<std::uint64_t> read_timeout_secs;     // longest wait for the next data

  friend bool operator==(const HttpClientOptions&, const HttpClientOptions&) = default;
};

// Bounds of one client that are not timeouts.
struct HttpClientLimits {
  // The largest response body a one-request call reads; a longer one ends
  // the transfer with an error.
  std::size_t max_body_bytes = std::size_t{64} * 1024 * 1024;

  friend bool operator==(const HttpClientLimits&, const HttpClientLimits&) = default;
};

struct HttpHeader {
  std::string name;
  SecretText value;  // may carry a key: wiped when the request ends
};

// A form part: a field when `filename` and `content_type` are absent, a file otherwise.
struct MultipartPart {
  std::string name;
  SharedBytes data;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
};

struct HttpRequest {
  enum class Method { get, post };
  using Body = std::variant<std::monostate, SharedBytes, std::vector<MultipartPart>>;

  Method method = Method::get;
  std::string url;
  std::vector<HttpHeader> headers;  // sent in this order, after the client's own
  Body body;                        // raw bytes (set Content-Type yourself) or a form
  // The proxy variables as the call read them where it started (see
  // CallEnv): every attempt of a call goes the same way, and the client
  // never reads the environment itself. Nothing set: no proxy.
  CallEnv env;
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  // With a status outside 200 to 299 (a refusal, read only to be shown),
  // what the request carried of a key is hidden in it as
  // HttpBodyReader::masked hides it: a service may repeat the request.
  std::string body;
  // Set when the head arrived but the body could not be read (a timeout, a
  // broken connection): the client's error text. `body` is then incomplete.
  std::optional<std::string> body_error;

  // The first header of that name (given in lower case).
  const std::string* header(std::string_view lower_name) const;
};

// The failure to get a response head: the client's error text.
using HttpResult = std::expected<HttpResponse, std::string>;

// One step of a streamed response body: a piece of data as libcurl handed it
// over (never empty), the end of the body, or the failure that cut it short.
struct BodyPiece {
  enum class Kind { data, end, error };
  Kind kind = Kind::end;
  SharedBytes data;   // data
  std::string error;  // error: the client's text
};

// What a streamed transfer has taken from its connection so far: pieces and
// bytes accepted from libcurl, the pieces of those still waiting in the
// client's queue, and whether the transfer is paused with one more piece
// held back by libcurl until the reader wants it.
struct HttpBodyCounters {
  std::size_t pieces = 0;
  std::size_t bytes = 0;
  std::size_t queued = 0;
  bool held_back = false;
};

class HttpBodyWatch;

// The body of a streamed response, read piece by piece. Pieces wait in a
// queue of the client's; while it holds `max_queued` pieces (0: a piece is
// taken only by a reader waiting for it) the transfer is paused: libcurl
// holds back the piece that found no room and reads nothing more from the
// socket until the reader wants it, so a slow reader never makes memory
// grow. Dropping the reader ends the transfer and closes its connection. One
// reader at a time.
class HttpBodyReader {
 public:
  struct State;
  HttpBodyReader() = default;
  explicit HttpBodyReader(std::shared_ptr<State> state) : state_(std::move(state)) {}
  HttpBodyReader(HttpBodyReader&&) noexcept = default;
  HttpBodyReader& operator=(HttpBodyReader&&) noexcept;
  HttpBodyReader(const HttpBodyReader&) = delete;
  HttpBodyReader& operator=(const HttpBodyReader&) = delete;
  ~HttpBodyReader();

  // The next piece; after the end or an error every later call gives the end.
  boost::asio::awaitable<BodyPiece> next();

  // Waits until it is known what next() would give, without taking it: data
  // (a piece queued or held back), the end, or an error. A piece held back
  // stays where it is, with the transfer paused.
  boost::asio::awaitable<BodyPiece::Kind> ready();

  // Changes how many pieces may wait in the client's queue with no reader
  // waiting for them; a transfer paused for want of room goes on once there
  // is room again.
  void set_max_queued(std::size_t max_queued);

  // `text` (made of this body, say: a refusal's text) with what the request
  // carried of a key hidden ("***"), in every form the client's own texts
  // hide: the values of its credential headers and of the credential
  // parameters of its URL, as sent, percent- or form-decoded, or escaped as
  // in a JSON string. The key itself is not kept: only prints of it that
  // cannot give it back. For want of memory, an empty text.
  std::string masked(std::string_view text) const;

  // A view of the transfer's counters that stays valid after the reader
  // has been moved or dropped (it keeps the transfer's queue alive).
  HttpBodyWatch watch() const;

  // Where the client hands the pieces over (its strand): a reader that runs
  // there is woken by a piece without a hop to another thread. A reader
  // without a body gets a strand of its own.
  boost::asio::any_io_executor executor() const;

 private:
  void release();
  std::shared_ptr<State> state_;
};

class HttpBodyWatch {
 public:
  HttpBodyWatch() = default;
  explicit HttpBodyWatch(std::shared_ptr<HttpBodyReader::State> state) : state_(std::move(state)) {}
  HttpBodyCounters counters() const;

 private:
  std::shared_ptr<HttpBodyReader::State> state_;
};

// The head of a streamed response and the reader of its body.
struct HttpStreamedResponse {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  HttpBodyReader body;

  const std::string* header(std::string_view lower_name) const;
};

using HttpStreamedResult = std::expected<HttpStreamedResponse, std::string>;

class HttpClient {
 public:
  class Core;
  explicit HttpClient(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  // Sends one request and reads its whole response. Header names and values
  // are checked first: a control character (other than tab in a value) fails
  // the request before anything is sent; an empty value is sent empty. A
  // timeout of 0 s fails the request at once. A body beyond the client's
  // max_body_bytes ends the transfer (`body_error` says so). Cancelling the
  // awaiting coroutine drops the transfer and closes its connection.
  boost::asio::awaitable<HttpResult> send(HttpRequest request) const;

  // Sends one request and returns as soon as the response head has arrived;
  // the body is read through the returned reader. At most `max_queued`
  // pieces wait unread before the transfer is paused (the reader may change
  // that as it goes). The
  // one-request body bound does not apply: the queue bounds the memory. The
  // whole-request limit runs until the body has been read; the read timeout
  // does not count while the transfer is paused for the reader.
  boost::asio::awaitable<HttpStreamedResult> send_streamed(HttpRequest request, std::size_t max_queued = 1) const;

  // The longest rate-limit wait a call of this client sleeps through before
  // trying again: its whole-request limit, or two minutes without one.
  std::uint64_t longest_rate_limit_wait_ms() const;

  // The strand on which the client runs its transfers (on one of the
  // runtime's I/O threads): a caller started there finds its outcomes and
  // its body pieces handed over on its own thread. A client is bound to its
  // thread by its first request or the first call of this or set_up, not
  // when it is made (making one starts nothing and touches no runtime).
  // Throws HttpSetUpError when the client cannot be set up.
  boost::asio::any_io_executor executor() const;

  // Sets the client up now unless that is done (see executor) and gives its
  // strand, or SttError::Transport "build_http_client: {}" with why it could
  // not be set up (the shared runtime could not be built, descriptors are
  // used up, ...): the failure of a client that cannot be built. Nothing of
  // a failed set-up is kept; the next request or call tries again. A request
  // that finds the client not set up sets it up itself and fails with that
  // text when it cannot.
  Result<boost::asio::any_io_executor> set_up() const;

 private:
  std::shared_ptr<Core> core_;
};

// HttpClient::executor could not set the client up: `error()` is what
// HttpClient::set_up gives then.
class HttpSetUpError : public std::runtime_error {
 public:
  explicit HttpSetUpError(SttError error);
  const SttError& error() const noexcept { return error_; }

 private:
  SttError error_;
};

// libcurl's global set-up (OpenSSL's among it), once per process; later
// calls return at once. It reads the environment (SSLKEYLOGFILE and more),
// so it belongs on a thread that no write of the environment can race: the
// thread that starts a call, where SecretRef::read_environment does it (the
// Python bindings hold the interpreter lock there, under which os.environ
// is written). A client whose process has not done it yet does it on its
// first request, wherever that runs.
void set_up_http_library();

// A client with the user agent "velto-agents-stt/0.6.0", the given timeouts,
// the standard proxy variables, reused connections and servers verified
// against the built-in public roots. Nothing is set up until its first
// request (see HttpClient::executor); a failure to set it up then fails that
// request. Fails with SttError::Transport "build_http_client: {}" (out of
// memory).
Result<HttpClient> build_http_client(const HttpClientOptions& options, HttpClientLimits limits = {});

// The file name of an uploaded audio part: the path's last component when it
// is a normal UTF-8 file name, else "audio." and the format's extension.
std::string multipart_filename_for(const std::optional<std::filesystem::path>& path,
                                   const AudioFormat& format);

// Body text with invalid UTF-8 sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The Retry-After header as whole seconds: decimal digits with at most one
// leading '+', within 64 bits; anything else (a date, a fraction, blanks)
// counts as absent.
std::optional<std::uint64_t> retry_after_secs(const HttpResponse& response);
// Seconds as milliseconds, saturating at the largest 64-bit value.
std::uint64_t secs_to_ms_saturating(std::uint64_t secs);

// The failure of a reply outside 200 to 299: 401 and 403 are
// SttError::Authentication, 429 is SttError::RateLimited for the Retry-After
// seconds (1000 ms when that does not count), any other status is
// SttError::BackendRejected with `body`.
SttError reply_status_error(const HttpResponse& reply, std::string body);

// Reads a whole audio file on the runtime's pool for blocking work:
// SttError::Io with the system's error text on failure.
boost::asio::awaitable<Result<SharedBytes>> read_audio_file(std::filesystem::path path);

// The PEM bundle of public root certificates built into the library: the
// servers build_http_client trusts.
std::string_view builtin_roots() noexcept;

// build_http_client, with servers verified against the PEM certificates
// `roots_pem` in place of the built-in roots (verification stays on).
Result<HttpClient> build_http_client_with_roots(const HttpClientOptions& options, std::string roots_pem,
                                                HttpClientLimits limits = {});

}  // namespace velto::stt

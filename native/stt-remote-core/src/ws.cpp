// The WebSocket connector: Boost.Beast over the shared runtime's sockets.
#include "velto/stt-remote-core/ws.hpp"

#include "redact.hpp"
#include "testing_internal.hpp"
#include "text.hpp"
#include "velto/json/utf8.hpp"
#include "velto/runtime/resolve.hpp"
#include "ws_close.hpp"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>

namespace velto::stt::detail {

namespace {

// The code point of one complete UTF-8 sequence.
char32_t code_point(std::string_view ch) {
  const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(ch[i])); };
  switch (ch.size()) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// C0 and C1 control characters, DEL, and the Unicode line and paragraph
// separators: each would break or garble the line of an error text.
bool breaks_line(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

}  // namespace

std::optional<std::string> service_close_failure(std::uint16_t code, std::string_view reason) {
  if (code == boost::beast::websocket::close_code::none || code == boost::beast::websocket::close_code::normal ||
      code == boost::beast::websocket::close_code::going_away)
    return std::nullopt;
  std::string out = "closed by service: " + std::to_string(code);
  if (reason.empty()) return out;
  out.push_back(' ');
  std::size_t i = 0;
  while (i < reason.size()) {
    const json::Utf8Sequence seq = json::utf8_sequence_at(reason, i);
    if (i + seq.length > kMaxCloseReason) break;
    const std::string_view ch = reason.substr(i, seq.length);
    i += seq.length;
    if (!seq.complete) {
      out.append("\xEF\xBF\xBD");
      continue;
    }
    const char32_t cp = code_point(ch);
    if (!breaks_line(cp)) {
      out.append(ch);
    } else if (cp == '\n') {
      out.append("\\n");
    } else if (cp == '\r') {
      out.append("\\r");
    } else if (cp == '\t') {
      out.append("\\t");
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
      out.append(buf);
    }
  }
  return out;
}

}  // namespace velto::stt::detail

namespace velto::stt::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::atomic<std::int64_t> g_handshake_timeout_ms{0};  // 0: the library's suggested value
std::atomic<std::size_t> g_live{0};

}  // namespace

std::chrono::steady_clock::duration handshake_timeout() {
  const auto ms = g_handshake_timeout_ms.load(std::memory_order_relaxed);
  if (ms > 0) return std::chrono::milliseconds(ms);
  return websocket::stream_base::timeout::suggested(beast::role_type::client).handshake_timeout;
}

namespace {

// A header name between double quotes, with backslash escapes for quotes,
// backslashes and control characters.
std::string quoted_name(std::string_view name) {
  std::string out = "\"";
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

// An HTTP token (RFC 9110): letters of either case, digits and !#$%&'*+-.^_`|~.
bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && !std::string_view("!#$%&'*+-.^_`|~").contains(ch)) return false;
  }
  return true;
}

// Tab, 0x20 to 0x7E and 0x80 to 0xFF; no other control byte and no DEL.
bool valid_value(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\t') continue;
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// The TLS context of every wss connection: the built-in roots, plus any test
// roots. Rebuilt when test roots are added; connections keep the one they used.
// Its lock is a ForkLock: a fork waits for a context being built, so a child
// finds it built or not begun, and the lock free.
class Trust {
 public:
  static Trust& get() { return *g_trust; }

  std::shared_ptr<ssl::context> context() {
    std::lock_guard lock(mutex_);
    if (!context_) context_ = build();
    return context_;
  }

  void add(std::string_view pem) {
    std::lock_guard lock(mutex_);
    extra_.append(pem);
    extra_.push_back('\n');
    context_ = build();
  }

 private:
  static void load(X509_STORE* store, std::string_view pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, cert);  // a duplicate is refused and harmless
      X509_free(cert);
    }
    BIO_free(bio);
  }

  std::shared_ptr<ssl::context> build() const {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    ctx->set_verify_mode(ssl::verify_peer);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx->native_handle());
    load(store, builtin_roots());
    if (!extra_.empty()) load(store, extra_);
    return ctx;
  }

  rt::ForkLock mutex_;
  std::shared_ptr<ssl::context> context_;
  std::string extra_;

  static Trust* const g_trust;
};

// Made as the library loads, and never destroyed: workers may use it at exit.
Trust* const Trust::g_trust = new Trust();

// The layer right above the socket, beneath TLS and the WebSocket framing:
// once armed (after the opening handshakes), a failed write ends the sending
// side alone. It records the error, shuts the socket down for sending, and
// reports the write, and every later one, as done without sending anything.
//
// The WebSocket library keeps one status for both directions: a write error
// marks the whole stream failed, so the pending read ends "aborted" and what
// the peer sent before its close frame, already in the library's buffer or
// the socket's, is dropped. A peer that sends its last messages and its close
// frame and then resets the connection (or closes it unread, which makes the
// kernel reset it) would lose them to any write that meets the reset first.
// Beneath the library, the failure stays out of its status, and the read goes
// on: the messages, then the close frame (whose reply, and the TLS
// close_notify, are dropped here too), or the read's own error where the
// connection ends without one. The failure reaches our sends through
// `write_failure`, so the writer still learns that its side has ended.
//
// Once the peer's close frame has arrived (`peer_closed`), a write that
// cannot go out at once is given up the same way: the one waiting for room
// in the socket then, and any later one that finds no room. The library
// answers a close frame only after the write under way has ended, and a
// peer that has stopped reading would otherwise hold that write, and with it
// the read of its close frame, for as long as it keeps the connection. The
// peer has closed: nothing sent now would be read.
//
// With the sending side ended our close reply never reaches the peer, so the
// teardown does not wait for the peer to end the connection either (see
// `async_teardown` below): the socket is closed at once.
template <class Layer, class Handler>
struct WriteDone;

template <class Next>
class SendSide {
 public:
  using next_layer_type = Next;
  using lowest_layer_type = typename Next::socket_type;  // what TLS asks of the layer beneath
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit SendSide(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }
  lowest_layer_type& lowest_layer() noexcept { return next_.socket(); }
  const lowest_layer_type& lowest_layer() const noexcept { return next_.socket(); }

  // From now on a failed write ends the sending side only; before, it fails
  // as the socket's does (the handshakes).
  void arm() noexcept { armed_ = true; }
  // The first failed write's error once the sending side has ended.
  const boost::system::error_code& write_failure() const noexcept { return failure_; }

  // The peer's close frame has arrived (called on the strand, from the read
  // that found it). A write waiting for room in the socket is given up: the
  // socket's pending operations are cancelled, and only a write can be
  // pending then, the read being the caller.
  void peer_closed() noexcept {
    peer_closed_ = true;
    if (armed_ && writing_ && !failure_) {
      boost::system::error_code ignored;
      next_.socket().cancel(ignored);
    }
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          const std::size_t size = asio::buffer_size(buffers);
          if (!failure_ && armed_ && peer_closed_) {
            // What finds no room now is given up.
            boost::system::error_code ec;
            std::size_t n = write_now(buffers, ec);
            if (ec) {
              end_sending(ec);
              n = size;
            }
            asio::post(next_.get_executor(), asio::append(std::move(handler), boost::system::error_code(), n));
          } else if (failure_) {
            asio::post(next_.get_executor(), asio::append(std::move(handler), boost::system::error_code(), size));
          } else if (!armed_) {
            next_.async_write_some(buffers, std::move(handler));
          } else {
            writing_ = true;
            next_.async_write_some(buffers, WriteDone<SendSide, decltype(handler)>{this, std::move(handler), size});
          }
        },
        token, buffers);
  }

  // Records the failure (the first one only) and shuts the socket down for
  // sending. A write given up after the peer's close frame ends "closed".
  void end_sending(boost::system::error_code ec) {
    writing_ = false;
    if (failure_) return;
    if (peer_closed_ && (ec == asio::error::operation_aborted || ec == asio::error::would_block))
      ec = websocket::error::closed;
    failure_ = ec;
    boost::system::error_code ignored;
    next_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  // An armed write has ended well.
  void written() noexcept { writing_ = false; }

  // Closes the socket at once, without a word to the peer.
  void close_now() noexcept {
    boost::system::error_code ignored;
    next_.socket().close(ignored);
  }

 private:
  // One write without waiting: what the socket takes now, or would_block.
  template <class Buffers>
  std::size_t write_now(const Buffers& buffers, boost::system::error_code& ec) {
    auto& socket = next_.socket();
    const bool was_blocking = !socket.non_blocking();
    if (was_blocking) socket.non_blocking(true, ec);
    if (ec) return 0;
    const std::size_t n = socket.write_some(buffers, ec);
    boost::system::error_code ignored;
    if (was_blocking) socket.non_blocking(false, ignored);
    return n;
  }

  Next next_;
  bool armed_ = false;
  bool writing_ = false;      // an armed write waits on the socket
  bool peer_closed_ = false;  // the peer's close frame has arrived
  boost::system::error_code failure_;
};

// Completes a write of an armed `SendSide`: a failure ends the sending side
// and the write counts as done. Runs where the handler says (see the
// associator below).
template <class Layer, class Handler>
struct WriteDone {
  Layer* layer;
  Handler handler;
  std::size_t size;

  void operator()(boost::system::error_code ec, std::size_t n) {
    if (ec) {
      layer->end_sending(ec);
      n = size;
    } else {
      layer->written();
    }
    std::move(handler)(boost::system::error_code(), n);
  }
};

// Completes a teardown at once, as a later handler (never inside the call).
template <class Stream, class Handler>
void teardown_now(Stream& stream, Handler&& handler) {
  auto executor = stream.get_executor();
  asio::post(executor, asio::append(std::forward<Handler>(handler), boost::system::error_code()));
}

// The WebSocket library's teardown of the layer beneath it: its own (the
// wait for the peer to end the connection, then our end) while our side can
// still send; once the sending side has ended, the socket closes at once.
template <class Next, class Handler>
void async_teardown(beast::role_type role, SendSide<Next>& stream, Handler&& handler) {
  if (stream.write_failure()) {
    stream.close_now();
    teardown_now(stream, std::forward<Handler>(handler));
    return;
  }
  using beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

// The same over TLS: the library's TLS shutdown waits for the peer's
// close_notify, pointless once our side can no longer send.
template <class Next, class Handler>
void async_teardown(beast::role_type role, beast::ssl_stream<SendSide<Next>>& stream, Handler&& handler) {
  if (stream.next_layer().write_failure()) {
    stream.next_layer().close_now();
    teardown_now(stream.next_layer(), std::forward<Handler>(handler));
    return;
  }
  boost::beast::async_teardown(role, stream, std::forward<Handler>(handler));
}

}  // namespace
}  // namespace velto::stt::ws

// A `WriteDone` keeps its handler's executor, allocator and cancellation slot.
template <template <class, class> class Associator, class Layer, class Handler, class Default>
struct boost::asio::associator<Associator, velto::stt::ws::WriteDone<Layer, Handler>, Default>
    : Associator<Handler, Default> {
  static typename Associator<Handler, Default>::type get(const velto::stt::ws::WriteDone<Layer, Handler>& h) noexcept {
    return Associator<Handler, Default>::get(h.handler);
  }
  static auto get(const velto::stt::ws::WriteDone<Layer, Handler>& h, const Default& d) noexcept
      -> decltype(Associator<Handler, Default>::get(h.handler, d)) {
    return Associator<Handler, Default>::get(h.handler, d);
  }
};

namespace velto::stt::ws {
namespace {

using Socket = SendSide<beast::tcp_stream>;
using Strand = asio::strand<asio::any_io_executor>;
using PlainWs = websocket::stream<Socket>;
using TlsWs = websocket::stream<beast::ssl_stream<Socket>>;

template <class Ws>
Socket& socket_of(Ws& ws) {
  if constexpr (std::is_same_v<Ws, TlsWs>) {
    return ws.next_layer().next_layer();
  } else {
    return ws.next_layer();
  }
}

// The read of one `receive`, shared with the WebSocket library's read
// operation, which may outlive the receive: the read that meets the peer's
// close frame goes on to answer it and to end the connection, while the
// receive reports the close at once (see `ReceiveOp`). Touched on the
// connection's strand only.
struct PendingRead {
  explicit PendingRead(Strand s) : strand(std::move(s)) {}

  Strand strand;
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  bool done = false;                              // the library's read has ended, with `ec`
  asio::cancellation_signal cancel;               // the receive's cancellation, passed on to the read
  // The receive, while it waits. (In an optional: this library version's
  // move assignment of a handler recurses without end.)
  std::optional<asio::any_completion_handler<void()>> waiter;
  std::optional<asio::steady_timer> linger;       // bounds the read once the receive has returned

  // Resumes the waiting receive: at once from a completion of our own, as a
  // later handler from inside the library's operation.
  void resume(bool at_once) {
    if (!waiter) return;
    auto handler = std::move(*waiter);
    waiter.reset();
    asio::get_associated_cancellation_slot(handler).clear();
    if (at_once) {
      std::move(handler)();
    } else {
      asio::post(strand, [handler = std::move(handler)]() mutable { std::move(handler)(); });
    }
  }

  // The library's read has ended.
  void finish(boost::system::error_code error) {
    ec = error;
    done = true;
    if (linger) linger->cancel();
    resume(true);
  }
};

// Waits until `read` resumes it. The caller's cancellation is passed on to
// the library's read, whose end then resumes the wait.
template <class Token>
auto wait_for(std::shared_ptr<PendingRead> read, Token&& token) {
  return asio::async_initiate<Token, void()>(
      [](auto handler, std::shared_ptr<PendingRead> read) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([read](asio::cancellation_type type) { read->cancel.emit(type); });
        }
        read->waiter.emplace(std::move(handler));
        if (read->done) read->resume(false);
      },
      token, std::move(read));
}

}  // namespace

struct Connection::Impl : std::enable_shared_from_this<Connection::Impl> {
  explicit Impl(Strand s) : strand(std::move(s)) { g_live.fetch_add(1, std::memory_order_relaxed); }
  ~Impl() { g_live.fetch_sub(1, std::memory_order_relaxed); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  Strand strand;
  std::shared_ptr<ssl::context> tls_context;  // outlives `tls`
  std::optional<PlainWs> plain;
  std::optional<TlsWs> tls;
  bool closing = false;      // our close handshake has started (touched on the strand)
  bool peer_closed = false;  // the peer's close frame has arrived (touched on the strand)
  std::shared_ptr<PendingRead> read;  // the receive under way (touched on the strand)
  // Prints of the keys the opening request carried (its credential headers,
  // the credential parameters of its URL): the connection's texts hide them
  // (see Connection::masked). Set before the connection is handed out.
  std::shared_ptr<const detail::SecretPrints> prints;
};

namespace {

using ImplPtr = std::shared_ptr<Connection::Impl>;

// The text of a step given up because the caller was cancelled.
std::string aborted_text() { return asio::error::make_error_code(asio::error::operation_aborted).message(); }

// True once the calling coroutine has been cancelled.
asio::awaitable<bool> cancelled() {
  co_return (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
}

// Runs `body` as a coroutine of its own on `strand` and hands its outcome
// back on the caller's executor. The caller's cancellation is passed on to
// the body on the strand, and only while the body runs: a cancellation that
// comes as the body ends has nothing left to reach. The body's frame never
// throws for a cancellation (its operations end with operation_aborted
// instead, and it checks `cancelled()` between them), so nothing is rethrown
// on the strand's thread; a caller cancelled meanwhile ends cancelled, on its
// own executor.
template <class T>
asio::awaitable<T> run_on(Strand strand, asio::awaitable<T> body) {
  struct Link {
    asio::cancellation_signal signal;  // emitted on the strand
    bool running = true;               // touched on the strand
  };
  auto guarded = [](std::shared_ptr<Link> link, asio::awaitable<T> body) -> asio::awaitable<T> {
    co_await asio::this_coro::throw_if_cancelled(false);
    struct Ended {
      Link& link;
      ~Ended() { link.running = false; }
    } ended{*link};
    co_return co_await std::move(body);
  };
  auto initiate = [strand, guarded](auto handler, asio::awaitable<T> body) {
    auto link = std::make_shared<Link>();
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([strand, link](asio::cancellation_type type) {
        asio::dispatch(strand, [link, type] {
          if (link->running) link->signal.emit(type);
        });
      });
    }
    auto caller = asio::get_associated_executor(handler, strand);
    // The completion has no executor of its own: co_spawn calls it on the
    // strand, and it moves the outcome over to the caller.
    asio::co_spawn(strand, guarded(link, std::move(body)),
                   asio::bind_cancellation_slot(
                       link->signal.slot(),
                       [handler = std::move(handler), caller, link](std::exception_ptr error, T value) mutable {
                         asio::dispatch(caller, asio::append(std::move(handler), error, std::move(value)));
                       }));
  };
  T value = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, T)>(
      initiate, asio::use_awaitable, std::move(body));
  if (co_await cancelled()) throw boost::system::system_error(asio::error::operation_aborted);
  co_return value;
}

// Runs `op(ws)` on the connection's strand: at once when the calling coroutine
// already runs there, else as a coroutine spawned on it.
template <class T, class Op>
asio::awaitable<T> on_strand(ImplPtr impl, Op op) {
  auto body = [](ImplPtr impl, Op op) -> asio::awaitable<T> {
    if (impl->tls) co_return co_await op(*impl, *impl->tls);
    co_return co_await op(*impl, *impl->plain);
  };
  const auto current = co_await asio::this_coro::executor;
  if (current == asio::any_io_executor(impl->strand)) co_return co_await body(impl, std::move(op));
  Strand strand = impl->strand;
  co_return co_await run_on(std::move(strand), body(std::move(impl), std::move(op)));
}

// The WebSocket library answers the peer's close frame, and then waits for
// the peer to end the connection, all inside the read that met the frame:
// behind a send under way, and for as long as the peer keeps the connection.
// The receive does not wait for that: the peer has closed, so it reports
// `closed` as soon as the frame has been read, and the library's read
// finishes on its own, keeping the connection alive until then (at most the
// closing handshake's timeout). A caller's cancellation is passed on to the
// library's read, and the receive then ends with it, as before.
struct ReceiveOp {
  // The end of a read that met the peer's close frame: its code says how.
  // 1000, 1001 and no code are ordinary ends (`closed`); any other code is a
  // failure reported like a failed read, with the code and the reason. The
  // peer's answer to our own close frame ends our close handshake, whatever
  // its code: we asked for the end.
  template <class Ws>
  static Received peer_close(const Connection::Impl& impl, const Ws& ws) {
    if (impl.closing || !impl.peer_closed) return Received{Received::Kind::closed, {}};
    const websocket::close_reason& why = ws.reason();
    auto failure = stt::detail::service_close_failure(static_cast<std::uint16_t>(why.code),
                                                      std::string_view(why.reason.data(), why.reason.size()));
    // The reason is the service's own text, which may repeat the request.
    if (failure)
      return Received{Received::Kind::error,
                      stt::detail::masked_text(impl.prints.get(), *failure, "service closed")};
    return Received{Received::Kind::closed, {}};
  }

  template <class Ws>
  asio::awaitable<Received> operator()(Connection::Impl& impl, Ws& ws) const {
    // Nothing follows the close frame.
    if (impl.peer_closed) co_return Received{Received::Kind::closed, {}};
    auto read = std::make_shared<PendingRead>(impl.strand);
    ws.async_read(read->buffer, asio::bind_cancellation_slot(
                                    read->cancel.slot(),
                                    [read, keep = impl.shared_from_this()](boost::system::error_code ec, std::size_t) {
                                      read->finish(ec);
                                    }));
    impl.read = read;
    co_await wait_for(read, asio::use_awaitable);
    impl.read.reset();
    if (!read->done) {
      // The library bounds our own closing handshake, not this one: past the
      // same timeout the socket is closed under the read.
      read->linger.emplace(impl.strand, handshake_timeout());
      read->linger->async_wait([read, &ws, keep = impl.shared_from_this()](boost::system::error_code) {
        if (!read->done) beast::get_lowest_layer(ws).close();
      });
      co_return peer_close(impl, ws);
    }
    const auto ec = read->ec;
    if (ec == websocket::error::closed) co_return peer_close(impl, ws);
    // Once the peer's close frame has arrived, the read goes on to send our
    // close reply and to tear the connection down, and a failure of either
    // step replaces "closed" as its result: many servers drop TCP right after
    // their close frame, without waiting for the reply or sending the TLS
    // close_notify. The peer has closed all the same, as its frame says. Our
    // own close handshake likewise ends the connection, and takes a pending
    // read over.
    if (ec && (impl.peer_closed || impl.closing)) co_return peer_close(impl, ws);
    if (ec) co_return Received{Received::Kind::error, ec.message()};
    const auto kind = ws.got_text() ? Received::Kind::text : Received::Kind::binary;
    co_return Received{kind, beast::buffers_to_string(read->buffer.data())};
  }
};

// A send fails once the sending side has ended (see `SendSide`), even when
// the WebSocket library saw the write through, and once the peer's close
// frame has arrived: nothing sent then would be read.
struct SendOp {
  asio::const_buffer payload;
  bool text;
  template <class Ws>
  asio::awaitable<SendResult> operator()(Connection::Impl& impl, Ws& ws) const {
    const Socket& socket = socket_of(ws);
    if (socket.write_failure()) co_return std::unexpected(socket.write_failure().message());
    if (impl.peer_closed) co_return std::unexpected(beast::error_code(websocket::error::closed).message());
    ws.text(text);
    auto [ec, n] = co_await ws.async_write(payload, use_tuple);
    (void)n;
    if (ec) co_return std::unexpected(ec.message());
    if (socket.write_failure()) co_return std::unexpected(socket.write_failure().message());
    co_return SendResult();
  }
};

// Once the peer's close frame has arrived, the read that met it answers it
// and ends the connection: there is nothing left for our close to do.
struct CloseOp {
  template <class Ws>
  asio::awaitable<SendResult> operator()(Connection::Impl& impl, Ws& ws) const {
    if (impl.peer_closed) co_return SendResult();
    if (impl.closing) co_return std::unexpected(std::string("the connection is closing already"));
    impl.closing = true;
    auto [ec] = co_await ws.async_close(websocket::close_code::normal, use_tuple);
    if (ec) co_return std::unexpected(ec.message());
    co_return SendResult();
  }
};

asio::awaitable<Received> do_receive(ImplPtr impl) {
  co_return co_await on_strand<Received>(std::move(impl), ReceiveOp{});
}

// The payload stays alive in the caller's frame for the whole send.
asio::awaitable<SendResult> do_send(ImplPtr impl, asio::const_buffer payload, bool text) {
  co_return co_await on_strand<SendResult>(std::move(impl), SendOp{payload, text});
}

asio::awaitable<SendResult> do_close(ImplPtr impl) {
  co_return co_await on_strand<SendResult>(std::move(impl), CloseOp{});
}

// The extra headers of the opening request, wiped when the decorator goes.
struct Decoration {
  std::vector<HttpHeader> headers;
  void operator()(websocket::request_type& req) const {
    req.erase(http::field::user_agent);
    for (const auto& h : headers) req.set(h.name, h.value.view());
  }
};

SttError connect_error(std::string_view text) {
  return SttError::transport("ws connect: " + std::string(text));
}

// Opens the socket and runs the handshakes on one stream type.
template <class Ws>
asio::awaitable<std::optional<std::string>> open(Connection::Impl& impl, Ws& ws,
                                                 const rt::Endpoints& endpoints,
                                                 const std::string& host, const std::string& host_header,
                                                 const std::string& target, std::shared_ptr<Decoration> deco) {
  auto& socket = beast::get_lowest_layer(ws);
  auto [ec, ep] = co_await socket.async_connect(endpoints, use_tuple);
  (void)ep;
  if (ec) co_return ec.message();
  if (co_await cancelled()) co_return aborted_text();
  if constexpr (std::is_same_v<Ws, TlsWs>) {
    auto& stream = ws.next_layer();
    boost::system::error_code parse_ec;
    (void)asio::ip::make_address(host, parse_ec);
    // Server name indication for host names; an address literal carries none.
    if (parse_ec && !SSL_set_tlsext_host_name(stream.native_handle(), host.c_str()))
      co_return std::string("cannot set the TLS server name");
    stream.set_verify_mode(ssl::verify_peer);
    stream.set_verify_callback(ssl::host_name_verification(host));
    socket.expires_after(handshake_timeout());
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
    if (hec) co_return hec.message();
    if (co_await cancelled()) co_return aborted_text();
  }
  socket.expires_never();  // the WebSocket timeouts take over
  auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
  timeouts.handshake_timeout = handshake_timeout();
  ws.set_option(timeouts);
  ws.auto_fragment(false);
  ws.set_option(websocket::stream_base::decorator([deco](websocket::request_type& req) { (*deco)(req); }));
  websocket::response_type response;
  auto [wec] = co_await ws.async_handshake(response, host_header, target, use_tuple);
  // Drop the decorator: it holds the header values.
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type&) {}));
  if (wec == websocket::error::upgrade_declined) {
    co_return "the server refused the upgrade: HTTP " + std::to_string(response.result_int()) + " " +
        std::string(response.reason());
  }
  if (wec) co_return wec.message();
  socket_of(ws).arm();
  // Called on the strand while a read handles a control frame; `impl` owns
  // the stream, so it outlives every call.
  ws.control_callback([&impl, &ws](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::close) return;
    impl.peer_closed = true;
    socket_of(ws).peer_closed();
    if (impl.read) impl.read->resume(false);
  });
  co_return std::nullopt;
}

asio::awaitable<Result<Connection>> do_connect(std::string url_text, std::vector<HttpHeader> headers) {
  // 1. The opening request's target and host.
  auto parsed = boost::urls::parse_uri(url_text);
  if (!parsed) co_return std::unexpected(SttError::transport("ws build request: invalid URL: " + parsed.error().message()));
  const boost::urls::url_view url = *parsed;
  if (!url.has_authority() || url.host().empty())
    co_return std::unexpected(SttError::transport("ws build request: no host name in the URL"));

  // 2. Headers, checked in order before anything is opened.
  for (const auto& h : headers) {
    if (!valid_name(h.name))
      co_return std::unexpected(
          SttError::transport("ws header name " + quoted_name(h.name) + ": invalid HTTP header name"));
    if (!valid_value(h.value.view()))
      co_return std::unexpected(
          SttError::transport("ws header value " + quoted_name(h.name) + ": failed to parse header value"));
  }

  // What the request carries of a key, to keep out of every text of the
  // connection: a refused upgrade's reason phrase may repeat the request.
  auto prints = detail::request_prints(headers, url_text);

  // 3. Scheme and port.
  const std::string scheme(url.scheme());
  bool secure;
  if (scheme == "wss")
    secure = true;
  else if (scheme == "ws")
    secure = false;
  else
    co_return std::unexpected(connect_error("unsupported URL scheme"));
  const std::string port = url.has_port() ? std::string(url.port()) : (secure ? "443" : "80");
  std::string host = url.host_address();  // an IPv6 literal without its brackets
  std::string host_header(url.encoded_host_and_port());
  std::string target(url.encoded_path());
  if (target.empty()) target = "/";
  if (url.has_query()) {
    target.push_back('?');
    target.append(url.encoded_query());
  }

  Strand strand = asio::make_strand(rt::io_executor());
  auto impl = std::make_shared<Connection::Impl>(strand);
  impl->prints = prints;
  auto deco = std::make_shared<Decoration>(Decoration{std::move(headers)});

  // The handshakes run on the connection's strand; a cancelled caller ends
  // them at the next step (see `run_on`).
  auto handshakes = [](ImplPtr impl, bool secure, std::string host, std::string port, std::string host_header,
                       std::string target, std::shared_ptr<Decoration> deco) -> asio::awaitable<std::optional<std::string>> {
    // On the lookup pool: a name server that answers late, or never, holds
    // this connect only.
    rt::Resolved endpoints = co_await rt::resolve(host, port);
    if (!endpoints) co_return endpoints.error().message();
    // A cancellation that came while no operation was pending.
    if (co_await cancelled()) co_return aborted_text();
    if (secure) {
      impl->tls_context = Trust::get().context();
      impl->tls.emplace(impl->strand, *impl->tls_context);
      co_return co_await open(*impl, *impl->tls, *endpoints, host, host_header, target, std::move(deco));
    }
    impl->plain.emplace(impl->strand);
    co_return co_await open(*impl, *impl->plain, *endpoints, host, host_header, target, std::move(deco));
  };
  // Setting up the connection's objects can fail for want of resources (the
  // I/O thread's first socket needs descriptors of its own): that is this
  // connect's failure. No operation of the handshakes throws otherwise.
  auto body = [](auto handshakes, ImplPtr impl, bool secure, std::string host, std::string port, std::string host_header,
                 std::string target, std::shared_ptr<Decoration> deco) -> asio::awaitable<std::optional<std::string>> {
    std::optional<std::string> failure;
    try {
      failure = co_await handshakes(std::move(impl), secure, std::move(host), std::move(port), std::move(host_header),
                                    std::move(target), std::move(deco));
    } catch (const boost::system::system_error& e) {
      failure = std::string(detail::without_error_tag(e.what()));
    }
    co_return failure;
  };
  auto failure = co_await run_on(strand, body(handshakes, impl, secure, host, port, host_header, target, deco));
  deco->headers.clear();  // wipes the values
  if (failure) co_return std::unexpected(connect_error(detail::masked_text(prints.get(), *failure, "failed")));
  co_return Connection(std::move(impl));
}

}  // namespace

rt::Executor Connection::executor() const { return impl_->strand; }

asio::awaitable<Received> Connection::receive() const { return do_receive(impl_); }

asio::awaitable<SendResult> Connection::send_text(std::string_view text) const {
  return do_send(impl_, asio::buffer(text.data(), text.size()), true);
}

asio::awaitable<SendResult> Connection::send_binary(std::span<const std::uint8_t> bytes) const {
  return do_send(impl_, asio::buffer(bytes.data(), bytes.size()), false);
}

asio::awaitable<SendResult> Connection::close() const { return do_close(impl_); }

std::string Connection::masked(std::string_view text) const {
  return detail::masked_text(impl_ ? impl_->prints.get() : nullptr, text, "***");
}

void Connection::abort() const {
  asio::post(impl_->strand, [impl = impl_] {
    if (impl->tls) beast::get_lowest_layer(*impl->tls).close();
    if (impl->plain) beast::get_lowest_layer(*impl->plain).close();
  });
}

asio::awaitable<Result<Connection>> connect(std::string_view url, std::span<const HttpHeader> headers) {
  return do_connect(std::string(url), std::vector<HttpHeader>(headers.begin(), headers.end()));
}

namespace test_hooks {

void add_trusted_roots(std::string_view pem) { Trust::get().add(pem); }

void set_handshake_timeout(std::chrono::milliseconds timeout) {
  g_handshake_timeout_ms.store(timeout.count(), std::memory_order_relaxed);
}

std::size_t live_connections() { return g_live.load(std::memory_order_relaxed); }

}  // namespace test_hooks

}  // namespace velto::stt::ws

#pragma once
// The WebSocket connector of the live remote sessions: ws and wss URLs, extra
// request headers, TLS against the built-in public roots with SNI and host-name
// verification. Runs on the shared runtime; no thread of its own.
//
// A `Connection` is a shared handle: copies refer to one socket, so a session
// hands one copy to its reader and one to its writer. Every operation runs on
// the connection's strand; at most one `receive` and one sending operation
// (`send_text`, `send_binary` or `close`) may be pending at a time, which is
// the one-reader, one-writer shape of every live session. Coroutines spawned
// on `executor()` call the operations without a hop; others are moved onto
// the strand for each call.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velto/runtime/runtime.hpp"
#include "velto/stt-core/error.hpp"
#include "velto/stt-core/speech_to_text.hpp"
#include "velto/stt-remote-core/http.hpp"

namespace velto::stt::ws {

// One thing read from the connection. Pings and pongs are answered and
// consumed by the connection itself and never show here.
struct Received {
  enum class Kind {
    text,    // a text message; `data` is its payload
    binary,  // a binary message; `data` is its payload
    closed,  // the peer's close frame arrived with code 1000 (normal), 1001
             // (going away) or none, or our close handshake ended the read;
             // nothing follows. The peer's close frame is reported as soon as
             // it has been read: the connection answers it and ends behind
             // the caller's back (within the closing handshake's timeout),
             // and nothing the connection does then is an error. Nor is a
             // failure of our close handshake's teardown: many servers drop
             // TCP right after their close frame, without a TLS close_notify
             // (nor is a failed send: see `send_text`)
    error,   // the read failed before any close frame (a reset, a dropped
             // connection, a timeout), or the peer's close frame arrived with
             // any other code (a failure: an idle timeout's 1011, a policy's
             // 1008, a service's own 3000 or 4000-range code), reported as
             // soon as it has been read as `closed` is, the teardown after it
             // alike no error of its own; `data` is the error's text, for a
             // close frame "closed by service: {code} {reason}" (see
             // src/ws_close.hpp); nothing follows
  };
  Kind kind = Kind::closed;
  std::string data;
};

// The failure of a send or close: the error's text.
using SendResult = std::expected<void, std::string>;

class Connection {
 public:
  struct Impl;
  Connection() = default;
  explicit Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // The strand of this connection.
  rt::Executor executor() const;

  // The next message; see `Received`.
  boost::asio::awaitable<Received> receive() const;
  // One text message. A failed write ends the sending side alone: this send
  // and every later one fail (a later `close` sends nothing), while
  // `receive` goes on with what the peer sent, up to its close frame or the
  // connection's end. Once the peer's close frame has been read, a send
  // fails at once, and a send that was waiting for room then (the peer has
  // stopped reading) is given up and fails the same way.
  boost::asio::awaitable<SendResult> send_text(std::string_view text) const;
  // One binary message with these bytes as its payload; fails as `send_text`.
  boost::asio::awaitable<SendResult> send_binary(std::span<const std::uint8_t> bytes) const;
  // The close handshake: a normal close frame, then the wait for the peer's
  // (given up after the handshake timeout). A pending `receive` ends with
  // `closed`, and messages the peer sends meanwhile are not delivered: a side
  // that still expects messages waits for the peer to close first. Once the
  // peer's close frame has been read, succeeds at once: the connection
  // answers that frame itself.
  boost::asio::awaitable<SendResult> close() const;
  // From any thread: ends the connection at once, without a close handshake.
  // The socket is closed on the strand: pending operations end with an error
  // and later ones fail.
  void abort() const;

  // `text` with what the opening request carried of a key hidden ("***"):
  // the values of its credential headers (whole, and the key past "Bearer "
  // or "Token "), and of the credential parameters of its URL ("key"), as
  // sent, percent- or form-decoded, or escaped as in a JSON string. For a
  // text the service wrote (a close frame's reason, an error message), which
  // may repeat the request. The connection keeps only prints of the key that
  // cannot give it back. From any thread; for want of memory, "***".
  std::string masked(std::string_view text) const;

  explicit operator bool() const { return impl_ != nullptr; }

 private:
  std::shared_ptr<Impl> impl_;
};

// Opens a WebSocket connection to `url` (scheme ws or wss), adding `headers`
// to the opening request in order (a later pair replaces an earlier one of the
// same name, letter case aside). Fails with SttError::Transport:
//   "ws build request: {}"   the URL is not a valid URI or has no host;
//   "ws header name {}: {}"  the quoted name, "invalid HTTP header name";
//   "ws header value {}: {}" the quoted name, "failed to parse header value"
//                            (the value itself is never shown);
//   "ws connect: {}"         resolving, TCP, TLS or the WebSocket handshake failed,
//                            or the scheme is neither ws nor wss.
// Headers are checked before any socket opens. The TCP no-delay option stays
// unset. The opening and closing handshakes are bounded by the WebSocket
// library's suggested client timeout (30 s). No error text holds the URL, which
// may carry a key in its query, nor what the request carried of a key in any
// form Connection::masked hides (a refused upgrade's reason phrase may repeat
// the request).
boost::asio::awaitable<Result<Connection>> connect(std::string_view url, std::span<const HttpHeader> headers);

// The timeout of the opening and closing handshakes of new connections: the
// WebSocket library's suggested client value (30 s) unless a test changed it.
std::chrono::steady_clock::duration handshake_timeout();

// ---- Live transcription sessions over one connection ----
//
// The AssemblyAI and Deepgram live sessions: the session skeleton of
// ws_session.hpp in its live form, an audio queue and an event queue of 64
// entries each, a reading task that maps the service's text messages and a
// writer task that sends the audio; the event stream ends only after both
// tasks have ended, and the writer ends when reading stops, so the stream
// always ends once the service is gone.

inline constexpr std::size_t kLiveQueueCapacity = 64;

// What one text message of the service gives: the items for the event stream,
// in order, and whether reading stops after them.
struct Mapped {
  std::vector<EventItem<StreamEvent>> items;
  bool stop = false;
};

struct LiveSessionSpec {
  // The transport-error text of a refused push, e.g. "assemblyai: stream closed".
  std::string closed_text;
  // The text message that ends the audio, sent once at `finish`.
  std::string end_of_audio;
  // The backend's constant record.
  const SttCapabilities* capabilities = nullptr;
  // Maps one text message; pure, called on the connection's strand.
  std::function<Mapped(std::string_view text)> map;
};

// Starts the connection task (which starts the writer) on the connection's
// strand and returns the session that feeds them. Audio pushed after `finish`
// or `close`, or once the writer has ended, is refused with `closed_text`.
std::unique_ptr<StreamingSession> start_live_session(Connection connection, LiveSessionSpec spec);

}  // namespace velto::stt::ws

#pragma once
// The machinery every realtime voice session over one WebSocket shares: the
// socket's two halves as seen by the session, base64 in both directions, the
// strict reading of tagged server messages, and the session skeleton itself
// (an outgoing queue of 64 items drained by a writer task, an event queue of
// 64 items filled by a connection task, the event stream handed out once, and
// exactly one "done" as the last event).
//
// The sessions of the OpenAI Realtime, Gemini Live and ElevenLabs agent
// backends are built on it; each brings its client messages and the pure
// mapping from one read result to the events it yields.
#include "velto/json/record.hpp"
#include "velto/runtime/queue.hpp"
#include "velto/runtime/runtime.hpp"
#include "velto/stt-core/bytes.hpp"
#include "velto/stt-core/error.hpp"
#include "velto/stt-core/stream.hpp"
#include "velto/stt-remote-core/http.hpp"
#include "velto/tts-core/capabilities.hpp"
#include "velto/tts-core/output.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto::tts::rtws {

using stt::Result;
using stt::SttError;
using Item = stt::EventItem<RealtimeEvent>;

// One result of reading the socket.
struct WsRead {
  enum class Kind { text, binary, ping, pong, close, error, end };
  Kind kind = Kind::end;
  std::string data;  // the payload of a text or binary message; the error's text

  static WsRead text(std::string s) { return {Kind::text, std::move(s)}; }
  static WsRead binary(std::string s) { return {Kind::binary, std::move(s)}; }
  static WsRead close() { return {Kind::close, {}}; }
  static WsRead error(std::string s) { return {Kind::error, std::move(s)}; }
  static WsRead end() { return {Kind::end, {}}; }
};

// The read half: used by the connection task alone.
class WsReader {
 public:
  virtual ~WsReader() = default;
  virtual boost::asio::awaitable<WsRead> read() = 0;
};

// The write half: used by the writer task alone, except `abort`.
class WsWriter {
 public:
  virtual ~WsWriter() = default;
  // Sends one text message and flushes it; false when the send failed.
  virtual boost::asio::awaitable<bool> send_text(std::string text) = 0;
  // Sends the close frame and flushes it; failures are ignored.
  virtual boost::asio::awaitable<void> close() = 0;
  // From any thread: ends the connection at once, so that a send that is
  // waiting for the peer fails and the reading side sees the end.
  virtual void abort() = 0;
};

struct WsHalves {
  std::unique_ptr<WsReader> reader;
  std::shared_ptr<WsWriter> writer;
  // Where the connection's own work runs; the session's tasks run there too,
  // so that reading and writing need no hop to another strand. Without it
  // each task gets a strand of its own.
  std::optional<rt::Executor> executor;
};

// Opens the connection with ws::connect (its errors unchanged) and splits it
// into its two halves. The header values are wiped when the attempt is over.
boost::asio::awaitable<Result<WsHalves>> connect(std::string url, std::vector<stt::HttpHeader> headers);

// Standard base64 (A-Z a-z 0-9 + /) with "=" padding, no line breaks.
std::string base64_encode(std::span<const std::uint8_t> bytes);
// The same, appended to `out`.
void base64_append(std::string& out, std::span<const std::uint8_t> bytes);

// How a last group of fewer than four characters decodes.
enum class ShortGroup {
  as_padding,  // its missing places count as "=": 2 characters give 1 byte, 3 give 2, 1 gives none
  as_zeros,    // its missing places count as zero characters: 3 bytes less one per "=", at least 1
};

// Lenient base64 of the services' audio: space, tab, line feed, form feed and
// carriage return are skipped; groups of four decode one after another, "="
// holding a place with the value 0 (one "=" drops the group's third byte, two
// or more its second too), so padding inside the text does not end decoding.
// Any other character makes the whole text invalid (nullopt).
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text, ShortGroup short_group);

// Reads one JSON text as an internally tagged union V (described by
// json::Union<V>), from an object (the tag member anywhere) or from an array
// whose first element is the tag and whose other elements are the chosen
// variant's members in declared order. Failures found while reading the
// chosen variant are positioned at the last byte of the whole value.
template <class V>
std::expected<V, json::Error> read_tagged(std::string_view text);

// An "audio_out" event; its bytes are empty when `bytes` is nullopt (the
// service's base64 did not decode), which is logged as a warning naming the
// backend and the chunk's number.
Item audio_out(std::optional<std::vector<std::uint8_t>> bytes, std::uint64_t seq, std::string_view backend);

Item simple_event(RealtimeEvent event);

// What one read result yields: the items to hand over, in order, and whether
// reading stops (the last item is then "done").
struct Mapped {
  std::vector<Item> items;
  bool stop = false;
};
using Mapper = std::function<Mapped(WsRead&, std::uint64_t& audio_counter)>;

struct SessionSpec {
  const TtsCapabilities* capabilities = nullptr;
  // The transport text of a push once the writer has stopped.
  std::string closed_text;
  Mapper mapper;
  // How long `close` waits for room in a full outgoing queue before it ends
  // the writer (the peer has stopped reading).
  std::chrono::milliseconds close_wait{5000};
};

// The shared skeleton. The backend's session owns one and forwards to it.
class WsSession {
 public:
  static constexpr std::size_t kQueueSize = 64;

  // Starts the connection task (which starts the writer task). `first`, when
  // given, is the first item of the outgoing queue, placed before this returns.
  WsSession(WsHalves halves, SessionSpec spec, std::optional<std::string> first);
  ~WsSession();
  WsSession(const WsSession&) = delete;
  WsSession& operator=(const WsSession&) = delete;

  const TtsCapabilities& capabilities() const { return *spec_.capabilities; }

  // Queues one client message, waiting while 64 are pending. Once the writer
  // has stopped, or after `close`: SttError::Transport with the closed text
  // (nothing said after close would ever be sent).
  boost::asio::awaitable<Result<void>> send(std::string text);
  // `send` when it needs no waiting: the outcome, or nullopt when the queue
  // is full (nothing was queued).
  std::optional<Result<void>> try_send(std::string& text);
  // Queues `first`, then, once it was accepted, `second`.
  boost::asio::awaitable<Result<void>> send_two(std::string first, std::string second);

  // First call: queues the close request (the writer sends everything queued
  // before it, then the close frame). A full queue is waited on for
  // `close_wait` at most; after that the writer is ended instead. Always
  // succeeds; later calls do nothing.
  boost::asio::awaitable<Result<void>> close();

  // The event stream, once; later calls give a stream that ends at once.
  stt::EventStream<RealtimeEvent> events();

  // True once the writer has stopped (pushes then fail).
  bool writer_stopped() const;

  // The connection's executor, where the session's tasks run (empty when it
  // has none).
  rt::Executor home() const { return home_; }

  struct Outgoing {
    std::string text;
    bool close = false;
  };

 private:
  rt::Executor home_;
  SessionSpec spec_;
  std::optional<rt::Sender<Outgoing>> outgoing_;
  std::mutex slot_mutex_;
  std::optional<stt::EventStream<RealtimeEvent>> receiver_;
  std::shared_ptr<WsWriter> writer_;  // for `abort` only
  bool closed_ = false;
};

}  // namespace velto::tts::rtws

#include "velto/tts-runtime-openai-realtime/detail/read_tagged.hpp"

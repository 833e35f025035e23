#pragma once
// What every realtime voice session over one WebSocket shares: the session
// skeleton of the connector's library in its realtime form (exactly one
// "done" as the last event), base64 in both directions, the strict reading of
// tagged server messages and the events common to the backends.
//
// The sessions of the realtime backends are built on it; each brings its
// client messages and the pure mapping from one read result to the events it
// yields.
#include "velto/json/record.hpp"
#include "velto/runtime/runtime.hpp"
#include "velto/stt-core/bytes.hpp"
#include "velto/stt-core/error.hpp"
#include "velto/stt-core/stream.hpp"
#include "velto/stt-remote-core/base64.hpp"
#include "velto/stt-remote-core/http.hpp"
#include "velto/stt-remote-core/ws_session.hpp"
#include "velto/tts-core/capabilities.hpp"
#include "velto/tts-core/output.hpp"
#include "velto/tts-core/text_to_speech.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::tts::rtws {

using stt::Result;
using stt::SttError;
using Item = stt::EventItem<RealtimeEvent>;

using WsRead = stt::ws::Read;
using WsReader = stt::ws::Reader;
using WsWriter = stt::ws::Writer;
using WsHalves = stt::ws::Halves;

using stt::base64_append;
using stt::base64_decode;
using stt::base64_encode;
using stt::ShortGroup;

// Opens the connection with ws::connect (its errors unchanged) and splits it
// into its two halves. The header values are wiped when the attempt is over.
boost::asio::awaitable<Result<WsHalves>> connect(std::string url, std::vector<stt::HttpHeader> headers);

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
using Mapped = stt::ws::MappedItems<RealtimeEvent>;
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

// The skeleton in its realtime form, with text messages.
class WsSession {
 public:
  static constexpr std::size_t kQueueSize = stt::ws::SessionCore<RealtimeEvent>::kQueueSize;

  // Starts the reading task (which starts the writer task). `first`, when
  // given, is the first item of the outgoing queue, placed before this returns.
  WsSession(WsHalves halves, SessionSpec spec, std::optional<std::string> first);

  const TtsCapabilities& capabilities() const { return *capabilities_; }

  // Queues one client message, waiting while 64 are pending. Once the writer
  // has stopped, or after `close`: SttError::Transport with the closed text
  // (nothing said after close would ever be sent).
  boost::asio::awaitable<Result<void>> send(std::string text);
  // `send` when it needs no waiting: the outcome, or nullopt when the queue
  // is full (nothing was queued; `text` is left as it was).
  std::optional<Result<void>> try_send(std::string& text);
  // Queues `first`, then, once it was accepted, `second`.
  boost::asio::awaitable<Result<void>> send_two(std::string first, std::string second);

  // First call: queues the close request (the writer sends everything queued
  // before it, then the close frame). A full queue is waited on for
  // `close_wait` at most; after that the writer is ended instead. Always
  // succeeds; later calls do nothing.
  boost::asio::awaitable<Result<void>> close() { return core_.close(); }

  // The event stream, once; later calls give a stream that ends at once.
  stt::EventStream<RealtimeEvent> events() { return core_.events(); }

  // True once the writer has stopped (pushes then fail).
  bool writer_stopped() const { return core_.writer_stopped(); }

  // The connection's executor, where the session's tasks run (empty when it
  // has none).
  rt::Executor home() const { return core_.home(); }

 private:
  const TtsCapabilities* capabilities_;
  stt::ws::SessionCore<RealtimeEvent> core_;
};

// A backend's realtime session over a WsSession: the shared surface, with
// the backend's messages for text, audio, commit and interrupt. An operation
// whose message is left empty (`std::nullopt`) succeeds without a message;
// a push of an empty chunk always does.
class Session : public RealtimeSession {
 public:
  explicit Session(std::unique_ptr<WsSession> core) : core_(std::move(core)) {}

  const TtsCapabilities& capabilities() const override { return core_->capabilities(); }
  boost::asio::awaitable<Result<void>> push_audio(stt::SharedBytes chunk) override;
  std::optional<Result<void>> try_push_audio(const stt::SharedBytes& chunk) override;
  boost::asio::awaitable<Result<void>> commit_input() override;
  boost::asio::awaitable<Result<void>> interrupt() override;
  boost::asio::awaitable<Result<void>> close() override { return core_->close(); }
  stt::EventStream<RealtimeEvent> events() override { return core_->events(); }
  rt::Executor home() const override { return core_->home(); }

 protected:
  // The message carrying one chunk of the user's audio.
  virtual std::string audio_message(std::span<const std::uint8_t> audio) const = 0;
  // Whether a push may queue without waiting (try_push_audio); otherwise it
  // always reports that it would have to wait.
  virtual bool pushes_without_waiting() const { return false; }
  // The messages of commit_input and interrupt, none by default.
  virtual std::vector<std::string> commit_messages() const { return {}; }
  virtual std::vector<std::string> interrupt_messages() const { return {}; }

  WsSession& core() { return *core_; }

 private:
  boost::asio::awaitable<Result<void>> send_all(std::vector<std::string> messages);

  std::unique_ptr<WsSession> core_;
};

// A backend that offers realtime sessions only: its batch and streaming-batch
// calls are refused as unsupported, naming `name` (e.g. "gemini live").
class RealtimeOnlyRunner : public TextToSpeech {
 public:
  RealtimeOnlyRunner(const TtsCapabilities& capabilities, TtsBackendKind kind, std::string name)
      : capabilities_(&capabilities), kind_(kind), name_(std::move(name)) {}

  const TtsCapabilities& capabilities() const override { return *capabilities_; }
  TtsBackendKind backend_kind() const override { return kind_; }
  stt::TransportKind transport_kind() const override { return stt::TransportKind::websocket; }
  boost::asio::awaitable<Result<AudioOutput>> synthesize(SynthesisRequest request) const override;
  boost::asio::awaitable<Result<std::unique_ptr<SynthesisStream>>> synthesize_stream(
      SynthesisRequest request) const override;

 private:
  const TtsCapabilities* capabilities_;
  TtsBackendKind kind_;
  std::string name_;
};

}  // namespace velto::tts::rtws

#include "velto/tts-core/detail/read_tagged.hpp"

// The realtime form of the WebSocket session skeleton and what every
// realtime backend shares.
#include "velto/tts-core/realtime_ws.hpp"

#include "velto/log/log.hpp"
#include "velto/stt-remote-core/secret.hpp"
#include "velto/stt-remote-core/ws.hpp"

namespace velto::tts::rtws {

using boost::asio::awaitable;
using stt::ws::Outgoing;

awaitable<Result<WsHalves>> connect(std::string url, std::vector<stt::HttpHeader> headers) {
  // The URL and headers are needed for the connect, so they are wiped only after it returns,
  // whether or not it succeeded.
  auto connected = co_await stt::ws::connect(url, headers);
  // The URL may carry a key in its query; the header values are wiped by
  // their own type when `headers` goes.
  stt::SecretText(std::move(url)).wipe();
  // Clearing destroys the header values now, rather than when the coroutine frame ends.
  headers.clear();
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  // On success the connection is split into the halves the session is built from.
  co_return stt::ws::split(std::move(*connected));
}

// A payload that failed to decode still gives a chunk, empty but with its seq, after a warning
// naming the backend and seq; is_final is always false here.
Item audio_out(std::optional<std::vector<std::uint8_t>> bytes, std::uint64_t seq, std::string_view backend) {
  if (!bytes) {
    log::emit(log::Level::warn, "velto::tts::realtime", "invalid base64 audio from the service; chunk left empty",
              {{"backend", std::string(backend)}, {"seq", std::to_string(seq)}});
  }
  AudioChunk chunk;
  chunk.bytes = stt::SharedBytes(bytes ? std::move(*bytes) : std::vector<std::uint8_t>{});
  chunk.seq = seq;
  chunk.is_final = false;
  return RealtimeEvent{RealtimeEvent::AudioOut{std::move(chunk)}};
}

Item simple_event(RealtimeEvent event) { return Item(std::move(event)); }

namespace {

// Moves the spec's closing text, mapper and close wait into a realtime-family protocol, along with
// the optional first message.
stt::ws::Protocol<RealtimeEvent> protocol_of(SessionSpec spec, std::optional<std::string> first) {
  stt::ws::Protocol<RealtimeEvent> protocol;
  protocol.family = stt::ws::Family::realtime;
  protocol.closed_text = std::move(spec.closed_text);
  protocol.first = std::move(first);
  protocol.map = std::move(spec.mapper);
  protocol.close_wait = spec.close_wait;
  return protocol;
}

}  // namespace

// capabilities_ reads spec before spec is moved into protocol_of, which relies on capabilities_
// being declared before core_.
WsSession::WsSession(WsHalves halves, SessionSpec spec, std::optional<std::string> first)
    : capabilities_(spec.capabilities), core_(std::move(halves), protocol_of(std::move(spec), std::move(first))) {}

awaitable<Result<void>> WsSession::send(std::string text) {
  // A named item: GCC 12 mishandles a braced temporary in a co_await operand.
  Outgoing item{Outgoing::Kind::text, std::move(text), {}};
  co_return co_await core_.send(std::move(item));
}

// When nothing is sent, the text is moved back into the caller's string so that an awaited send
// can use it; when it is sent, the string is consumed.
std::optional<Result<void>> WsSession::try_send(std::string& text) {
  Outgoing item{Outgoing::Kind::text, std::move(text), {}};
  auto sent = core_.try_send(item);
  if (!sent) text = std::move(item.text);
  return sent;
}

awaitable<Result<void>> WsSession::send_two(std::string first, std::string second) {
  // The second message goes only after the first has been sent; if the first fails, its error is
  // returned and the second is never sent.
  if (auto r = co_await send(std::move(first)); !r) co_return std::unexpected(std::move(r.error()));
  co_return co_await send(std::move(second));
}

// ---- the backends' session ----

awaitable<Result<void>> Session::send_all(std::vector<std::string> messages) {
  // Messages go one at a time, in order; the first failure ends the loop and later messages are
  // not sent.
  for (auto& message : messages) {
    if (auto r = co_await core_->send(std::move(message)); !r) co_return std::unexpected(std::move(r.error()));
  }
  co_return Result<void>{};
}

awaitable<Result<void>> Session::push_audio(stt::SharedBytes chunk) {
  // An empty chunk sends nothing and succeeds.
  if (chunk.empty()) co_return Result<void>{};
  std::string message = audio_message(chunk.span());
  co_return co_await core_->send(std::move(message));
}

std::optional<Result<void>> Session::try_push_audio(const stt::SharedBytes& chunk) {
  // A backend that cannot push without waiting always answers nullopt, which leaves the chunk to
  // push_audio.
  if (!pushes_without_waiting()) return std::nullopt;
  if (chunk.empty()) return Result<void>{};
  std::string message = audio_message(chunk.span());
  return core_->try_send(message);
}

// The backend supplies the commit messages, and they go out in order through send_all, as do the
// interrupt messages below.
awaitable<Result<void>> Session::commit_input() { return send_all(commit_messages()); }

awaitable<Result<void>> Session::interrupt() { return send_all(interrupt_messages()); }

// ---- the backends' runner ----

awaitable<Result<AudioOutput>> RealtimeOnlyRunner::synthesize(SynthesisRequest) const {
  // A realtime-only backend refuses batch synthesis with Unsupported, its name at the start of the
  // message.
  co_return std::unexpected(SttError::unsupported(name_ + ": use open_realtime() — this backend has no batch surface"));
}

awaitable<Result<std::unique_ptr<SynthesisStream>>> RealtimeOnlyRunner::synthesize_stream(SynthesisRequest) const {
  co_return std::unexpected(
      SttError::unsupported(name_ + ": use open_realtime() — this backend has no streaming-batch surface"));
}

}  // namespace velto::tts::rtws

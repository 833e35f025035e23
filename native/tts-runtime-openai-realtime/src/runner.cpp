/*
 * Adapts the shared WebSocket session to this service. spawn builds the session spec and queues
 * session.update as the first outgoing message. push_text, commit and interrupt produce this
 * protocol's client messages. The runner resolves the API key, connects with the auth headers, and
 * picks the voice and instructions from the options, falling back to the config.
 */
#include "velto/tts-runtime-openai-realtime/capabilities.hpp"
#include "velto/tts-runtime-openai-realtime/runner.hpp"

#include "velto/stt-remote-core/url.hpp"
#include "velto/tts-runtime-openai-realtime/wire.hpp"

namespace velto::tts {

using boost::asio::awaitable;


// ---- session ----

std::unique_ptr<OpenAiRealtimeSession> OpenAiRealtimeSession::spawn(rtws::WsHalves socket, std::string voice,
                                                                    std::optional<std::string> instructions,
                                                                    std::vector<std::string> modalities) {
  // The pointer stays valid because the capabilities object is a static that lives for the whole
  // process.
  rtws::SessionSpec spec;
  spec.capabilities = &openai_realtime_capabilities();
  spec.closed_text = "openai realtime: stream closed";
  // map_read is called for every socket read and turns it into items plus a stop flag.
  spec.mapper = &openai_realtime::map_read;
  // Queued by the WsSession constructor before any push. This way the voice and modalities are set
  // before the first text or audio message.
  auto first = openai_realtime::session_update(voice, instructions, modalities);
  return std::make_unique<OpenAiRealtimeSession>(
      std::make_unique<rtws::WsSession>(std::move(socket), std::move(spec), std::move(first)));
}

const TtsCapabilities& OpenAiRealtimeSession::capabilities() const { return openai_realtime_capabilities(); }

awaitable<Result<void>> OpenAiRealtimeSession::push_text(std::string_view text) {
  // Creates the user message, then asks for a response. If queuing the item fails, response.create
  // is never queued.
  return core().send_two(openai_realtime::conversation_item_create(text), openai_realtime::response_create());
}

std::string OpenAiRealtimeSession::audio_message(std::span<const std::uint8_t> audio) const {
  return openai_realtime::input_audio_append(audio);
}

std::vector<std::string> OpenAiRealtimeSession::commit_messages() const {
  // Ends the audio buffer, then requests a response to it.
  return {openai_realtime::input_audio_commit(), openai_realtime::response_create()};
}

std::vector<std::string> OpenAiRealtimeSession::interrupt_messages() const {
  // The server answers a cancel with response.cancelled, which map_text turns into a BargeIn
  // event.
  return {openai_realtime::response_cancel()};
}

// ---- runner ----

OpenAiRealtimeRunner::OpenAiRealtimeRunner(OpenAiRealtimeConfig config)
    : RealtimeOnlyRunner(openai_realtime_capabilities(), TtsBackendKind::Named::openai_realtime, "openai realtime"),
      config_(std::move(config)) {}

awaitable<Result<std::unique_ptr<RealtimeSession>>> OpenAiRealtimeRunner::open_realtime(
    RealtimeOptions options, stt::CallEnv env) const {
  // Copies first: the runner may be shared with other sessions.
  const OpenAiRealtimeConfig& c = config_;
  // Works on a copy, so adding the query leaves the configured base URL unchanged.
  boost::urls::url url = c.ws_base;
  stt::append_query_pairs(url, {{"model", c.model}});
  // A failure to resolve the key is returned unchanged and nothing is connected.
  auto key = co_await stt::resolve_key(c.api_key, std::move(env));
  if (!key) co_return std::unexpected(std::move(key.error()));
  std::vector<stt::HttpHeader> headers;
  headers.push_back({"Authorization", stt::SecretText::concat("Bearer ", key->view())});
  headers.push_back({"OpenAI-Beta", stt::SecretText(std::string("realtime=v1"))});
  // The key is wiped as soon as the headers are built. connect wipes the header values once the
  // attempt ends.
  key->wipe();
  std::string address(url.buffer());
  auto socket = co_await rtws::connect(std::move(address), std::move(headers));
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  // A voice given in the options wins. For example, voice_id "verse" with config voice "alloy"
  // gives "verse", and no voice_id gives "alloy".
  std::string voice = options.voice_id ? std::move(*options.voice_id) : c.voice;
  std::optional<std::string> instructions = options.instructions ? std::move(options.instructions) : c.instructions;
  // Modalities always come from the config; the options cannot change them.
  co_return OpenAiRealtimeSession::spawn(std::move(*socket), std::move(voice), std::move(instructions),
                                         c.modalities);
}

}  // namespace velto::tts

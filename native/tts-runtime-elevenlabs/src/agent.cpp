/*
 * Opens an ElevenLabs Conversational AI session over a WebSocket and adapts it to the shared
 * realtime session type. open_convai_session first settles the agent id. It then builds the URL,
 * resolves the API key and connects; each step returns its error unchanged and skips the rest. The
 * resulting session maps incoming frames through convai::map_read, frames outgoing audio as
 * user_audio_chunk JSON and refuses text input.
 */
#include "velto/tts-runtime-elevenlabs/agent.hpp"

#include "velto/stt-remote-core/url.hpp"
#include "velto/tts-runtime-elevenlabs/agent_wire.hpp"

namespace velto::tts {

using boost::asio::awaitable;

// The spec stores only a pointer to capabilities, so the record must outlive the session; the
// runner passes the process-lifetime record.
std::unique_ptr<ElevenLabsConvaiSession> ElevenLabsConvaiSession::spawn(rtws::WsHalves socket,
                                                                        const TtsCapabilities& capabilities) {
  rtws::SessionSpec spec;
  spec.capabilities = &capabilities;
  spec.closed_text = "convai: stream closed";
  spec.mapper = &convai::map_read;
  return std::make_unique<ElevenLabsConvaiSession>(
      std::make_unique<rtws::WsSession>(std::move(socket), std::move(spec), std::nullopt));
}

// Always fails, because this session only accepts audio.
awaitable<Result<void>> ElevenLabsConvaiSession::push_text(std::string_view) {
  co_return std::unexpected(
      SttError::unsupported("convai expects audio input; use push_audio (or convai's user_message API)"));
}

std::string ElevenLabsConvaiSession::audio_message(std::span<const std::uint8_t> audio) const {
  return convai::user_audio_chunk(audio);
}

// A configured id wins even when empty (an empty string is returned as is). Otherwise extra must
// be a JSON object holding a string agent_id; any other shape gives the internal error.
Result<std::string> convai_agent_id(const std::optional<std::string>& configured, const RealtimeOptions& options) {
  if (configured) return *configured;
  if (options.extra && options.extra->is_object()) {
    if (auto it = options.extra->find("agent_id"); it != options.extra->end() && it->is_string()) {
      return it->get<std::string>();
    }
  }
  return std::unexpected(SttError::internal(
      R"(Conversational AI requires an agent_id (set ELEVENLABS_AGENT_ID or pass extra={"agent_id": ...}))"));
}

// Appends to any existing query and keeps the fragment, percent-encoding the id: "a b&c" becomes
// agent_id=a+b%26c.
std::string convai_url(const boost::urls::url& convai_base, std::string_view agent_id) {
  boost::urls::url url = convai_base;
  stt::append_query_pairs(url, {{"agent_id", std::string(agent_id)}});
  return std::string(url.buffer());
}

awaitable<Result<std::unique_ptr<RealtimeSession>>> open_convai_session(
    std::optional<std::string> configured_agent_id, boost::urls::url convai_base, stt::SecretRef api_key,
    RealtimeOptions options, const TtsCapabilities& capabilities, stt::CallEnv env) {
  // The agent id is checked before the key is resolved, so a missing id fails without reading the
  // environment or touching the network.
  auto agent_id = convai_agent_id(configured_agent_id, options);
  if (!agent_id) co_return std::unexpected(std::move(agent_id.error()));
  std::string url = convai_url(convai_base, *agent_id);
  auto key = co_await stt::resolve_key(std::move(api_key), std::move(env));
  if (!key) co_return std::unexpected(std::move(key.error()));
  std::vector<stt::HttpHeader> headers;
  headers.push_back({"xi-api-key", std::move(*key)});
  auto socket = co_await rtws::connect(std::move(url), std::move(headers));
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  co_return ElevenLabsConvaiSession::spawn(std::move(*socket), capabilities);
}

}  // namespace velto::tts

#include "velto/tts-runtime-elevenlabs/capabilities.hpp"
#include "velto/tts-runtime-elevenlabs/runner.hpp"

namespace velto::tts {

// The backend's realtime session is its conversational agent. The session
// keeps a pointer to the capability record, which lives for the process.
boost::asio::awaitable<Result<std::unique_ptr<RealtimeSession>>> ElevenLabsRunner::open_realtime(
    RealtimeOptions options, stt::CallEnv env) const {
  co_return co_await open_convai_session(config_.agent_id, config_.convai_base, config_.api_key,
                                         std::move(options), elevenlabs_capabilities(), std::move(env));
}

}  // namespace velto::tts

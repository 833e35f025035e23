#pragma once
// The ElevenLabs conversational agent session: the user's audio goes to the
// agent as JSON text frames; the agent's messages come back as realtime events.
#include "velto/stt-remote-core/secret.hpp"
#include "velto/tts-core/text_to_speech.hpp"
#include "velto/tts-core/realtime_ws.hpp"

#include <boost/url/url.hpp>

namespace velto::tts {

class ElevenLabsConvaiSession final : public rtws::Session {
 public:
  // Starts the session's tasks; `capabilities` is the backend's record and
  // outlives the session.
  static std::unique_ptr<ElevenLabsConvaiSession> spawn(rtws::WsHalves socket, const TtsCapabilities& capabilities);

  explicit ElevenLabsConvaiSession(std::unique_ptr<rtws::WsSession> core) : Session(std::move(core)) {}

  boost::asio::awaitable<Result<void>> push_text(std::string_view text) override;

 private:
  std::string audio_message(std::span<const std::uint8_t> audio) const override;
};

// The agent id a session uses: the configured one when present (even empty),
// else the text member "agent_id" of the options' `extra` object.
Result<std::string> convai_agent_id(const std::optional<std::string>& configured, const RealtimeOptions& options);

// `convai_base` with the query pair "agent_id" appended, form-encoded.
std::string convai_url(const boost::urls::url& convai_base, std::string_view agent_id);

// The whole opening of a conversation, the backend's `open_realtime`: agent
// id, address, key (resolved from `api_key` and `env`, what the call read of
// the environment), connection with the one header
// "xi-api-key", then the session.
boost::asio::awaitable<Result<std::unique_ptr<RealtimeSession>>> open_convai_session(
    std::optional<std::string> configured_agent_id, boost::urls::url convai_base, stt::SecretRef api_key,
    RealtimeOptions options, const TtsCapabilities& capabilities, stt::CallEnv env);

}  // namespace velto::tts

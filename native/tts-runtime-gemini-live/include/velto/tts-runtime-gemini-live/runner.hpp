/*
 * Declares the Gemini Live backend: a realtime session built on the shared WebSocket session core,
 * and a runner that offers only realtime sessions. The session supplies the text, audio and
 * interrupt message framing, while the runner opens sessions from its config. The one-argument
 * open_realtime reads the environment from the configured API key and forwards to the two-argument
 * form.
 */
#pragma once
// The Gemini Live backend: one spoken conversation per WebSocket session.
#include "velto/tts-core/text_to_speech.hpp"
#include "velto/tts-runtime-gemini-live/config.hpp"
#include "velto/tts-core/realtime_ws.hpp"

namespace velto::tts {

class GeminiLiveSession final : public rtws::Session {
 public:
  // Queues the setup message first, then starts the session's tasks.
  static std::unique_ptr<GeminiLiveSession> spawn(rtws::WsHalves socket, std::string model, std::string voice,
                                                  std::optional<std::string> instructions,
                                                  std::vector<std::string> response_modalities);

  // Takes ownership of the core, which the base class holds.
  explicit GeminiLiveSession(std::unique_ptr<rtws::WsSession> core) : Session(std::move(core)) {}

  boost::asio::awaitable<Result<void>> push_text(std::string_view text) override;

 private:
  std::string audio_message(std::span<const std::uint8_t> audio) const override;
  std::vector<std::string> interrupt_messages() const override;
};

class GeminiLiveRunner final : public rtws::RealtimeOnlyRunner {
 public:
  explicit GeminiLiveRunner(GeminiLiveConfig config);
  const GeminiLiveConfig& config() const { return config_; }

  stt::CallEnv read_environment() const override { return config_.api_key.read_environment(); }
  boost::asio::awaitable<Result<std::unique_ptr<RealtimeSession>>> open_realtime(
      RealtimeOptions options) const override {
    // The environment is read at each call, not stored with the runner.
    return open_realtime(std::move(options), read_environment());
  }
  boost::asio::awaitable<Result<std::unique_ptr<RealtimeSession>>> open_realtime(RealtimeOptions options,
                                                                                stt::CallEnv env) const override;

 private:
  GeminiLiveConfig config_;
};

}  // namespace velto::tts

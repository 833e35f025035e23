/*
 * Declares the realtime session and the runner that opens it. The runner keeps the config. Its
 * one-argument open_realtime reads the environment through the API key reference and forwards to
 * the two-argument form, which yields the session. The session supplies only protocol-specific
 * messages for text, audio, commit and interrupt. The shared rtws::Session base drives the socket.
 */
#pragma once
// The OpenAI Realtime backend: one spoken conversation per WebSocket session.
#include "velto/tts-core/text_to_speech.hpp"
#include "velto/tts-runtime-openai-realtime/config.hpp"
#include "velto/tts-core/realtime_ws.hpp"

namespace velto::tts {

class OpenAiRealtimeSession final : public rtws::Session {
 public:
  // Queues "session.update" first, then starts the session's tasks.
  static std::unique_ptr<OpenAiRealtimeSession> spawn(rtws::WsHalves socket, std::string voice,
                                                      std::optional<std::string> instructions,
                                                      std::vector<std::string> modalities);

  explicit OpenAiRealtimeSession(std::unique_ptr<rtws::WsSession> core) : Session(std::move(core)) {}

  const TtsCapabilities& capabilities() const override;
  boost::asio::awaitable<Result<void>> push_text(std::string_view text) override;

 private:
  std::string audio_message(std::span<const std::uint8_t> audio) const override;
  bool pushes_without_waiting() const override { return true; }
  // Commit and interrupt each return a list, so one action may send several messages in order.
  std::vector<std::string> commit_messages() const override;
  std::vector<std::string> interrupt_messages() const override;
};

class OpenAiRealtimeRunner final : public rtws::RealtimeOnlyRunner {
 public:
  explicit OpenAiRealtimeRunner(OpenAiRealtimeConfig config);
  const OpenAiRealtimeConfig& config() const { return config_; }

  stt::CallEnv read_environment() const override { return config_.api_key.read_environment(); }
  boost::asio::awaitable<Result<std::unique_ptr<RealtimeSession>>> open_realtime(
      RealtimeOptions options) const override {
    // read_environment runs on each call, not at construction, so every open sees the current
    // environment.
    return open_realtime(std::move(options), read_environment());
  }
  boost::asio::awaitable<Result<std::unique_ptr<RealtimeSession>>> open_realtime(RealtimeOptions options,
                                                                                stt::CallEnv env) const override;

 private:
  OpenAiRealtimeConfig config_;
};

}  // namespace velto::tts

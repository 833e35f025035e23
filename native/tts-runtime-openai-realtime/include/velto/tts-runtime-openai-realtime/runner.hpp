#pragma once
// The OpenAI Realtime backend: one spoken conversation per WebSocket session.
#include "velto/tts-core/text_to_speech.hpp"
#include "velto/tts-runtime-openai-realtime/config.hpp"
#include "velto/tts-runtime-openai-realtime/ws_session.hpp"

namespace velto::tts {

class OpenAiRealtimeSession final : public RealtimeSession {
 public:
  // Queues "session.update" first, then starts the session's tasks.
  static std::unique_ptr<OpenAiRealtimeSession> spawn(rtws::WsHalves socket, std::string voice,
                                                      std::optional<std::string> instructions,
                                                      std::vector<std::string> modalities);

  const TtsCapabilities& capabilities() const override;
  boost::asio::awaitable<Result<void>> push_text(std::string_view text) override;
  boost::asio::awaitable<Result<void>> push_audio(stt::SharedBytes chunk) override;
  std::optional<Result<void>> try_push_audio(const stt::SharedBytes& chunk) override;
  boost::asio::awaitable<Result<void>> commit_input() override;
  boost::asio::awaitable<Result<void>> interrupt() override;
  boost::asio::awaitable<Result<void>> close() override;
  stt::EventStream<RealtimeEvent> events() override;
  rt::Executor home() const override { return core_->home(); }

  explicit OpenAiRealtimeSession(std::unique_ptr<rtws::WsSession> core) : core_(std::move(core)) {}

 private:
  std::unique_ptr<rtws::WsSession> core_;
};

class OpenAiRealtimeRunner final : public TextToSpeech {
 public:
  explicit OpenAiRealtimeRunner(OpenAiRealtimeConfig config) : config_(std::move(config)) {}
  const OpenAiRealtimeConfig& config() const { return config_; }

  const TtsCapabilities& capabilities() const override;
  TtsBackendKind backend_kind() const override;
  stt::TransportKind transport_kind() const override;
  boost::asio::awaitable<Result<AudioOutput>> synthesize(SynthesisRequest request) const override;
  boost::asio::awaitable<Result<std::unique_ptr<SynthesisStream>>> synthesize_stream(
      SynthesisRequest request) const override;
  boost::asio::awaitable<Result<std::unique_ptr<RealtimeSession>>> open_realtime(
      RealtimeOptions options) const override;

 private:
  OpenAiRealtimeConfig config_;
};

}  // namespace velto::tts

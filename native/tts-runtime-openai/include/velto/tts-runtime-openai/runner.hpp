#pragma once
// The OpenAI speech backend: "audio/speech", one request or streamed.
#include <optional>
#include <string>

#include "velto/stt-remote-core/http.hpp"
#include "velto/tts-core/text_to_speech.hpp"
#include "velto/tts-runtime-openai/config.hpp"

namespace velto::tts {

class OpenAiTtsRunner final : public TextToSpeech {
 public:
  OpenAiTtsRunner(OpenAiTtsConfig config, stt::HttpClient client)
      : config_(std::move(config)), client_(std::move(client)) {}
  // Builds the HTTP client from the configuration's timeouts.
  static Result<OpenAiTtsRunner> create(OpenAiTtsConfig config);

  const TtsCapabilities& capabilities() const override;
  TtsBackendKind backend_kind() const override { return TtsBackendKind::Named::openai; }
  stt::TransportKind transport_kind() const override { return stt::TransportKind::rest; }
  stt::CallEnv read_environment() const override { return config_.api_key.read_environment(); }
  boost::asio::awaitable<Result<AudioOutput>> synthesize(SynthesisRequest request) const override {
    return synthesize(std::move(request), read_environment());
  }
  boost::asio::awaitable<Result<AudioOutput>> synthesize(SynthesisRequest request, stt::CallEnv env) const override;
  boost::asio::awaitable<Result<std::unique_ptr<SynthesisStream>>> synthesize_stream(
      SynthesisRequest request) const override {
    return synthesize_stream(std::move(request), read_environment());
  }
  boost::asio::awaitable<Result<std::unique_ptr<SynthesisStream>>> synthesize_stream(
      SynthesisRequest request, stt::CallEnv env) const override;
  boost::asio::awaitable<Result<std::unique_ptr<RealtimeSession>>> open_realtime(
      RealtimeOptions options) const override;

  // "Bearer " and the key, resolved now from what the call read of the
  // environment (a key file on the pool for blocking work).
  boost::asio::awaitable<Result<stt::SecretText>> auth_header(stt::CallEnv env) const;

  const OpenAiTtsConfig& config() const { return config_; }

  rt::Executor home() const override { return client_.executor(); }

 private:
  OpenAiTtsConfig config_;
  stt::HttpClient client_;
};

namespace openai_tts {

// What one speech request sends: chosen from the request and the configuration.
struct SpeechCall {
  std::string model;
  std::string input;
  std::string voice;
  std::string response_format;
  std::optional<float> speed;
  std::optional<std::string> instructions;
};

// Refuses what the endpoint cannot do (dialogue, sound effects, voices that
// are not library voices) and otherwise picks the values to send.
Result<SpeechCall> plan(const OpenAiTtsConfig& config, const SynthesisRequest& request);

// {"model","input","voice","response_format"[,"speed"][,"instructions"]}, compact.
std::string request_body(const SpeechCall& call);

// The audio format a response-format text names: mono at 24000 Hz; "pcm",
// "wav", "flac", "opus", "aac", and mp3 for anything else.
stt::AudioFormat format_from_str(std::string_view text);

}  // namespace openai_tts

}  // namespace velto::tts

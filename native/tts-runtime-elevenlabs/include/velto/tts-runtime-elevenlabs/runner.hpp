#pragma once
// The ElevenLabs backend: speech (one request or streamed), sound effects,
// and conversational agents.
#include <optional>
#include <string>

#include "velto/stt-remote-core/http.hpp"
#include "velto/tts-core/text_to_speech.hpp"
#include "velto/tts-runtime-elevenlabs/config.hpp"

namespace velto::tts {

class ElevenLabsRunner final : public TextToSpeech {
 public:
  ElevenLabsRunner(ElevenLabsConfig config, stt::HttpClient client)
      : config_(std::move(config)), client_(std::move(client)) {}
  // Builds the HTTP client from the configuration's timeouts.
  static Result<ElevenLabsRunner> create(ElevenLabsConfig config);

  const TtsCapabilities& capabilities() const override;
  TtsBackendKind backend_kind() const override { return TtsBackendKind::Named::elevenlabs; }
  stt::TransportKind transport_kind() const override { return stt::TransportKind::hybrid; }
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
      RealtimeOptions options) const override {
    return open_realtime(std::move(options), read_environment());
  }
  boost::asio::awaitable<Result<std::unique_ptr<RealtimeSession>>> open_realtime(RealtimeOptions options,
                                                                                stt::CallEnv env) const override;

  // The key itself, resolved now from what the call read of the environment
  // (a key file on the pool for blocking work): the value of the
  // "xi-api-key" header.
  boost::asio::awaitable<Result<stt::SecretText>> auth_header(stt::CallEnv env) const;

  const ElevenLabsConfig& config() const { return config_; }
  const stt::HttpClient& client() const { return client_; }

  rt::Executor home() const override { return client_.executor(); }

 private:
  boost::asio::awaitable<Result<AudioOutput>> speech(SynthesisRequest::Speech request, stt::CallEnv env) const;
  boost::asio::awaitable<Result<AudioOutput>> sound_effect(SynthesisRequest::SoundEffect request,
                                                           stt::CallEnv env) const;

  ElevenLabsConfig config_;
  stt::HttpClient client_;
};

namespace elevenlabs {

// The library voice id of a speech request, or the capability it lacks:
// "voicegen_from_text (use the /v1/voices/create endpoint instead)",
// "voice_cloning (use the /v1/voices/add endpoint to create a clone first)"
// or "custom_voice".
Result<std::string> library_voice(const VoiceRef& voice);

// {"text","model_id"[,"voice_settings":{"stability","similarity_boost"[,"style"]}]}:
// the settings only when a style, pitch or rate is set, with constant values.
std::string speech_body(const std::string& text, const std::string& model, const SynthOptions& options);

// {"text"[,"duration_seconds"][,"prompt_influence"]}; the influence is a
// number under "prompt_influence" in an `extra` object.
std::string sound_effect_body(const SynthesisRequest::SoundEffect& request);

// The audio format an output-format text names ("mp3_44100_128",
// "pcm_16000", "ulaw_8000", …).
stt::AudioFormat output_format_to_audio_format(std::string_view text);

}  // namespace elevenlabs

}  // namespace velto::tts

#pragma once
// The local Whisper backend. This build carries no inference engine: it
// reports its capabilities and answers every transcription with a
// model-load error.
#include "velto/stt-core/speech_to_text.hpp"
#include "velto/stt-runtime-whisper/config.hpp"

namespace velto::stt {

class WhisperRunner final : public SpeechToText {
 public:
  // Never fails; logs a warning when the model path does not exist.
  static Result<WhisperRunner> create(WhisperConfig config);

  static const SttCapabilities& static_capabilities();

  const SttCapabilities& capabilities() const override { return static_capabilities(); }
  SttBackendKind backend_kind() const override { return SttBackendKind::Named::whisper_local; }
  TransportKind transport_kind() const override { return TransportKind::local_model; }
  boost::asio::awaitable<Result<Transcript>> transcribe(AudioInput input,
                                                        TranscribeOptions options) const override;
  boost::asio::awaitable<Result<std::unique_ptr<StreamingSession>>> open_stream(
      StreamOptions options) const override;

  const WhisperConfig& config() const { return config_; }

 private:
  explicit WhisperRunner(WhisperConfig config) : config_(std::move(config)) {}
  WhisperConfig config_;
};

}  // namespace velto::stt

#pragma once
// Piper (on-device voice models): built without its engine. The backend reports its capabilities
// and voices; every synthesis answers with a typed error.
#include "velto/tts-core/text_to_speech.hpp"
#include "velto/tts-runtime-piper/config.hpp"

namespace velto::tts {

class PiperRunner final : public TextToSpeech {
 public:
  // Never fails; writes a warning event that the engine is not built in.
  static Result<PiperRunner> create(PiperConfig config);

  const TtsCapabilities& capabilities() const override;
  TtsBackendKind backend_kind() const override { return TtsBackendKind::Named::piper; }
  stt::TransportKind transport_kind() const override { return stt::TransportKind::local_model; }
  boost::asio::awaitable<Result<AudioOutput>> synthesize(SynthesisRequest request) const override;
  boost::asio::awaitable<Result<std::unique_ptr<SynthesisStream>>> synthesize_stream(
      SynthesisRequest request) const override;
  boost::asio::awaitable<Result<std::unique_ptr<RealtimeSession>>> open_realtime(
      RealtimeOptions options) const override;

  const PiperConfig& config() const { return config_; }

 private:
  explicit PiperRunner(PiperConfig config) : config_(std::move(config)) {}
  PiperConfig config_;
};

}  // namespace velto::tts

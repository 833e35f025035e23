#pragma once
// Kokoro (on-device voice models): built without its engine. The backend reports its capabilities
// and voices; every synthesis answers with a typed error.
#include "velto/tts-core/text_to_speech.hpp"
#include "velto/tts-runtime-kokoro/config.hpp"

namespace velto::tts {

class KokoroRunner final : public TextToSpeech {
 public:
  // Never fails; writes a warning event that the engine is not built in.
  static Result<KokoroRunner> create(KokoroConfig config);

  const TtsCapabilities& capabilities() const override;
  TtsBackendKind backend_kind() const override { return TtsBackendKind::Named::kokoro; }
  stt::TransportKind transport_kind() const override { return stt::TransportKind::local_model; }
  boost::asio::awaitable<Result<AudioOutput>> synthesize(SynthesisRequest request) const override;
  boost::asio::awaitable<Result<std::unique_ptr<SynthesisStream>>> synthesize_stream(
      SynthesisRequest request) const override;
  boost::asio::awaitable<Result<std::unique_ptr<RealtimeSession>>> open_realtime(
      RealtimeOptions options) const override;

  const KokoroConfig& config() const { return config_; }

 private:
  explicit KokoroRunner(KokoroConfig config) : config_(std::move(config)) {}
  KokoroConfig config_;
};

}  // namespace velto::tts

#pragma once
// Coqui XTTS (a colocated speech server): built without its engine. The backend reports its capabilities
// and voices; every synthesis answers with a typed error.
#include "velto/tts-core/text_to_speech.hpp"
#include "velto/tts-runtime-xtts/config.hpp"

namespace velto::tts {

class XttsRunner final : public TextToSpeech {
 public:
  // Never fails; writes a warning event that the engine is not built in.
  static Result<XttsRunner> create(XttsConfig config);

  const TtsCapabilities& capabilities() const override;
  TtsBackendKind backend_kind() const override { return TtsBackendKind::Named::xtts_v2; }
  stt::TransportKind transport_kind() const override { return stt::TransportKind::hybrid; }
  boost::asio::awaitable<Result<AudioOutput>> synthesize(SynthesisRequest request) const override;
  boost::asio::awaitable<Result<std::unique_ptr<SynthesisStream>>> synthesize_stream(
      SynthesisRequest request) const override;
  boost::asio::awaitable<Result<std::unique_ptr<RealtimeSession>>> open_realtime(
      RealtimeOptions options) const override;

  const XttsConfig& config() const { return config_; }

 private:
  explicit XttsRunner(XttsConfig config) : config_(std::move(config)) {}
  XttsConfig config_;
};

}  // namespace velto::tts

#pragma once
// Backends built without their engine (on-device voice models, or a speech
// server colocated on this machine). Such a backend reports its kinds and its
// capability record, and answers every synthesis with a typed error that names
// the capability a request needs or the piece that is not built in, so that a
// caller can choose another backend. Its configuration is kept, never read.
//
// One implementation serves every such backend; each vendor library gives its
// own `EngineLessProfile` and names its runner `EngineLessRunner<ItsConfig>`.
#include "velto/tts-core/text_to_speech.hpp"

#include <string_view>
#include <utility>

namespace velto::tts {

// What differs between engine-less backends: constants of the vendor's library.
struct EngineLessProfile {
  TtsBackendKind::Named backend_kind;
  stt::TransportKind transport_kind;
  const TtsCapabilities& (*capabilities)();
  // The warning event of every construction: its target and text.
  std::string_view warning_target;
  std::string_view warning;
  // synthesize(). With `checks_request` (the on-device engines), a dialogue, a
  // sound effect or a voice other than a library voice fails first with the
  // capability it needs, and a library voice fails with a model load error
  // whose text is `synthesize_error`, the voice id, then
  // `synthesize_error_tail`. Without it every request fails with
  // `synthesize_error` alone.
  bool checks_request = false;
  std::string_view synthesize_error;
  std::string_view synthesize_error_tail;
  // synthesize_stream(): every request fails with this model load text.
  std::string_view stream_error;
  // open_realtime(): a model load error with this text, or, when it is empty,
  // the unsupported capability "realtime_bidirectional".
  std::string_view realtime_error;
};

// The operations of every engine-less backend, after its profile. Each
// completes at its first poll and touches neither network nor file system.
class EngineLessBackend : public TextToSpeech {
 public:
  const TtsCapabilities& capabilities() const override { return profile_->capabilities(); }
  TtsBackendKind backend_kind() const override { return profile_->backend_kind; }
  stt::TransportKind transport_kind() const override { return profile_->transport_kind; }
  boost::asio::awaitable<Result<AudioOutput>> synthesize(SynthesisRequest request) const override;
  boost::asio::awaitable<Result<std::unique_ptr<SynthesisStream>>> synthesize_stream(
      SynthesisRequest request) const override;
  boost::asio::awaitable<Result<std::unique_ptr<RealtimeSession>>> open_realtime(
      RealtimeOptions options) const override;

 protected:
  // Emits the profile's warning event (when WARN is enabled for its target).
  explicit EngineLessBackend(const EngineLessProfile& profile);

 private:
  const EngineLessProfile* profile_;
};

// The runner of one engine-less backend, told apart by its configuration type.
// The vendor library that owns `Config` defines `profile()` for it.
template <class Config>
class EngineLessRunner final : public EngineLessBackend {
 public:
  // Never fails, whatever the configuration holds; emits the warning event.
  static Result<EngineLessRunner> create(Config config) { return EngineLessRunner(std::move(config)); }

  static const EngineLessProfile& profile();
  const Config& config() const { return config_; }

 private:
  explicit EngineLessRunner(Config config) : EngineLessBackend(profile()), config_(std::move(config)) {}
  Config config_;
};

}  // namespace velto::tts

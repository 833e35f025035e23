/*
 * A text-to-speech backend for when no on-device engine is available: every call fails, with text
 * taken from the EngineLessProfile it was built with. The constructor logs the profile's warning
 * once. synthesize either fails at once with the profile's error, or, when the profile checks
 * requests, names the capability the request would need, or else the requested library voice id
 * between the profile's error and tail texts. Streams always fail with the stream error, and
 * realtime fails as unsupported when the profile has no realtime text.
 */
#include "velto/tts-core/engine_less.hpp"

#include "velto/log/log.hpp"

#include <string>
#include <variant>

namespace velto::tts {

namespace asio = boost::asio;

// Only the profile's address is kept, so the profile must outlive the backend.
EngineLessBackend::EngineLessBackend(const EngineLessProfile& profile) : profile_(&profile) {
  log::emit(log::Level::warn, profile.warning_target, profile.warning);
}

namespace {

// The capability a request needs that no on-device engine offers, if any.
std::string_view unsupported_need(const SynthesisRequest& request) {
  // Checked in order and the first need found wins, so a dialogue or sound effect is reported
  // before anything about its voice.
  if (std::holds_alternative<SynthesisRequest::Dialogue>(request.value)) return "dialogue_multispeaker";
  if (std::holds_alternative<SynthesisRequest::SoundEffect>(request.value)) return "sound_effects";
  const VoiceRef& voice = std::get<SynthesisRequest::Speech>(request.value).voice;
  if (std::holds_alternative<VoiceRef::Described>(voice.value)) return "voicegen_from_text";
  if (std::holds_alternative<VoiceRef::Cloned>(voice.value)) return "voice_cloning";
  if (std::holds_alternative<VoiceRef::Custom>(voice.value)) return "custom_voice";
  return {};
}

}  // namespace

asio::awaitable<Result<AudioOutput>> EngineLessBackend::synthesize(SynthesisRequest request) const {
  const EngineLessProfile& p = *profile_;
  // A profile that does not check requests fails every call with the same model-load text,
  // whatever was asked.
  if (!p.checks_request) co_return std::unexpected(SttError::model_load(std::string(p.synthesize_error)));
  if (std::string_view need = unsupported_need(request); !need.empty()) {
    co_return std::unexpected(SttError::unsupported(need));
  }
  // The id is not checked against the configured voices or the voice list.
  const VoiceRef& voice = std::get<SynthesisRequest::Speech>(request.value).voice;
  const std::string& id = std::get<VoiceRef::Library>(voice.value).id;
  std::string text;
  // The message is the error text, the voice id and the tail joined with no separators; the size
  // is reserved up front so the three appends allocate once.
  text.reserve(p.synthesize_error.size() + id.size() + p.synthesize_error_tail.size());
  text.append(p.synthesize_error).append(id).append(p.synthesize_error_tail);
  co_return std::unexpected(SttError::model_load(std::move(text)));
}

asio::awaitable<Result<std::unique_ptr<SynthesisStream>>> EngineLessBackend::synthesize_stream(
    SynthesisRequest) const {
  co_return std::unexpected(SttError::model_load(std::string(profile_->stream_error)));
}

asio::awaitable<Result<std::unique_ptr<RealtimeSession>>> EngineLessBackend::open_realtime(RealtimeOptions) const {
  // An empty realtime_error means the profile has no realtime text, so the failure is Unsupported
  // rather than a model-load error.
  if (profile_->realtime_error.empty()) co_return std::unexpected(SttError::unsupported("realtime_bidirectional"));
  co_return std::unexpected(SttError::model_load(std::string(profile_->realtime_error)));
}

}  // namespace velto::tts

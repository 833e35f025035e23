#include "velto/tts-runtime-kokoro/runner.hpp"

#include "velto/log/log.hpp"
#include "velto/tts-core/tables.hpp"

namespace velto::tts {

namespace asio = boost::asio;

Result<KokoroRunner> KokoroRunner::create(KokoroConfig config) {
  log::emit(log::Level::warn, "velto_agents_tts_runtime_kokoro::runner",
            "velto-agents-tts-runtime-kokoro: built without `kokoro-ort` feature; synthesize() will return ModelLoad errors. Rebuild with --features kokoro-ort to enable on-device inference.");
  return KokoroRunner(std::move(config));
}

const TtsCapabilities& KokoroRunner::capabilities() const { return kokoro_capabilities(); }

asio::awaitable<Result<AudioOutput>> KokoroRunner::synthesize(SynthesisRequest request) const {
  if (std::holds_alternative<SynthesisRequest::Dialogue>(request.value)) {
    co_return std::unexpected(SttError::unsupported("dialogue_multispeaker"));
  }
  if (std::holds_alternative<SynthesisRequest::SoundEffect>(request.value)) {
    co_return std::unexpected(SttError::unsupported("sound_effects"));
  }
  const VoiceRef& voice = std::get<SynthesisRequest::Speech>(request.value).voice;
  if (std::holds_alternative<VoiceRef::Described>(voice.value)) {
    co_return std::unexpected(SttError::unsupported("voicegen_from_text"));
  }
  if (std::holds_alternative<VoiceRef::Cloned>(voice.value)) {
    co_return std::unexpected(SttError::unsupported("voice_cloning"));
  }
  if (std::holds_alternative<VoiceRef::Custom>(voice.value)) {
    co_return std::unexpected(SttError::unsupported("custom_voice"));
  }
  // The id is not checked against the configured voices or the voice list.
  const std::string& id = std::get<VoiceRef::Library>(voice.value).id;
  co_return std::unexpected(SttError::model_load("velto-agents-tts-runtime-kokoro: ORT pipeline not yet wired in this revision (voice=" + id + "). Rebuild with --features kokoro-ort once the binding lands."));
}

asio::awaitable<Result<std::unique_ptr<SynthesisStream>>> KokoroRunner::synthesize_stream(SynthesisRequest) const {
  co_return std::unexpected(SttError::model_load("velto-agents-tts-runtime-kokoro: streaming pipeline pending; rebuild with --features kokoro-ort once the ORT binding lands."));
}

asio::awaitable<Result<std::unique_ptr<RealtimeSession>>> KokoroRunner::open_realtime(RealtimeOptions) const {
  co_return std::unexpected(SttError::unsupported("realtime_bidirectional"));
}

}  // namespace velto::tts

#include "velto/stt-runtime-whisper/runner.hpp"

#include <sys/stat.h>

#include "velto/log/log.hpp"

namespace velto::stt {
namespace {

// A path in its debug form: quoted, with quotes, backslashes and control
// characters escaped.
std::string debug_path(const std::filesystem::path& path) {
  std::string out = "\"";
  for (char ch : path.native()) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          out += "}";
        } else {
          out.push_back(ch);
        }
    }
  }
  return out + "\"";
}

}  // namespace

Result<WhisperRunner> WhisperRunner::create(WhisperConfig config) {
  struct stat st {};
  const auto& native = config.model_path.native();
  if (native.find('\0') != std::string::npos || ::stat(native.c_str(), &st) != 0) {
    log::emit(log::Level::warn, "velto_agents_stt_runtime_whisper::runner",
              "WhisperRunner::new: model_path does not exist (the `whisper-cpp` feature is also "
              "disabled, so this won't load anything)",
              {{"path", debug_path(config.model_path)}});
  }
  return WhisperRunner(std::move(config));
}

const SttCapabilities& WhisperRunner::static_capabilities() {
  static const SttCapabilities caps{
      .batch = true,
      .streaming_push = false,
      .realtime_microphone = false,
      .diarization = DiarizationSupport::none,
      .word_timestamps = true,
      .utterance_timestamps = true,
      .language_detection = true,
      .languages = LanguageSupport::every(),
      .punctuation = true,
      .profanity_filter = false,
      .max_audio_secs = std::nullopt,
      .max_concurrent_streams = 1,
      .real_time_factor = 0.4f,
      .requires_network = false,
      .supported_audio_formats = {AudioFormat::encoded(AudioKind::wav), AudioFormat::encoded(AudioKind::mp3),
                                  AudioFormat::encoded(AudioKind::flac), AudioFormat::encoded(AudioKind::ogg),
                                  AudioFormat::encoded(AudioKind::mp4), AudioFormat::encoded(AudioKind::webm)},
      .min_chunk_ms = std::nullopt,
      .partial_results = false,
      .redaction = false,
      .vad_endpointing = false,
      .custom_vocabulary = false,
      .cost_per_audio_min_usd = 0.0f,
  };
  return caps;
}

boost::asio::awaitable<Result<Transcript>> WhisperRunner::transcribe(AudioInput,
                                                                     TranscribeOptions options) const {
  if (options.diarize) co_return std::unexpected(SttError::unsupported("diarization"));
  co_return std::unexpected(SttError::model_load(
      "velto-agents-stt-runtime-whisper was built without its `whisper-cpp` engine; enable the "
      "`whisper-cpp` feature (or one of its accelerated forms `cuda`, `metal`, `coreml`) in the build "
      "to transcribe"));
}

boost::asio::awaitable<Result<std::unique_ptr<StreamingSession>>> WhisperRunner::open_stream(
    StreamOptions) const {
  co_return std::unexpected(SttError::unsupported("streaming_push"));
}

}  // namespace velto::stt

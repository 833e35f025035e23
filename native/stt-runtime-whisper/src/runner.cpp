/*
 * Implements a local Whisper backend with no engine compiled in. create only checks the model path
 * and warns when it is missing. transcribe answers with either a diarization refusal or a
 * model-load error, and streaming is refused. The capability table is a function-local static,
 * built when the library loads.
 */
#include "velto/stt-runtime-whisper/runner.hpp"

#include <sys/stat.h>

#include "velto/json/debug.hpp"
#include "velto/log/log.hpp"

namespace velto::stt {

Result<WhisperRunner> WhisperRunner::create(WhisperConfig config) {
  struct stat st {};
  const auto& native = config.model_path.native();
  // A path with an embedded NUL cannot go to stat, so it counts as missing, along with any path
  // stat fails on. The path is logged debug-quoted, so quotes inside it appear escaped.
  if (native.find('\0') != std::string::npos || ::stat(native.c_str(), &st) != 0) {
    std::string path;
    json::append_debug_quoted(path, native);
    log::emit(log::Level::warn, "velto_agents_stt_runtime_whisper::runner",
              "WhisperRunner::new: model_path does not exist (the `whisper-cpp` feature is also "
              "disabled, so this won't load anything)",
              {{"path", std::move(path)}});
  }
  // The runner is returned even when the model is missing.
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

namespace {
// Built as the library loads: no thread is ever inside its first build
// when the process forks.
[[maybe_unused]] const auto& g_capabilities_at_load = WhisperRunner::static_capabilities();
}  // namespace

boost::asio::awaitable<Result<Transcript>> WhisperRunner::transcribe(AudioInput,
                                                                     TranscribeOptions options) const {
  // Diarization is checked first. Every other call gets the same model-load error, whatever the
  // input, because no input is read.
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

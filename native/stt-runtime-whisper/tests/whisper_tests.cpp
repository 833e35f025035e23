/*
 * Tests the local Whisper backend: the warning for a missing model path, with its exact target,
 * text and quoting; the refusal of every transcription; and the reported capabilities.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "velto/log/log.hpp"
#include "velto/runtime/runtime.hpp"
#include "velto/stt-runtime-whisper/runner.hpp"

namespace velto::stt {
namespace {

struct Warning {
  std::string target, message, path;
};

// Installs a log sink that records each event, builds a runner, then clears the sink so later logs
// are not captured. Every captured event must be a warning.
std::vector<Warning> build_capturing(const std::filesystem::path& model) {
  std::vector<Warning> got;
  log::set_sink([&](const log::Event& e) {
    EXPECT_EQ(e.level, log::Level::warn);
    got.push_back({std::string(e.target), std::string(e.message), e.fields.empty() ? "" : e.fields[0].value});
  });
  auto runner = WhisperRunner::create(WhisperConfig{.model_path = model});
  log::set_sink({});
  EXPECT_TRUE(runner);
  return got;
}

TEST(Whisper, WarnsOnlyForAMissingModel) {
  // The path holds spaces and quotes so the test can check that debug quoting escapes the inner
  // quotes.
  const auto got = build_capturing("/nonexistent/ggml \"base\".bin");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "velto_agents_stt_runtime_whisper::runner");
  EXPECT_EQ(got[0].message,
            "WhisperRunner::new: model_path does not exist (the `whisper-cpp` feature is also disabled, so "
            "this won't load anything)");
  EXPECT_EQ(got[0].path, R"("/nonexistent/ggml \"base\".bin")");
  // An existing directory passes stat, so no warning is logged.
  EXPECT_TRUE(build_capturing(std::filesystem::temp_directory_path()).empty());
}

TEST(Whisper, RefusesEveryTranscription) {
  auto runner = WhisperRunner::create(WhisperConfig{.model_path = "/nonexistent"});
  // With diarize set, the diarization refusal wins even for a missing file.
  EXPECT_EQ(rt::block_on(runner->transcribe(AudioFile{"/also/missing"}, {.diarize = true})).error(),
            SttError::unsupported("diarization"));
  // File, PCM and encoded-byte inputs all get the same model-load error.
  for (const AudioInput& input : {AudioInput(AudioFile{"/missing.wav"}), AudioInput(AudioPcm{}),
                                  AudioInput(AudioBytes{SharedBytes({1}), AudioFormat::encoded(AudioKind::wav)})}) {
    auto r = rt::block_on(runner->transcribe(input, {}));
    ASSERT_EQ(r.error().kind(), SttError::Kind::model_load);
    EXPECT_NE(r.error().text().find("velto-agents-stt-runtime-whisper"), std::string::npos);
    EXPECT_NE(r.error().text().find("`whisper-cpp`"), std::string::npos);
  }
  EXPECT_EQ(rt::block_on(runner->open_stream({})).error(), SttError::unsupported("streaming_push"));
  const auto& caps = runner->capabilities();
  EXPECT_FALSE(caps.requires_network);
  EXPECT_EQ(caps.max_concurrent_streams, 1);
  EXPECT_EQ(caps.real_time_factor, 0.4f);
  EXPECT_EQ(caps.cost_per_audio_min_usd, 0.0f);
  EXPECT_EQ(to_string(runner->transport_kind()), "local_model");
  // Assumes the system reports at least one processor, so the fallback of 4 is not taken.
  EXPECT_EQ(default_threads(), static_cast<std::size_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
}

}  // namespace
}  // namespace velto::stt

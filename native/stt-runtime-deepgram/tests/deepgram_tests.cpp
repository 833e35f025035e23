/*
 * Tests the batch side: query pair order and precedence, media types by extension, and mapping of
 * full, empty and malformed replies into a Transcript. It also checks runner behaviour that needs
 * no network: constants, local input failures and the auth header.
 */
#include <gtest/gtest.h>

#include "velto/runtime/runtime.hpp"
#include "velto/stt-runtime-deepgram/runner.hpp"

namespace velto::stt {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(DeepgramQuery, PairsInOrder) {
  auto config = DeepgramConfig::from_env();
  // With punctuation off and nothing else set, only the always-present pairs and language
  // detection remain.
  TranscribeOptions plain{.punctuation = false};
  EXPECT_EQ(deepgram::listen_query(config, plain),
            (Pairs{{"model", "nova-3"}, {"detect_language", "true"}, {"smart_format", "true"}, {"utterances", "true"}}));
  config.language = "de";
  config.tier = "enhanced";
  // An empty model string from the options still overrides the config's nova-3.
  TranscribeOptions all{.language = "fr", .model = "", .diarize = true, .punctuation = true, .profanity_filter = true};
  EXPECT_EQ(deepgram::listen_query(config, all),
            (Pairs{{"model", ""}, {"language", "fr"}, {"tier", "enhanced"}, {"diarize", "true"},
                   {"punctuate", "true"}, {"profanity_filter", "true"}, {"smart_format", "true"},
                   {"utterances", "true"}}));
  // Clearing the options language lets the config's de take the second slot.
  plain.language = std::nullopt;
  EXPECT_EQ(deepgram::listen_query(config, plain)[1], (std::pair<std::string, std::string>{"language", "de"}));
}

TEST(DeepgramMedia, FromExtension) {
  EXPECT_EQ(deepgram::media_type_for_path("a/x.MP3"), "audio/mpeg");
  EXPECT_EQ(deepgram::media_type_for_path("x.opus"), "audio/opus");
  // Under std::filesystem a path of just .flac has no extension, so it falls back to audio/wav
  // like m4a, webm and no extension.
  for (const char* p : {"x.m4a", "x.webm", "x", ".flac"}) EXPECT_EQ(deepgram::media_type_for_path(p), "audio/wav") << p;
}

TEST(DeepgramReply, MapsUtterancesAndWords) {
  // There are two channels, but only the first counts. The first word has a punctuated form and no
  // confidence; the second has the reverse.
  auto reply = json::read<deepgram::ListenResponse>(R"({
    "metadata":{"duration":3.5,"model_info":{"x":1}},
    "results":{"channels":[{"alternatives":[{"transcript":"hello there","confidence":0.9}],"detected_language":"en"},
                           {"alternatives":[{"transcript":"ignored"}]}],
               "utterances":[{"transcript":"hello","start":1.5,"end":2.25,"speaker":1,"confidence":0.75,
                              "words":[{"word":"hello","punctuated_word":"Hello,","start":1.5,"end":2.0,"speaker":1},
                                       {"word":"x","start":2.0,"end":2.25,"confidence":0.5}]},
                             {"transcript":"there","start":3,"end":3.5}]}})");
  ASSERT_TRUE(reply) << reply.error().to_string();
  const Transcript t = deepgram::into_transcript(std::move(*reply), "nova-3");
  EXPECT_EQ(t.text, "hello there");
  EXPECT_EQ(t.language, "en");
  // Duration comes from the metadata; the mapping never sets a cost.
  EXPECT_EQ(t.duration_secs, 3.5f);
  EXPECT_EQ(t.model_id, "nova-3");
  EXPECT_EQ(t.backend.text(), "deepgram");
  EXPECT_FALSE(t.cost_usd);
  ASSERT_EQ(t.segments.size(), 2u);
  EXPECT_EQ(t.segments[0].start_ms, 1500u);
  EXPECT_EQ(t.segments[0].end_ms, 2250u);
  EXPECT_EQ(t.segments[0].speaker, (SpeakerTag{1, std::nullopt}));
  EXPECT_EQ(t.segments[0].confidence, 0.75f);
  ASSERT_EQ(t.segments[0].words.size(), 2u);
  // The punctuated text wins, and a missing word confidence stays empty.
  EXPECT_EQ(t.segments[0].words[0], (Word{"Hello,", 1500, 2000, std::nullopt}));
  EXPECT_EQ(t.segments[0].words[1], (Word{"x", 2000, 2250, 0.5f}));
  EXPECT_FALSE(t.segments[1].speaker);
}

TEST(DeepgramReply, EmptyAndFailingReplies) {
  // An empty object is a valid reply and maps to an empty transcript.
  auto empty = json::read<deepgram::ListenResponse>("{}");
  ASSERT_TRUE(empty);
  const Transcript t = deepgram::into_transcript(std::move(*empty), "m");
  EXPECT_EQ(t.text, "");
  EXPECT_EQ(t.duration_secs, 0.0f);
  EXPECT_TRUE(t.segments.empty());
  EXPECT_FALSE(t.language);

  // The reader is strict: a missing channels list, a speaker over 255 and a null words list are
  // all errors, with exact messages and positions.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"results":{}})", "missing field `channels` at line 1 column 13"},
      {R"({"results":{"channels":[],"utterances":[{"transcript":"a","start":0,"end":1,"speaker":300}]}})",
       "invalid value: integer `300`, expected u8 at line 1 column 89"},
      {R"({"results":{"channels":[{"alternatives":[{"transcript":"a","words":null}]}]}})",
       "invalid type: null, expected a sequence at line 1 column 71"},
  };
  for (const auto& [text, message] : bad) {
    auto r = json::read<deepgram::ListenResponse>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().to_string(), message);
  }
}

TEST(DeepgramRunner, ConstantsAndLocalFailures) {
  auto runner = DeepgramRunner::create(DeepgramConfig::from_env());
  ASSERT_TRUE(runner);
  EXPECT_EQ(runner->backend_kind().text(), "deepgram");
  EXPECT_EQ(to_string(runner->transport_kind()), "hybrid");
  const auto& caps = runner->capabilities();
  EXPECT_EQ(caps.languages.codes.size(), 34u);
  EXPECT_EQ(caps.supported_audio_formats.back(), AudioFormat::mulaw(8000));
  EXPECT_EQ(caps.diarization, DiarizationSupport::speaker_count);

  // PCM is refused before any file, key or network step.
  auto pcm = rt::block_on(runner->transcribe(AudioPcm{{0.0f}, 16000, 1}, {}));
  EXPECT_EQ(pcm.error(), SttError::unsupported_format(
                             "PCM input requires WAV-encoding via stt-audio::wav before deepgram batch"));
  auto missing = rt::block_on(runner->transcribe(AudioFile{"/nonexistent/a.wav"}, {}));
  EXPECT_EQ(missing.error().kind(), SttError::Kind::io);
  // A missing file surfaces as an io error carrying the OS text.
  EXPECT_EQ(missing.error().to_string(), "io: No such file or directory (os error 2)");

  ::unsetenv("DEEPGRAM_API_KEY");
  auto no_key = rt::block_on(runner->transcribe(AudioBytes{SharedBytes({1, 2}), AudioFormat::encoded(AudioKind::mp3)}, {}));
  EXPECT_EQ(no_key.error(), SttError::authentication());
  auto config = DeepgramConfig::from_env();
  config.api_key = SecretRef::inline_key("k");
  // An inline key yields the header value Token k.
  EXPECT_EQ(rt::block_on(DeepgramRunner(config, *build_http_client({})).auth_header({}))->view(), "Token k");
}

}  // namespace
}  // namespace velto::stt

/*
 * Tests the AssemblyAI batch side without any network: the JSON body of a transcript request,
 * speaker numbering from labels, the conversion of a finished reply into a Transcript, and the
 * runner's fixed capabilities and local refusals. Each test starts from the
 * AssemblyAiConfig::from_env defaults and changes single fields.
 */
#include <gtest/gtest.h>

#include "velto/runtime/runtime.hpp"
#include "velto/stt-runtime-assemblyai/runner.hpp"

namespace velto::stt {
namespace {

TEST(AssemblyRequest, BodyMembersInOrder) {
  auto config = AssemblyAiConfig::from_env();
  // Checks the member order of the body and that a quote in the URL is escaped. An unset language
  // is written as null, not left out.
  EXPECT_EQ(assemblyai::transcript_request(config, {}, "https://cdn/u\"1"),
            R"({"audio_url":"https://cdn/u\"1","speech_model":"universal","language_code":null,)"
            R"("speaker_labels":false,"punctuate":true,"format_text":true})");
  config.speaker_labels = true;
  config.language = "de";
  // The per-call model and punctuation override the config, while speaker_labels and language come
  // from the config.
  EXPECT_EQ(assemblyai::transcript_request(config, {.model = "best", .punctuation = false}, "u"),
            R"({"audio_url":"u","speech_model":"best","language_code":"de","speaker_labels":true,)"
            R"("punctuate":false,"format_text":true})");
  // The per-call language "fr" replaces the configured "de".
  EXPECT_EQ(assemblyai::transcript_request(config, {.language = "fr"}, "u").find(R"("language_code":"fr")") !=
                std::string::npos,
            true);
}

TEST(AssemblySpeaker, NumberFromFirstCharacter) {
  // Covers upper- and lowercase letters, a multi-character label, a digit, punctuation, non-ASCII
  // bytes and the empty label. "Abc" giving the same 0 as "A" shows that only the start of the
  // label counts.
  const std::pair<const char*, int> cases[] = {{"A", 0},   {"b", 1},    {"C", 2},      {"Z", 25},  {"s1", 18},
                                               {"1", 0},   {"[", 26},   {"\xC3\xA9", 168}, {"", 0},
                                               {"\xC5\x80", 255}, {"Abc", 0}};
  for (const auto& [label, id] : cases) EXPECT_EQ(assemblyai::speaker_number(label), id) << label;
}

// When utterances are present, each one becomes a segment and the top-level words are ignored.
// Labels "A" and "b" number as 0 and 1, and an utterance without a speaker gets no tag.
TEST(AssemblyReply, UtterancesWinOverWords) {
  auto r = json::read<assemblyai::TranscriptResult>(R"({"id":"1","status":"completed","text":"hi all",
    "language_code":"en","audio_duration":2.5,"speech_model":"universal",
    "words":[{"text":"ignored","start":0,"end":1}],
    "utterances":[{"text":"hi","start":0,"end":500,"confidence":0.5,"speaker":"A","words":[{"text":"hi","start":0,"end":500,"speaker":"A"}]},
                  {"text":"all","start":600,"end":900,"speaker":"b"},{"text":"x","start":901,"end":902}]})");
  ASSERT_TRUE(r) << r.error().to_string();
  const Transcript t = assemblyai::into_transcript(std::move(*r));
  EXPECT_EQ(t.text, "hi all");
  EXPECT_EQ(t.model_id, "universal");
  EXPECT_EQ(t.duration_secs, 2.5f);
  ASSERT_EQ(t.segments.size(), 3u);
  EXPECT_EQ(t.segments[0].speaker, (SpeakerTag{0, "A"}));
  EXPECT_EQ(t.segments[1].speaker, (SpeakerTag{1, "b"}));
  EXPECT_FALSE(t.segments[2].speaker);
  // A word without a confidence keeps it empty, and the word's own speaker is not carried into
  // Word.
  EXPECT_EQ(t.segments[0].words, (std::vector<Word>{{"hi", 0, 500, std::nullopt}}));

  auto empty_utterances = json::read<assemblyai::TranscriptResult>(
      R"({"id":"1","status":"completed","utterances":[],"words":[{"text":"a","start":0,"end":1}]})");
  // An empty utterances array still takes precedence, giving no segments even though words exist.
  EXPECT_TRUE(assemblyai::into_transcript(std::move(*empty_utterances)).segments.empty());

  auto words_only = json::read<assemblyai::TranscriptResult>(
      R"({"id":"1","status":"completed","text":"a b","words":[{"text":"a","start":10,"end":20},{"text":"b","start":30,"end":45}]})");
  // Without utterances, the reply becomes one segment with the top-level text, running from the
  // first word's start (10) to the last word's end (45).
  const Transcript w = assemblyai::into_transcript(std::move(*words_only));
  ASSERT_EQ(w.segments.size(), 1u);
  EXPECT_EQ(w.segments[0].text, "a b");
  EXPECT_EQ(w.segments[0].start_ms, 10u);
  EXPECT_EQ(w.segments[0].end_ms, 45u);

  auto bare = json::read<assemblyai::TranscriptResult>(R"({"id":"1","status":"completed"})");
  // A reply with only id and status gives empty text and no model, language or segments.
  const Transcript b = assemblyai::into_transcript(std::move(*bare));
  EXPECT_EQ(b.text, "");
  EXPECT_FALSE(b.model_id);
  EXPECT_FALSE(b.language);
  EXPECT_TRUE(b.segments.empty());

  // Word times must be whole unsigned numbers. A fractional 1.5 fails, and the error names the
  // position.
  EXPECT_EQ(json::read<assemblyai::TranscriptResult>(
                R"({"id":"1","status":"completed","words":[{"text":"a","start":1.5,"end":2}]})")
                .error()
                .to_string(),
            "invalid type: floating point `1.5`, expected u32 at line 1 column 63");
}

TEST(AssemblyRunner, ConstantsAndLocalFailures) {
  auto config = AssemblyAiConfig::from_env();
  // A key of two spaces is accepted and returned unchanged by auth_header, with no trimming.
  config.api_key = SecretRef::inline_key("  ");
  auto runner = AssemblyAiRunner::create(config);
  ASSERT_TRUE(runner);
  EXPECT_EQ(rt::block_on(runner->auth_header({}))->view(), "  ");
  const auto& caps = runner->capabilities();
  EXPECT_EQ(caps.languages.codes.size(), 26u);
  EXPECT_EQ(caps.languages.codes.front(), "en");
  EXPECT_EQ(caps.languages.codes.back(), "th");
  EXPECT_EQ(caps.max_concurrent_streams, 32);
  EXPECT_EQ(caps.min_chunk_ms, 50u);
  EXPECT_EQ(runner->backend_kind().text(), "assemblyai");
  // Raw PCM is refused locally before any upload, since batch transcription needs it WAV-encoded
  // first.
  EXPECT_EQ(rt::block_on(runner->transcribe(AudioPcm{}, {})).error(),
            SttError::unsupported_format("PCM input requires WAV-encoding via stt-audio::wav before assembly batch"));
}

}  // namespace
}  // namespace velto::stt

/*
 * Tests the OpenAI backend's helpers and its local failure paths: form field order and overrides,
 * extension mapping, word placement into segments, the accepted error-body shapes, and the order
 * in which transcribe fails before any request is sent.
 */
#include <gtest/gtest.h>

#include "velto/runtime/runtime.hpp"
#include "velto/stt-runtime-openai/runner.hpp"

namespace velto::stt {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(OpenAiForm, FieldsInOrder) {
  auto config = OpenAiSttConfig::from_env();
  // With default settings and empty options, only the three fixed fields appear, and word timings
  // stay on.
  EXPECT_EQ(openai::form_fields(config, {}, "whisper-1"),
            (Pairs{{"model", "whisper-1"}, {"response_format", "verbose_json"}, {"timestamp_granularities[]", "word"}}));
  config.language = "de";
  // Option "fr" beats config "de", and a JSON false under word_timestamps drops the granularity
  // field entirely.
  TranscribeOptions o{.language = "fr", .initial_prompt = "p", .extra = json::Value{{"word_timestamps", false}}};
  EXPECT_EQ(openai::form_fields(config, o, "m"),
            (Pairs{{"model", "m"}, {"response_format", "verbose_json"}, {"language", "fr"}, {"prompt", "p"}}));
  // Only the JSON value false turns word timings off.
  for (const json::Value& extra : {json::Value{{"word_timestamps", "false"}}, json::Value{{"word_timestamps", nullptr}},
                                   json::Value::array({false})}) {
    // For each non-false value, and for an array extra, the list still ends with the word
    // granularity field.
    TranscribeOptions keep{.extra = extra};
    EXPECT_EQ(openai::form_fields(config, keep, "m").back().first, "timestamp_granularities[]") << extra.dump();
  }
}

TEST(OpenAiFormat, FromPath) {
  EXPECT_EQ(openai::format_for_path("talk.M4A"), AudioFormat::encoded(AudioKind::mp4));
  EXPECT_EQ(openai::format_for_path("a.oga"), AudioFormat::encoded(AudioKind::ogg));
  // A bare ".wav" name, a missing extension and an unknown extension all fall back to wav.
  for (const char* p : {"notes.txt", ".wav", "noext"}) {
    EXPECT_EQ(openai::format_for_path(p), AudioFormat::encoded(AudioKind::wav)) << p;
  }
}

TEST(OpenAiReply, WordsGoToTheirSegment) {
  // w1 at 0.5 s falls in segment 0. w0 at 1.0 s sits on the boundary and goes to segment 1,
  // because ends are exclusive. gap, late and neg match no span, so they stay in segment 0 after
  // w1, in reply order.
  auto reply = json::read<openai::VerboseTranscription>(R"({"text":"t","language":"english","duration":4,
    "segments":[{"start":0,"end":1,"text":"a","avg_logprob":-0.25},{"start":1,"end":2,"text":"b"},
                {"start":3,"end":4,"text":"c"}],
    "words":[{"word":"w0","start":1.0,"end":1.5},{"word":"w1","start":0.5,"end":0.9},
             {"word":"gap","start":2.5,"end":2.6},{"word":"late","start":9,"end":9.5},
             {"word":"neg","start":-0.5,"end":1.2345}]})");
  ASSERT_TRUE(reply) << reply.error().to_string();
  const Transcript t = openai::into_transcript(std::move(*reply), "whisper-1");
  EXPECT_EQ(t.language, "english");
  EXPECT_EQ(t.duration_secs, 4.0f);
  ASSERT_EQ(t.segments.size(), 3u);
  EXPECT_EQ(t.segments[0].confidence, -0.25f);
  EXPECT_FALSE(t.segments[1].confidence);
  auto texts = [](const Segment& s) {
    std::vector<std::string> out;
    for (const auto& w : s.words) out.push_back(w.text);
    return out;
  };
  EXPECT_EQ(texts(t.segments[0]), (std::vector<std::string>{"w1", "gap", "late", "neg"}));
  EXPECT_EQ(texts(t.segments[1]), (std::vector<std::string>{"w0"}));
  // neg's start of -0.5 s becomes 0 ms and its end of 1.2345 s becomes 1234 ms.
  EXPECT_EQ(t.segments[0].words.back(), (Word{"neg", 0, 1234, std::nullopt}));

  // The words arrive without segments, so they are dropped, and the missing language and duration
  // give none and 0.
  auto no_segments = json::read<openai::VerboseTranscription>(R"({"text":"x","words":[{"word":"a","start":0,"end":1}]})");
  ASSERT_TRUE(no_segments);
  const Transcript bare = openai::into_transcript(std::move(*no_segments), "m");
  EXPECT_TRUE(bare.segments.empty());
  EXPECT_FALSE(bare.language);
  EXPECT_EQ(bare.duration_secs, 0.0f);
  // text is the only required field of the reply record.
  EXPECT_EQ(json::read<openai::VerboseTranscription>("{}").error().to_string(),
            "missing field `text` at line 1 column 2");
}

TEST(OpenAiApiError, Shapes) {
  // Sibling keys beside message are ignored, and white space around a bare object is accepted.
  // Trailing text, a non-object error value, or plain text yields none.
  EXPECT_EQ(openai::api_error_message(R"({"error":{"message":"bad file","type":"x"}})"), "bad file");
  EXPECT_EQ(openai::api_error_message(R"( {"message":"M"} )"), "M");
  EXPECT_EQ(openai::api_error_message("plain text"), std::nullopt);
  EXPECT_EQ(openai::api_error_message(R"({"error":"text"})"), std::nullopt);
  EXPECT_EQ(openai::api_error_message(R"({"message":"M"} trailing)"), std::nullopt);
}

TEST(OpenAiRunner, LocalFailuresInOrder) {
  auto config = OpenAiSttConfig::from_env();
  ::unsetenv("OPENAI_API_KEY");
  // Unsetting OPENAI_API_KEY makes the default key lookup fail. The checks below show the order:
  // diarization, then the key, then the input.
  auto runner = OpenAiSttRunner::create(config);
  ASSERT_TRUE(runner);
  const AudioInput pcm = AudioPcm{{0.0f}, 16000, 1};
  EXPECT_EQ(rt::block_on(runner->transcribe(pcm, {.diarize = true})).error(), SttError::unsupported("diarization"));
  // Without diarization, the missing key is reported before the PCM input is examined.
  EXPECT_EQ(rt::block_on(runner->transcribe(pcm, {})).error(), SttError::authentication());
  config.api_key = SecretRef::inline_key("k");
  // An inline key passes the key step, so the PCM input is what fails next.
  OpenAiSttRunner keyed(config, *build_http_client({}));
  EXPECT_EQ(rt::block_on(keyed.transcribe(pcm, {})).error(),
            SttError::unsupported_format("OpenAI batch needs an encoded container; encode PCM to WAV via stt-audio first"));
  // A missing file fails while it is being read, with an io error, before anything is sent.
  EXPECT_EQ(rt::block_on(keyed.transcribe(AudioFile{"/nonexistent.wav"}, {})).error().kind(), SttError::Kind::io);
  EXPECT_EQ(rt::block_on(keyed.open_stream({})).error(), SttError::unsupported("streaming_push"));
  EXPECT_EQ(keyed.capabilities().max_audio_secs, 1500u);
  EXPECT_EQ(to_string(keyed.transport_kind()), "rest");
}

}  // namespace
}  // namespace velto::stt

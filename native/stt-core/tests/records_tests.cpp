/*
 * Tests the core records' text and JSON forms. They cover SttError display texts and accessors,
 * backend and transport names, audio formats' JSON and file extensions, and how AudioInput copies
 * behave. They also cover transcript and segment JSON with nulls and shortest floats, stream event
 * tags including the metadata failures, and the JSON of the mock capability record.
 */
#include "velto/json/json.hpp"
#include "velto/stt-core/audio.hpp"
#include "velto/stt-core/capabilities.hpp"
#include "velto/stt-core/error.hpp"
#include "velto/stt-core/mock.hpp"
#include "velto/stt-core/stream.hpp"
#include "velto/stt-core/transcript.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace velto::stt {
namespace {

using json::Value;

struct ErrorCase {
  SttError error;
  const char* text;
};

TEST(SttError, DisplayTexts) {
  // Each row pairs a factory with its display text. A serialization error adds "at line L column
  // C" only when it has a position, as the second serialization row shows.
  const ErrorCase cases[] = {
      {SttError::decode("invalid base64 character"), "audio decode failed: invalid base64 character"},
      {SttError::unsupported_format("pcm"), "unsupported audio format: pcm"},
      {SttError::backend_rejected(503, "busy"), "backend rejected request (503): busy"},
      {SttError::transport("ws connect: refused"), "transport error: ws connect: refused"},
      {SttError::authentication(), "authentication failed"},
      {SttError::rate_limited(1500), "rate limited; retry after 1500 ms"},
      {SttError::unsupported("streaming_push"), "capability not supported by backend: streaming_push"},
      {SttError::model_load("engine not built in"), "model load failed: engine not built in"},
      {SttError::io(std::error_code(ENOENT, std::system_category())),
       "io: No such file or directory (os error 2)"},
      {SttError::serialization(json::Error{"expected value", 1, 1}),
       "serialization: expected value at line 1 column 1"},
      {SttError::serialization(json::Error{"bad"}), "serialization: bad"},
      {SttError::internal("join URL: x"), "internal: join URL: x"},
  };
  // Every row's error must display exactly its expected text.
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
  EXPECT_EQ(SttError::backend_rejected(503, "busy").status(), 503);
  EXPECT_EQ(SttError::rate_limited(1500).retry_after_ms(), 1500u);
}

TEST(Kinds, TextForms) {
  EXPECT_EQ(SttBackendKind(SttBackendKind::Named::whisper_local).text(), "whisper_local");
  EXPECT_EQ(SttBackendKind(SttBackendKind::Named::assemblyai).text(), "assemblyai");
  EXPECT_EQ(SttBackendKind::custom("mock").text(), "mock");
  // The texts match, but a custom kind and a named kind still compare unequal.
  EXPECT_NE(SttBackendKind::custom("openai"), SttBackendKind(SttBackendKind::Named::openai));
  EXPECT_EQ(to_string(TransportKind::local_model), "local_model");
  EXPECT_EQ(to_string(TransportKind::hybrid), "hybrid");
}

struct FormatCase {
  AudioFormat format;
  const char* json;
  const char* extension;
};

TEST(AudioFormat, JsonFormsAndExtensions) {
  // Written object keys come out in sorted order (channels, kind, sample, sample_rate). PCM takes
  // the "wav" extension and mu-law takes "raw".
  const FormatCase cases[] = {
      {AudioFormat::encoded(AudioKind::mp3), R"({"kind":"mp3"})", "mp3"},
      {AudioFormat::encoded(AudioKind::wav), R"({"kind":"wav"})", "wav"},
      {AudioFormat::encoded(AudioKind::aac), R"({"kind":"aac"})", "aac"},
      {AudioFormat::pcm(48000, 2, SampleFormat::i32),
       R"({"channels":2,"kind":"pcm","sample":"i32","sample_rate":48000})", "wav"},
      {AudioFormat::pcm(16000, 1, SampleFormat::f32),
       R"({"channels":1,"kind":"pcm","sample":"f32","sample_rate":16000})", "wav"},
      {AudioFormat::mulaw(8000), R"({"kind":"mulaw","sample_rate":8000})", "raw"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::write(to_json(c.format)), c.json);
    EXPECT_EQ(extension(c.format), c.extension);
  }
}

TEST(AudioInput, CopiesShareBytesAndDuplicateSamples) {
  AudioInput copy;
  {
    AudioInput source = AudioBytes{SharedBytes({1, 2, 3}), AudioFormat::encoded(AudioKind::ogg)};
    // The copy outlives its source and still holds equal bytes.
    copy = source;
  }
  const auto& bytes = std::get<AudioBytes>(copy);
  EXPECT_EQ(bytes.data, SharedBytes({1, 2, 3}));
  EXPECT_EQ(bytes.format.kind, AudioKind::ogg);

  AudioPcm pcm{{0.5f}, 0, 0};
  AudioInput a = pcm;
  // Changing the copy's samples leaves the original's at 0.5, so the samples are duplicated.
  std::get<AudioPcm>(a).samples[0] = 1.0f;
  EXPECT_EQ(pcm.samples[0], 0.5f);
  EXPECT_TRUE(std::get<AudioPcm>(AudioInput(AudioPcm{})).samples.empty());
}

TEST(TranscriptJson, AbsentValuesAreNullAndFloatsAreShortest) {
  Transcript t;
  t.text = "hi";
  t.duration_secs = 0.3f;
  t.backend = SttBackendKind::custom("mock");
  Segment s;
  s.text = "hi";
  s.end_ms = 300;
  t.segments.push_back(s);
  auto v = to_json(t);
  // Keys are written sorted, absent optionals as null, and empty words as [].
  EXPECT_EQ(json::write(v),
            R"({"backend":"mock","cost_usd":null,"duration_secs":0.3,"language":null,)"
            R"("model_id":null,"segments":[{"confidence":null,"end_ms":300,"speaker":null,)"
            R"("start_ms":0,"text":"hi","words":[]}],"text":"hi"})");
  // Each float is written in the shortest form that reads back as that float.
  for (float f : {0.1f, 0.3f, 1.5e-7f, 16000.5f, 3.4028235e38f, -2.75f}) {
    // Each float must read back as itself and must equal the shortest to_chars text read as a
    // double, so 0.1f is written 0.1, not its longer double expansion.
    t.cost_usd = f;
    auto text = json::write(to_json(t)["cost_usd"]);
    EXPECT_EQ(std::strtof(text.c_str(), nullptr), f) << text;
    char shortest[32];
    *std::to_chars(shortest, shortest + sizeof shortest, f).ptr = '\0';
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), std::strtod(shortest, nullptr)) << text;
  }
  // NaN and infinity both become null.
  t.cost_usd = std::nanf("");
  t.duration_secs = INFINITY;
  v = to_json(t);
  EXPECT_TRUE(v["cost_usd"].is_null());
  EXPECT_TRUE(v["duration_secs"].is_null());
}

TEST(TranscriptJson, SpeakerAndWords) {
  Segment s;
  s.text = "a";
  // The fields are text, start_ms 1, end_ms 2 and confidence 0.5.
  s.words.push_back(Word{"a", 1, 2, 0.5f});
  s.speaker = SpeakerTag{3, std::nullopt};
  s.confidence = 0.25f;
  EXPECT_EQ(json::write(to_json(s)),
            R"({"confidence":0.25,"end_ms":0,"speaker":{"id":3,"label":null},"start_ms":0,"text":"a",)"
            R"("words":[{"confidence":0.5,"end_ms":2,"start_ms":1,"text":"a"}]})");
  EXPECT_EQ(json::write(to_json(SpeakerTag{1, "Ann"})), R"({"id":1,"label":"Ann"})");
}

struct EventCase {
  StreamEvent event;
  const char* json;  // or the error text
  bool fails;
};

StreamEvent metadata(Value v) { return {StreamEvent::Metadata{std::move(v)}}; }

TEST(StreamEventJson, TaggedForms) {
  Segment seg;
  seg.text = "done";
  const char* err = "cannot serialize tagged newtype variant StreamEvent::Metadata containing ";
  // In rows that fail, the second field is the type word that completes err.
  const EventCase cases[] = {
      {{StreamEvent::Partial{"", 0, 0, {}}},
       R"({"end_ms":0,"kind":"partial","start_ms":0,"text":"","words":[]})", false},
      {{StreamEvent::Final{seg}},
       R"({"kind":"final","segment":{"confidence":null,"end_ms":0,"speaker":null,"start_ms":0,"text":"done","words":[]}})",
       false},
      {{StreamEvent::SpeakerTurn{{1, std::nullopt}, 300}},
       R"({"at_ms":300,"kind":"speaker_turn","speaker":{"id":1,"label":null}})", false},
      {{StreamEvent::UtteranceEnd{1200}}, R"({"at_ms":1200,"kind":"utterance_end"})", false},
      {metadata(Value{{"request_id", "r1"}}), R"({"kind":"metadata","request_id":"r1"})", false},
      {metadata(Value{{"kind", "mine"}, {"n", 1}}), R"({"kind":"mine","n":1})", false},
      {metadata(nullptr), R"({"kind":"metadata"})", false},
      {metadata("text"), "a string", true},
      {metadata(true), "a boolean", true},
      {metadata(7), "an integer", true},
      {metadata(-7), "an integer", true},
      {metadata(1.5), "a float", true},
      {metadata(Value::array({1})), "a sequence", true},
  };
  for (const auto& c : cases) {
    auto r = to_json(c.event);
    if (c.fails) {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().message, std::string(err) + c.json);
      // The error is built without a position, so its line is 0.
      EXPECT_EQ(r.error().line, 0u);
    } else {
      ASSERT_TRUE(r) << c.json;
      EXPECT_EQ(json::write(*r), c.json);
    }
  }
  // kind() stays "metadata" whatever the payload's own "kind" is.
  EXPECT_EQ(metadata(Value{{"kind", "x"}}).kind(), "metadata");
  EXPECT_EQ(StreamEvent{StreamEvent::UtteranceEnd{}}.kind(), "utterance_end");
}

TEST(CapabilitiesJson, MockRecordHasTheTwentyOneMembers) {
  auto v = to_json(MockSpeechToText::mock_capabilities());
  // The mock record initialises 21 fields, and each one becomes one member.
  EXPECT_EQ(v.size(), 21u);
  EXPECT_EQ(v["diarization"], "speaker_count");
  // LanguageSupport::every() is written with the tag "all".
  EXPECT_EQ(json::write(v["languages"]), R"({"kind":"all"})");
  EXPECT_TRUE(v["max_audio_secs"].is_null());
  EXPECT_EQ(v["max_concurrent_streams"], 8);
  EXPECT_EQ(v["min_chunk_ms"], 20);
  EXPECT_EQ(v["real_time_factor"].get<double>(), 0.0);
  EXPECT_EQ(json::write(v["supported_audio_formats"]),
            R"([{"kind":"wav"},{"kind":"mp3"},{"kind":"flac"},{"kind":"ogg"}])");
  // The object's first key is "batch", as sorted key order would give.
  EXPECT_EQ(v.begin().key(), "batch");
}

TEST(CapabilitiesJson, LanguageSubsetKeepsItsOrder) {
  // The codes keep the order given, not sorted, even though object keys are written sorted.
  EXPECT_EQ(json::write(to_json(LanguageSupport::subset({"en-US", "de", "ar"}))),
            R"({"codes":["en-US","de","ar"],"kind":"subset"})");
  EXPECT_EQ(to_string(DiarizationSupport::named_speakers), "named_speakers");
}

}  // namespace
}  // namespace velto::stt

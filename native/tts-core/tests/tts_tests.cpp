/*
 * Tests for the speech core. They cover counting the characters of a request, turning float PCM
 * into bytes, and the mock backend's one-shot synthesis, streamed chunks and scripted realtime
 * session. They also check the JSON forms of outputs, realtime events, capabilities and backend
 * kinds. The small helpers build requests (`speech`, `dialogue`) and drive coroutines to
 * completion with `rt::block_on` (`synthesize`, `stream_chunks`). `read_chunks` drains an event
 * stream until `next()` yields an empty optional. Most tests loop over a table of cases and check
 * each one.
 */
#include "velto/json/json.hpp"
#include "velto/runtime/runtime.hpp"
#include "velto/tts-core/mock.hpp"

#include <gtest/gtest.h>

namespace velto::tts {
namespace {

using boost::asio::awaitable;
using json::Value;

// Builds a Speech request with default options. The voice defaults to the library voice "alpha",
// the one the mock reports back as `voice_id_used`.
SynthesisRequest speech(std::string text, VoiceRef voice = {VoiceRef::Library{"alpha"}}) {
  return {SynthesisRequest::Speech{std::move(text), std::move(voice), {}}};
}

// Builds a Dialogue request from turns of speaker and text, with the other two members left empty.
SynthesisRequest dialogue(std::vector<DialogueTurn> script) {
  return {SynthesisRequest::Dialogue{std::move(script), {}, {}}};
}

// Counts Unicode scalar values, not bytes. The mixed row is 15 bytes but 9 scalars: h, é, l, l, o,
// space, €, space, emoji. A sound effect counts its prompt ("rain" gives 4). A dialogue counts
// only the turns' text ("hi" plus "there" gives 7), not the speaker names.
TEST(CharCount, CountsScalarValuesOfTheSpokenText) {
  struct Case {
    SynthesisRequest request;
    std::uint32_t chars;
  };
  const Case cases[] = {
      {speech(""), 0},
      {speech("hello"), 5},
      {speech("h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80"), 9},  // é, €, an emoji
      {{SynthesisRequest::SoundEffect{"rain", 2.0f, {}}}, 4},
      {dialogue({{"a", "hi"}, {"b", "there"}}), 7},
      {dialogue({}), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(char_count(c.request), c.chars);
}

// Each float becomes its four IEEE-754 bytes, least significant first. 1.0f is 0x3F800000, giving
// 00 00 80 3F; -2.0f is 0xC0000000, giving 00 00 00 C0. An empty input gives an empty vector.
TEST(PcmBytes, LittleEndianFloats) {
  EXPECT_TRUE(pcm_f32_to_bytes({}).empty());
  const float samples[] = {1.0f, -2.0f, 0.0f};
  EXPECT_EQ(pcm_f32_to_bytes(samples),
            (std::vector<std::uint8_t>{0, 0, 0x80, 0x3f, 0, 0, 0, 0xc0, 0, 0, 0, 0}));
}

// `EXPECT_TRUE` records a failure without stopping. A failed call then returns an empty
// `AudioOutput`, so the calling loop goes on to the remaining cases.
AudioOutput synthesize(const MockTextToSpeech& tts, SynthesisRequest request) {
  auto r = rt::block_on(tts.synthesize(std::move(request)));
  EXPECT_TRUE(r);
  return r ? std::move(*r) : AudioOutput{};
}

TEST(MockSynthesize, SilenceFollowsTheText) {
  struct Case {
    std::uint32_t rate, extra_ms;
    SynthesisRequest request;
    std::size_t samples;
    float secs;
    std::uint32_t chars;
  };
  // Forty copies of "a" followed by the two-byte é make 80 scalar values in 120 bytes. The row
  // expects the same one second as 80 ASCII characters, so the length follows scalars.
  std::string eighty_multibyte;
  for (int i = 0; i < 40; ++i) eighty_multibyte += "a\xC3\xA9";
  // The rows show that a second of audio follows 80 characters, with at least a tenth of a second:
  // 8 or 0 characters still give 0.1 s. The extra milliseconds are added on top, so 0.1 s + 0.5 s
  // gives 0.6 s, and 0.6 × 16000 = 9600 samples. A rate of 0 gives no samples and zero duration
  // while still counting the characters.
  const Case cases[] = {
      {16000, 0, speech(""), 1600, 0.1f, 0},
      {16000, 0, speech(std::string(80, 'x')), 16000, 1.0f, 80},
      {16000, 0, speech(eighty_multibyte), 16000, 1.0f, 80},
      {16000, 0, speech(std::string(8, 'x')), 1600, 0.1f, 8},
      {16000, 500, speech(""), 9600, 0.6f, 0},
      {0, 0, speech("hello"), 0, 0.0f, 5},
  };
  // Every mock output is mono f32 PCM at the requested rate, with no container bytes, the fixed
  // model id, zero cost and the custom backend text "mock".
  for (const auto& c : cases) {
    MockTextToSpeech tts(c.rate, c.extra_ms);
    auto out = synthesize(tts, c.request);
    EXPECT_EQ(out.samples.size(), c.samples);
    EXPECT_FLOAT_EQ(out.duration_secs, c.secs);
    EXPECT_EQ(out.characters_processed, c.chars);
    EXPECT_EQ(out.sample_rate, c.rate);
    EXPECT_EQ(out.channels, 1);
    EXPECT_EQ(out.format, stt::AudioFormat::pcm(c.rate, 1, stt::SampleFormat::f32));
    EXPECT_FALSE(out.container);
    EXPECT_EQ(out.model_id, "mock-tts-1");
    EXPECT_EQ(out.cost_usd, 0.0f);
    EXPECT_EQ(out.backend.text(), "mock");
  }
}

// Only a library voice is echoed back. A described voice, a sound effect and a dialogue all leave
// `voice_id_used` empty.
TEST(MockSynthesize, VoiceIdOnlyForLibraryVoices) {
  MockTextToSpeech tts(16000, 0);
  EXPECT_EQ(synthesize(tts, speech("hi", {VoiceRef::Library{"alpha"}})).voice_id_used, "alpha");
  EXPECT_FALSE(synthesize(tts, speech("hi", {VoiceRef::Described{"deep"}})).voice_id_used);
  EXPECT_FALSE(synthesize(tts, {SynthesisRequest::SoundEffect{"rain", std::nullopt, {}}}).voice_id_used);
  EXPECT_FALSE(synthesize(tts, dialogue({{"a", "hi"}})).voice_id_used);
}

// `next()` yields an optional result. The loop ends on the empty optional, and `**item` unwraps
// both layers, so an error item would not be caught here.
awaitable<std::vector<AudioChunk>> read_chunks(stt::EventStream<AudioChunk> stream) {
  std::vector<AudioChunk> out;
  while (auto item = co_await stream.next()) out.push_back(**item);
  co_return out;
}

// The stream's result is dereferenced without a check. The stream's declared format must be mono
// f32 PCM at the given rate.
std::vector<AudioChunk> stream_chunks(std::uint32_t rate, SynthesisRequest request) {
  MockTextToSpeech tts(rate, 0);
  auto stream = std::move(*rt::block_on(tts.synthesize_stream(std::move(request))));
  EXPECT_EQ(stream->format(), stt::AudioFormat::pcm(rate, 1, stt::SampleFormat::f32));
  return rt::block_on(read_chunks(stream->events()));
}

TEST(MockStream, TenthOfASecondChunksNumberedFromZero) {
  struct Case {
    std::uint32_t rate;
    std::size_t chars;
    std::vector<std::size_t> sizes;  // bytes per chunk
  };
  // A chunk is a tenth of a second. At 16000 Hz that is 1600 samples × 4 bytes = 6400 bytes. 100
  // characters make 1.25 s, or 20000 samples, which is 12 full chunks plus 800 samples (3200
  // bytes). Below 10 Hz a tenth of a second rounds to zero samples, so each chunk holds one
  // sample: at 5 Hz, 800 characters give 10 s, which is 50 chunks.
  const Case cases[] = {
      {16000, 80, std::vector<std::size_t>(10, 6400)},
      {16000, 100, [] { auto v = std::vector<std::size_t>(12, 6400); v.push_back(3200); return v; }()},
      {16000, 0, {6400}},
      {0, 20, {0}},                                  // no samples: one empty final chunk
      {5, 800, std::vector<std::size_t>(50, 4)},     // below 10 Hz: one sample per chunk
      {9, 80, std::vector<std::size_t>(9, 4)},
  };
  // Sequence numbers run from 0 without gaps, only the last chunk is final, and the mock never
  // attaches word timings.
  for (const auto& c : cases) {
    auto chunks = stream_chunks(c.rate, speech(std::string(c.chars, 'x')));
    ASSERT_EQ(chunks.size(), c.sizes.size()) << c.rate << " Hz, " << c.chars;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].bytes.size(), c.sizes[i]);
      EXPECT_EQ(chunks[i].seq, i);
      EXPECT_EQ(chunks[i].is_final, i + 1 == chunks.size());
      EXPECT_TRUE(chunks[i].words.empty());
    }
  }
}

// Every `events()` call reads the same queue: the second reader gets seq 1 after the first took 0.
// `close` succeeds when repeated. After it, both the old reader and a new one see the stream's end
// at once.
TEST(MockStream, CloseDropsUnreadChunksForEveryReader) {
  MockTextToSpeech tts(16000, 0);
  auto stream = std::move(*rt::block_on(tts.synthesize_stream(speech(std::string(80, 'x')))));
  auto first = stream->events();
  auto got = rt::block_on(first.next());
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((**got).seq, 0u);
  auto second = stream->events();  // same queue
  EXPECT_EQ((**rt::block_on(second.next())).seq, 1u);
  EXPECT_TRUE(rt::block_on(stream->close()));
  EXPECT_TRUE(rt::block_on(stream->close()));
  EXPECT_FALSE(rt::block_on(first.next()));
  EXPECT_FALSE(rt::block_on(stream->events().next()));
}

// Each call queues fixed events. `push_audio` adds an interim mock transcript, `commit_input` adds
// UserSpeechEnded, and `push_text` adds a final echo of the text, one audio chunk and Done.
// `interrupt` adds BargeIn. Events queued before `close` are still read after it, and a
// `push_text` after close succeeds but adds nothing.
TEST(MockRealtime, ScriptedConversation) {
  MockTextToSpeech tts(16000, 0);
  auto session = std::move(*rt::block_on(tts.open_realtime({})));
  EXPECT_EQ(session->capabilities(), tts.capabilities());
  auto events = rt::block_on([](RealtimeSession& s) -> awaitable<std::vector<RealtimeEvent>> {
    std::vector<Result<void>> results;
    results.push_back(co_await s.push_audio(stt::SharedBytes(std::vector<std::uint8_t>(3, 1))));
    results.push_back(co_await s.commit_input());
    std::string text = "ok";
    results.push_back(co_await s.push_text(text));
    results.push_back(co_await s.interrupt());
    results.push_back(co_await s.close());
    results.push_back(co_await s.push_text(text));  // after close: succeeds, goes nowhere
    for (const auto& r : results) EXPECT_TRUE(r);
    std::vector<RealtimeEvent> out;
    auto stream = s.events();
    while (auto item = co_await stream.next()) out.push_back(**item);
    co_return out;
  }(*session));
  // 16000 zero bytes are 4000 f32 samples, a quarter second at 16000 Hz. The chunk has seq 0 and
  // is marked final.
  AudioChunk quarter;
  quarter.bytes = stt::SharedBytes(std::vector<std::uint8_t>(16000, 0));
  quarter.is_final = true;
  std::vector<RealtimeEvent> expected = {
      {RealtimeEvent::InboundTranscript{"(mock transcript)", false}},
      {RealtimeEvent::UserSpeechEnded{}},
      {RealtimeEvent::OutboundText{"ok", true}},
      {RealtimeEvent::AudioOut{quarter}},
      {RealtimeEvent::Done{}},
      {RealtimeEvent::BargeIn{}},
  };
  EXPECT_EQ(events, expected);
}

// The JSON holds seven members in key order, without the samples or container bytes; an unset cost
// or model id is written as null.
TEST(OutputJson, SevenMembersAndNoAudio) {
  AudioOutput out;
  out.samples = {0.5f};
  out.sample_rate = 24000;
  out.channels = 1;
  out.format = stt::AudioFormat::encoded(stt::AudioKind::mp3);
  out.container = stt::SharedBytes(std::vector<std::uint8_t>{1, 2});
  out.duration_secs = 0.3f;
  out.characters_processed = 12;
  out.backend = TtsBackendKind::Named::elevenlabs;
  out.voice_id_used = "v";
  EXPECT_EQ(json::write(to_json(out)),
            R"({"backend":"elevenlabs","characters_processed":12,"cost_usd":null,)"
            R"("duration_secs":0.3,"format":{"kind":"mp3"},"model_id":null,"voice_id_used":"v"})");
}

TEST(RealtimeEventJson, TaggedForms) {
  AudioChunk chunk;
  chunk.bytes = stt::SharedBytes(std::vector<std::uint8_t>{0, 255});
  chunk.seq = 4;
  chunk.words = {{"hi", 1, 2}};
  struct Case {
    RealtimeEvent event;
    const char* json;
  };
  // Each event is an object tagged by "kind". Metadata writes its object's members flat: the
  // object's own "kind" of "x" is kept rather than replaced. A null Metadata gives only the tag.
  const Case cases[] = {
      {{RealtimeEvent::AudioOut{chunk}},
       R"({"chunk":{"bytes":[0,255],"is_final":false,"seq":4,"words":[{"end_ms":2,"start_ms":1,"text":"hi"}]},"kind":"audio_out"})"},
      {{RealtimeEvent::InboundTranscript{"a", true}}, R"({"is_final":true,"kind":"inbound_transcript","text":"a"})"},
      {{RealtimeEvent::OutboundText{"b", false}}, R"({"is_final":false,"kind":"outbound_text","text":"b"})"},
      {{RealtimeEvent::OutboundWords{{}}}, R"({"kind":"outbound_words","words":[]})"},
      {{RealtimeEvent::UserSpeechStarted{}}, R"({"kind":"user_speech_started"})"},
      {{RealtimeEvent::UserSpeechEnded{}}, R"({"kind":"user_speech_ended"})"},
      {{RealtimeEvent::BargeIn{}}, R"({"kind":"barge_in"})"},
      {{RealtimeEvent::Done{}}, R"({"kind":"done"})"},
      {{RealtimeEvent::Metadata{Value{{"kind", "x"}, {"id", 1}}}}, R"({"id":1,"kind":"x"})"},
      {{RealtimeEvent::Metadata{nullptr}}, R"({"kind":"metadata"})"},
  };
  for (const auto& c : cases) {
    auto v = to_json(c.event);
    ASSERT_TRUE(v);
    EXPECT_EQ(json::write(*v), c.json);
  }
  // Metadata holding an array cannot be merged flat, so serialization returns an error with this
  // exact message.
  auto bad = to_json(RealtimeEvent{RealtimeEvent::Metadata{Value::array()}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            "cannot serialize tagged newtype variant RealtimeEvent::Metadata containing a sequence");
  EXPECT_EQ(RealtimeEvent{RealtimeEvent::BargeIn{}}.kind(), "barge_in");
  EXPECT_EQ(RealtimeEvent{RealtimeEvent::Metadata{}}.kind(), "metadata");
}

// The mock's record has 22 members, ordered by key. Nested voice cloning and voice library use
// tagged forms, and an absent character limit is null.
TEST(CapabilitiesJson, MockRecord) {
  auto v = to_json(MockTextToSpeech::mock_capabilities());
  EXPECT_EQ(v.size(), 22u);
  EXPECT_EQ(v.begin().key(), "cost_per_1k_chars_usd");
  EXPECT_EQ(std::prev(v.end()).key(), "word_timestamps");
  EXPECT_EQ(json::write(v["voice_cloning"]), R"({"kind":"zero_shot","min_sample_secs":3.0})");
  EXPECT_EQ(json::write(v["voice_library"]),
            R"({"kind":"static","voices":[{"gender":"female","id":"alpha","language":"en","name":"Alpha"},)"
            R"({"gender":"male","id":"beta","language":"en","name":"Beta"}]})");
  EXPECT_EQ(v["dialogue_multispeaker"], 5);
  EXPECT_EQ(v["typical_ttfb_ms"], 0);
  EXPECT_TRUE(v["max_chars_per_request"].is_null());
  EXPECT_EQ(json::write(v["supported_output_formats"]), R"([{"kind":"wav"},{"kind":"mp3"},{"kind":"opus"}])");
}

// "min_sample_secs" appears only for the zero-shot and both kinds. The dynamic library omits its
// voice list, and a default library is "none".
TEST(CapabilitiesJson, CloningAndLibraryForms) {
  EXPECT_EQ(json::write(to_json(VoiceCloning{VoiceCloning::Kind::finetune, 0})), R"({"kind":"finetune"})");
  EXPECT_EQ(json::write(to_json(VoiceCloning{VoiceCloning::Kind::none, 0})), R"({"kind":"none"})");
  EXPECT_EQ(json::write(to_json(VoiceCloning{VoiceCloning::Kind::both, 6.0f})),
            R"({"kind":"both","min_sample_secs":6.0})");
  EXPECT_EQ(json::write(to_json(VoiceLibrary{VoiceLibrary::Kind::dynamic, {}})), R"({"kind":"dynamic"})");
  EXPECT_EQ(json::write(to_json(VoiceLibrary{})), R"({"kind":"none"})");
}

// Named kinds print in snake case. A custom kind that carries a named kind's text still compares
// unequal to that named kind.
TEST(Kinds, TtsTextForms) {
  EXPECT_EQ(TtsBackendKind(TtsBackendKind::Named::xtts_v2).text(), "xtts_v2");
  EXPECT_EQ(TtsBackendKind(TtsBackendKind::Named::openai_realtime).text(), "openai_realtime");
  EXPECT_EQ(TtsBackendKind::custom("mock").text(), "mock");
  EXPECT_NE(TtsBackendKind::custom("piper"), TtsBackendKind(TtsBackendKind::Named::piper));
}

}  // namespace
}  // namespace velto::tts

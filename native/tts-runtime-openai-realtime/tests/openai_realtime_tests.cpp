/*
 * Checks the OpenAI realtime wire layer piece by piece: base64 decoding and encoding, the mapping
 * of websocket reads into realtime event items through map_read, strict decoding errors, the JSON
 * of each client message, and the runner's defaults and refusals. map_read takes a caller-owned
 * counter by reference and numbers audio chunks with it, so each case that must not inherit
 * numbering starts from a fresh zero. Results are compared as strings: an item's kind name, or
 * "error: " and its error text.
 */
#include "velto/log/log.hpp"
#include "velto/runtime/runtime.hpp"
#include "velto/tts-runtime-openai-realtime/config.hpp"
#include "velto/tts-runtime-openai-realtime/runner.hpp"
#include "velto/tts-runtime-openai-realtime/wire.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace velto::tts {
namespace {

using rtws::WsRead;
namespace orw = openai_realtime;

// Each int is narrowed to std::uint8_t, so only values from 0 to 255 are used here.
std::vector<std::uint8_t> bytes(std::initializer_list<int> v) { return {v.begin(), v.end()}; }

// ---- base64 ----

struct B64Case {
  // The encoded input; it may hold whitespace, inner padding or characters outside the alphabet.
  const char* text;
  // Expected result when a short last group is treated as if padded; nullopt means decoding must
  // fail.
  std::optional<std::vector<std::uint8_t>> padding;  // ShortGroup::as_padding
  // Expected result when a short last group is filled with zero bits, which can give extra zero
  // bytes.
  std::optional<std::vector<std::uint8_t>> zeros;    // ShortGroup::as_zeros
};

// Whitespace is skipped, and padding inside the text does not stop decoding. The two modes differ
// only on a short last group. For "AAECAA", "AAEC" gives 0,1,2; the short "AA" gives one byte 0 as
// padding but three bytes 0,0,0 as zeros.
TEST(Base64, DecodesByGroupsWithPaddingInside) {
  const std::vector<B64Case> cases = {
      {"AAEC", bytes({0, 1, 2}), bytes({0, 1, 2})},
      {"AA==", bytes({0}), bytes({0})},
      {"AAE=", bytes({0, 1}), bytes({0, 1})},
      {"AA\nEC", bytes({0, 1, 2}), bytes({0, 1, 2})},
      {" \t\r\f\n", bytes({}), bytes({})},
      {"", bytes({}), bytes({})},
      {"AA==AAEC", bytes({0, 0, 1, 2}), bytes({0, 0, 1, 2})},  // padding does not end decoding
      {"A===", bytes({0}), bytes({0})},
      {"AA*C", std::nullopt, std::nullopt},
      {"%%%%", std::nullopt, std::nullopt},
      {"AAECAA", bytes({0, 1, 2, 0}), bytes({0, 1, 2, 0, 0, 0})},  // short last group
      {"AAECAAE", bytes({0, 1, 2, 0, 1}), bytes({0, 1, 2, 0, 1, 0})},
      {"/+8=", bytes({0xff, 0xef}), bytes({0xff, 0xef})},
  };
  for (const auto& c : cases) {
    // The input text is streamed into the failure message so a failing case can be told apart.
    EXPECT_EQ(rtws::base64_decode(c.text, rtws::ShortGroup::as_padding), c.padding) << c.text;
    EXPECT_EQ(rtws::base64_decode(c.text, rtws::ShortGroup::as_zeros), c.zeros) << c.text;
  }
}

TEST(Base64, EncodeRoundTrips) {
  // Three bytes encode to exactly four characters, with no padding.
  EXPECT_EQ(rtws::base64_encode(bytes({1, 2, 3})).size(), 4u);
  EXPECT_EQ(rtws::base64_encode(bytes({1})), "AQ==");
  EXPECT_EQ(rtws::base64_encode(bytes({0xff, 0xef})), "/+8=");
  std::string appended = "x";
  // base64_append adds to the end of the string without clearing what it already holds.
  rtws::base64_append(appended, bytes({1}));
  EXPECT_EQ(appended, "xAQ==");
  std::vector<std::uint8_t> all(1000);
  // Multiplying by 7 and wrapping at 256 spreads the values so every bit pattern position is
  // exercised.
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i * 7);
  for (std::size_t n = 0; n < 10; ++n) {
    // Lengths 990 to 999 cover every remainder modulo 3, so zero, one and two padding characters
    // all round-trip.
    std::vector<std::uint8_t> part(all.begin(), all.begin() + 990 + n);
    EXPECT_EQ(rtws::base64_decode(rtws::base64_encode(part), rtws::ShortGroup::as_padding), part);
  }
}

// ---- server events ----

std::string kind_of(const rtws::Item& item) {
  // A failed item becomes its error text, so successes and failures can be compared in one vector.
  if (!item) return "error: " + item.error().to_string();
  return std::string(item->kind());
}

std::vector<std::string> kinds(const rtws::Mapped& m) {
  std::vector<std::string> out;
  for (const auto& i : m.items) out.push_back(kind_of(i));
  return out;
}

// Wraps a JSON string in a text frame and maps it with the caller's counter.
rtws::Mapped text(std::string s, std::uint64_t& counter) {
  WsRead r = WsRead::text(std::move(s));
  return orw::map_read(r, counter);
}

// Each known event type maps to exactly one item, whatever the key order. Ignored types give no
// item. An error event becomes an error item carrying its message. The array form supplies fields
// by position, with the type first.
TEST(OpenAiRealtimeEvents, EveryKindMapsToItsEvent) {
  struct Case {
    std::string json;
    std::vector<std::string> expect;
  };
  const std::vector<Case> cases = {
      {R"({"type":"response.audio.delta","delta":"AAEC"})", {"audio_out"}},
      {R"({"delta":"AAEC","type":"response.audio.delta"})", {"audio_out"}},
      {R"({"type":"response.audio_transcript.delta","delta":"hi","response_id":"r"})", {"outbound_text"}},
      {R"({"type":"conversation.item.input_audio_transcription.completed","transcript":"t"})",
       {"inbound_transcript"}},
      {R"({"type":"input_audio_buffer.speech_started"})", {"user_speech_started"}},
      {R"({"type":"input_audio_buffer.speech_stopped","item_id":null})", {"user_speech_ended"}},
      {R"({"type":"response.cancelled"})", {"barge_in"}},
      {R"({"type":"response.done","response":{"x":[1]}})", {}},
      {R"({"type":"response.audio.done"})", {}},
      {R"({"type":"session.created","session":{}})", {}},
      {R"({"type":"error","error":{"message":"bad","code":"c"}})",
       {"error: backend rejected request (0): openai realtime: bad"}},
      {R"({"type":"error","error":{"message":"bad"}})",
       {"error: backend rejected request (0): openai realtime: bad"}},
      {R"(["response.audio_transcript.delta","hi",null])", {"outbound_text"}},
      {R"(["error",["bad"]])", {"error: backend rejected request (0): openai realtime: bad"}},
      {R"(["whatever",1,2,3])", {}},
  };
  for (const auto& c : cases) {
    // A fresh counter per case keeps audio numbering from carrying over between inputs.
    std::uint64_t counter = 0;
    auto m = text(c.json, counter);
    EXPECT_EQ(kinds(m), c.expect) << c.json;
    // No text frame ends the stream, not even an error event.
    EXPECT_FALSE(m.stop);
  }
}

TEST(OpenAiRealtimeEvents, StrictDecodingFailuresGiveTheReaderMessage) {
  struct Case {
    std::string json;
    std::string message;  // the reader's message, before its position
  };
  const std::vector<Case> cases = {
      {R"({"type":"response.audio.delta"})", "missing field `delta`"},
      {R"({"type":"response.audio.delta","delta":"A","delta":"B"})", "duplicate field `delta`"},
      {R"({"type":"response.audio.delta","delta":5})", "invalid type: integer `5`, expected a string"},
      {R"({"delta":"x"})", "missing field `type`"},
      {R"({"type":"a","type":"b"})", "duplicate field `type`"},
      {R"({"type":7})", "invalid type: integer `7`, expected variant identifier"},
      {R"({"type":"error"})", "missing field `error`"},
      {R"({"type":"error","error":{}})", "missing field `message`"},
      {R"({"type":"error","error":"x"})", "invalid type: string \"x\", expected struct ErrorBody"},
      {R"({"type":"error","error":{"message":"bad","code":5}})", "invalid type: integer `5`, expected a string"},
      {R"("text")", "invalid type: string \"text\", expected internally tagged enum ServerEvent"},
      {R"([])", "missing field `type`"},
      {R"(["response.audio.delta","AAEC"])",
       "invalid length 1, expected struct variant ServerEvent::AudioDelta with 2 elements"},
      {R"(["input_audio_buffer.speech_started"])",
       "invalid length 0, expected struct variant ServerEvent::SpeechStarted with 1 element"},
      {R"(["error",[]])", "invalid length 0, expected struct ErrorBody with 2 elements"},
  };
  for (const auto& c : cases) {
    auto decoded = orw::decode_server_event(c.json);
    ASSERT_FALSE(decoded) << c.json;
    EXPECT_EQ(decoded.error().message, c.message) << c.json;
    // Every input is one line long, so the reported line is always 1.
    EXPECT_EQ(decoded.error().line, 1u) << c.json;
    std::uint64_t counter = 0;
    auto m = text(c.json, counter);
    ASSERT_EQ(m.items.size(), 1u);
    EXPECT_EQ(kind_of(m.items[0]), "error: transport error: openai realtime parse: " + c.message + " at line 1 column " +
                                       std::to_string(decoded.error().column));
  }
  // Not JSON, or JSON with more after it: the reader's own failure.
  for (const char* bad : {"nope", R"({"type":"x"} x)"}) {
    std::uint64_t counter = 0;
    auto m = text(bad, counter);
    ASSERT_EQ(m.items.size(), 1u);
    // Only the prefix is checked here, because the reader's wording for these inputs is not pinned
    // down.
    EXPECT_TRUE(kind_of(m.items[0]).starts_with("error: transport error: openai realtime parse: ")) << bad;
  }
}

// The counter advances on every audio delta, including one whose base64 fails and one that is
// empty. Both of those still yield a chunk, with empty bytes. Only the undecodable one is logged.
TEST(OpenAiRealtimeEvents, AudioChunksAreNumberedAcrossInvalidOnes) {
  std::vector<std::pair<std::string, std::string>> logged;
  std::mutex mutex;
  // set_sink replaces the process-wide log sink and returns the old one, which is restored right
  // after the four calls. The mutex serialises appends to `logged`.
  auto previous = log::set_sink([&](const log::Event& e) {
    std::lock_guard lock(mutex);
    std::string fields;
    for (const auto& f : e.fields) fields += std::string(f.name) + "=" + f.value + ";";
    logged.emplace_back(std::string(e.message), fields);
  });
  std::uint64_t counter = 0;
  auto a = text(R"({"type":"response.audio.delta","delta":"AAEC"})", counter);
  auto b = text(R"({"type":"response.audio.delta","delta":"AA*C"})", counter);
  auto c = text(R"({"type":"response.audio.delta","delta":""})", counter);
  auto d = text(R"({"type":"response.audio.delta","delta":"AA=="})", counter);
  log::set_sink(previous);
  // Uses at() and std::get, so a mapping that gives no item, or an item of another kind, throws
  // instead of passing.
  auto chunk = [](const rtws::Mapped& m) { return std::get<RealtimeEvent::AudioOut>(m.items.at(0)->value).chunk; };
  EXPECT_EQ(chunk(a).seq, 0u);
  EXPECT_EQ(chunk(a).bytes, stt::SharedBytes(bytes({0, 1, 2})));
  EXPECT_EQ(chunk(b).seq, 1u);
  EXPECT_TRUE(chunk(b).bytes.empty());
  EXPECT_EQ(chunk(c).seq, 2u);
  EXPECT_TRUE(chunk(c).bytes.empty());
  EXPECT_EQ(chunk(d).seq, 3u);
  // A padded chunk is still not marked final; only stream endings finish the audio.
  EXPECT_FALSE(chunk(d).is_final);
  EXPECT_EQ(counter, 4u);
  ASSERT_EQ(logged.size(), 1u);  // only the invalid one
  // The log entry carries the backend name and the sequence number, 1, of the undecodable chunk.
  EXPECT_EQ(logged[0].second, "backend=openai_realtime;seq=1;");
}

// Close and end each stop the stream with a single "done". A receive error gives its error item
// first and "done" last. A binary frame is ignored without stopping, even when it holds a valid
// event.
TEST(OpenAiRealtimeEvents, EndingsGiveOneDoneLast) {
  std::uint64_t counter = 0;
  for (auto r : {WsRead::close(), WsRead::end()}) {
    auto m = orw::map_read(r, counter);
    EXPECT_TRUE(m.stop);
    EXPECT_EQ(kinds(m), std::vector<std::string>{"done"});
  }
  WsRead err = WsRead::error("reset");
  auto m = orw::map_read(err, counter);
  EXPECT_TRUE(m.stop);
  EXPECT_EQ(kinds(m), (std::vector<std::string>{"error: transport error: openai realtime recv: reset", "done"}));
  WsRead bin = WsRead::binary(R"({"type":"response.cancelled"})");
  auto n = orw::map_read(bin, counter);
  EXPECT_FALSE(n.stop);
  EXPECT_TRUE(n.items.empty());
}

TEST(OpenAiRealtimeClient, MessagesAreCompactWithSortedKeys) {
  // An absent instruction is written as an empty string. The modalities are listed as "audio",
  // then "text".
  EXPECT_EQ(orw::session_update("alloy", std::nullopt, default_modalities()),
            R"({"session":{"instructions":"","modalities":["audio","text"],"voice":"alloy"},"type":"session.update"})");
  // Non-ASCII text passes through unchanged; quotes and newlines are escaped.
  EXPECT_EQ(orw::conversation_item_create("hé \"x\"\n"),
            R"({"item":{"content":[{"text":"hé \"x\"\n","type":"input_text"}],"role":"user","type":"message"},"type":"conversation.item.create"})");
  // A single zero byte encodes to "AA==".
  EXPECT_EQ(orw::input_audio_append(bytes({0})), R"({"audio":"AA==","type":"input_audio_buffer.append"})");
  EXPECT_EQ(orw::response_create(), R"({"type":"response.create"})");
  EXPECT_EQ(orw::input_audio_commit(), R"({"type":"input_audio_buffer.commit"})");
  EXPECT_EQ(orw::response_cancel(), R"({"type":"response.cancel"})");
}

// The defaults come from from_env. The runner refuses one-shot and streaming synthesis and points
// callers to open_realtime. A missing key fails before any connection is made.
TEST(OpenAiRealtimeRunner, DefaultsAndRefusals) {
  auto c = OpenAiRealtimeConfig::from_env();
  EXPECT_EQ(c.model, "gpt-4o-realtime-preview");
  EXPECT_EQ(c.voice, "alloy");
  EXPECT_EQ(c.ws_base.scheme(), "wss");
  EXPECT_EQ(c.ws_base.path(), "/v1/realtime");
  EXPECT_EQ(c.api_key, stt::SecretRef::env("OPENAI_API_KEY"));
  EXPECT_EQ(c.sample_rate, 24000u);
  OpenAiRealtimeRunner runner(c);
  EXPECT_EQ(runner.backend_kind().text(), "openai_realtime");
  EXPECT_EQ(runner.capabilities().voice_library.voices.size(), 8u);
  // Index 5 of the library's voice list is checked to be female.
  EXPECT_EQ(runner.capabilities().voice_library.voices[5].gender, VoiceGender::female);  // sage
  auto s = rt::block_on(runner.synthesize(SynthesisRequest{}));
  EXPECT_EQ(s.error().to_string(),
            "capability not supported by backend: openai realtime: use open_realtime() — this backend has no batch "
            "surface");
  auto st = rt::block_on(runner.synthesize_stream(SynthesisRequest{}));
  EXPECT_EQ(st.error().text(), "openai realtime: use open_realtime() — this backend has no streaming-batch surface");
  // An unset key variable fails before anything is connected.
  c.api_key = stt::SecretRef::env("VELTO_TEST_SURELY_UNSET_KEY");
  auto opened = rt::block_on(OpenAiRealtimeRunner(c).open_realtime({}));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().to_string(), "authentication failed");
}

}  // namespace
}  // namespace velto::tts

/*
 * Tests the Conversational AI wire mapping and session opening without a live server. run feeds
 * text frames through map_read with one shared counter and renders each item as a string via
 * describe, so expected outputs are plain text lines. The opening test exercises only the failure
 * paths that return before connecting.
 */
#include "velto/runtime/runtime.hpp"
#include "velto/stt-remote-core/url.hpp"
#include "velto/tts-runtime-elevenlabs/agent.hpp"
#include "velto/tts-runtime-elevenlabs/agent_wire.hpp"

#include <gtest/gtest.h>

namespace velto::tts {
namespace {

using rtws::WsRead;

// Renders an item as its kind plus, for audio, the sequence number and decimal byte list, and for
// text events the text and final or partial. Errors become "error: " and their text.
std::string describe(const rtws::Item& item) {
  if (!item) return "error: " + item.error().to_string();
  std::string out(item->kind());
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, RealtimeEvent::AudioOut>) {
          out += " seq=" + std::to_string(e.chunk.seq) + " bytes=";
          for (auto b : e.chunk.bytes.span()) out += std::to_string(b) + ",";
        } else if constexpr (std::is_same_v<T, RealtimeEvent::OutboundText> ||
                             std::is_same_v<T, RealtimeEvent::InboundTranscript>) {
          out += " " + e.text + (e.is_final ? " final" : " partial");
        }
      },
      item->value);
  return out;
}

// The counter is shared across all messages of a case, so audio seq numbers run on, and no text
// frame may set stop.
std::vector<std::string> run(const std::vector<std::string>& messages) {
  std::uint64_t counter = 0;
  std::vector<std::string> out;
  for (const auto& m : messages) {
    WsRead r = WsRead::text(m);
    auto mapped = convai::map_read(r, counter);
    EXPECT_FALSE(mapped.stop);
    for (const auto& i : mapped.items) out.push_back(describe(i));
  }
  return out;
}

// Cases show that metadata, ping and unknown types yield nothing. Every audio message takes a seq
// even when its base64 is unreadable ("%%%%" gives no bytes), and a newline inside base64 is
// ignored. agent_response reads only agent_response, the correction reads only corrected_response,
// and array messages are decoded by position.
TEST(ConvaiMessages, MapToEvents) {
  struct Case {
    std::vector<std::string> messages;
    std::vector<std::string> expect;
  };
  const std::vector<Case> cases = {
      {{R"({"type":"conversation_initiation_metadata","conversation_initiation_metadata_event":{}})",
        R"({"type":"conversation_initiation_metadata","conversation_id":null})"},
       {}},
      {{R"({"type":"audio","audio_event":{"audio_base_64":"AAEC","event_id":3}})",
        R"({"audio_event":{"audio_base_64":"%%%%"},"type":"audio"})",
        R"({"type":"audio","audio_event":{"audio_base_64":"AA\nEC"}})",
        R"({"type":"user_transcript","user_transcription_event":{"user_transcript":"hey"}})"},
       {"audio_out seq=0 bytes=0,1,2,", "audio_out seq=1 bytes=", "audio_out seq=2 bytes=0,1,2,",
        "inbound_transcript hey final"}},
      {{R"({"type":"agent_response","agent_response_event":{}})",
        R"({"type":"agent_response","agent_response_event":{"agent_response":"a","corrected_response":"x"}})",
        R"({"type":"agent_response_correction","agent_response_correction_event":{"agent_response":"x"}})",
        R"({"type":"agent_response_correction","agent_response_correction_event":{"corrected_response":"c"}})"},
       {"outbound_text a final", "outbound_text c final"}},
      {{R"({"type":"interruption","interruption_event":{}})", R"({"type":"ping","ping_event":{"event_id":1}})",
        R"({"type":"ping","ping_event":null})", R"({"type":"internal_tentative_agent_response","x":[1]})"},
       {"barge_in"}},
      {{R"(["audio",["AAEC",7]])", R"(["agent_response",["a",null]])", R"(["interruption"])"},
       {"audio_out seq=0 bytes=0,1,2,", "outbound_text a final", "barge_in"}},
  };
  // The first message of each case is printed on failure to tell cases apart.
  for (const auto& c : cases) EXPECT_EQ(run(c.messages), c.expect) << c.messages[0];
}

// Each malformed frame must give exactly one error item and leave the next frame, an interruption,
// mapped normally.
TEST(ConvaiMessages, ParseFailuresAreErrorItemsAndReadingGoesOn) {
  struct Case {
    std::string json;
    std::string message;  // empty: only the prefix is checked
  };
  const std::vector<Case> cases = {
      {R"({"type":"ping"})", "missing field `ping_event`"},
      {R"({"audio_event":{}})", "missing field `type`"},
      {R"({"type":"audio","audio_event":{}})", "missing field `audio_base_64`"},
      {R"({"type":"audio","audio_event":{"audio_base_64":"AA","event_id":-1}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"type":"audio","audio_event":{"audio_base_64":"AA","event_id":1.5}})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"type":"audio","audio_event":"x"})", "invalid type: string \"x\", expected struct AudioEvent"},
      {R"({"type":"user_transcript","user_transcription_event":[]})",
       "invalid length 0, expected struct TranscriptEvent with 1 element"},
      {R"({"type":"agent_response","agent_response_event":["a"]})",
       "invalid length 1, expected struct TextEvent with 2 elements"},
      {R"({"type":"audio","audio_event":["AA"]})", "invalid length 1, expected struct AudioEvent with 2 elements"},
      {R"(["audio"])", "invalid length 0, expected struct variant ConvaiMessage::Audio with 1 element"},
      {R"(["ping"])", "invalid length 0, expected struct variant ConvaiMessage::Ping with 1 element"},
      {R"({"type":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum ConvaiMessage"},
      {R"({"type":"ping","ping_event":1,"ping_event":2})", "duplicate field `ping_event`"},
      {"not json", ""},
      {R"({"type":"x"} y)", ""},
  };
  for (const auto& c : cases) {
    auto got = run({c.json, R"({"type":"interruption"})"});
    ASSERT_EQ(got.size(), 2u) << c.json;
    EXPECT_TRUE(got[0].starts_with("error: transport error: convai parse: " + c.message)) << c.json << " -> " << got[0];
    // Every case with a named message must also report its position in the text.
    if (!c.message.empty()) EXPECT_NE(got[0].find(" at line 1 column "), std::string::npos) << got[0];
    EXPECT_EQ(got[1], "barge_in");
  }
}

// Binary frames are dropped even when they hold a valid message. Close and end stop with a lone
// Done, and an error gives the error item, then Done.
TEST(ConvaiMessages, BinaryFramesAreIgnoredAndEndingsGiveDone) {
  std::uint64_t counter = 0;
  WsRead bin = WsRead::binary(R"({"type":"interruption"})");
  EXPECT_TRUE(convai::map_read(bin, counter).items.empty());
  for (auto r : {WsRead::close(), WsRead::end()}) {
    auto m = convai::map_read(r, counter);
    ASSERT_TRUE(m.stop);
    ASSERT_EQ(m.items.size(), 1u);
    EXPECT_EQ(describe(m.items[0]), "done");
  }
  WsRead e = WsRead::error("gone");
  auto m = convai::map_read(e, counter);
  ASSERT_EQ(m.items.size(), 2u);
  EXPECT_EQ(describe(m.items[0]), "error: transport error: convai recv: gone");
  EXPECT_EQ(describe(m.items[1]), "done");
}

TEST(ConvaiOpening, AgentIdAndAddress) {
  RealtimeOptions with_extra;
  with_extra.extra = json::Value{{"agent_id", "abc"}};
  // A configured empty id is returned as is and is not replaced by the id in extra.
  EXPECT_EQ(convai_agent_id(std::string(""), with_extra).value(), "");
  EXPECT_EQ(convai_agent_id(std::nullopt, with_extra).value(), "abc");
  RealtimeOptions wrong;
  wrong.extra = json::Value{{"agent_id", 42}};
  const std::string missing =
      R"(internal: Conversational AI requires an agent_id (set ELEVENLABS_AGENT_ID or pass extra={"agent_id": ...}))";
  // A non-string agent_id counts as missing and gives the same message as options with no extra at
  // all.
  EXPECT_EQ(convai_agent_id(std::nullopt, wrong).error().to_string(), missing);
  EXPECT_EQ(convai_agent_id(std::nullopt, {}).error().to_string(), missing);
  RealtimeOptions not_object;
  not_object.extra = json::Value::array({"agent_id"});
  EXPECT_FALSE(convai_agent_id(std::nullopt, not_object));
  auto base = stt::builtin_url("wss://example.test/v1/convai/conversation");
  // An empty id still adds the pair; reserved characters are encoded, and an existing query and
  // fragment are kept.
  EXPECT_EQ(convai_url(base, ""), "wss://example.test/v1/convai/conversation?agent_id=");
  EXPECT_EQ(convai_url(base, "a b&c"), "wss://example.test/v1/convai/conversation?agent_id=a+b%26c");
  EXPECT_EQ(convai_url(stt::builtin_url("wss://h/p?x=1#f"), "z"), "wss://h/p?x=1&agent_id=z#f");
  // No agent id: nothing is resolved or connected.
  auto opened = rt::block_on(open_convai_session(std::nullopt, base, stt::SecretRef::env("VELTO_TEST_SURELY_UNSET_KEY"),
                                                 {}, TtsCapabilities{}, {}));
  EXPECT_EQ(opened.error().to_string(), missing);
  // With an id but an unset key variable, key resolution fails with "authentication failed" before
  // any connection is tried.
  auto no_key = rt::block_on(open_convai_session(std::string("a"), base,
                                                 stt::SecretRef::env("VELTO_TEST_SURELY_UNSET_KEY"), {},
                                                 TtsCapabilities{}, {}));
  EXPECT_EQ(no_key.error().to_string(), "authentication failed");
}

// Three bytes encode to four characters with no padding; one byte gives "AQ==".
TEST(ConvaiClient, AudioChunkFrames) {
  EXPECT_EQ(convai::user_audio_chunk(std::vector<std::uint8_t>{1, 2, 3}), R"({"user_audio_chunk":"AQID"})");
  EXPECT_EQ(convai::user_audio_chunk(std::vector<std::uint8_t>{1}), R"({"user_audio_chunk":"AQ=="})");
}

}  // namespace
}  // namespace velto::tts

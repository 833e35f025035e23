/*
 * Tests the realtime backend without a network. Server messages go through map_read with a shared
 * counter. Client message text is compared byte for byte. The runner's defaults and refusals are
 * checked. describe flattens each item into a short string, so expected outcomes read as lists of
 * strings. run feeds a case's messages in order and also asserts that none of them stops the loop.
 */
#include "velto/runtime/runtime.hpp"
#include "velto/tts-runtime-gemini-live/config.hpp"
#include "velto/tts-runtime-gemini-live/runner.hpp"
#include "velto/tts-runtime-gemini-live/wire.hpp"

#include <gtest/gtest.h>

namespace velto::tts {
namespace {

using rtws::WsRead;
namespace gl = gemini_live;

// Errors print their to_string text. Audio shows its seq and every byte, text events show their
// text and final or partial, and other kinds show only their name.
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

// The counter starts at 0 on each call, so each case numbers its audio from 0. binary sends every
// message as a binary frame.
std::vector<std::string> run(const std::vector<std::string>& messages, bool binary = false) {
  std::uint64_t counter = 0;
  std::vector<std::string> out;
  for (const auto& m : messages) {
    WsRead r = binary ? WsRead::binary(m) : WsRead::text(m);
    auto mapped = gl::map_read(r, counter);
    // Text and binary frames never stop the loop, including ones that fail to decode.
    EXPECT_FALSE(mapped.stop);
    for (const auto& i : mapped.items) out.push_back(describe(i));
  }
  return out;
}

TEST(GeminiLiveMessages, MapToEventsInOrder) {
  struct Case {
    std::vector<std::string> messages;
    std::vector<std::string> expect;
  };
  // Expected items are collected across all messages of a case. The third case shows that skipped
  // mime types leave the counter at 0, so the later audio part is seq 0. The fourth shows that a
  // bad base64 body still takes seq 0. Messages with no serverContent, a null one, or only
  // turnComplete yield nothing.
  const std::vector<Case> cases = {
      {{R"({"serverContent":{"modelTurn":{"parts":[{"inlineData":{"mimeType":"audio/pcm;rate=24000","data":"AAEC"}},{"text":"hi"}]}}})"},
       {"audio_out seq=0 bytes=0,1,2,", "outbound_text hi partial"}},
      {{R"({"serverContent":{"modelTurn":{"parts":[{"text":"t","inlineData":{"mimeType":"audio/x","data":"AA=="}}]}}})"},
       {"audio_out seq=0 bytes=0,", "outbound_text t partial"}},
      {{R"({"serverContent":{"modelTurn":{"parts":[{"inlineData":{"mimeType":"image/png","data":"AAEC"}}]}}})",
        R"({"serverContent":{"modelTurn":{"parts":[{"inlineData":{"mimeType":"Audio/pcm","data":"AAEC"}}]}}})",
        R"({"serverContent":{"modelTurn":{"parts":[{"inlineData":{"mimeType":"audio/pcm","data":"AAE="}}]}}})"},
       {"audio_out seq=0 bytes=0,1,"}},
      {{R"({"serverContent":{"modelTurn":{"parts":[{"inlineData":{"mimeType":"audio/pcm","data":"A*EC"}}]}}})",
        R"({"serverContent":{"modelTurn":{"parts":[{"inlineData":{"mimeType":"audio/pcm","data":"AA\nEC"}}]}}})"},
       {"audio_out seq=0 bytes=", "audio_out seq=1 bytes=0,1,2,"}},
      {{R"({"serverContent":{"inputTranscription":{"text":"in"},"outputTranscription":{"text":"out"},"interrupted":true}})"},
       {"inbound_transcript in final", "outbound_text out final", "barge_in"}},
      {{R"({"serverContent":{"interrupted":false}})", R"({"serverContent":{"turnComplete":true}})",
        R"({"serverContent":{}})", R"({"setupComplete":{}})", R"({"serverContent":null})"},
       {}},
      // Undecodable messages are dropped whole; the next one is still read.
      {{R"({"serverContent":{"turnComplete":"yes","modelTurn":{"parts":[{"text":"lost"}]}}})",
        R"({"serverContent":{},"serverContent":{}})", R"({"serverContent":{"inputTranscription":{}}})",
        R"({"serverContent":{"modelTurn":{"parts":null}}})", "not json", R"({"serverContent":{}} x)",
        R"({"serverContent":{"outputTranscription":{"text":"next"}}})"},
       {"outbound_text next final"}},
      // Array forms: missing trailing values are none.
      {{R"({"serverContent":[{"parts":[[["audio/pcm","AAEC"],"x"]]},["in"]]})"},
       {"audio_out seq=0 bytes=0,1,2,", "outbound_text x partial", "inbound_transcript in final"}},
      {{R"({"serverContent":{"modelTurn":{"parts":[{"inlineData":["audio/pcm"]}]}}})"}, {}},
  };
  // On failure, the first message is printed to identify the case.
  for (const auto& c : cases) EXPECT_EQ(run(c.messages), c.expect) << c.messages[0];
}

TEST(GeminiLiveMessages, BinaryUtf8JsonIsReadLikeText) {
  EXPECT_EQ(run({R"({"serverContent":{"outputTranscription":{"text":"b"}}})"}, true),
            std::vector<std::string>{"outbound_text b final"});
  // Bytes that are not UTF-8 fail to decode and, like bad text, yield nothing.
  EXPECT_EQ(run({std::string("\xff\xfe{}", 4)}, true), std::vector<std::string>{});
}

TEST(GeminiLiveMessages, EndingsGiveOneDoneLast) {
  std::uint64_t counter = 0;
  // The counter is shared but no audio is mapped, so it stays at 0.
  for (auto r : {WsRead::close(), WsRead::end()}) {
    auto m = gl::map_read(r, counter);
    ASSERT_TRUE(m.stop);
    ASSERT_EQ(m.items.size(), 1u);
    EXPECT_EQ(describe(m.items[0]), "done");
  }
  WsRead e = WsRead::error("boom");
  auto m = gl::map_read(e, counter);
  // An error gives exactly two items, the error then done.
  ASSERT_EQ(m.items.size(), 2u);
  EXPECT_EQ(describe(m.items[0]), "error: transport error: gemini live recv: boom");
  EXPECT_EQ(describe(m.items[1]), "done");
}

TEST(GeminiLiveClient, MessagesAreCompactWithSortedKeys) {
  EXPECT_EQ(gl::setup_message("models/m", "Puck", std::nullopt, {"AUDIO"}),
            R"({"setup":{"generation_config":{"response_modalities":["AUDIO"],"speech_config":{"voice_config":{"prebuilt_voice_config":{"voice_name":"Puck"}}}},"model":"models/m"}})");
  // Quotes inside the instructions come out escaped, and system_instruction follows model.
  EXPECT_EQ(gl::setup_message("m", "Kore", std::string("be \"brief\""), {"AUDIO", "TEXT"}),
            R"({"setup":{"generation_config":{"response_modalities":["AUDIO","TEXT"],"speech_config":{"voice_config":{"prebuilt_voice_config":{"voice_name":"Kore"}}}},"model":"m","system_instruction":{"parts":[{"text":"be \"brief\""}]}}})");
  EXPECT_EQ(gl::client_text(""), R"({"client_content":{"turn_complete":true,"turns":[{"parts":[{"text":""}],"role":"user"}]}})");
  const std::vector<std::uint8_t> one{0x41};
  // One input byte encodes to a full padded group, as the expected text shows.
  EXPECT_EQ(gl::realtime_audio(one),
            R"({"realtime_input":{"media_chunks":[{"data":"QQ==","mime_type":"audio/pcm;rate=16000"}]}})");
  EXPECT_EQ(gl::interrupt_message(), R"({"client_content":{"turn_complete":true,"turns":[]}})");
}

TEST(GeminiLiveRunner, DefaultsAndRefusals) {
  auto c = GeminiLiveConfig::from_env();
  EXPECT_EQ(c.model, "models/gemini-2.0-flash-live-001");
  EXPECT_EQ(c.voice, "Puck");
  EXPECT_EQ(c.response_modalities, std::vector<std::string>{"AUDIO"});
  EXPECT_EQ(c.ws_base.scheme(), "wss");
  EXPECT_EQ(c.ws_base.path(), "/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent");
  // The base URL carries no query; the key is added only when a session opens.
  EXPECT_FALSE(c.ws_base.has_query());
  EXPECT_EQ(c.api_key, stt::SecretRef::env("GOOGLE_API_KEY"));
  GeminiLiveRunner runner(c);
  EXPECT_EQ(runner.backend_kind().text(), "gemini_live");
  const auto& caps = runner.capabilities();
  EXPECT_TRUE(caps.languages.all);
  EXPECT_EQ(caps.max_concurrent_streams, 4);
  EXPECT_EQ(caps.typical_ttfb_ms, 280);
  EXPECT_EQ(caps.voice_library.voices.size(), 5u);
  // Batch and streaming-batch synthesis are refused with these exact texts.
  EXPECT_EQ(rt::block_on(runner.synthesize(SynthesisRequest{})).error().text(),
            "gemini live: use open_realtime() — this backend has no batch surface");
  EXPECT_EQ(rt::block_on(runner.synthesize_stream(SynthesisRequest{})).error().text(),
            "gemini live: use open_realtime() — this backend has no streaming-batch surface");
  // An unset environment variable makes key resolution fail before any connection.
  c.api_key = stt::SecretRef::env("VELTO_TEST_SURELY_UNSET_KEY");
  EXPECT_EQ(rt::block_on(GeminiLiveRunner(c).open_realtime({})).error().to_string(), "authentication failed");
}

}  // namespace
}  // namespace velto::tts

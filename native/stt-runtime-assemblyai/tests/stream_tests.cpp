/*
 * Tests the AssemblyAI live-streaming side without a connection: strict reading of server frames,
 * their mapping to stream events and the stop flag, and the connection query built from stream
 * options and the config. Error checks match substrings of the json::Error text.
 */
#include <gtest/gtest.h>

#include "velto/stt-runtime-assemblyai/runner.hpp"

namespace velto::stt {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(AssemblyStreamingMessage, ReadsStrictly) {
  // A Turn without words reads as an empty list, and a missing end_of_turn_confidence stays empty.
  auto turn = assemblyai::read_streaming_message(
      R"({"turn_order":0,"turn_is_formatted":false,"end_of_turn":false,"transcript":"","type":"Turn"})");
  ASSERT_TRUE(turn) << turn.error().to_string();
  const auto& t = std::get<assemblyai::TurnMessage>(*turn);
  EXPECT_TRUE(t.words.empty());
  EXPECT_FALSE(t.end_of_turn_confidence);

  // A Begin needs only its type, and id and expires_at may be absent.
  auto begin = assemblyai::read_streaming_message(R"({"type":"Begin"})");
  ASSERT_TRUE(begin);
  EXPECT_FALSE(std::get<assemblyai::BeginMessage>(*begin).id);
  EXPECT_FALSE(std::get<assemblyai::BeginMessage>(*begin).expires_at);

  // The tag is case-sensitive. "begin" falls through to OtherMessage, and its members, including a
  // numeric id, are not checked.
  auto lower = assemblyai::read_streaming_message(R"({"type":"begin","id":5})");
  ASSERT_TRUE(lower);
  EXPECT_TRUE(std::holds_alternative<assemblyai::OtherMessage>(*lower));

  // Exercises the extremes: the smallest 32-bit turn_order, the largest u32 end, a null member
  // inside a word, and an integer confidence read as a float.
  auto word = assemblyai::read_streaming_message(
      R"({"type":"Turn","turn_order":-2147483648,"turn_is_formatted":true,"end_of_turn":true,"transcript":"a\n",)"
      R"("words":[{"text":"a","start":0,"end":4294967295,"confidence":1,"word_is_final":null}]})");
  ASSERT_TRUE(word) << word.error().to_string();
  const auto& w = std::get<assemblyai::TurnMessage>(*word);
  EXPECT_EQ(w.transcript, "a\n");
  EXPECT_EQ(w.words.at(0).end, 4294967295u);
  EXPECT_EQ(w.words.at(0).confidence, 1.0f);
}

TEST(AssemblyStreamingMessage, RefusesBrokenMessages) {
  // Every case must fail. The cases cover a missing, duplicate or non-string tag, a missing
  // required member, null for the word list, fractional or negative times, a string where f32 is
  // wanted, trailing data, and a non-object.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"id":"x"})", "missing field `type`"},
      {R"({"type":"Begin","type":"Begin"})", "duplicate field `type`"},
      {R"({"type":1})", "variant identifier"},
      {R"({"type":"Turn","turn_order":1,"end_of_turn":false,"transcript":""})", "missing field `turn_is_formatted`"},
      {R"({"type":"Turn","turn_order":1,"turn_is_formatted":false,"end_of_turn":false,"transcript":"","words":null})",
       "a sequence"},
      {R"({"type":"Turn","turn_order":1,"turn_is_formatted":false,"end_of_turn":false,"transcript":"","words":[{"text":"a","start":1.5,"end":2}]})",
       "u32"},
      {R"({"type":"Turn","turn_order":1,"turn_is_formatted":false,"end_of_turn":false,"transcript":"","words":[{"text":"a","start":-1,"end":2}]})",
       "u32"},
      {R"({"type":"Termination","audio_duration_seconds":"1"})", "f32"},
      {R"({"type":"Begin"} {"type":"Begin"})", "trailing characters"},
      {R"([1])", "internally tagged enum StreamingMessage"},
  };
  for (const auto& [text, needle] : cases) {
    auto got = assemblyai::read_streaming_message(text);
    ASSERT_FALSE(got) << text;
    EXPECT_NE(got.error().to_string().find(needle), std::string::npos) << text << " -> " << got.error().to_string();
  }
}

TEST(AssemblyStreamingMap, TurnsBeginsAndTermination) {
  // An open turn gives one Partial timed by its only word (10–20), and the stream does not stop.
  auto partial = assemblyai::map_streaming_message(
      R"({"type":"Turn","turn_order":1,"turn_is_formatted":false,"end_of_turn":false,"transcript":"hi",)"
      R"("end_of_turn_confidence":0.5,"words":[{"text":"hi","start":10,"end":20,"confidence":0.5}]})");
  ASSERT_EQ(partial.items.size(), 1u);
  EXPECT_FALSE(partial.stop);
  const auto& p = std::get<StreamEvent::Partial>(partial.items[0]->value);
  EXPECT_EQ(p.start_ms, 10u);
  EXPECT_EQ(p.end_ms, 20u);

  // A finished Turn with no words gives a Final followed by an UtteranceEnd at 0. The segment
  // confidence stays empty because end_of_turn_confidence is absent.
  auto final = assemblyai::map_streaming_message(
      R"({"type":"Turn","turn_order":1,"turn_is_formatted":true,"end_of_turn":true,"transcript":"Hi."})");
  ASSERT_EQ(final.items.size(), 2u);
  const auto& f = std::get<StreamEvent::Final>(final.items[0]->value);
  EXPECT_FALSE(f.segment.confidence);
  EXPECT_EQ(std::get<StreamEvent::UtteranceEnd>(final.items[1]->value).at_ms, 0u);

  auto begin = assemblyai::map_streaming_message(R"({"type":"Begin","id":"s"})");
  EXPECT_EQ(std::get<StreamEvent::Metadata>(begin.items.at(0)->value).value, (json::Value{{"session_id", "s"}}));

  // Termination stops the session and adds no event.
  auto end = assemblyai::map_streaming_message(R"({"type":"Termination"})");
  EXPECT_TRUE(end.stop);
  EXPECT_TRUE(end.items.empty());

  // Text that is not JSON gives one transport error and does not stop the stream.
  auto bad = assemblyai::map_streaming_message("nope");
  ASSERT_EQ(bad.items.size(), 1u);
  EXPECT_FALSE(bad.stop);
  EXPECT_TRUE(bad.items[0].error().to_string().starts_with("transport error: ws parse: "));
}

TEST(AssemblyStreamQuery, AnnouncesOnlyWhatTheBytesAre) {
  auto config = AssemblyAiConfig::from_env();
  StreamOptions none;
  // With no format and no language anywhere, only the three default pairs are sent.
  EXPECT_EQ(*assemblyai::stream_query(config, none),
            (Pairs{{"sample_rate", "16000"}, {"encoding", "pcm_s16le"}, {"format_turns", "true"}}));
  // An empty per-call language overrides the configured "de" and is still sent, as an empty
  // language_code.
  StreamOptions mulaw{.format = AudioFormat::mulaw(8000), .language = ""};
  config.language = "de";
  EXPECT_EQ(*assemblyai::stream_query(config, mulaw),
            (Pairs{{"sample_rate", "8000"}, {"encoding", "pcm_mulaw"}, {"format_turns", "true"}, {"language_code", ""}}));
  // 32-bit integer and float PCM and the compressed kinds are all refused with unsupported_format.
  for (auto format : {AudioFormat::pcm(16000, 1, SampleFormat::i32), AudioFormat::pcm(16000, 1, SampleFormat::f32),
                      AudioFormat::encoded(AudioKind::mp3), AudioFormat::encoded(AudioKind::aac)}) {
    auto refused = assemblyai::stream_query(config, StreamOptions{.format = format});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), SttError::Kind::unsupported_format);
  }
}

}  // namespace
}  // namespace velto::stt

/*
 * Tests the live side: strict parsing of WebSocket messages, and their mapping into stream events
 * with speaker turns and segment times. It also checks which pairs the stream query announces for
 * each audio format, including the refusal of f32 PCM.
 */
#include <gtest/gtest.h>

#include "velto/stt-runtime-deepgram/runner.hpp"

namespace velto::stt {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(DeepgramWsMessage, ReadsStrictly) {
  auto r = deepgram::read_ws_message(R"({"type":"Results","channel":{"alternatives":[]},"start":0,"duration":1})");
  ASSERT_TRUE(r) << r.error().to_string();
  const auto& results = std::get<deepgram::ResultsMessage>(*r);
  // An absent is_final or speech_final reads as unset, so both default to false here.
  EXPECT_FALSE(results.is_final.value_or(false));
  EXPECT_FALSE(results.speech_final.value_or(false));

  // The type match is case-sensitive, so a lowercase results becomes OtherMessage.
  EXPECT_TRUE(std::holds_alternative<deepgram::OtherMessage>(*deepgram::read_ws_message(R"({"type":"results"})")));
  EXPECT_FALSE(std::get<deepgram::UtteranceEndMessage>(*deepgram::read_ws_message(R"({"type":"UtteranceEnd"})")).last_word_end);
  // A null model_info counts as absent.
  const auto meta = std::get<deepgram::MetadataMessage>(*deepgram::read_ws_message(R"({"type":"Metadata","model_info":null})"));
  EXPECT_FALSE(meta.request_id);
  EXPECT_FALSE(meta.model_info);

  // Each broken message must fail with an error containing the needle: a missing required field, a
  // null word list, a speaker over 255 or not an integer, or text after the object.
  const std::pair<const char*, const char*> broken[] = {
      {R"({"type":"Results","start":0,"duration":1})", "missing field `channel`"},
      {R"({"start":0})", "missing field `type`"},
      {R"({"type":"Results","channel":{"alternatives":[{"transcript":"","words":null}]},"start":0,"duration":1})",
       "a sequence"},
      {R"({"type":"Results","channel":{"alternatives":[{"transcript":"","words":[{"word":"a","start":0,"end":1,"speaker":300}]}]},"start":0,"duration":1})",
       "u8"},
      {R"({"type":"Results","channel":{"alternatives":[{"transcript":"","words":[{"word":"a","start":0,"end":1,"speaker":1.5}]}]},"start":0,"duration":1})",
       "u8"},
      {R"({"type":"UtteranceEnd"} x)", "trailing characters"},
  };
  for (const auto& [text, needle] : broken) {
    auto got = deepgram::read_ws_message(text);
    ASSERT_FALSE(got) << text;
    EXPECT_NE(got.error().to_string().find(needle), std::string::npos) << got.error().to_string();
  }
}

TEST(DeepgramWsMap, SpeakerTurnsWithinOneMessage) {
  auto mapped = deepgram::map_ws_message(
      R"({"type":"Results","is_final":true,"start":2.5,"duration":1.25,"channel":{"alternatives":[{"transcript":"t","confidence":0.5,"words":[)"
      R"({"word":"a","start":0,"end":0.5,"speaker":0},{"word":"b","start":0.5,"end":1,"speaker":0},)"
      R"({"word":"c","start":1,"end":1.5,"speaker":1},{"word":"d","start":1.5,"end":2,"speaker":1},)"
      R"({"word":"e","start":2,"end":2.5,"speaker":0}]}]}})");
  // Three speaker turns plus one Final.
  ASSERT_EQ(mapped.items.size(), 4u);
  std::vector<std::uint32_t> turns;
  for (std::size_t i = 0; i < 3; ++i) turns.push_back(std::get<StreamEvent::SpeakerTurn>(mapped.items[i]->value).at_ms);
  // Speakers 0,0,1,1,0 turn at 0, 1000 and 2000 ms.
  EXPECT_EQ(turns, (std::vector<std::uint32_t>{0, 1000, 2000}));
  const auto& seg = std::get<StreamEvent::Final>(mapped.items[3]->value).segment;
  // Times come from the message: a 2.5 s start and 1.25 s duration give 2500 to 3750.
  EXPECT_EQ(seg.start_ms, 2500u);
  EXPECT_EQ(seg.end_ms, 3750u);
  // The segment keeps the last speaker seen.
  EXPECT_EQ(seg.speaker, (SpeakerTag{0, std::nullopt}));
  EXPECT_EQ(seg.confidence, 0.5f);

  // A word whose start (in ms) repeats an earlier word's takes that word's speaker.
  auto same_start = deepgram::map_ws_message(
      R"({"type":"Results","start":0,"duration":1,"channel":{"alternatives":[{"transcript":"t","words":[)"
      R"({"word":"a","start":0,"end":0.5},{"word":"b","start":0,"end":0.5,"speaker":3}]}]}})");
  // Because b is matched to a, which has no speaker, no turn is emitted; without is_final the one
  // item is a Partial.
  ASSERT_EQ(same_start.items.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<StreamEvent::Partial>(same_start.items[0]->value));

  auto end = deepgram::map_ws_message(R"({"type":"UtteranceEnd","last_word_end":4.2})");
  EXPECT_EQ(std::get<StreamEvent::UtteranceEnd>(end.items.at(0)->value).at_ms, 4200u);
  // Message types with no mapping produce no items.
  EXPECT_TRUE(deepgram::map_ws_message(R"({"type":"SpeechStarted","timestamp":1})").items.empty());
}

TEST(DeepgramStreamQuery, AnnouncesOnlyWhatTheBytesAre) {
  auto config = DeepgramConfig::from_env();
  // These four pairs follow model, language and diarize on every query.
  const Pairs tail{{"smart_format", "true"}, {"interim_results", "true"}, {"utterance_end_ms", "1000"}, {"vad_events", "true"}};
  auto with = [&](Pairs head, Pairs end) {
    head.insert(head.end(), tail.begin(), tail.end());
    head.insert(head.end(), end.begin(), end.end());
    return head;
  };
  EXPECT_EQ(*deepgram::stream_query(config, StreamOptions{}), with({{"model", "nova-3"}, {"detect_language", "true"}}, {}));
  // A webm container announces no encoding or sample rate.
  EXPECT_EQ(*deepgram::stream_query(config, StreamOptions{.format = AudioFormat::encoded(AudioKind::webm), .diarize = true}),
            with({{"model", "nova-3"}, {"detect_language", "true"}, {"diarize", "true"}}, {}));
  EXPECT_EQ(*deepgram::stream_query(config, StreamOptions{.format = AudioFormat::pcm(44100, 2, SampleFormat::i32)}),
            with({{"model", "nova-3"}, {"detect_language", "true"}}, {{"encoding", "linear32"}, {"sample_rate", "44100"}}));
  // f32 samples fail the query with unsupported_format.
  auto refused = deepgram::stream_query(config, StreamOptions{.format = AudioFormat::pcm(16000, 1, SampleFormat::f32)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), SttError::Kind::unsupported_format);
}

}  // namespace
}  // namespace velto::stt

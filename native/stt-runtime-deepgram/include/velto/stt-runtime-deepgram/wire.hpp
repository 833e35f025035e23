/*
 * Declares the Deepgram REST reply and live-stream message records, plus the json::Record and
 * json::Union descriptions that read_listen_response and read_ws_message use to parse them. Each
 * Record maps JSON member names to struct members. Members held in std::optional may be missing,
 * and members listed with defaulted take an empty vector when absent. WsMessage picks its
 * alternative by the "type" member, and any unlisted type becomes OtherMessage.
 */
#pragma once
// The JSON records of the Deepgram service, read strictly.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velto/json/record.hpp"

namespace velto::stt::deepgram {

// Times are floats, so fractional values are accepted, unlike AssemblyAI's u32 milliseconds.
struct DgWord {
  std::string word;
  float start = 0;
  float end = 0;
  std::optional<float> confidence;
  // The speaker index is held in one unsigned byte.
  std::optional<std::uint8_t> speaker;
  // This is an optional punctuated form given alongside the raw word.
  std::optional<std::string> punctuated_word;
};

struct Alternative {
  std::string transcript;
  std::optional<float> confidence;
  std::vector<DgWord> words;  // empty when absent
};

// alternatives is a required list; detected_language may be missing.
struct Channel {
  std::vector<Alternative> alternatives;
  std::optional<std::string> detected_language;
};

// words is defaulted while speaker and confidence are optional, so an utterance needs only
// transcript, start and end.
struct Utterance {
  std::string transcript;
  float start = 0;
  float end = 0;
  std::optional<std::uint8_t> speaker;
  std::vector<DgWord> words;  // empty when absent
  std::optional<float> confidence;
};

struct ListenResults {
  std::vector<Channel> channels;
  // Unlike words, this is optional rather than defaulted, so an absent list stays distinct from an
  // empty one.
  std::optional<std::vector<Utterance>> utterances;
};

struct Metadata {
  std::optional<float> duration;
  // model_info is kept as an unparsed JSON value.
  std::optional<json::Value> model_info;
};

// The reply of the REST `listen` resource.
struct ListenResponse {
  // Both parts are optional, so an empty object reads as a valid reply.
  std::optional<ListenResults> results;
  std::optional<Metadata> metadata;
};

// The reply of `listen`, read from its whole body.
std::expected<ListenResponse, json::Error> read_listen_response(std::string_view body);

// The live stream's server messages, tagged by "type".
struct ResultsMessage {
  // A live result has a single channel object, not a list of them.
  Channel channel;
  std::optional<bool> is_final;      // absent or null: false
  std::optional<bool> speech_final;  // absent or null: false
  float start = 0;                   // seconds from the start of the stream
  float duration = 0;                // seconds
};

// Both members are optional, so a bare Metadata message reads successfully.
struct MetadataMessage {
  std::optional<std::string> request_id;
  std::optional<json::Value> model_info;
};

struct SpeechStartedMessage {
  std::optional<float> timestamp;
};

// last_word_end is optional, so an UtteranceEnd with no members still reads.
struct UtteranceEndMessage {
  std::optional<float> last_word_end;
};

// Any other "type": its members are ignored.
struct OtherMessage {};

using WsMessage =
    std::variant<ResultsMessage, MetadataMessage, SpeechStartedMessage, UtteranceEndMessage, OtherMessage>;

// One text frame of the live stream, read strictly from its whole text.
std::expected<WsMessage, json::Error> read_ws_message(std::string_view text);

// The end-of-audio message the client sends.
inline constexpr std::string_view kCloseStreamMessage = R"({"type":"CloseStream"})";

}  // namespace velto::stt::deepgram

namespace velto::json {

template <>
struct Record<stt::deepgram::DgWord> {
  using T = stt::deepgram::DgWord;
  // The expected text names the target type in the parser's error messages.
  static constexpr std::string_view expected = "struct DgWord";
  static constexpr auto fields =
      std::tuple{field("word", &T::word), field("start", &T::start), field("end", &T::end),
                 field("confidence", &T::confidence), field("speaker", &T::speaker),
                 field("punctuated_word", &T::punctuated_word)};
};
template <>
struct Record<stt::deepgram::Alternative> {
  using T = stt::deepgram::Alternative;
  static constexpr std::string_view expected = "struct Alternative";
  // Only words is defaulted; transcript is required and confidence may be absent.
  static constexpr auto fields = std::tuple{field("transcript", &T::transcript),
                                            field("confidence", &T::confidence), defaulted("words", &T::words)};
};
template <>
struct Record<stt::deepgram::Channel> {
  using T = stt::deepgram::Channel;
  static constexpr std::string_view expected = "struct Channel";
  static constexpr auto fields =
      std::tuple{field("alternatives", &T::alternatives), field("detected_language", &T::detected_language)};
};
template <>
struct Record<stt::deepgram::Utterance> {
  using T = stt::deepgram::Utterance;
  static constexpr std::string_view expected = "struct Utterance";
  static constexpr auto fields =
      std::tuple{field("transcript", &T::transcript), field("start", &T::start), field("end", &T::end),
                 field("speaker", &T::speaker), defaulted("words", &T::words),
                 field("confidence", &T::confidence)};
};
template <>
struct Record<stt::deepgram::ListenResults> {
  using T = stt::deepgram::ListenResults;
  static constexpr std::string_view expected = "struct ListenResults";
  // channels is required, so a results object without it fails to read.
  static constexpr auto fields = std::tuple{field("channels", &T::channels), field("utterances", &T::utterances)};
};
template <>
struct Record<stt::deepgram::Metadata> {
  using T = stt::deepgram::Metadata;
  static constexpr std::string_view expected = "struct Metadata";
  static constexpr auto fields = std::tuple{field("duration", &T::duration), field("model_info", &T::model_info)};
};
template <>
struct Record<stt::deepgram::ListenResponse> {
  using T = stt::deepgram::ListenResponse;
  static constexpr std::string_view expected = "struct ListenResponse";
  static constexpr auto fields = std::tuple{field("results", &T::results), field("metadata", &T::metadata)};
};

template <>
struct Record<stt::deepgram::ResultsMessage> {
  using T = stt::deepgram::ResultsMessage;
  static constexpr std::string_view expected = "struct ResultsMessage";
  // is_final and speech_final are optional, while start and duration are plain floats.
  static constexpr auto fields =
      std::tuple{field("channel", &T::channel), field("is_final", &T::is_final),
                 field("speech_final", &T::speech_final), field("start", &T::start), field("duration", &T::duration)};
};
template <>
struct Record<stt::deepgram::MetadataMessage> {
  using T = stt::deepgram::MetadataMessage;
  static constexpr std::string_view expected = "struct MetadataMessage";
  static constexpr auto fields = std::tuple{field("request_id", &T::request_id), field("model_info", &T::model_info)};
};
template <>
struct Record<stt::deepgram::SpeechStartedMessage> {
  using T = stt::deepgram::SpeechStartedMessage;
  static constexpr std::string_view expected = "struct SpeechStartedMessage";
  static constexpr auto fields = std::tuple{field("timestamp", &T::timestamp)};
};
template <>
struct Record<stt::deepgram::UtteranceEndMessage> {
  using T = stt::deepgram::UtteranceEndMessage;
  static constexpr std::string_view expected = "struct UtteranceEndMessage";
  static constexpr auto fields = std::tuple{field("last_word_end", &T::last_word_end)};
};
// The variant names are matched against "type" exactly as written, and other<OtherMessage> takes
// any other tag.
template <>
struct Union<stt::deepgram::WsMessage> {
  // This text appears in the error when a frame is not an object, for example a bare array.
  static constexpr std::string_view expected = "internally tagged enum WsMessage";
  static constexpr std::string_view tag = "type";
  static constexpr auto variants =
      std::tuple{variant<stt::deepgram::ResultsMessage>("Results"), variant<stt::deepgram::MetadataMessage>("Metadata"),
                 variant<stt::deepgram::SpeechStartedMessage>("SpeechStarted"),
                 variant<stt::deepgram::UtteranceEndMessage>("UtteranceEnd"), other<stt::deepgram::OtherMessage>()};
};

}  // namespace velto::json

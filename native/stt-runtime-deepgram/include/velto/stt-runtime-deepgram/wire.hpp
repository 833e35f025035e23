#pragma once
// The JSON records of the Deepgram service, read strictly.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velto/json/record.hpp"

namespace velto::stt::deepgram {

struct DgWord {
  std::string word;
  float start = 0;
  float end = 0;
  std::optional<float> confidence;
  std::optional<std::uint8_t> speaker;
  std::optional<std::string> punctuated_word;
};

struct Alternative {
  std::string transcript;
  std::optional<float> confidence;
  std::vector<DgWord> words;  // empty when absent
};

struct Channel {
  std::vector<Alternative> alternatives;
  std::optional<std::string> detected_language;
};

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
  std::optional<std::vector<Utterance>> utterances;
};

struct Metadata {
  std::optional<float> duration;
  std::optional<json::Value> model_info;
};

// The reply of the REST `listen` resource.
struct ListenResponse {
  std::optional<ListenResults> results;
  std::optional<Metadata> metadata;
};

// The reply of `listen`, read from its whole body.
std::expected<ListenResponse, json::Error> read_listen_response(std::string_view body);

}  // namespace velto::stt::deepgram

namespace velto::json {

template <>
struct Record<stt::deepgram::DgWord> {
  using T = stt::deepgram::DgWord;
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

}  // namespace velto::json

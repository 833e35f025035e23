#pragma once
// The JSON records of OpenAI's audio/transcriptions replies.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velto/json/record.hpp"

namespace velto::stt::openai {

struct VerboseSegment {
  float start = 0;
  float end = 0;
  std::string text;
  std::optional<float> avg_logprob;
};

struct VerboseWord {
  std::string word;
  float start = 0;
  float end = 0;
};

// The "verbose_json" reply of a successful request.
struct VerboseTranscription {
  std::string text;
  std::optional<std::string> language;
  std::optional<float> duration;
  std::vector<VerboseSegment> segments;  // empty when absent
  std::vector<VerboseWord> words;        // empty when absent
};

struct ApiErrorBody {
  std::string message;
};
struct WrappedApiError {
  ApiErrorBody error;
};

// The reply of a successful request, read from its whole body.
std::expected<VerboseTranscription, json::Error> read_verbose_transcription(std::string_view body);

// The message of a rejected request's body: {"error":{"message":…}} or
// {"message":…}; none when the body is neither (only white space may follow).
std::optional<std::string> api_error_message(std::string_view body);

}  // namespace velto::stt::openai

namespace velto::json {

template <>
struct Record<stt::openai::VerboseSegment> {
  using T = stt::openai::VerboseSegment;
  static constexpr std::string_view expected = "struct VerboseSegment";
  static constexpr auto fields = std::tuple{field("start", &T::start), field("end", &T::end),
                                            field("text", &T::text), field("avg_logprob", &T::avg_logprob)};
};
template <>
struct Record<stt::openai::VerboseWord> {
  using T = stt::openai::VerboseWord;
  static constexpr std::string_view expected = "struct VerboseWord";
  static constexpr auto fields = std::tuple{field("word", &T::word), field("start", &T::start), field("end", &T::end)};
};
template <>
struct Record<stt::openai::VerboseTranscription> {
  using T = stt::openai::VerboseTranscription;
  static constexpr std::string_view expected = "struct VerboseTranscription";
  static constexpr auto fields =
      std::tuple{field("text", &T::text), field("language", &T::language), field("duration", &T::duration),
                 defaulted("segments", &T::segments), defaulted("words", &T::words)};
};
template <>
struct Record<stt::openai::ApiErrorBody> {
  using T = stt::openai::ApiErrorBody;
  static constexpr std::string_view expected = "struct ApiErrorBody";
  static constexpr auto fields = std::tuple{field("message", &T::message)};
};
template <>
struct Record<stt::openai::WrappedApiError> {
  using T = stt::openai::WrappedApiError;
  static constexpr std::string_view expected = "struct WrappedApiError";
  static constexpr auto fields = std::tuple{field("error", &T::error)};
};

}  // namespace velto::json

/*
 * Declares the records the backend reads from the service: the three batch REST replies (upload,
 * job stub, finished transcript) and the text messages of the live protocol. Each record is
 * registered with the json Record machinery by pairing a JSON member name with a member pointer,
 * and the read_* functions parse a whole body into one record. The live messages form a Union
 * tagged by the "type" member: "Begin", "Turn" and "Termination" select their records, and any
 * other tag becomes OtherMessage. Optional members are the ones a reply may leave out;
 * TurnMessage's word list is read with defaulted instead of field.
 */
#pragma once
// The JSON records of AssemblyAI's REST replies, read strictly.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velto/json/record.hpp"

namespace velto::stt::assemblyai {

// upload_url is what the transcript job later receives as its "audio_url".
struct UploadResponse {
  std::string upload_url;
};

// Only the id is used afterwards; it becomes the last path segment of the polling URL.
struct TranscriptStub {
  std::string id;
  std::string status;
};

// into_transcript copies text, start, end and confidence into a Word through word_from; the word's
// speaker label is not carried over.
struct AssemblyWord {
  std::string text;
  std::uint32_t start = 0;  // ms
  std::uint32_t end = 0;    // ms
  // Absent when the reply omits it, and then left absent in the Word.
  std::optional<float> confidence;
  std::optional<std::string> speaker;
};

// Each utterance becomes one Segment, with its own speaker tag when speaker is present.
struct Utterance {
  std::string text;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::optional<float> confidence;
  std::optional<std::string> speaker;
  // Absent words leave the Segment's word list empty.
  std::optional<std::vector<AssemblyWord>> words;
};

// The polling reply; status decides whether polling stops ("completed", "error") or goes on
// ("queued", "processing").
struct TranscriptResult {
  std::string id;
  std::string status;
  // Passed through unchanged as Transcript::language.
  std::optional<std::string> language_code;
  // An absent text becomes an empty Transcript text.
  std::optional<std::string> text;
  // When present, even as an empty list, utterances win over the flat word list.
  std::optional<std::vector<Utterance>> utterances;
  // Becomes Transcript::duration_secs, with 0 when absent.
  std::optional<float> audio_duration;
  // Used only when utterances is absent, and then forms one segment spanning its first word's
  // start to its last word's end.
  std::optional<std::vector<AssemblyWord>> words;
  std::optional<std::string> speech_model;
  // The service's message when status is "error"; a generic text is used when it is absent.
  std::optional<std::string> error;
};

// The three replies, each read from a whole body.
std::expected<UploadResponse, json::Error> read_upload_response(std::string_view body);
// Read from the job-creation reply.
std::expected<TranscriptStub, json::Error> read_transcript_stub(std::string_view body);
// Read from each polling reply, including replies for jobs that are still running.
std::expected<TranscriptResult, json::Error> read_transcript_result(std::string_view body);

// The live protocol's text messages from the service, tagged by "type".
struct BeginMessage {
  // Both members are optional, so a Begin with neither still parses.
  std::optional<std::string> id;
  std::optional<std::uint64_t> expires_at;
};

// Times are milliseconds, like AssemblyWord's.
struct TurnWord {
  std::string text;
  std::uint32_t start = 0;  // ms
  std::uint32_t end = 0;    // ms
  std::optional<float> confidence;
  std::optional<bool> word_is_final;
};

// transcript and the flags are declared with field, so a Turn must carry them to parse, while
// end_of_turn_confidence may be absent.
struct TurnMessage {
  std::int32_t turn_order = 0;
  bool turn_is_formatted = false;
  bool end_of_turn = false;
  std::string transcript;
  std::optional<float> end_of_turn_confidence;
  std::vector<TurnWord> words;  // empty when absent; null is an error
};

// A Termination ends reading of the live connection; the duration is optional.
struct TerminationMessage {
  std::optional<float> audio_duration_seconds;
};

// Any other "type": its members are not read.
struct OtherMessage {};

using StreamingMessage = std::variant<BeginMessage, TurnMessage, TerminationMessage, OtherMessage>;

// One text message of the live protocol, read strictly from its whole text.
std::expected<StreamingMessage, json::Error> read_streaming_message(std::string_view text);

// The end-of-audio message the client sends.
inline constexpr std::string_view kTerminateMessage = R"({"type":"Terminate"})";

}  // namespace velto::stt::assemblyai

namespace velto::json {

// Maps "id" and "expires_at" onto BeginMessage; the "type" tag itself is consumed by the Union
// below.
template <>
struct Record<stt::assemblyai::BeginMessage> {
  using T = stt::assemblyai::BeginMessage;
  static constexpr std::string_view expected = "struct variant StreamingMessage::Begin";
  // Declared with field and held in optionals, so either member may be missing.
  static constexpr auto fields = std::tuple{field("id", &T::id), field("expires_at", &T::expires_at)};
};
// The per-word record inside a Turn's "words" array.
template <>
struct Record<stt::assemblyai::TurnWord> {
  using T = stt::assemblyai::TurnWord;
  static constexpr std::string_view expected = "struct TurnWord";
  static constexpr auto fields =
      std::tuple{field("text", &T::text), field("start", &T::start), field("end", &T::end),
                 field("confidence", &T::confidence), field("word_is_final", &T::word_is_final)};
};
// Turn record; it is the only one that uses defaulted.
template <>
struct Record<stt::assemblyai::TurnMessage> {
  using T = stt::assemblyai::TurnMessage;
  static constexpr std::string_view expected = "struct TurnMessage";
  // defaulted lets "words" be missing, which leaves the vector empty.
  static constexpr auto fields =
      std::tuple{field("turn_order", &T::turn_order), field("turn_is_formatted", &T::turn_is_formatted),
                 field("end_of_turn", &T::end_of_turn), field("transcript", &T::transcript),
                 field("end_of_turn_confidence", &T::end_of_turn_confidence), defaulted("words", &T::words)};
};
// Termination record with its single optional duration.
template <>
struct Record<stt::assemblyai::TerminationMessage> {
  using T = stt::assemblyai::TerminationMessage;
  static constexpr std::string_view expected = "struct variant StreamingMessage::Termination";
  static constexpr auto fields = std::tuple{field("audio_duration_seconds", &T::audio_duration_seconds)};
};
// Dispatches a live message on its "type" member to one of the three records.
template <>
struct Union<stt::assemblyai::StreamingMessage> {
  static constexpr std::string_view expected = "internally tagged enum StreamingMessage";
  // The member whose string value picks the variant.
  static constexpr std::string_view tag = "type";
  // The tags are compared with the exact strings given, and other<> takes every tag that is not
  // listed, so new message types from the service do not fail the read.
  static constexpr auto variants =
      std::tuple{variant<stt::assemblyai::BeginMessage>("Begin"), variant<stt::assemblyai::TurnMessage>("Turn"),
                 variant<stt::assemblyai::TerminationMessage>("Termination"),
                 other<stt::assemblyai::OtherMessage>()};
};

// The upload reply needs only upload_url.
template <>
struct Record<stt::assemblyai::UploadResponse> {
  using T = stt::assemblyai::UploadResponse;
  static constexpr std::string_view expected = "struct UploadResponse";
  static constexpr auto fields = std::tuple{field("upload_url", &T::upload_url)};
};
// The job stub must carry both id and status.
template <>
struct Record<stt::assemblyai::TranscriptStub> {
  using T = stt::assemblyai::TranscriptStub;
  static constexpr std::string_view expected = "struct TranscriptStub";
  static constexpr auto fields = std::tuple{field("id", &T::id), field("status", &T::status)};
};
// Word record shared by the top-level list and by utterances.
template <>
struct Record<stt::assemblyai::AssemblyWord> {
  using T = stt::assemblyai::AssemblyWord;
  static constexpr std::string_view expected = "struct AssemblyWord";
  static constexpr auto fields = std::tuple{field("text", &T::text), field("start", &T::start),
                                            field("end", &T::end), field("confidence", &T::confidence),
                                            field("speaker", &T::speaker)};
};
// Utterance record; its nested words reuse the AssemblyWord record.
template <>
struct Record<stt::assemblyai::Utterance> {
  using T = stt::assemblyai::Utterance;
  static constexpr std::string_view expected = "struct Utterance";
  static constexpr auto fields =
      std::tuple{field("text", &T::text), field("start", &T::start), field("end", &T::end),
                 field("confidence", &T::confidence), field("speaker", &T::speaker), field("words", &T::words)};
};
// The full polling reply; only id and status lack optionals, so the rest may be absent while a job
// is still queued.
template <>
struct Record<stt::assemblyai::TranscriptResult> {
  using T = stt::assemblyai::TranscriptResult;
  static constexpr std::string_view expected = "struct TranscriptResult";
  static constexpr auto fields =
      std::tuple{field("id", &T::id), field("status", &T::status), field("language_code", &T::language_code),
                 field("text", &T::text), field("utterances", &T::utterances),
                 field("audio_duration", &T::audio_duration), field("words", &T::words),
                 field("speech_model", &T::speech_model), field("error", &T::error)};
};

}  // namespace velto::json

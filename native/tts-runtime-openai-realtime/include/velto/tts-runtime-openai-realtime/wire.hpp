/*
 * Decodes the server's JSON messages into a closed set of event structs and builds the client
 * messages as JSON text. The json::Record specializations bind each struct's members to JSON keys,
 * and json::Union selects the struct by the "type" member. decode_server_event reads one message
 * through that union. map_read turns one socket read into the session's event items. Any "type"
 * value not listed falls to OtherEvent, so a message of an unlisted kind still decodes instead of
 * failing.
 */
#pragma once
// The OpenAI Realtime protocol: the server events this backend understands,
// their mapping to realtime events, and the client events it writes.
#include "velto/tts-core/realtime_ws.hpp"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velto::tts::openai_realtime {

// delta is base64 audio. map_text decodes it with ShortGroup::as_padding and turns it into one
// audio chunk.
struct AudioDelta {
  std::string delta;
  std::optional<std::string> response_id;
};
struct AudioTranscriptDelta {
  std::string delta;
  std::optional<std::string> response_id;
};
struct InputTranscriptCompleted {
  std::string transcript;
  std::optional<std::string> item_id;
};
struct SpeechStarted {
  std::optional<std::string> item_id;
};
struct SpeechStopped {
  std::optional<std::string> item_id;
};
struct ResponseCancelled {
  std::optional<std::string> response_id;
};
// Kept as an undecoded JSON value. map_text yields no item for it.
struct ResponseDone {
  std::optional<json::Value> response;
};
// Decodes, but map_text yields no item for it.
struct AudioDone {
  std::optional<std::string> response_id;
};
struct ErrorBody {
  std::string message;
  std::optional<std::string> code;
};
struct ErrorEvent {
  ErrorBody error;
};
// The target of every unlisted "type" tag, through other<> below. It carries no members and yields
// no item.
struct OtherEvent {};

using ServerEvent = std::variant<AudioDelta, AudioTranscriptDelta, InputTranscriptCompleted, SpeechStarted,
                                 SpeechStopped, ResponseCancelled, ResponseDone, AudioDone, ErrorEvent, OtherEvent>;

// One received text as a server event.
std::expected<ServerEvent, json::Error> decode_server_event(std::string_view text);

// The reader mapping: one read result (and the audio chunk counter, advanced
// for every audio chunk made) to the items to hand over and whether reading stops.
rtws::Mapped map_read(rtws::WsRead& read, std::uint64_t& audio_counter);

// Client events: compact JSON, keys in ascending byte order at every level.
std::string session_update(std::string_view voice, const std::optional<std::string>& instructions,
                           const std::vector<std::string>& modalities);
// Each builder returns one complete message, ready for WsSession::send.
std::string conversation_item_create(std::string_view text);
std::string response_create();
std::string input_audio_append(std::span<const std::uint8_t> audio);
std::string input_audio_commit();
std::string response_cancel();

}  // namespace velto::tts::openai_realtime

namespace velto::json {

// Specializes json::Record for one struct. expected names the struct in decoding errors. fields
// lists the members in declared order, which is also the order of the elements in the array form
// that read_tagged accepts.
#define VELTO_RT_RECORD(T, EXPECTED, ...)                              \
  template <>                                                          \
  struct Record<tts::openai_realtime::T> {                             \
    using R = tts::openai_realtime::T;                                 \
    static constexpr std::string_view expected = EXPECTED;             \
    static constexpr auto fields = std::tuple{__VA_ARGS__};            \
  };

// field() names a member the message must provide, while defaulted() below lets the member be
// absent.
VELTO_RT_RECORD(AudioDelta, "struct variant ServerEvent::AudioDelta", field("delta", &R::delta),
                field("response_id", &R::response_id))
VELTO_RT_RECORD(AudioTranscriptDelta, "struct variant ServerEvent::AudioTranscriptDelta",
                field("delta", &R::delta), field("response_id", &R::response_id))
VELTO_RT_RECORD(InputTranscriptCompleted, "struct variant ServerEvent::InputTranscriptCompleted",
                field("transcript", &R::transcript), field("item_id", &R::item_id))
VELTO_RT_RECORD(SpeechStarted, "struct variant ServerEvent::SpeechStarted", field("item_id", &R::item_id))
VELTO_RT_RECORD(SpeechStopped, "struct variant ServerEvent::SpeechStopped", field("item_id", &R::item_id))
VELTO_RT_RECORD(ResponseCancelled, "struct variant ServerEvent::ResponseCancelled",
                field("response_id", &R::response_id))
VELTO_RT_RECORD(ResponseDone, "struct variant ServerEvent::ResponseDone", field("response", &R::response))
VELTO_RT_RECORD(AudioDone, "struct variant ServerEvent::AudioDone", field("response_id", &R::response_id))
// In the array form the trailing code may be left out.
VELTO_RT_RECORD(ErrorBody, "struct ErrorBody", field("message", &R::message), defaulted("code", &R::code))
VELTO_RT_RECORD(ErrorEvent, "struct variant ServerEvent::Error", field("error", &R::error))
#undef VELTO_RT_RECORD

template <>
struct Union<tts::openai_realtime::ServerEvent> {
  // The text that decoding errors give as what was expected.
  static constexpr std::string_view expected = "internally tagged enum ServerEvent";
  // The member whose string value chooses the variant.
  static constexpr std::string_view tag = "type";
  // Pairs each variant with its tag value. Every value must be distinct, and the last entry
  // catches any other value.
  static constexpr auto variants = std::tuple{
      variant<tts::openai_realtime::AudioDelta>("response.audio.delta"),
      variant<tts::openai_realtime::AudioTranscriptDelta>("response.audio_transcript.delta"),
      variant<tts::openai_realtime::InputTranscriptCompleted>(
          "conversation.item.input_audio_transcription.completed"),
      variant<tts::openai_realtime::SpeechStarted>("input_audio_buffer.speech_started"),
      variant<tts::openai_realtime::SpeechStopped>("input_audio_buffer.speech_stopped"),
      variant<tts::openai_realtime::ResponseCancelled>("response.cancelled"),
      variant<tts::openai_realtime::ResponseDone>("response.done"),
      variant<tts::openai_realtime::AudioDone>("response.audio.done"),
      variant<tts::openai_realtime::ErrorEvent>("error"),
      other<tts::openai_realtime::OtherEvent>()};
};

}  // namespace velto::json

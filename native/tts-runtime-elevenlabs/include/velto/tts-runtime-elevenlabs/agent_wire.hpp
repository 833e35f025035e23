/*
 * Describes the JSON messages a conversational agent sends, as `ConvaiMessage`, a union told apart
 * by the "type" member. Each payload struct is registered with the json library through a Record
 * specialization that pairs member names with fields. The Union specialization pairs each
 * alternative with its tag and sends any unknown tag to `Other`. `decode_message` parses one text
 * frame into that union. `map_read` turns one socket read into a realtime step, using an audio
 * counter the caller holds by reference across calls. `user_audio_chunk` builds the outgoing
 * frame.
 */
#pragma once
// The messages of an ElevenLabs conversational agent and their mapping to
// realtime events.
#include "velto/tts-core/realtime_ws.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace velto::tts::convai {

// Audio arrives as base64 text; the event id may be absent.
struct AudioEvent {
  std::string audio_base_64;
  std::optional<std::uint64_t> event_id;
};
struct TranscriptEvent {
  std::string user_transcript;
};
// Shared by the response and the correction; either text member may be absent.
struct TextEvent {
  std::optional<std::string> agent_response;
  std::optional<std::string> corrected_response;
};

struct InitMeta {
  std::optional<std::string> conversation_id;
};
struct Audio {
  AudioEvent audio_event;
};
struct UserTranscript {
  TranscriptEvent user_transcription_event;
};
struct AgentResponse {
  TextEvent agent_response_event;
};
struct AgentCorrection {
  TextEvent agent_response_correction_event;
};
// Interruption has no members, so it gets no Record and is known from its tag alone. `Other`
// likewise receives every tag not listed below.
struct Interruption {};
// The ping payload is kept as an untyped JSON value.
struct Ping {
  json::Value ping_event;
};
struct Other {};

using ConvaiMessage =
    std::variant<InitMeta, Audio, UserTranscript, AgentResponse, AgentCorrection, Interruption, Ping, Other>;

// Fails with a json::Error when the text is not JSON or does not match the tagged shapes.
std::expected<ConvaiMessage, json::Error> decode_message(std::string_view text);

// The reading loop's step for one read result.
rtws::Mapped map_read(rtws::WsRead& read, std::uint64_t& audio_counter);

// {"user_audio_chunk":"<base64>"}.
std::string user_audio_chunk(std::span<const std::uint8_t> audio);

}  // namespace velto::tts::convai

namespace velto::json {

// Specializes `json::Record` for one struct. `expected` is the name the library puts in error
// messages, and `fields` pairs each JSON member name with its member pointer. The macro is
// undefined after use.
#define VELTO_CV_RECORD(T, EXPECTED, ...)                   \
  template <>                                               \
  struct Record<tts::convai::T> {                           \
    using R = tts::convai::T;                               \
    static constexpr std::string_view expected = EXPECTED;  \
    static constexpr auto fields = std::tuple{__VA_ARGS__}; \
  };

VELTO_CV_RECORD(AudioEvent, "struct AudioEvent", field("audio_base_64", &R::audio_base_64),
                field("event_id", &R::event_id))
VELTO_CV_RECORD(TranscriptEvent, "struct TranscriptEvent", field("user_transcript", &R::user_transcript))
VELTO_CV_RECORD(TextEvent, "struct TextEvent", field("agent_response", &R::agent_response),
                field("corrected_response", &R::corrected_response))
VELTO_CV_RECORD(InitMeta, "struct variant ConvaiMessage::InitMeta", field("conversation_id", &R::conversation_id))
VELTO_CV_RECORD(Audio, "struct variant ConvaiMessage::Audio", field("audio_event", &R::audio_event))
VELTO_CV_RECORD(UserTranscript, "struct variant ConvaiMessage::UserTranscript",
                field("user_transcription_event", &R::user_transcription_event))
VELTO_CV_RECORD(AgentResponse, "struct variant ConvaiMessage::AgentResponse",
                field("agent_response_event", &R::agent_response_event))
VELTO_CV_RECORD(AgentCorrection, "struct variant ConvaiMessage::AgentCorrection",
                field("agent_response_correction_event", &R::agent_response_correction_event))
VELTO_CV_RECORD(Ping, "struct variant ConvaiMessage::Ping", field("ping_event", &R::ping_event))
#undef VELTO_CV_RECORD

template <>
struct Union<tts::convai::ConvaiMessage> {
  // The name used in decode errors; the alternative is chosen by the "type" member.
  static constexpr std::string_view expected = "internally tagged enum ConvaiMessage";
  static constexpr std::string_view tag = "type";
  // Each alternative is paired with its "type" text; the final `other` entry catches any tag not
  // listed.
  static constexpr auto variants = std::tuple{
      variant<tts::convai::InitMeta>("conversation_initiation_metadata"),
      variant<tts::convai::Audio>("audio"),
      variant<tts::convai::UserTranscript>("user_transcript"),
      variant<tts::convai::AgentResponse>("agent_response"),
      variant<tts::convai::AgentCorrection>("agent_response_correction"),
      variant<tts::convai::Interruption>("interruption"),
      variant<tts::convai::Ping>("ping"),
      other<tts::convai::Other>()};
};

}  // namespace velto::json

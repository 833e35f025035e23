#pragma once
// The Gemini Live protocol: the parts of the server messages this backend
// reads, their mapping to realtime events, and the client messages it writes.
#include "velto/tts-core/realtime_ws.hpp"

#include <optional>
#include <string>
#include <vector>

namespace velto::tts::gemini_live {

struct InlineData {
  std::string mime_type;
  std::string data;  // base64
};
struct Part {
  std::optional<InlineData> inline_data;
  std::optional<std::string> text;
};
struct ModelTurn {
  std::vector<Part> parts;  // absent: empty
};
struct TranscriptionPart {
  std::string text;
};
struct ServerContent {
  std::optional<ModelTurn> model_turn;
  std::optional<TranscriptionPart> input_transcription;
  std::optional<TranscriptionPart> output_transcription;
  std::optional<bool> interrupted;
  std::optional<bool> turn_complete;  // read, never used
};
struct ServerEnvelope {
  std::optional<ServerContent> server_content;
};

// One received message as an envelope.
std::expected<ServerEnvelope, json::Error> decode_server_message(std::string_view text);

// The events of one server content, in order, with the audio counter
// advanced for every audio part.
std::vector<rtws::Item> content_events(ServerContent& content, std::uint64_t& audio_counter);

// The reading loop's step for one read result.
rtws::Mapped map_read(rtws::WsRead& read, std::uint64_t& audio_counter);

// Client messages: compact JSON, keys in ascending byte order at every level.
std::string setup_message(std::string_view model, std::string_view voice,
                          const std::optional<std::string>& instructions,
                          const std::vector<std::string>& response_modalities);
std::string client_text(std::string_view text);
std::string realtime_audio(std::span<const std::uint8_t> audio);
std::string interrupt_message();

}  // namespace velto::tts::gemini_live

namespace velto::json {

#define VELTO_GL_RECORD(T, EXPECTED, ...)                   \
  template <>                                               \
  struct Record<tts::gemini_live::T> {                      \
    using R = tts::gemini_live::T;                          \
    static constexpr std::string_view expected = EXPECTED;  \
    static constexpr auto fields = std::tuple{__VA_ARGS__}; \
  };

VELTO_GL_RECORD(InlineData, "struct InlineData", field("mimeType", &R::mime_type), field("data", &R::data))
VELTO_GL_RECORD(Part, "struct Part", defaulted("inlineData", &R::inline_data), defaulted("text", &R::text))
VELTO_GL_RECORD(ModelTurn, "struct ModelTurn", defaulted("parts", &R::parts))
VELTO_GL_RECORD(TranscriptionPart, "struct TranscriptionPart", field("text", &R::text))
VELTO_GL_RECORD(ServerContent, "struct ServerContent", defaulted("modelTurn", &R::model_turn),
                defaulted("inputTranscription", &R::input_transcription),
                defaulted("outputTranscription", &R::output_transcription),
                defaulted("interrupted", &R::interrupted), defaulted("turnComplete", &R::turn_complete))
VELTO_GL_RECORD(ServerEnvelope, "struct ServerEnvelope", defaulted("serverContent", &R::server_content))
#undef VELTO_GL_RECORD

}  // namespace velto::json

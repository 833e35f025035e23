/*
 * Decodes Conversational AI text frames into realtime items and builds the outgoing audio frame.
 * map_read sorts frames by kind and hands text to map_text. map_text parses one tagged message and
 * turns audio, transcripts, agent text and interruptions into events. The counter passed by
 * reference numbers audio chunks across calls.
 */
#include "velto/tts-runtime-elevenlabs/agent_wire.hpp"

namespace velto::tts::convai {

using rtws::Item;
using stt::SttError;
using rtws::Mapped;
using rtws::WsRead;

std::expected<ConvaiMessage, json::Error> decode_message(std::string_view text) {
  return rtws::read_tagged<ConvaiMessage>(text);
}

namespace {

Item event(auto value) { return Item(RealtimeEvent{std::move(value)}); }
Item done() { return event(RealtimeEvent::Done{}); }

Mapped map_text(std::string_view text, std::uint64_t& counter) {
  auto decoded = decode_message(text);
  // A parse failure becomes one transport error item without the stop flag, so reading goes on
  // with the next frame.
  if (!decoded) return {{std::unexpected(SttError::transport("convai parse: " + decoded.error().to_string()))}};
  Mapped out;
  std::visit(
      [&](auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Audio>) {
          // Unreadable base64 still yields an audio item, possibly empty, and still consumes a
          // sequence number, so seq stays equal to the number of audio messages seen.
          out.items.push_back(rtws::audio_out(
              rtws::base64_decode(m.audio_event.audio_base_64, rtws::ShortGroup::as_zeros), counter, "elevenlabs"));
          ++counter;
        } else if constexpr (std::is_same_v<T, UserTranscript>) {
          out.items.push_back(
              event(RealtimeEvent::InboundTranscript{std::move(m.user_transcription_event.user_transcript), true}));
        } else if constexpr (std::is_same_v<T, AgentResponse>) {
          if (auto& text = m.agent_response_event.agent_response) {
            out.items.push_back(event(RealtimeEvent::OutboundText{std::move(*text), true}));
          }
        } else if constexpr (std::is_same_v<T, AgentCorrection>) {
          if (auto& text = m.agent_response_correction_event.corrected_response) {
            out.items.push_back(event(RealtimeEvent::OutboundText{std::move(*text), true}));
          }
        } else if constexpr (std::is_same_v<T, Interruption>) {
          out.items.push_back(event(RealtimeEvent::BargeIn{}));
        }
        // InitMeta, Ping (never answered) and Other yield nothing.
      },
      *decoded);
  return out;
}

}  // namespace

// Only close, end and error set the stop flag; each emits Done last, and an error item comes
// before it.
Mapped map_read(WsRead& read, std::uint64_t& counter) {
  switch (read.kind) {
    case WsRead::Kind::text: return map_text(read.data, counter);
    case WsRead::Kind::binary:
    case WsRead::Kind::ping:
    case WsRead::Kind::pong: return {};
    case WsRead::Kind::close:
    case WsRead::Kind::end: return {{done()}, true};
    case WsRead::Kind::error:
      return {{std::unexpected(SttError::transport("convai recv: " + read.data)), done()}, true};
  }
  return {};
}

// Base64 output needs no JSON escaping, so it is placed between the quotes directly.
std::string user_audio_chunk(std::span<const std::uint8_t> audio) {
  std::string out = R"({"user_audio_chunk":")";
  out += rtws::base64_encode(audio);
  out += R"("})";
  return out;
}

}  // namespace velto::tts::convai

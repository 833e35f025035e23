/*
 * Decodes server messages and maps each socket read to session events, and builds every client
 * message this backend sends. map_read routes text to map_text. Each audio delta becomes a
 * numbered chunk, some events become RealtimeEvents, and close, end or receive errors finish the
 * stream with "done".
 */
#include "velto/tts-runtime-openai-realtime/wire.hpp"

namespace velto::tts::openai_realtime {

using rtws::Item;
using stt::SttError;
using rtws::Mapped;
using rtws::WsRead;

std::expected<ServerEvent, json::Error> decode_server_event(std::string_view text) {
  return rtws::read_tagged<ServerEvent>(text);
}

namespace {

// Wraps any RealtimeEvent alternative as a successful item.
Item event(auto value) { return Item(RealtimeEvent{std::move(value)}); }

Mapped map_text(std::string_view text, std::uint64_t& counter) {
  auto decoded = decode_server_event(text);
  // An undecodable message becomes a single transport error item. stop stays false, so reading
  // goes on.
  if (!decoded) {
    return {{std::unexpected(SttError::transport("openai realtime parse: " + decoded.error().to_string()))}};
  }
  Mapped out;
  std::visit(
      [&](auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, AudioDelta>) {
          // The chunk gets the counter's value before the increment, so the first delta is seq 0
          // and the next is seq 1. Invalid base64 still uses up a number and gives an empty chunk.
          out.items.push_back(rtws::audio_out(rtws::base64_decode(e.delta, rtws::ShortGroup::as_padding),
                                              counter, "openai_realtime"));
          ++counter;
        } else if constexpr (std::is_same_v<T, AudioTranscriptDelta>) {
          // false marks a partial transcript piece; the completed input transcript below is marked
          // true.
          out.items.push_back(event(RealtimeEvent::OutboundText{std::move(e.delta), false}));
        } else if constexpr (std::is_same_v<T, InputTranscriptCompleted>) {
          out.items.push_back(event(RealtimeEvent::InboundTranscript{std::move(e.transcript), true}));
        } else if constexpr (std::is_same_v<T, SpeechStarted>) {
          out.items.push_back(event(RealtimeEvent::UserSpeechStarted{}));
        } else if constexpr (std::is_same_v<T, SpeechStopped>) {
          out.items.push_back(event(RealtimeEvent::UserSpeechEnded{}));
        } else if constexpr (std::is_same_v<T, ResponseCancelled>) {
          out.items.push_back(event(RealtimeEvent::BargeIn{}));
        } else if constexpr (std::is_same_v<T, ErrorEvent>) {
          // A service error becomes an error item with code 0, and reading continues.
          // ResponseDone, AudioDone and OtherEvent match no branch and yield nothing.
          out.items.push_back(
              std::unexpected(SttError::backend_rejected(0, "openai realtime: " + e.error.message)));
        }
      },
      *decoded);
  return out;
}

Item done() { return Item(RealtimeEvent{RealtimeEvent::Done{}}); }

}  // namespace

Mapped map_read(WsRead& read, std::uint64_t& counter) {
  switch (read.kind) {
    // A text read never stops the reading.
    case WsRead::Kind::text: return map_text(read.data, counter);
    case WsRead::Kind::binary:
    case WsRead::Kind::ping:
    case WsRead::Kind::pong: return {};
    case WsRead::Kind::close:
    // Both end the stream: "done" is the last item and stop is set.
    case WsRead::Kind::end: return {{done()}, true};
    case WsRead::Kind::error:
      // The error is handed over first, then "done".
      return {{std::unexpected(SttError::transport("openai realtime recv: " + read.data)), done()}, true};
  }
  // Reached only for a kind outside the enum; nothing is yielded and reading goes on.
  return {};
}

std::string session_update(std::string_view voice, const std::optional<std::string>& instructions,
                           const std::vector<std::string>& modalities) {
  json::Value session = json::Value::object();
  // No instructions are sent as an empty string.
  session["instructions"] = instructions.value_or("");
  session["modalities"] = modalities;
  session["voice"] = std::string(voice);
  // With no instructions, the modalities audio and text, and voice "alloy", this writes
  // {"session":{"instructions":"","modalities":["audio","text"],"voice":"alloy"},"type":"session.update"}.
  return json::write(json::Value{{"session", std::move(session)}, {"type", "session.update"}});
}

std::string conversation_item_create(std::string_view text) {
  json::Value content = json::Value::array({json::Value{{"text", std::string(text)}, {"type", "input_text"}}});
  json::Value item{{"content", std::move(content)}, {"role", "user"}, {"type", "message"}};
  return json::write(json::Value{{"item", std::move(item)}, {"type", "conversation.item.create"}});
}

std::string response_create() { return R"({"type":"response.create"})"; }

std::string input_audio_append(std::span<const std::uint8_t> audio) {
  // {"audio":"<base64>","type":"input_audio_buffer.append"}: base64 needs no escaping.
  constexpr std::string_view head = R"({"audio":")";
  constexpr std::string_view tail = R"(","type":"input_audio_buffer.append"})";
  std::string out;
  // Reserves exactly the encoded length, with base64 rounding up to whole groups of four. For
  // example, 5 audio bytes give (5+2)/3*4 = 8 characters.
  out.reserve(head.size() + (audio.size() + 2) / 3 * 4 + tail.size());
  out += head;
  // Appends directly after the head, with no intermediate string.
  rtws::base64_append(out, audio);
  out += tail;
  return out;
}

std::string input_audio_commit() { return R"({"type":"input_audio_buffer.commit"})"; }
std::string response_cancel() { return R"({"type":"response.cancel"})"; }

}  // namespace velto::tts::openai_realtime

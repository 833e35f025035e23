/*
 * Maps received server messages to realtime events and builds the JSON text the client sends.
 * map_read is the mapper the session core calls for each read. Text and binary frames are decoded
 * into an envelope and expanded by content_events. Pings and pongs give nothing. Close, end and
 * error stop the loop with a final done event. The counter, passed by reference, numbers audio
 * chunks across all messages of a session.
 */
#include "velto/tts-runtime-gemini-live/wire.hpp"

namespace velto::tts::gemini_live {

using rtws::Item;
using stt::SttError;
using rtws::Mapped;
using rtws::WsRead;

std::expected<ServerEnvelope, json::Error> decode_server_message(std::string_view text) {
  return json::read<ServerEnvelope>(text);
}

std::vector<Item> content_events(ServerContent& content, std::uint64_t& counter) {
  std::vector<Item> out;
  if (content.model_turn) {
    for (Part& part : content.model_turn->parts) {
      // Only a lowercase "audio/" prefix counts: the tests drop "image/png" and "Audio/pcm"
      // without advancing the counter. A body that fails base64 still yields an audio item and
      // uses a sequence number. The test with "A*EC" expects seq 0 with no bytes.
      if (part.inline_data && part.inline_data->mime_type.starts_with("audio/")) {
        out.push_back(rtws::audio_out(rtws::base64_decode(part.inline_data->data, rtws::ShortGroup::as_padding),
                                      counter, "gemini_live"));
        // The counter moves only after an audio item is pushed, so a session's first audio part
        // gets seq 0.
        ++counter;
      }
      // Model-turn text is partial; the transcriptions below are final. Within one part, audio
      // always comes before text, whatever the key order in the JSON.
      if (part.text) out.push_back(Item(RealtimeEvent{RealtimeEvent::OutboundText{std::move(*part.text), false}}));
    }
  }
  if (content.input_transcription) {
    out.push_back(
        Item(RealtimeEvent{RealtimeEvent::InboundTranscript{std::move(content.input_transcription->text), true}}));
  }
  if (content.output_transcription) {
    out.push_back(
        Item(RealtimeEvent{RealtimeEvent::OutboundText{std::move(content.output_transcription->text), true}}));
  }
  // An absent flag counts as false. The overall order is: audio and text per part, then the input
  // transcript, the output transcript, and barge-in.
  if (content.interrupted.value_or(false)) out.push_back(Item(RealtimeEvent{RealtimeEvent::BargeIn{}}));
  return out;
}

namespace {

Mapped map_message(std::string_view text, std::uint64_t& counter) {
  auto decoded = decode_server_message(text);
  // Undecodable messages are dropped without an error item.
  if (!decoded || !decoded->server_content) return {};
  // stop is false for every decoded message, so reading continues. An empty content object gives
  // an empty item list.
  return {content_events(*decoded->server_content, counter), false};
}

Item done() { return Item(RealtimeEvent{RealtimeEvent::Done{}}); }

}  // namespace

Mapped map_read(WsRead& read, std::uint64_t& counter) {
  switch (read.kind) {
    // A binary message is read like a text one: a payload that is not UTF-8
    // JSON fails to decode and is dropped like any undecodable text.
    case WsRead::Kind::text:
    case WsRead::Kind::binary: return map_message(read.data, counter);
    case WsRead::Kind::ping:
    case WsRead::Kind::pong: return {};
    case WsRead::Kind::close:
    // Close and end each give exactly one done item.
    case WsRead::Kind::end: return {{done()}, true};
    case WsRead::Kind::error:
      // The error item is placed before done, so a consumer sees the failure and then the end. The
      // read's data is appended to the message.
      return {{std::unexpected(SttError::transport("gemini live recv: " + read.data)), done()}, true};
  }
  // Reached only when kind holds a value outside the listed enumerators.
  return {};
}

std::string setup_message(std::string_view model, std::string_view voice,
                          const std::optional<std::string>& instructions,
                          const std::vector<std::string>& response_modalities) {
  json::Value voice_config{{"prebuilt_voice_config", json::Value{{"voice_name", std::string(voice)}}}};
  // The test pins the exact output text: compact, with keys in ascending order at each level.
  json::Value generation{{"response_modalities", response_modalities},
                         {"speech_config", json::Value{{"voice_config", std::move(voice_config)}}}};
  json::Value setup{{"generation_config", std::move(generation)}, {"model", std::string(model)}};
  // system_instruction is added only when instructions are present. It sorts after model, as the
  // second test output shows.
  if (instructions) {
    setup["system_instruction"] =
        json::Value{{"parts", json::Value::array({json::Value{{"text", *instructions}}})}};
  }
  return json::write(json::Value{{"setup", std::move(setup)}});
}

std::string client_text(std::string_view text) {
  json::Value turn{{"parts", json::Value::array({json::Value{{"text", std::string(text)}}})}, {"role", "user"}};
  // Each pushed text becomes one user turn with turn_complete true.
  return json::write(
      json::Value{{"client_content", json::Value{{"turn_complete", true}, {"turns", json::Value::array({turn})}}}});
}

std::string realtime_audio(std::span<const std::uint8_t> audio) {
  // Base64 needs no escaping; the keys are already in order.
  std::string out = R"({"realtime_input":{"media_chunks":[{"data":")";
  out += rtws::base64_encode(audio);
  out += R"(","mime_type":"audio/pcm;rate=16000"}]}})";
  return out;
}

std::string interrupt_message() { return R"({"client_content":{"turn_complete":true,"turns":[]}})"; }

}  // namespace velto::tts::gemini_live

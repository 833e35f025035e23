#pragma once
// The results of synthesis: whole audio, streamed chunks, realtime events.
#include "velto/json/json.hpp"
#include "velto/stt-core/audio.hpp"
#include "velto/stt-core/bytes.hpp"
#include "velto/tts-core/kinds.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velto::tts {

struct AudioOutput {
  std::vector<float> samples;  // interleaved when channels > 1
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  stt::AudioFormat format;
  std::optional<stt::SharedBytes> container;  // encoded audio as the service sent it
  float duration_secs = 0;
  std::uint32_t characters_processed = 0;
  TtsBackendKind backend = TtsBackendKind::Named::openai;
  std::optional<std::string> model_id;
  std::optional<std::string> voice_id_used;
  std::optional<float> cost_usd;
};

// Seven members describing the audio ("format", "duration_secs",
// "characters_processed", "backend", "model_id", "voice_id_used", "cost_usd");
// none of the audio itself.
json::Value to_json(const AudioOutput& output);

struct WordTiming {
  std::string text;
  std::uint32_t start_ms = 0;
  std::uint32_t end_ms = 0;

  friend bool operator==(const WordTiming&, const WordTiming&) = default;
};

struct AudioChunk {
  stt::SharedBytes bytes;
  std::uint64_t seq = 0;
  bool is_final = false;
  std::vector<WordTiming> words;

  friend bool operator==(const AudioChunk&, const AudioChunk&) = default;
};

struct RealtimeEvent {
  struct AudioOut {
    AudioChunk chunk;
    friend bool operator==(const AudioOut&, const AudioOut&) = default;
  };
  struct InboundTranscript {
    std::string text;
    bool is_final = false;
    friend bool operator==(const InboundTranscript&, const InboundTranscript&) = default;
  };
  struct OutboundText {
    std::string text;
    bool is_final = false;
    friend bool operator==(const OutboundText&, const OutboundText&) = default;
  };
  struct OutboundWords {
    std::vector<WordTiming> words;
    friend bool operator==(const OutboundWords&, const OutboundWords&) = default;
  };
  struct UserSpeechStarted {
    friend bool operator==(const UserSpeechStarted&, const UserSpeechStarted&) = default;
  };
  struct UserSpeechEnded {
    friend bool operator==(const UserSpeechEnded&, const UserSpeechEnded&) = default;
  };
  struct BargeIn {
    friend bool operator==(const BargeIn&, const BargeIn&) = default;
  };
  struct Done {
    friend bool operator==(const Done&, const Done&) = default;
  };
  struct Metadata {
    json::Value value;
    friend bool operator==(const Metadata&, const Metadata&) = default;
  };

  std::variant<AudioOut, InboundTranscript, OutboundText, OutboundWords, UserSpeechStarted,
               UserSpeechEnded, BargeIn, Done, Metadata>
      value;

  // "audio_out", "inbound_transcript", …, "metadata".
  std::string_view kind() const;

  friend bool operator==(const RealtimeEvent&, const RealtimeEvent&) = default;
};

// {"kind":…} beside the variant's fields; an audio chunk's bytes as an array of
// numbers. A metadata payload that is neither an object nor null cannot be written.
std::expected<json::Value, json::Error> to_json(const RealtimeEvent& event);

}  // namespace velto::tts

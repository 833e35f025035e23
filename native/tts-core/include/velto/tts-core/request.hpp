#pragma once
// Voices and synthesis requests.
#include "velto/json/json.hpp"
#include "velto/stt-core/audio.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velto::tts {

// Which voice to speak with.
struct VoiceRef {
  struct Library {
    std::string id;
  };
  struct Described {
    std::string description;
  };
  struct Cloned {
    stt::AudioInput sample;
  };
  struct Custom {
    json::Value value;
  };

  std::variant<Library, Described, Cloned, Custom> value;
};

struct SynthOptions {
  std::optional<std::string> language;
  std::optional<std::string> model;
  std::optional<std::string> style;
  std::optional<float> pitch;
  std::optional<float> rate;
  std::optional<float> volume;
  std::optional<stt::AudioFormat> output_format;
  std::optional<json::Value> extra;
};

struct DialogueTurn {
  std::string speaker_tag;
  std::string text;
};

struct SpeakerVoice {
  std::string tag;
  VoiceRef voice;
};

struct SynthesisRequest {
  struct Speech {
    std::string text;
    VoiceRef voice;
    SynthOptions options;
  };
  struct SoundEffect {
    std::string prompt;
    std::optional<float> duration_secs;
    SynthOptions options;
  };
  struct Dialogue {
    std::vector<DialogueTurn> script;
    std::vector<SpeakerVoice> speakers;
    SynthOptions options;
  };

  std::variant<Speech, SoundEffect, Dialogue> value;

  const SynthOptions& options() const;
};

struct RealtimeOptions {
  std::optional<std::string> voice_id;
  std::optional<std::string> instructions;
  std::optional<std::string> language;
  std::optional<float> temperature;
  std::optional<json::Value> extra;
};

// Unicode scalar values of the request's text: the speech text, the effect's
// prompt, or the sum of a dialogue's lines (speaker tags not counted). The
// texts are UTF-8.
std::uint32_t char_count(const SynthesisRequest& request);

}  // namespace velto::tts

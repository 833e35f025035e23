#pragma once
// The options and result of one transcription.
#include "velto/json/json.hpp"
#include "velto/stt-core/kinds.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velto::stt {

struct TranscribeOptions {
  std::optional<std::string> language;
  std::optional<std::string> model;
  bool diarize = false;
  bool punctuation = true;
  bool profanity_filter = false;
  std::vector<std::string> keywords;
  std::optional<std::string> initial_prompt;
  std::optional<json::Value> extra;
};

struct Word {
  std::string text;
  std::uint32_t start_ms = 0;
  std::uint32_t end_ms = 0;
  std::optional<float> confidence;

  friend bool operator==(const Word&, const Word&) = default;
};

struct SpeakerTag {
  std::uint8_t id = 0;
  std::optional<std::string> label;

  friend bool operator==(const SpeakerTag&, const SpeakerTag&) = default;
};

struct Segment {
  std::string text;
  std::uint32_t start_ms = 0;
  std::uint32_t end_ms = 0;
  std::vector<Word> words;
  std::optional<SpeakerTag> speaker;
  std::optional<float> confidence;

  friend bool operator==(const Segment&, const Segment&) = default;
};

struct Transcript {
  std::string text;
  std::optional<std::string> language;
  std::vector<Segment> segments;
  float duration_secs = 0;
  SttBackendKind backend = SttBackendKind::Named::openai;
  std::optional<std::string> model_id;
  std::optional<float> cost_usd;

  friend bool operator==(const Transcript&, const Transcript&) = default;
};

// JSON forms: every field as a member of its name, absent values as null,
// floats in their shortest decimal form (null when not finite).
json::Value to_json(const Word& word);
json::Value to_json(const SpeakerTag& speaker);
json::Value to_json(const Segment& segment);
json::Value to_json(const Transcript& transcript);

}  // namespace velto::stt

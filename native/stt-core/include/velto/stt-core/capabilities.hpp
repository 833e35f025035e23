/*
 * Describes what a speech-to-text backend supports as a plain record of flags, limits and formats,
 * with languages as either all or a code list; both compare memberwise and are written to JSON by
 * to_json.
 */
#pragma once
// What a speech-to-text backend can do; one constant record per backend.
#include "velto/json/json.hpp"
#include "velto/stt-core/audio.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::stt {

enum class DiarizationSupport { none, speaker_count, named_speakers };

std::string_view to_string(DiarizationSupport support);

// All languages, or the listed codes.
struct LanguageSupport {
  // Defaults to true, so a default LanguageSupport, like every(), means all languages with no
  // codes; subset sets it false.
  bool all = true;
  std::vector<std::string> codes;

  static LanguageSupport every() { return {}; }
  static LanguageSupport subset(std::vector<std::string> codes) { return {false, std::move(codes)}; }

  // Codes are compared in order, so the same codes listed differently are unequal, and with all
  // true the codes still take part.
  friend bool operator==(const LanguageSupport&, const LanguageSupport&) = default;
};

// {"kind":"all"} or {"kind":"subset","codes":[…]}.
json::Value to_json(const LanguageSupport& languages);

struct SttCapabilities {
  bool batch = false;
  bool streaming_push = false;
  bool realtime_microphone = false;
  DiarizationSupport diarization = DiarizationSupport::none;
  bool word_timestamps = false;
  bool utterance_timestamps = false;
  bool language_detection = false;
  LanguageSupport languages;
  bool punctuation = false;
  bool profanity_filter = false;
  // Absent means the backend gives no value; to_json writes it as null.
  std::optional<std::uint32_t> max_audio_secs;
  std::optional<std::uint16_t> max_concurrent_streams;
  std::optional<float> real_time_factor;
  bool requires_network = false;
  std::vector<AudioFormat> supported_audio_formats;
  std::optional<std::uint32_t> min_chunk_ms;
  bool partial_results = false;
  bool redaction = false;
  bool vad_endpointing = false;
  bool custom_vocabulary = false;
  std::optional<float> cost_per_audio_min_usd;

  friend bool operator==(const SttCapabilities&, const SttCapabilities&) = default;
};

// The 21 fields as members of their names.
json::Value to_json(const SttCapabilities& capabilities);

}  // namespace velto::stt

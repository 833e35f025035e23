/*
 * Describes a backend's features as plain value types that compare member by member, so two whole
 * records can be checked for equality. TtsCapabilities gathers flags, optional limits, timings and
 * costs, and nests a VoiceCloning, a VoiceLibrary, the language support and the output formats.
 * The inline shorthands build the nested pieces, and to_json turns each record into JSON.
 */
#pragma once
// What a text-to-speech or realtime backend can do; one constant record per backend.
#include "velto/json/json.hpp"
#include "velto/stt-core/audio.hpp"
#include "velto/stt-core/capabilities.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto::tts {

struct VoiceCloning {
  enum class Kind { none, zero_shot, finetune, both };
  Kind kind = Kind::none;
  float min_sample_secs = 0;  // zero_shot and both

  // The defaulted equality compares min_sample_secs with float ==, even for a kind that does not
  // use it.
  friend bool operator==(const VoiceCloning&, const VoiceCloning&) = default;
};

enum class VoiceGender { female, male, neutral, unspecified };

std::string_view to_string(VoiceCloning::Kind kind);
std::string_view to_string(VoiceGender gender);

struct VoiceInfo {
  std::string id;
  std::string name;
  std::string language;
  VoiceGender gender = VoiceGender::unspecified;

  friend bool operator==(const VoiceInfo&, const VoiceInfo&) = default;
};

struct VoiceLibrary {
  enum class Kind { none, static_list, dynamic };
  Kind kind = Kind::none;
  std::vector<VoiceInfo> voices;  // static_list

  friend bool operator==(const VoiceLibrary&, const VoiceLibrary&) = default;
};

struct TtsCapabilities {
  bool plain_tts = false;
  bool voicegen_from_text = false;
  VoiceCloning voice_cloning;
  std::optional<std::uint8_t> dialogue_multispeaker;
  bool sound_effects = false;
  bool realtime_bidirectional = false;
  bool streaming_output = false;
  VoiceLibrary voice_library;
  std::optional<std::uint16_t> max_concurrent_streams;
  stt::LanguageSupport languages;
  bool style_control = false;
  bool ssml = false;
  bool prosody_control = false;
  bool word_timestamps = false;
  std::optional<std::uint32_t> max_chars_per_request;
  std::optional<float> real_time_factor;
  std::optional<std::uint16_t> typical_ttfb_ms;
  bool requires_network = false;
  std::vector<stt::AudioFormat> supported_output_formats;
  bool partial_results = false;
  std::optional<float> cost_per_1k_chars_usd;
  std::optional<float> cost_per_audio_min_usd;

  // Compares every member in declaration order, including each voice of a static list and each
  // format, and compares the optional floats exactly.
  friend bool operator==(const TtsCapabilities&, const TtsCapabilities&) = default;
};

// Shorthands for writing a backend's record.
inline VoiceLibrary dynamic_voices() { return {VoiceLibrary::Kind::dynamic, {}}; }
// Takes the vector by value and moves it into the record, so a temporary list is not copied.
inline VoiceLibrary voice_list(std::vector<VoiceInfo> voices) {
  return {VoiceLibrary::Kind::static_list, std::move(voices)};
}
// For example, pcm16_mono(24000) is PCM at 24000 Hz with one channel of 16-bit integer samples.
inline stt::AudioFormat pcm16_mono(std::uint32_t sample_rate) {
  return stt::AudioFormat::pcm(sample_rate, 1, stt::SampleFormat::i16);
}

// {"kind":"none"}, {"kind":"zero_shot","min_sample_secs":…}, {"kind":"finetune"}, {"kind":"both",…}.
json::Value to_json(const VoiceCloning& cloning);
// {"kind":"none"}, {"kind":"dynamic"} or {"kind":"static","voices":[…]}.
json::Value to_json(const VoiceLibrary& library);
// The 22 fields as members of their names.
json::Value to_json(const TtsCapabilities& capabilities);

}  // namespace velto::tts

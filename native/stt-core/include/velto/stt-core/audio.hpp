#pragma once
// How audio is encoded, and the audio a backend is asked to transcribe.
#include "velto/json/json.hpp"
#include "velto/stt-core/bytes.hpp"

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <variant>
#include <vector>

namespace velto::stt {

enum class SampleFormat : std::uint8_t { i16, i32, f32 };

enum class AudioKind : std::uint8_t { pcm, wav, mp3, flac, ogg, opus, webm, mp4, aac, mulaw };

std::string_view to_string(SampleFormat sample);
std::string_view to_string(AudioKind kind);

// The parameters belong to their kind only: pcm has all three, mulaw its
// sample rate, the encoded kinds (wav to aac) none (left 0).
struct AudioFormat {
  AudioKind kind = AudioKind::wav;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat sample = SampleFormat::i16;

  static AudioFormat pcm(std::uint32_t sample_rate, std::uint16_t channels, SampleFormat sample) {
    return {AudioKind::pcm, sample_rate, channels, sample};
  }
  static AudioFormat mulaw(std::uint32_t sample_rate) {
    return {AudioKind::mulaw, sample_rate, 0, SampleFormat::i16};
  }
  // One of the encoded kinds, wav to aac.
  static AudioFormat encoded(AudioKind kind) { return {kind, 0, 0, SampleFormat::i16}; }

  friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

// The extension given to an uploaded file of this format: pcm is "wav", mulaw "raw".
std::string_view extension(const AudioFormat& format);

// {"kind":…} plus "sample_rate", "channels", "sample" for pcm and "sample_rate" for mulaw.
json::Value to_json(const AudioFormat& format);

struct AudioFile {
  std::filesystem::path path;
};

struct AudioBytes {
  SharedBytes data;
  AudioFormat format;
};

// Decoded samples, interleaved when there are several channels. Nothing is
// validated: a rate or channel count of 0 is for consumers to interpret.
struct AudioPcm {
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

// Copies duplicate the path and the samples and share the encoded bytes.
using AudioInput = std::variant<AudioFile, AudioBytes, AudioPcm>;

}  // namespace velto::stt

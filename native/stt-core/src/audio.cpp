/*
 * Names the sample formats and audio kinds as text and builds a format's file extension and JSON
 * form from those names.
 */
#include "velto/stt-core/audio.hpp"

namespace velto::stt {

std::string_view to_string(SampleFormat sample) {
  switch (sample) {
    case SampleFormat::i16: return "i16";
    case SampleFormat::i32: return "i32";
    case SampleFormat::f32: return "f32";
  }
  // Only reached for a value outside the enumerators, such as one cast from an integer.
  return "i16";
}

std::string_view to_string(AudioKind kind) {
  switch (kind) {
    case AudioKind::pcm: return "pcm";
    case AudioKind::wav: return "wav";
    case AudioKind::mp3: return "mp3";
    case AudioKind::flac: return "flac";
    case AudioKind::ogg: return "ogg";
    case AudioKind::opus: return "opus";
    case AudioKind::webm: return "webm";
    case AudioKind::mp4: return "mp4";
    case AudioKind::aac: return "aac";
    case AudioKind::mulaw: return "mulaw";
  }
  return "wav";
}

std::string_view extension(const AudioFormat& format) {
  switch (format.kind) {
    case AudioKind::pcm: return "wav";
    case AudioKind::mulaw: return "raw";
    // The encoded kinds use their own name, so mp3 gives "mp3".
    default: return to_string(format.kind);
  }
}

json::Value to_json(const AudioFormat& format) {
  json::Value out = {{"kind", to_string(format.kind)}};
  // Only pcm and mulaw carry parameters; for mulaw, channels and sample are left out even though
  // they hold 0 and i16.
  if (format.kind == AudioKind::pcm) {
    out["sample_rate"] = format.sample_rate;
    out["channels"] = format.channels;
    out["sample"] = to_string(format.sample);
  } else if (format.kind == AudioKind::mulaw) {
    out["sample_rate"] = format.sample_rate;
  }
  return out;
}

}  // namespace velto::stt

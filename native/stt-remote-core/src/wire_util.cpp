/*
 * Small wire helpers: a MIME type for each audio kind, float seconds to saturating milliseconds,
 * and the lowercased extension of a path's last name.
 */
#include "velto/stt-remote-core/wire_util.hpp"

#include <cmath>

#include "velto/json/utf8.hpp"

namespace velto::stt {

std::string_view content_type_for(AudioKind kind) {
  switch (kind) {
    case AudioKind::pcm:
    // Raw PCM is labelled as WAV, and so is any value outside the enum, through the fallback
    // below.
    case AudioKind::wav: return "audio/wav";
    case AudioKind::mp3: return "audio/mpeg";
    case AudioKind::flac: return "audio/flac";
    case AudioKind::ogg: return "audio/ogg";
    case AudioKind::opus: return "audio/opus";
    case AudioKind::webm: return "audio/webm";
    case AudioKind::mp4: return "audio/mp4";
    case AudioKind::aac: return "audio/aac";
    case AudioKind::mulaw: return "audio/basic";
  }
  return "audio/wav";
}

std::uint32_t secs_to_ms(float secs) {
  const float ms = secs * 1000.0f;
  // NaN, zero and negatives give 0, and 2^32 ms or more saturates; e.g. 1.5 s gives 1500, and
  // 0.0004 s truncates to 0.
  if (std::isnan(ms) || ms <= 0.0f) return 0;
  if (ms >= 4294967296.0f) return UINT32_MAX;
  return static_cast<std::uint32_t>(ms);
}

std::optional<std::string> lower_extension(const std::filesystem::path& path) {
  std::string_view s = path.native();
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  const std::size_t slash = s.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? s : s.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  // A leading dot, as in ".bashrc", is not an extension.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view ext = name.substr(dot + 1);
  if (!json::valid_utf8(ext)) return std::nullopt;
  std::string out(ext);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace velto::stt

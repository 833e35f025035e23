#pragma once
// Settings of the MOSS-TTS backend; no operation reads them.
#include <boost/url/url.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::tts {

enum class MossModelVariant { delay_8b, local_1_7b, tssd, voice_generator, sound_effect, realtime };

// "delay_8b", "local_1_7b", "tssd", "voice_generator", "sound_effect", "realtime".
std::string_view to_string(MossModelVariant variant);
// The variant of exactly that name (case-sensitive).
std::optional<MossModelVariant> moss_variant_named(std::string_view name);

struct MossTtsConfig {
  boost::urls::url endpoint;  // a server on this machine; never contacted
  MossModelVariant model_variant = MossModelVariant::local_1_7b;
  std::optional<std::string> default_voice;
  std::optional<std::string> bearer_token;

  // http://127.0.0.1:30000/ and the "local_1_7b" variant.
  static MossTtsConfig defaults();
};

}  // namespace velto::tts

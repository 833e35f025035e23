/*
 * Converts model variants to and from their names and supplies the default settings. Both
 * conversions use one name table laid out in enum order, so the enum and the table must change
 * together.
 */
#include "velto/tts-runtime-moss/config.hpp"

#include "velto/stt-remote-core/url.hpp"

namespace velto::tts {

namespace {
constexpr std::string_view kVariants[] = {"delay_8b", "local_1_7b", "tssd", "voice_generator", "sound_effect",
                                          "realtime"};
}

// No bounds check: only values of the six enumerators map to a name.
std::string_view to_string(MossModelVariant variant) { return kVariants[static_cast<int>(variant)]; }

std::optional<MossModelVariant> moss_variant_named(std::string_view name) {
  // 6 is the table length. A name not in the table, or differing only in case, gives nullopt.
  for (int i = 0; i < 6; ++i) {
    if (kVariants[i] == name) return static_cast<MossModelVariant>(i);
  }
  return std::nullopt;
}

MossTtsConfig MossTtsConfig::defaults() {
  return MossTtsConfig{.endpoint = stt::builtin_url("http://127.0.0.1:30000/"),
                       .model_variant = MossModelVariant::local_1_7b,
                       .default_voice = std::nullopt,
                       .bearer_token = std::nullopt};
}

}  // namespace velto::tts

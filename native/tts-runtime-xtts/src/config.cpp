/*
 * Leaves the default speaker and bearer token unset; builtin_url turns the fixed endpoint text
 * into a boost URL value.
 */
#include "velto/tts-runtime-xtts/config.hpp"

#include "velto/stt-remote-core/url.hpp"

namespace velto::tts {

XttsConfig XttsConfig::defaults() {
  return XttsConfig{.endpoint = stt::builtin_url("http://127.0.0.1:8020/"),
                    .default_language = "en",
                    .default_speaker = std::nullopt,
                    .bearer_token = std::nullopt};
}

}  // namespace velto::tts

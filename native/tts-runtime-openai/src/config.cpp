/*
 * Gives the backend's default settings: an API key read through an environment-variable reference,
 * the built-in base URL, model, voice, the mp3 format, timeouts in seconds and a default retry
 * policy.
 */
#include "velto/tts-runtime-openai/config.hpp"

#include "velto/stt-remote-core/url.hpp"

namespace velto::tts {

OpenAiTtsConfig OpenAiTtsConfig::from_env() {
  return OpenAiTtsConfig{
      .request_timeout_secs = 120,
      .connect_timeout_secs = 10,
      .read_timeout_secs = 60,
      .api_key = stt::SecretRef::env("OPENAI_API_KEY"),
      .base_url = stt::builtin_url("https://api.openai.com/v1/"),
      .model = "tts-1",
      .voice = "alloy",
      .response_format = "mp3",
      .organization = std::nullopt,
      .speed = std::nullopt,
      .retry_policy = stt::RetryPolicy{},
  };
}

}  // namespace velto::tts

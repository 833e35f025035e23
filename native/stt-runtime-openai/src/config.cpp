/*
 * Supplies the OpenAI backend's built-in settings: fixed timeouts, the public v1 endpoint, the
 * whisper-1 model, and a key that is read later from OPENAI_API_KEY.
 */
#include "velto/stt-runtime-openai/config.hpp"

#include "velto/stt-remote-core/url.hpp"

namespace velto::stt {

OpenAiSttConfig OpenAiSttConfig::from_env() {
  return OpenAiSttConfig{
      .request_timeout_secs = 120,
      .connect_timeout_secs = 10,
      .read_timeout_secs = 60,
      .api_key = SecretRef::env("OPENAI_API_KEY"),
      .base_url = builtin_url("https://api.openai.com/v1/"),
      .model = "whisper-1",
      .organization = std::nullopt,
      .language = std::nullopt,
      .retry_policy = RetryPolicy{},
  };
}

}  // namespace velto::stt

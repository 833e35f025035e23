/*
 * Supplies the built-in backend settings: 120, 10 and 60 second request, connect and read
 * timeouts, the REST and live endpoints, the "universal" model, no fixed language, default retries
 * and no speaker labels.
 */
#include "velto/stt-runtime-assemblyai/config.hpp"

#include "velto/stt-remote-core/url.hpp"

namespace velto::stt {

AssemblyAiConfig AssemblyAiConfig::from_env() {
  return AssemblyAiConfig{
      .request_timeout_secs = 120,
      .connect_timeout_secs = 10,
      .read_timeout_secs = 60,
      .api_key = SecretRef::env("ASSEMBLYAI_API_KEY"),
      .rest_base = builtin_url("https://api.assemblyai.com/v2/"),
      .ws_base = builtin_url("wss://streaming.assemblyai.com/v3/ws"),
      .speech_model = "universal",
      .language = std::nullopt,
      .retry_policy = RetryPolicy{},
      .speaker_labels = false,
  };
}

}  // namespace velto::stt

/*
 * Builds the default Deepgram settings: timeouts, the REST and WebSocket endpoints, the nova-3
 * model and default retries, with no language or tier set.
 */
#include "velto/stt-runtime-deepgram/config.hpp"

#include "velto/stt-remote-core/url.hpp"

namespace velto::stt {

// The API key is held only by variable name; it is looked up when a call resolves it, not here.
DeepgramConfig DeepgramConfig::from_env() {
  return DeepgramConfig{
      .request_timeout_secs = 120,
      .connect_timeout_secs = 10,
      .read_timeout_secs = 60,
      .api_key = SecretRef::env("DEEPGRAM_API_KEY"),
      .rest_base = builtin_url("https://api.deepgram.com/v1/"),
      .ws_base = builtin_url("wss://api.deepgram.com/v1/listen"),
      .model = "nova-3",
      .language = std::nullopt,
      .tier = std::nullopt,
      .retry_policy = RetryPolicy{},
  };
}

}  // namespace velto::stt

#include "velto/tts-runtime-xtts/runner.hpp"

#include "velto/log/log.hpp"
#include "velto/tts-core/tables.hpp"

namespace velto::tts {

namespace asio = boost::asio;

Result<XttsRunner> XttsRunner::create(XttsConfig config) {
  log::emit(log::Level::warn, "velto_agents_tts_runtime_xtts::runner",
            "velto-agents-tts-runtime-xtts: built without `xtts-http` feature; synthesize() will return ModelLoad errors. Rebuild with --features xtts-http once a colocated Coqui XTTS Python server is running.");
  return XttsRunner(std::move(config));
}

const TtsCapabilities& XttsRunner::capabilities() const { return xtts_capabilities(); }

asio::awaitable<Result<AudioOutput>> XttsRunner::synthesize(SynthesisRequest) const {
  co_return std::unexpected(SttError::model_load("velto-agents-tts-runtime-xtts: HTTP client to colocated Coqui XTTS server not yet wired in this revision. Rebuild with --features xtts-http once the binding lands."));
}

asio::awaitable<Result<std::unique_ptr<SynthesisStream>>> XttsRunner::synthesize_stream(SynthesisRequest) const {
  co_return std::unexpected(SttError::model_load("velto-agents-tts-runtime-xtts: streaming pipeline pending; rebuild with --features xtts-http."));
}

asio::awaitable<Result<std::unique_ptr<RealtimeSession>>> XttsRunner::open_realtime(RealtimeOptions) const {
  co_return std::unexpected(SttError::unsupported("realtime_bidirectional"));
}

}  // namespace velto::tts

#include "velto/tts-runtime-moss/runner.hpp"

#include "velto/log/log.hpp"
#include "velto/tts-core/tables.hpp"

namespace velto::tts {

namespace asio = boost::asio;

Result<MossTtsRunner> MossTtsRunner::create(MossTtsConfig config) {
  log::emit(log::Level::warn, "velto_agents_tts_runtime_moss::runner",
            "velto-agents-tts-runtime-moss: built without `moss-http` feature; synthesize() will return ModelLoad errors. Rebuild with --features moss-http once a colocated MOSS-TTS server is running.");
  return MossTtsRunner(std::move(config));
}

const TtsCapabilities& MossTtsRunner::capabilities() const { return moss_capabilities(); }

asio::awaitable<Result<AudioOutput>> MossTtsRunner::synthesize(SynthesisRequest) const {
  co_return std::unexpected(SttError::model_load("velto-agents-tts-runtime-moss: HTTP client to colocated MOSS-TTS server not yet wired in this revision. Rebuild with --features moss-http once the binding lands."));
}

asio::awaitable<Result<std::unique_ptr<SynthesisStream>>> MossTtsRunner::synthesize_stream(SynthesisRequest) const {
  co_return std::unexpected(SttError::model_load("velto-agents-tts-runtime-moss: streaming HTTP client pending; rebuild with --features moss-http once the binding lands."));
}

asio::awaitable<Result<std::unique_ptr<RealtimeSession>>> MossTtsRunner::open_realtime(RealtimeOptions) const {
  co_return std::unexpected(SttError::model_load("velto-agents-tts-runtime-moss: realtime WS client pending; rebuild with --features moss-http once the binding lands."));
}

}  // namespace velto::tts

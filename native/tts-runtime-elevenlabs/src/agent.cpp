// The conversational-agent session of this backend is opened here; until it
// is built in, the backend answers that realtime sessions are not available.
#include "velto/tts-runtime-elevenlabs/runner.hpp"

namespace velto::tts {

boost::asio::awaitable<Result<std::unique_ptr<RealtimeSession>>> ElevenLabsRunner::open_realtime(
    RealtimeOptions) const {
  co_return std::unexpected(SttError::unsupported("realtime_bidirectional"));
}

}  // namespace velto::tts

#pragma once
// The speech-to-text backend interface and its live sessions.
//
// Backends are shared (std::shared_ptr) and take concurrent calls. A session is
// owned by one caller, used by one operation at a time (the caller provides the
// exclusion), and may move between threads between operations; reading its event
// stream needs no exclusive access. An awaitable operation refers to the object it
// was called on, which must outlive it.
#include "velto/runtime/runtime.hpp"
#include "velto/stt-core/audio.hpp"
#include "velto/stt-core/call_env.hpp"
#include "velto/stt-core/capabilities.hpp"
#include "velto/stt-core/error.hpp"
#include "velto/stt-core/kinds.hpp"
#include "velto/stt-core/stream.hpp"
#include "velto/stt-core/transcript.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <utility>

namespace velto::stt {

class StreamingSession {
 public:
  virtual ~StreamingSession() = default;

  // The constant record of the backend that opened the session.
  virtual const SttCapabilities& capabilities() const = 0;
  // Queues a chunk of audio in the format given at open_stream.
  virtual boost::asio::awaitable<Result<void>> push_audio(SharedBytes chunk) = 0;
  // push_audio when it can be done without waiting: its outcome, or nullopt
  // when the chunk would have to wait (nothing was queued; push_audio then
  // does it). Never waits; under the same exclusion as the other operations.
  virtual std::optional<Result<void>> try_push_audio(const SharedBytes& chunk) {
    (void)chunk;
    return std::nullopt;
  }
  // No more audio follows; the backend settles its last results. Idempotent.
  virtual boost::asio::awaitable<Result<void>> finish() = 0;
  // Ends the session; its events end once those already queued are read. Idempotent.
  virtual boost::asio::awaitable<Result<void>> close() = 0;
  // The session's event stream. A session may hand it out once (later calls give
  // an ended stream) or give streams over one queue at every call.
  virtual EventStream<StreamEvent> events() = 0;
  // Where the session's own work runs, when it runs on one of the runtime's
  // I/O threads (see rt::io_executor): work that waits on the session is best
  // started there too. Empty otherwise.
  virtual rt::Executor home() const { return {}; }
};

class SpeechToText {
 public:
  virtual ~SpeechToText() = default;

  virtual const SttCapabilities& capabilities() const = 0;
  virtual SttBackendKind backend_kind() const = 0;
  virtual TransportKind transport_kind() const = 0;
  virtual boost::asio::awaitable<Result<Transcript>> transcribe(AudioInput input,
                                                                TranscribeOptions options) const = 0;
  // A new session, connected and ready for audio.
  virtual boost::asio::awaitable<Result<std::unique_ptr<StreamingSession>>> open_stream(
      StreamOptions options) const = 0;

  // What a call of this backend reads of the environment, read now (see
  // CallEnv): nothing, unless the backend reads a key's variable or the
  // proxy variables.
  virtual CallEnv read_environment() const { return {}; }
  // The calls with what read_environment() gave where they started; a
  // backend that reads no environment makes the calls above. (The calls
  // above, on a backend that reads it, read it when they are made.)
  virtual boost::asio::awaitable<Result<Transcript>> transcribe(AudioInput input, TranscribeOptions options,
                                                                CallEnv env) const {
    (void)env;
    return transcribe(std::move(input), std::move(options));
  }
  virtual boost::asio::awaitable<Result<std::unique_ptr<StreamingSession>>> open_stream(StreamOptions options,
                                                                                        CallEnv env) const {
    (void)env;
    return open_stream(std::move(options));
  }
};

}  // namespace velto::stt

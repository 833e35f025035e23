#pragma once
// The synthesis backend interface, its streams and its realtime sessions.
//
// Ownership and threading as for speech-to-text: backends are shared and take
// concurrent calls; streams and sessions are owned by one caller and used one
// operation at a time, and their event streams are read without exclusive access.
#include "velto/runtime/runtime.hpp"
#include "velto/stt-core/call_env.hpp"
#include "velto/stt-core/error.hpp"
#include "velto/stt-core/kinds.hpp"
#include "velto/stt-core/stream.hpp"
#include "velto/tts-core/capabilities.hpp"
#include "velto/tts-core/kinds.hpp"
#include "velto/tts-core/output.hpp"
#include "velto/tts-core/request.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace velto::tts {

using stt::Result;
using stt::SttError;

class SynthesisStream {
 public:
  virtual ~SynthesisStream() = default;
  virtual const TtsCapabilities& capabilities() const = 0;
  // The format of the bytes in the chunks.
  virtual stt::AudioFormat format() const = 0;
  // Chunks in order of seq; the last one has is_final set.
  virtual stt::EventStream<AudioChunk> events() = 0;
  // Stops the stream; its events end.
  virtual boost::asio::awaitable<Result<void>> close() = 0;
  // Where the chunks are handed over, when that is one of the runtime's I/O
  // threads (see rt::io_executor): work that waits for them is best started
  // there too. Empty otherwise.
  virtual rt::Executor home() const { return {}; }
};

class RealtimeSession {
 public:
  virtual ~RealtimeSession() = default;
  virtual const TtsCapabilities& capabilities() const = 0;
  // A user text turn; the text must stay alive until the call completes.
  virtual boost::asio::awaitable<Result<void>> push_text(std::string_view text) = 0;
  virtual boost::asio::awaitable<Result<void>> push_audio(stt::SharedBytes chunk) = 0;
  // push_audio when it can be done without waiting: its outcome, or nullopt
  // when the chunk would have to wait (nothing was queued; push_audio then
  // does it). Never waits; under the same exclusion as the other operations.
  virtual std::optional<Result<void>> try_push_audio(const stt::SharedBytes& chunk) {
    (void)chunk;
    return std::nullopt;
  }
  // The user's input is complete; the other side answers.
  virtual boost::asio::awaitable<Result<void>> commit_input() = 0;
  // Barge-in: the other side stops its current answer.
  virtual boost::asio::awaitable<Result<void>> interrupt() = 0;
  virtual boost::asio::awaitable<Result<void>> close() = 0;
  virtual stt::EventStream<RealtimeEvent> events() = 0;
  // Where the session's own work runs, when it runs on one of the runtime's
  // I/O threads (see rt::io_executor): work that waits on the session is best
  // started there too. Empty otherwise.
  virtual rt::Executor home() const { return {}; }
};

class TextToSpeech {
 public:
  virtual ~TextToSpeech() = default;
  // Where the backend's requests run, when that is one of the runtime's I/O
  // threads: a call started there has its reply, and the pieces of a
  // streamed one, handed over without crossing threads. Empty otherwise.
  virtual rt::Executor home() const { return {}; }
  virtual const TtsCapabilities& capabilities() const = 0;
  virtual TtsBackendKind backend_kind() const = 0;
  virtual stt::TransportKind transport_kind() const = 0;
  virtual boost::asio::awaitable<Result<AudioOutput>> synthesize(SynthesisRequest request) const = 0;
  virtual boost::asio::awaitable<Result<std::unique_ptr<SynthesisStream>>> synthesize_stream(
      SynthesisRequest request) const = 0;
  virtual boost::asio::awaitable<Result<std::unique_ptr<RealtimeSession>>> open_realtime(
      RealtimeOptions options) const = 0;

  // What a call of this backend reads of the environment, read now (see
  // stt::CallEnv): nothing, unless the backend reads a key's variable or the
  // proxy variables.
  virtual stt::CallEnv read_environment() const { return {}; }
  // The calls with what read_environment() gave where they started; a
  // backend that reads no environment makes the calls above. (The calls
  // above, on a backend that reads it, read it when they are made.)
  virtual boost::asio::awaitable<Result<AudioOutput>> synthesize(SynthesisRequest request, stt::CallEnv env) const {
    (void)env;
    return synthesize(std::move(request));
  }
  virtual boost::asio::awaitable<Result<std::unique_ptr<SynthesisStream>>> synthesize_stream(
      SynthesisRequest request, stt::CallEnv env) const {
    (void)env;
    return synthesize_stream(std::move(request));
  }
  virtual boost::asio::awaitable<Result<std::unique_ptr<RealtimeSession>>> open_realtime(RealtimeOptions options,
                                                                                        stt::CallEnv env) const {
    (void)env;
    return open_realtime(std::move(options));
  }
};

}  // namespace velto::tts

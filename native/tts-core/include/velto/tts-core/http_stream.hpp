#pragma once
// Streamed synthesis over HTTP: the audio of one response body handed to the
// caller as numbered chunks while it is still arriving.
#include "velto/runtime/queue.hpp"
#include "velto/stt-remote-core/http.hpp"
#include "velto/tts-core/text_to_speech.hpp"

#include <mutex>
#include <optional>
#include <string>

namespace velto::tts {

using ChunkItem = stt::EventItem<AudioChunk>;

// Entries of the chunk queue between the body pump and the caller.
inline constexpr std::size_t kChunkQueueCapacity = 64;
// Body pieces the HTTP client may hold for the pump before it pauses the
// transfer while the chunk queue has room: a few, so that reading goes on
// while the pump hands a chunk over, without a pause and resume per piece.
// The pump lowers it as the queue fills (down to none when it is full), so
// that a caller who stops taking chunks leaves at most the queued chunks,
// the chunk being handed over and the newest piece in memory.
inline constexpr std::size_t kBodyPiecesQueued = 8;

// Reads `body` to its end and sends one chunk per non-empty piece, as the
// client delivered it: seq from 0, the last one final (one empty final chunk
// for an empty body). Each chunk is held back until the next piece or the
// end arrives, so that the last one can be marked. A body error sends
// SttError::Transport `error_prefix` + the client's text and discards the
// held-back chunk. Ends at once when the receiving end is gone. Finishing
// drops the body (ending the exchange), then the sender.
boost::asio::awaitable<void> pump_body(stt::HttpBodyReader body, rt::Sender<ChunkItem> chunks,
                                       std::string error_prefix);

// The stream a caller holds: the format fixed when it was made, and the
// receiving end of the chunk queue until events() or close() takes it.
class HttpChunkStream : public SynthesisStream {
 public:
  // `home`: the executor of the body's pump (see SynthesisStream::home).
  HttpChunkStream(const TtsCapabilities& capabilities, stt::AudioFormat format,
                  stt::EventStream<AudioChunk> chunks, rt::Executor home)
      : capabilities_(&capabilities), format_(format), home_(std::move(home)), chunks_(std::move(chunks)) {}

  const TtsCapabilities& capabilities() const override { return *capabilities_; }
  stt::AudioFormat format() const override { return format_; }
  // The first call hands the queue out; every later call gives a stream that
  // ends at once.
  stt::EventStream<AudioChunk> events() override;
  // Drops the queue's receiving end unless events() took it; always succeeds.
  boost::asio::awaitable<Result<void>> close() override;
  rt::Executor home() const override { return home_; }

 protected:
  // Starts the pump as a task of its own on the HTTP client's strand, where
  // the pieces are handed over; returns that executor (the stream's home).
  static rt::Executor spawn_pump(stt::HttpBodyReader body, rt::Sender<ChunkItem> chunks, std::string error_prefix);

 private:
  const TtsCapabilities* capabilities_;
  stt::AudioFormat format_;
  rt::Executor home_;
  std::mutex mutex_;
  std::optional<stt::EventStream<AudioChunk>> chunks_;  // guarded by mutex_
};

}  // namespace velto::tts

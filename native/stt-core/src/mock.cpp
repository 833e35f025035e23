/*
 * Implements a speech-to-text backend that transcribes nothing. transcribe measures the input: a
 * file by its size in metadata, bytes by their count, and PCM by sample count and duration. It
 * then returns one segment carrying a fixed or generated text. open_stream gives a
 * MockStreamingSession that posts a Partial event for each pushed chunk and one Final on finish,
 * and close ends its event stream. Events go through a queue: the session holds the sender, and
 * events() hands out copies of the receiving stream. The capability record is one static built as
 * the library loads.
 */
#include "velto/stt-core/mock.hpp"

#include "velto/runtime/runtime.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <optional>

namespace velto::stt {

namespace {

// For PCM the count is samples, yet the text still says "bytes": 32000 samples give "mock
// transcript (32000 bytes)".
std::string default_text(std::uint64_t bytes) {
  return "mock transcript (" + std::to_string(bytes) + " bytes)";
}

// Seconds to whole milliseconds, truncated toward zero and kept in the u32 range.
std::uint32_t to_ms(float secs) {
  float ms = secs * 1000.0f;
  // The negated test catches zero, negatives and NaN alike, all giving 0 ms.
  if (!(ms > 0.0f)) return 0;
  // 4294967295 is not exact as a float; it rounds to 4294967296, so any value at or past that
  // saturates instead of overflowing the cast. For example, 0.5 s gives 500.0f and then 500.
  if (ms >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(ms);
}

// Files and encoded bytes are not decoded, so they get a fixed 0.5 s; only PCM has a computed
// duration.
struct Measure {
  std::uint64_t count;
  float secs;
};

boost::asio::awaitable<Result<Measure>> measure(const AudioInput& input) {
  if (const auto* file = std::get_if<AudioFile>(&input)) {
    // Only the size from the metadata: the file is not read. (The call is a
    // named local: GCC 12 mishandles class temporaries in co_await expressions.)
    auto stat_size = [path = file->path]() -> Result<std::uint64_t> {
      // Runs on the blocking pool through run_blocking. errno is read in the same lambda, right
      // after the failing stat.
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0)
        return std::unexpected(SttError::io(std::error_code(errno, std::system_category())));
      return static_cast<std::uint64_t>(st.st_size);
    };
    // The error is kept here and returned after the try block.
    std::optional<SttError> failure;
    try {
      auto size = co_await rt::run_blocking(std::move(stat_size));
      if (!size) co_return std::unexpected(size.error());
      co_return Measure{*size, 0.5f};
    } catch (const std::exception& e) {
      // A cancellation is rethrown so that it reaches the caller as cancellation, not as an error
      // result.
      if (rt::is_cancellation(std::current_exception())) throw;  // the caller gave up
      failure = SttError::background_task_failed(e);  // no thread or no memory for it
    }
    co_return std::unexpected(std::move(*failure));
  }
  if (const auto* bytes = std::get_if<AudioBytes>(&input)) co_return Measure{bytes->data.size(), 0.5f};
  // Any input that is neither a file nor bytes is taken to be PCM; std::get throws if it is not.
  const auto& pcm = std::get<AudioPcm>(input);
  float secs = 0.0f;
  // A zero rate or zero channel count gives 0 s instead of a division by zero. For example, 32000
  // samples at 16000 Hz with 2 channels gives 32000 / 32000 = 1.0 s.
  if (pcm.sample_rate != 0 && pcm.channels != 0)
    secs = static_cast<float>(pcm.samples.size()) /
           (static_cast<float>(pcm.sample_rate) * static_cast<float>(pcm.channels));
  co_return Measure{pcm.samples.size(), secs};
}

}  // namespace

// A function-local static: it is built once with thread-safe initialisation, and every caller gets
// the same record.
const SttCapabilities& MockSpeechToText::mock_capabilities() {
  static const SttCapabilities caps{
      .batch = true,
      .streaming_push = true,
      .realtime_microphone = true,
      .diarization = DiarizationSupport::speaker_count,
      .word_timestamps = true,
      .utterance_timestamps = true,
      .language_detection = true,
      .languages = LanguageSupport::every(),
      .punctuation = true,
      .profanity_filter = false,
      .max_audio_secs = std::nullopt,
      .max_concurrent_streams = 8,
      .real_time_factor = 0.0f,
      .requires_network = false,
      .supported_audio_formats = {AudioFormat::encoded(AudioKind::wav),
                                  AudioFormat::encoded(AudioKind::mp3),
                                  AudioFormat::encoded(AudioKind::flac),
                                  AudioFormat::encoded(AudioKind::ogg)},
      .min_chunk_ms = 20,
      .partial_results = true,
      .redaction = false,
      .vad_endpointing = true,
      .custom_vocabulary = false,
      .cost_per_audio_min_usd = 0.0f,
  };
  return caps;
}

namespace {
// Built as the library loads: no thread is ever inside its first build
// when the process forks.
[[maybe_unused]] const auto& g_capabilities_at_load = MockSpeechToText::mock_capabilities();
}  // namespace

boost::asio::awaitable<Result<Transcript>> MockSpeechToText::transcribe(
    AudioInput input, TranscribeOptions options) const {
  // Failures from measuring (file I/O, a failed background task) are returned unchanged.
  auto measured = co_await measure(input);
  if (!measured) co_return std::unexpected(std::move(measured.error()));
  // text_ wins when it is set; otherwise the text is made from the measured count.
  std::string text = text_ ? *text_ : default_text(measured->count);
  Transcript out;
  Segment segment;
  segment.text = text;
  // start_ms keeps its default of 0; end_ms is the duration truncated to milliseconds.
  segment.end_ms = to_ms(measured->secs);
  out.segments.push_back(std::move(segment));
  out.text = std::move(text);
  // A language in the request wins over the backend's default language_.
  out.language = options.language ? std::move(options.language) : language_;
  out.duration_secs = measured->secs;
  out.backend = backend_kind();
  out.model_id = "mock-stt-1";
  co_return out;
}

boost::asio::awaitable<Result<std::unique_ptr<StreamingSession>>> MockSpeechToText::open_stream(
    StreamOptions) const {
  // No audio is measured for a stream, so without text_ the Final text is "mock transcript (0
  // bytes)".
  co_return std::make_unique<MockStreamingSession>(text_ ? *text_ : default_text(0));
}

// Delegates with a new sender and stream pair from event_queue.
MockStreamingSession::MockStreamingSession(std::string base_text)
    : MockStreamingSession(std::move(base_text), event_queue<StreamEvent>()) {}

MockStreamingSession::MockStreamingSession(
    std::string base_text, std::pair<rt::Sender<Item>, EventStream<StreamEvent>> queue)
    : base_text_(std::move(base_text)),
      sender_(std::move(queue.first)),
      events_(std::move(queue.second)) {}

// A refused send (after close) is dropped: the event goes nowhere.
boost::asio::awaitable<Result<void>> MockStreamingSession::push_audio(SharedBytes chunk) {
  // The total runs across pushes: 100 bytes and then 50 give "(partial 100)" and then "(partial
  // 150)".
  total_bytes_ += chunk.size();
  StreamEvent::Partial partial;
  partial.text = "(partial " + std::to_string(total_bytes_) + ")";
  (void)sender_.try_send(StreamEvent{std::move(partial)});
  co_return Result<void>();
}

boost::asio::awaitable<Result<void>> MockStreamingSession::finish() {
  // finished_ makes a second finish send no second Final.
  if (!finished_) {
    finished_ = true;
    Segment segment;
    segment.text = base_text_;
    segment.confidence = 1.0f;
    (void)sender_.try_send(StreamEvent{StreamEvent::Final{std::move(segment)}});
  }
  co_return Result<void>();
}

boost::asio::awaitable<Result<void>> MockStreamingSession::close() {
  // Closing the sender lets readers drain the queued events and then see the end. A later push is
  // refused by try_send and dropped, yet still returns success.
  sender_.close();
  co_return Result<void>();
}

// Returns a copy; all copies read from one queue, so each event goes to only one of them.
EventStream<StreamEvent> MockStreamingSession::events() { return events_; }

}  // namespace velto::stt

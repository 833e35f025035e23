#pragma once
// A synthesis backend that needs no service: silence whose length follows the
// text, streamed in tenth-of-a-second chunks, and a scripted realtime session.
#include "velto/tts-core/text_to_speech.hpp"

#include <span>

namespace velto::tts {

// Each float as its 4-byte little-endian IEEE 754 pattern, in order.
std::vector<std::uint8_t> pcm_f32_to_bytes(std::span<const float> samples);

class MockTextToSpeech final : public TextToSpeech {
 public:
  MockTextToSpeech(std::uint32_t sample_rate, std::uint32_t extra_ms)
      : sample_rate_(sample_rate), extra_ms_(extra_ms) {}

  static const TtsCapabilities& mock_capabilities();

  // Samples of silence for the request: max(chars / 80, 0.1) + extra_ms / 1000
  // seconds at the sample rate, truncated.
  std::uint64_t silence_samples(const SynthesisRequest& request) const;

  const TtsCapabilities& capabilities() const override { return mock_capabilities(); }
  TtsBackendKind backend_kind() const override { return TtsBackendKind::custom("mock"); }
  stt::TransportKind transport_kind() const override { return stt::TransportKind::local_model; }
  boost::asio::awaitable<Result<AudioOutput>> synthesize(SynthesisRequest request) const override;
  // Every chunk is queued before the stream is returned. Chunks hold a tenth of a
  // second, and at least one sample even below 10 Hz.
  boost::asio::awaitable<Result<std::unique_ptr<SynthesisStream>>> synthesize_stream(
      SynthesisRequest request) const override;
  boost::asio::awaitable<Result<std::unique_ptr<RealtimeSession>>> open_realtime(
      RealtimeOptions options) const override;

 private:
  std::uint32_t sample_rate_;
  std::uint32_t extra_ms_;
};

class MockSynthesisStream final : public SynthesisStream {
 public:
  MockSynthesisStream(stt::AudioFormat format, stt::EventStream<AudioChunk> chunks)
      : format_(format), chunks_(std::move(chunks)) {}

  const TtsCapabilities& capabilities() const override {
    return MockTextToSpeech::mock_capabilities();
  }
  stt::AudioFormat format() const override { return format_; }
  stt::EventStream<AudioChunk> events() override { return chunks_; }
  // Drops the unread chunks; every stream of it ends at once.
  boost::asio::awaitable<Result<void>> close() override;

 private:
  stt::AudioFormat format_;
  stt::EventStream<AudioChunk> chunks_;
};

class MockRealtimeSession final : public RealtimeSession {
 public:
  explicit MockRealtimeSession(std::uint32_t sample_rate);

  const TtsCapabilities& capabilities() const override {
    return MockTextToSpeech::mock_capabilities();
  }
  // Answers with the text (final), a quarter second of silence, then done.
  boost::asio::awaitable<Result<void>> push_text(std::string_view text) override;
  // Queues an interim inbound transcript "(mock transcript)".
  boost::asio::awaitable<Result<void>> push_audio(stt::SharedBytes chunk) override;
  boost::asio::awaitable<Result<void>> commit_input() override;
  boost::asio::awaitable<Result<void>> interrupt() override;
  // Ends the event queue for good; later operations succeed but go nowhere.
  boost::asio::awaitable<Result<void>> close() override;
  stt::EventStream<RealtimeEvent> events() override { return events_; }

 private:
  using Item = stt::EventItem<RealtimeEvent>;
  MockRealtimeSession(std::uint32_t sample_rate,
                      std::pair<rt::Sender<Item>, stt::EventStream<RealtimeEvent>> queue);
  void queue(RealtimeEvent event);

  std::uint32_t sample_rate_;
  rt::Sender<Item> sender_;
  stt::EventStream<RealtimeEvent> events_;
};

}  // namespace velto::tts

/*
 * A mock text-to-speech backend that produces silence sized to the request's text. synthesize
 * returns float samples that are all zero, synthesize_stream fills a queue in advance with byte
 * chunks of that silence, and a realtime session answers each operation by queuing fixed events.
 * Both synthesis calls take their sample count from silence_samples. The stream and realtime audio
 * go through pcm_f32_to_bytes as mono 32-bit float PCM, and the capability record is one static
 * built when the library loads.
 */
#include "velto/tts-core/mock.hpp"

#include <algorithm>
#include <bit>
#include <limits>

namespace velto::tts {

// Each float is written as its four bytes, least significant first, whatever the host's byte
// order, so n samples give 4 × n bytes.
std::vector<std::uint8_t> pcm_f32_to_bytes(std::span<const float> samples) {
  std::vector<std::uint8_t> out(samples.size() * 4);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    auto bits = std::bit_cast<std::uint32_t>(samples[i]);
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
  return out;
}

namespace {

stt::AudioFormat mono_f32(std::uint32_t sample_rate) {
  return stt::AudioFormat::pcm(sample_rate, 1, stt::SampleFormat::f32);
}

AudioChunk chunk(stt::SharedBytes bytes, std::uint64_t seq, bool is_final) {
  AudioChunk out;
  out.bytes = std::move(bytes);
  out.seq = seq;
  out.is_final = is_final;
  return out;
}

// Zero samples, as bytes: the silence of `count` samples.
stt::SharedBytes silence_bytes(std::uint64_t count) {
  // Zero floats are all-zero bytes, so `count` samples become 4 × count zero bytes.
  return stt::SharedBytes(pcm_f32_to_bytes(std::vector<float>(count, 0.0f)));
}

}  // namespace

const TtsCapabilities& MockTextToSpeech::mock_capabilities() {
  using stt::AudioFormat;
  using stt::AudioKind;
  // Function-local static: built once, after which the same reference is returned to every caller.
  static const TtsCapabilities caps{
      .plain_tts = true,
      .voicegen_from_text = true,
      .voice_cloning = {VoiceCloning::Kind::zero_shot, 3.0f},
      .dialogue_multispeaker = 5,
      .sound_effects = true,
      .realtime_bidirectional = true,
      .streaming_output = true,
      .voice_library = {VoiceLibrary::Kind::static_list,
                        {{"alpha", "Alpha", "en", VoiceGender::female},
                         {"beta", "Beta", "en", VoiceGender::male}}},
      .max_concurrent_streams = 8,
      .languages = stt::LanguageSupport::every(),
      .style_control = true,
      .ssml = false,
      .prosody_control = true,
      .word_timestamps = true,
      .max_chars_per_request = std::nullopt,
      .real_time_factor = 0.0f,
      .typical_ttfb_ms = 0,
      .requires_network = false,
      .supported_output_formats = {AudioFormat::encoded(AudioKind::wav),
                                   AudioFormat::encoded(AudioKind::mp3),
                                   AudioFormat::encoded(AudioKind::opus)},
      .partial_results = true,
      .cost_per_1k_chars_usd = 0.0f,
      .cost_per_audio_min_usd = 0.0f,
  };
  return caps;
}

namespace {
// Built as the library loads: no thread is ever inside its first build
// when the process forks.
[[maybe_unused]] const auto& g_capabilities_at_load = MockTextToSpeech::mock_capabilities();
}  // namespace

std::uint64_t MockTextToSpeech::silence_samples(const SynthesisRequest& request) const {
  float chars = static_cast<float>(char_count(request));
  // A request takes 1/80 s per character, at least 0.1 s, plus extra_ms_; for example, 400
  // characters at 24000 Hz with no extra give 5 s, which is 120000 samples.
  float secs = std::max(chars / 80.0f, 0.1f) + static_cast<float>(extra_ms_) / 1000.0f;
  float n = secs * static_cast<float>(sample_rate_);
  // The negated comparison also catches NaN, so a NaN or non-positive product gives zero samples.
  if (!(n > 0.0f)) return 0;
  // A product at or above 2^64 would overflow the conversion, so it is clamped to the largest
  // count.
  if (n >= 18446744073709551615.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(n);
}

boost::asio::awaitable<Result<AudioOutput>> MockTextToSpeech::synthesize(
    SynthesisRequest request) const {
  auto n = silence_samples(request);
  AudioOutput out;
  // A sample_rate_ of zero gives no samples, and the guard on duration_secs below avoids dividing
  // by it.
  out.samples.assign(n, 0.0f);
  out.sample_rate = sample_rate_;
  out.channels = 1;
  out.format = mono_f32(sample_rate_);
  out.duration_secs =
      sample_rate_ == 0 ? 0.0f : static_cast<float>(n) / static_cast<float>(sample_rate_);
  out.characters_processed = char_count(request);
  out.backend = backend_kind();
  out.model_id = "mock-tts-1";
  // Only a library voice in a speech request names the voice used; other requests do not set it.
  if (const auto* speech = std::get_if<SynthesisRequest::Speech>(&request.value))
    if (const auto* library = std::get_if<VoiceRef::Library>(&speech->voice.value))
      out.voice_id_used = library->id;
  out.cost_usd = 0.0f;
  co_return out;
}

boost::asio::awaitable<Result<std::unique_ptr<SynthesisStream>>>
MockTextToSpeech::synthesize_stream(SynthesisRequest request) const {
  auto n = silence_samples(request);
  // A tenth of a second per chunk; at rates below 10 Hz that would be no
  // samples and the stream would never end, so a chunk holds at least one.
  std::uint64_t k = std::max<std::uint64_t>(1, sample_rate_ / 10);
  auto [tx, chunks] = stt::event_queue<AudioChunk>();
  // Even with no samples, one empty final chunk is queued so a reader still sees an end.
  if (n == 0) {
    (void)tx.try_send(chunk({}, 0, true));
  } else {
    std::uint64_t seq = 0;
    // For example, n = 5000 and k = 2400 give chunks of 2400, 2400 and 200 samples with seq 0 to
    // 2, and only the last is final, because 4800 + 2400 ≥ 5000.
    for (std::uint64_t start = 0; start < n; start += k, ++seq) {
      std::uint64_t end = std::min(n, start + k);
      (void)tx.try_send(chunk(silence_bytes(end - start), seq, start + k >= n));
    }
  }
  co_return std::make_unique<MockSynthesisStream>(mono_f32(sample_rate_), std::move(chunks));
}

boost::asio::awaitable<Result<std::unique_ptr<RealtimeSession>>> MockTextToSpeech::open_realtime(
    RealtimeOptions) const {
  co_return std::make_unique<MockRealtimeSession>(sample_rate_);
}

// Closes the chunk queue and always succeeds.
boost::asio::awaitable<Result<void>> MockSynthesisStream::close() {
  chunks_.close();
  co_return Result<void>();
}

// Delegates so that the sender and the event stream both come from one queue.
MockRealtimeSession::MockRealtimeSession(std::uint32_t sample_rate)
    : MockRealtimeSession(sample_rate, stt::event_queue<RealtimeEvent>()) {}

MockRealtimeSession::MockRealtimeSession(
    std::uint32_t sample_rate, std::pair<rt::Sender<Item>, stt::EventStream<RealtimeEvent>> queue)
    : sample_rate_(sample_rate), sender_(std::move(queue.first)), events_(std::move(queue.second)) {}

// After close the send is refused and the event dropped.
void MockRealtimeSession::queue(RealtimeEvent event) { (void)sender_.try_send(std::move(event)); }

boost::asio::awaitable<Result<void>> MockRealtimeSession::push_text(std::string_view text) {
  queue({RealtimeEvent::OutboundText{std::string(text), true}});
  // Each text turn is answered with the outbound text, a quarter second of silence as one final
  // chunk numbered 0, and Done, in that order.
  queue({RealtimeEvent::AudioOut{chunk(silence_bytes(sample_rate_ / 4), 0, true)}});
  queue({RealtimeEvent::Done{}});
  co_return Result<void>();
}

boost::asio::awaitable<Result<void>> MockRealtimeSession::push_audio(stt::SharedBytes) {
  // Every audio chunk, whatever it holds, adds one non-final placeholder transcript.
  queue({RealtimeEvent::InboundTranscript{"(mock transcript)", false}});
  co_return Result<void>();
}

boost::asio::awaitable<Result<void>> MockRealtimeSession::commit_input() {
  queue({RealtimeEvent::UserSpeechEnded{}});
  co_return Result<void>();
}

boost::asio::awaitable<Result<void>> MockRealtimeSession::interrupt() {
  queue({RealtimeEvent::BargeIn{}});
  co_return Result<void>();
}

boost::asio::awaitable<Result<void>> MockRealtimeSession::close() {
  // Once the sender is closed, later queue() calls drop their events.
  sender_.close();
  co_return Result<void>();
}

}  // namespace velto::tts

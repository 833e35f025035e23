#pragma once
// A speech-to-text backend that needs no service and answers deterministically.
#include "velto/stt-core/speech_to_text.hpp"

#include <optional>
#include <string>

namespace velto::stt {

// Transcribes anything as `text` (or "mock transcript ({n} bytes)"), in the
// requested language or `language`. Its sessions queue one partial per pushed
// chunk and one final on finish.
class MockSpeechToText final : public SpeechToText {
 public:
  MockSpeechToText(std::optional<std::string> text, std::optional<std::string> language)
      : text_(std::move(text)), language_(std::move(language)) {}

  static const SttCapabilities& mock_capabilities();

  const SttCapabilities& capabilities() const override { return mock_capabilities(); }
  SttBackendKind backend_kind() const override { return SttBackendKind::custom("mock"); }
  TransportKind transport_kind() const override { return TransportKind::local_model; }
  boost::asio::awaitable<Result<Transcript>> transcribe(AudioInput input,
                                                        TranscribeOptions options) const override;
  boost::asio::awaitable<Result<std::unique_ptr<StreamingSession>>> open_stream(
      StreamOptions options) const override;

 private:
  std::optional<std::string> text_;
  std::optional<std::string> language_;
};

class MockStreamingSession final : public StreamingSession {
 public:
  explicit MockStreamingSession(std::string base_text);

  const SttCapabilities& capabilities() const override {
    return MockSpeechToText::mock_capabilities();
  }
  boost::asio::awaitable<Result<void>> push_audio(SharedBytes chunk) override;
  boost::asio::awaitable<Result<void>> finish() override;
  // Ends the event queue for good; later pushes still succeed but go nowhere.
  boost::asio::awaitable<Result<void>> close() override;
  // A new stream over the session's one queue at every call.
  EventStream<StreamEvent> events() override;

 private:
  using Item = EventItem<StreamEvent>;

  MockStreamingSession(std::string base_text,
                       std::pair<rt::Sender<Item>, EventStream<StreamEvent>> queue);

  std::string base_text_;
  std::uint64_t total_bytes_ = 0;
  bool finished_ = false;
  rt::Sender<Item> sender_;
  EventStream<StreamEvent> events_;
};

}  // namespace velto::stt

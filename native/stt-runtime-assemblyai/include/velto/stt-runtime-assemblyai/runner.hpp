#pragma once
// The AssemblyAI backend: batch jobs (upload, transcript job, polling).
#include <string>

#include "velto/json/json.hpp"
#include "velto/stt-core/speech_to_text.hpp"
#include "velto/stt-remote-core/ws.hpp"
#include "velto/stt-runtime-assemblyai/config.hpp"
#include "velto/stt-runtime-assemblyai/wire.hpp"

namespace velto::stt {

class AssemblyAiRunner final : public SpeechToText {
 public:
  AssemblyAiRunner(AssemblyAiConfig config, HttpClient client)
      : config_(std::move(config)), client_(std::move(client)) {}
  // Builds the HTTP client from the configuration's timeouts.
  static Result<AssemblyAiRunner> create(AssemblyAiConfig config);

  static const SttCapabilities& static_capabilities();

  // The key itself (no scheme word), resolved now from what the call read
  // of the environment.
  boost::asio::awaitable<Result<SecretText>> auth_header(CallEnv env) const;

  const SttCapabilities& capabilities() const override { return static_capabilities(); }
  SttBackendKind backend_kind() const override { return SttBackendKind::Named::assemblyai; }
  TransportKind transport_kind() const override { return TransportKind::hybrid; }
  CallEnv read_environment() const override { return config_.api_key.read_environment(); }
  boost::asio::awaitable<Result<Transcript>> transcribe(AudioInput input,
                                                        TranscribeOptions options) const override {
    return transcribe(std::move(input), std::move(options), read_environment());
  }
  boost::asio::awaitable<Result<Transcript>> transcribe(AudioInput input, TranscribeOptions options,
                                                        CallEnv env) const override;
  // A live session over the streaming endpoint (the key in "Authorization").
  boost::asio::awaitable<Result<std::unique_ptr<StreamingSession>>> open_stream(
      StreamOptions options) const override {
    return open_stream(std::move(options), read_environment());
  }
  boost::asio::awaitable<Result<std::unique_ptr<StreamingSession>>> open_stream(StreamOptions options,
                                                                                CallEnv env) const override;

  const AssemblyAiConfig& config() const { return config_; }

 private:
  AssemblyAiConfig config_;
  HttpClient client_;
};

namespace assemblyai {
// The compact JSON body of the transcript job, members in their fixed order.
std::string transcript_request(const AssemblyAiConfig& config, const TranscribeOptions& options,
                               std::string_view upload_url);
// The speaker number of a label: its first character, A (or a) as 0.
std::uint8_t speaker_number(std::string_view label);
Word word_from(AssemblyWord word);
Transcript into_transcript(TranscriptResult result);

// The query pairs of a live connection, in order; formats whose bytes cannot
// be announced fail with SttError::UnsupportedFormat.
Result<std::vector<std::pair<std::string, std::string>>> stream_query(const AssemblyAiConfig& config,
                                                                      const StreamOptions& options);
// The events of one text message of the live protocol; a Termination stops reading.
ws::Mapped map_streaming_message(std::string_view text);
}  // namespace assemblyai

}  // namespace velto::stt

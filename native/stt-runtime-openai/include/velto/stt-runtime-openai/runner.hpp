#pragma once
// The OpenAI transcription backend: one multipart upload per call.
#include <filesystem>
#include <string>
#include <vector>

#include "velto/stt-core/speech_to_text.hpp"
#include "velto/stt-runtime-openai/config.hpp"
#include "velto/stt-runtime-openai/wire.hpp"

namespace velto::stt {

class OpenAiSttRunner final : public SpeechToText {
 public:
  OpenAiSttRunner(OpenAiSttConfig config, HttpClient client)
      : config_(std::move(config)), client_(std::move(client)) {}
  // Builds the HTTP client from the configuration's timeouts.
  static Result<OpenAiSttRunner> create(OpenAiSttConfig config);

  static const SttCapabilities& static_capabilities();

  const SttCapabilities& capabilities() const override { return static_capabilities(); }
  SttBackendKind backend_kind() const override { return SttBackendKind::Named::openai; }
  TransportKind transport_kind() const override { return TransportKind::rest; }
  CallEnv read_environment() const override { return config_.api_key.read_environment(); }
  boost::asio::awaitable<Result<Transcript>> transcribe(AudioInput input,
                                                        TranscribeOptions options) const override {
    return transcribe(std::move(input), std::move(options), read_environment());
  }
  boost::asio::awaitable<Result<Transcript>> transcribe(AudioInput input, TranscribeOptions options,
                                                        CallEnv env) const override;
  boost::asio::awaitable<Result<std::unique_ptr<StreamingSession>>> open_stream(
      StreamOptions options) const override;

  const OpenAiSttConfig& config() const { return config_; }

 private:
  OpenAiSttConfig config_;
  HttpClient client_;
};

namespace openai {
// The format of an audio file from its name (kind only).
AudioFormat format_for_path(const std::filesystem::path& path);
// The form fields after the file part, in order (name, value).
std::vector<std::pair<std::string, std::string>> form_fields(const OpenAiSttConfig& config,
                                                             const TranscribeOptions& options,
                                                             const std::string& model);
// The transcript of a reply; `model` is the model that was sent.
Transcript into_transcript(VerboseTranscription reply, std::string model);
}  // namespace openai

}  // namespace velto::stt

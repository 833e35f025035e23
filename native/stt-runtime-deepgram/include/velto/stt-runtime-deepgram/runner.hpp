#pragma once
// The Deepgram backend: one-request transcription through REST `listen`.
#include <string>
#include <utility>
#include <vector>

#include "velto/stt-core/speech_to_text.hpp"
#include "velto/stt-remote-core/ws.hpp"
#include "velto/stt-runtime-deepgram/config.hpp"
#include "velto/stt-runtime-deepgram/wire.hpp"

namespace velto::stt {

class DeepgramRunner final : public SpeechToText {
 public:
  DeepgramRunner(DeepgramConfig config, HttpClient client)
      : config_(std::move(config)), client_(std::move(client)) {}
  // Builds the HTTP client from the configuration's timeouts.
  static Result<DeepgramRunner> create(DeepgramConfig config);

  static const SttCapabilities& static_capabilities();

  // "Token <key>", resolved now from what the call read of the environment
  // (a key file on the pool for blocking work).
  boost::asio::awaitable<Result<SecretText>> auth_header(CallEnv env) const;

  const SttCapabilities& capabilities() const override { return static_capabilities(); }
  SttBackendKind backend_kind() const override { return SttBackendKind::Named::deepgram; }
  TransportKind transport_kind() const override { return TransportKind::hybrid; }
  CallEnv read_environment() const override { return config_.api_key.read_environment(); }
  boost::asio::awaitable<Result<Transcript>> transcribe(AudioInput input,
                                                        TranscribeOptions options) const override {
    return transcribe(std::move(input), std::move(options), read_environment());
  }
  boost::asio::awaitable<Result<Transcript>> transcribe(AudioInput input, TranscribeOptions options,
                                                        CallEnv env) const override;
  // A live stream over the streaming endpoint ("Token <key>" in "Authorization").
  boost::asio::awaitable<Result<std::unique_ptr<StreamingSession>>> open_stream(
      StreamOptions options) const override {
    return open_stream(std::move(options), read_environment());
  }
  boost::asio::awaitable<Result<std::unique_ptr<StreamingSession>>> open_stream(StreamOptions options,
                                                                                CallEnv env) const override;

  const DeepgramConfig& config() const { return config_; }

 private:
  DeepgramConfig config_;
  HttpClient client_;
};

namespace deepgram {
// The query pairs of a `listen` request, in order.
std::vector<std::pair<std::string, std::string>> listen_query(const DeepgramConfig& config,
                                                              const TranscribeOptions& options);
// The body's media type for a file, from its extension.
std::string_view media_type_for_path(const std::filesystem::path& path);
// The transcript of a reply; `model` is the model that was asked for.
Transcript into_transcript(ListenResponse reply, std::string model);

// The query pairs of a live connection, in order; 32-bit float PCM fails with
// SttError::UnsupportedFormat.
Result<std::vector<std::pair<std::string, std::string>>> stream_query(const DeepgramConfig& config,
                                                                      const StreamOptions& options);
// The events of one text frame of the live stream.
ws::Mapped map_ws_message(std::string_view text);
}  // namespace deepgram

}  // namespace velto::stt

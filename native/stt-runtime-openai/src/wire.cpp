/*
 * Parses successful transcription replies and extracts the message of a rejected request, trying
 * the wrapped error shape before the bare one.
 */
#include "velto/stt-runtime-openai/wire.hpp"

namespace velto::stt::openai {

std::expected<VerboseTranscription, json::Error> read_verbose_transcription(std::string_view body) {
  return json::read<VerboseTranscription>(body);
}

std::optional<std::string> api_error_message(std::string_view body) {
  if (auto wrapped = json::read<WrappedApiError>(body)) return std::move(wrapped->error.message);
  if (auto bare = json::read<ApiErrorBody>(body)) return std::move(bare->message);
  return std::nullopt;
}

}  // namespace velto::stt::openai

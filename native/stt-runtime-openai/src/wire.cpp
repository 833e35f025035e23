#include "velto/stt-runtime-openai/wire.hpp"

namespace velto::stt::openai {

std::optional<std::string> api_error_message(std::string_view body) {
  if (auto wrapped = json::read<WrappedApiError>(body)) return std::move(wrapped->error.message);
  if (auto bare = json::read<ApiErrorBody>(body)) return std::move(bare->message);
  return std::nullopt;
}

}  // namespace velto::stt::openai

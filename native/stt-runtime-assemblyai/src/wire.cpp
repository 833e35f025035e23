/*
 * Thin wrappers that parse a whole REST body or one WebSocket text frame into the matching
 * AssemblyAI record through json::read, passing back its json::Error on malformed or mismatched
 * input.
 */
#include "velto/stt-runtime-assemblyai/wire.hpp"

namespace velto::stt::assemblyai {

std::expected<UploadResponse, json::Error> read_upload_response(std::string_view body) {
  return json::read<UploadResponse>(body);
}

std::expected<TranscriptStub, json::Error> read_transcript_stub(std::string_view body) {
  return json::read<TranscriptStub>(body);
}

std::expected<TranscriptResult, json::Error> read_transcript_result(std::string_view body) {
  return json::read<TranscriptResult>(body);
}

std::expected<StreamingMessage, json::Error> read_streaming_message(std::string_view text) {
  return json::read<StreamingMessage>(text);
}

}  // namespace velto::stt::assemblyai

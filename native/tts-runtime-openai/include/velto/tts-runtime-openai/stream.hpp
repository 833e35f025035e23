#pragma once
// The streamed reply of the OpenAI speech endpoint.
#include "velto/tts-core/http_stream.hpp"
#include "velto/tts-core/tables.hpp"

namespace velto::tts {

class OpenAiSynthesisStream final : public HttpChunkStream {
 public:
  OpenAiSynthesisStream(stt::AudioFormat format, stt::EventStream<AudioChunk> chunks, rt::Executor home)
      : HttpChunkStream(openai_speech_capabilities(), format, std::move(chunks), std::move(home)) {}

  // Starts the body pump; a failing body ends with "openai stream: {}".
  static void spawn(stt::HttpBodyReader body, rt::Sender<ChunkItem> chunks) {
    spawn_pump(std::move(body), std::move(chunks), "openai stream: ");
  }
};

}  // namespace velto::tts

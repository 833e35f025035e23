#pragma once
// The streamed reply of the OpenAI speech endpoint.
#include "velto/tts-core/http_stream.hpp"
#include "velto/tts-runtime-openai/capabilities.hpp"

namespace velto::tts {

class OpenAiSynthesisStream final : public HttpChunkStream {
 public:
  OpenAiSynthesisStream(stt::AudioFormat format, stt::EventStream<AudioChunk> chunks, rt::Executor home)
      : HttpChunkStream(openai_speech_capabilities(), format, std::move(chunks), std::move(home)) {}

  // Starts the body pump and returns where it runs; a failing body ends with "openai stream: {}".
  static rt::Executor spawn(stt::HttpBodyReader body, rt::Sender<ChunkItem> chunks) {
    return spawn_pump(std::move(body), std::move(chunks), "openai stream: ");
  }
};

}  // namespace velto::tts

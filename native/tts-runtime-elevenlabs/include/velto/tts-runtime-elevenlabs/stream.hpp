#pragma once
// The streamed reply of the ElevenLabs speech endpoint.
#include "velto/tts-core/http_stream.hpp"
#include "velto/tts-runtime-elevenlabs/capabilities.hpp"

namespace velto::tts {

class ElevenLabsHttpStream final : public HttpChunkStream {
 public:
  ElevenLabsHttpStream(stt::AudioFormat format, stt::EventStream<AudioChunk> chunks, rt::Executor home)
      : HttpChunkStream(elevenlabs_capabilities(), format, std::move(chunks), std::move(home)) {}

  // Starts the body pump and returns where it runs; a failing body ends with "elevenlabs stream: {}".
  static rt::Executor spawn(stt::HttpBodyReader body, rt::Sender<ChunkItem> chunks) {
    return spawn_pump(std::move(body), std::move(chunks), "elevenlabs stream: ");
  }
};

}  // namespace velto::tts

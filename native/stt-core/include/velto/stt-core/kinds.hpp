#pragma once
// Which service a speech-to-text backend speaks to, and how it reaches it.
#include <string>
#include <string_view>

namespace velto::stt {

class SttBackendKind {
 public:
  enum class Named { openai, deepgram, assemblyai, whisper_local, custom };

  constexpr SttBackendKind(Named named) : named_(named) {}
  // A kind of its own, e.g. "mock"; never equal to a named kind even with the same text.
  static SttBackendKind custom(std::string text) { return SttBackendKind(std::move(text)); }

  Named named() const { return named_; }
  std::string_view text() const;

  friend bool operator==(const SttBackendKind&, const SttBackendKind&) = default;

 private:
  explicit SttBackendKind(std::string text) : named_(Named::custom), custom_(std::move(text)) {}
  Named named_;
  std::string custom_;
};

enum class TransportKind { rest, websocket, local_model, hybrid };

std::string_view to_string(TransportKind kind);

}  // namespace velto::stt

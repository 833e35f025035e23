#pragma once
// Which service a text-to-speech or realtime backend speaks to.
#include <string>
#include <string_view>

namespace velto::tts {

class TtsBackendKind {
 public:
  enum class Named {
    elevenlabs, openai, openai_realtime, gemini_live, moss_tts, piper, kokoro, xtts_v2, custom
  };

  constexpr TtsBackendKind(Named named) : named_(named) {}
  // A kind of its own, e.g. "mock"; never equal to a named kind even with the same text.
  static TtsBackendKind custom(std::string text) { return TtsBackendKind(std::move(text)); }

  Named named() const { return named_; }
  std::string_view text() const;

  friend bool operator==(const TtsBackendKind&, const TtsBackendKind&) = default;

 private:
  explicit TtsBackendKind(std::string text) : named_(Named::custom), custom_(std::move(text)) {}
  Named named_;
  std::string custom_;
};

}  // namespace velto::tts

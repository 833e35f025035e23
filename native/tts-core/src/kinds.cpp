/*
 * Gives each backend kind its name as text: the fixed spelling of a named kind, or the stored
 * custom name for a custom one.
 */
#include "velto/tts-core/kinds.hpp"

namespace velto::tts {

std::string_view TtsBackendKind::text() const {
  switch (named_) {
    case Named::elevenlabs: return "elevenlabs";
    case Named::openai: return "openai";
    case Named::openai_realtime: return "openai_realtime";
    case Named::gemini_live: return "gemini_live";
    case Named::moss_tts: return "moss_tts";
    case Named::piper: return "piper";
    case Named::kokoro: return "kokoro";
    case Named::xtts_v2: return "xtts_v2";
    case Named::custom: return custom_;
  }
  // Reached only for a value outside the enumerators; it falls back to the custom name.
  return custom_;
}

}  // namespace velto::tts

/*
 * Gives the text names of backend kinds and transport kinds; a custom backend kind answers with
 * its own text.
 */
#include "velto/stt-core/kinds.hpp"

namespace velto::stt {

std::string_view SttBackendKind::text() const {
  switch (named_) {
    case Named::openai: return "openai";
    case Named::deepgram: return "deepgram";
    case Named::assemblyai: return "assemblyai";
    case Named::whisper_local: return "whisper_local";
    // A custom kind's text is its stored name, so custom("openai") reads "openai" while still
    // comparing unequal to the named openai kind.
    case Named::custom: return custom_;
  }
  // Reached only for a value outside the enumerators, which reads as the custom text.
  return custom_;
}

std::string_view to_string(TransportKind kind) {
  switch (kind) {
    case TransportKind::rest: return "rest";
    case TransportKind::websocket: return "websocket";
    case TransportKind::local_model: return "local_model";
    case TransportKind::hybrid: return "hybrid";
  }
  // Reached only for a value outside the enumerators, which reads as "rest".
  return "rest";
}

}  // namespace velto::stt

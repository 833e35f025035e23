#pragma once
// The OpenAI Realtime capability record: a constant of the program, built on first use
// and never changed. The backend and its streams and sessions return it.
#include "velto/tts-core/capabilities.hpp"

namespace velto::tts {

const TtsCapabilities& openai_realtime_capabilities();

}  // namespace velto::tts

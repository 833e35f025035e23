#pragma once
// The capability records of the text-to-speech and realtime backends:
// constants of the program, built on first use and never changed. Each
// backend and each of its streams or sessions returns its record from here.
#include "velto/tts-core/capabilities.hpp"

namespace velto::tts {

const TtsCapabilities& elevenlabs_capabilities();
const TtsCapabilities& openai_speech_capabilities();
const TtsCapabilities& openai_realtime_capabilities();
const TtsCapabilities& gemini_live_capabilities();
const TtsCapabilities& moss_capabilities();
const TtsCapabilities& piper_capabilities();
const TtsCapabilities& kokoro_capabilities();
const TtsCapabilities& xtts_capabilities();

}  // namespace velto::tts

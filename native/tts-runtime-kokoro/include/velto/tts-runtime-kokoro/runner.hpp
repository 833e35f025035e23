#pragma once
// Kokoro (on-device voice models): built without its engine. The backend reports its capabilities
// and voices; every synthesis answers with a typed error.
#include "velto/tts-core/engine_less.hpp"
#include "velto/tts-runtime-kokoro/capabilities.hpp"
#include "velto/tts-runtime-kokoro/config.hpp"

namespace velto::tts {

// KokoroRunner::create(config) never fails; it writes a warning event that the engine is not built in.
using KokoroRunner = EngineLessRunner<KokoroConfig>;

template <>
const EngineLessProfile& KokoroRunner::profile();

}  // namespace velto::tts

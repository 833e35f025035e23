#pragma once
// Piper (on-device voice models): built without its engine. The backend reports its capabilities
// and voices; every synthesis answers with a typed error.
#include "velto/tts-core/engine_less.hpp"
#include "velto/tts-runtime-piper/capabilities.hpp"
#include "velto/tts-runtime-piper/config.hpp"

namespace velto::tts {

// PiperRunner::create(config) never fails; it writes a warning event that the engine is not built in.
using PiperRunner = EngineLessRunner<PiperConfig>;

template <>
const EngineLessProfile& PiperRunner::profile();

}  // namespace velto::tts

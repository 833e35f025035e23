#pragma once
// Coqui XTTS (a colocated speech server): built without its engine. The backend reports its capabilities
// and voices; every synthesis answers with a typed error.
#include "velto/tts-core/engine_less.hpp"
#include "velto/tts-runtime-xtts/capabilities.hpp"
#include "velto/tts-runtime-xtts/config.hpp"

namespace velto::tts {

// XttsRunner::create(config) never fails; it writes a warning event that the engine is not built in.
using XttsRunner = EngineLessRunner<XttsConfig>;

template <>
const EngineLessProfile& XttsRunner::profile();

}  // namespace velto::tts

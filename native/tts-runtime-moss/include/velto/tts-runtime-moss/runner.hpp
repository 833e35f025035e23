#pragma once
// MOSS-TTS (a colocated speech server): built without its engine. The backend reports its capabilities
// and voices; every synthesis answers with a typed error.
#include "velto/tts-core/engine_less.hpp"
#include "velto/tts-runtime-moss/capabilities.hpp"
#include "velto/tts-runtime-moss/config.hpp"

namespace velto::tts {

// MossTtsRunner::create(config) never fails; it writes a warning event that the engine is not built in.
using MossTtsRunner = EngineLessRunner<MossTtsConfig>;

template <>
const EngineLessProfile& MossTtsRunner::profile();

}  // namespace velto::tts

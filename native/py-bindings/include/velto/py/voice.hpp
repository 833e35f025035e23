// What other parts of the bindings use of the `voice` submodule: the Python
// forms of voice modes and events, and a voice session started over a native
// streaming session.
#pragma once

#include <memory>

#include "velto/py/ref.hpp"
#include "velto/stt-core/speech_to_text.hpp"
#include "velto/stt-voice/session.hpp"

namespace velto::py::voice {

// A new `voice.VoiceMode` holding a copy of `mode`.
Ref wrap_mode(const velto::voice::VoiceMode& mode);
// A new `voice.VoiceEvent` owning `event`.
Ref wrap_event(velto::voice::VoiceEvent event);
// Starts a voice task over `session` and returns a new `voice.VoiceSession`
// holding it (interpreter lock held; does not wait).
Ref start_session(const velto::voice::VoiceMode& mode,
                  std::unique_ptr<velto::stt::StreamingSession> session);

}  // namespace velto::py::voice

// Shared between the source files of the `stt` submodule.
#pragma once

#include <memory>

#include "velto/py/args.hpp"
#include "velto/py/stt.hpp"
#include "velto/py/type.hpp"

#define STT_NAME(name) "velto_agents._native.stt." name

namespace velto::py::stt {

PyTypeObject* transcript_type();
PyTypeObject* stream_event_type();
PyTypeObject* capabilities_type();

// A new `stt.SpeechToText` sharing the backend handle.
Ref new_backend(std::shared_ptr<const velto::stt::SpeechToText> backend);

}  // namespace velto::py::stt

// Shared between the source files of the `tts` submodule.
//
// tts_records.cpp   the record classes (`Capabilities`, `AudioOutput`,
//                   `AudioChunk`, `RealtimeEvent`) and their dictionary forms
// tts_requests.cpp  the opaque `VoiceRef` and `SynthesisRequest` classes, their
//                   six builders and the nine backend factories
// tts.cpp           `TextToSpeech`, `SynthesisStream`, `AudioChunkIter`,
//                   `RealtimeSession`, `RealtimeEventIter` and the submodule's
//                   registration
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velto/py/args.hpp"
#include "velto/py/ref.hpp"
#include "velto/py/type.hpp"
#include "velto/tts-core/text_to_speech.hpp"

#define TTS_NAME(name) "velto_agents._native.tts." name

namespace velto::py::tts {

// ---- tts_records.cpp -----------------------------------------------------------------

PyTypeObject* capabilities_type();
PyTypeObject* audio_output_type();
PyTypeObject* audio_chunk_type();
PyTypeObject* realtime_event_type();

// New Python objects of the record classes, owning the value given (called
// with the interpreter lock held).
Ref new_capabilities(const velto::tts::TtsCapabilities& capabilities);
Ref new_audio_output(velto::tts::AudioOutput output);
Ref new_audio_chunk(velto::tts::AudioChunk chunk);
Ref new_realtime_event(velto::tts::RealtimeEvent event);

// ---- tts_requests.cpp ----------------------------------------------------------------

PyTypeObject* voice_ref_type();
PyTypeObject* synthesis_request_type();

// A copy of the request held by a `tts.SynthesisRequest`; any other object
// raises the argument error naming `name`.
velto::tts::SynthesisRequest conv_request(const char* name, PyObject* o);

// The options of a speech or sound-effect request: the given fields as they
// are, no output format, and `extra` (borrowed, null when not given)
// converted with `py_to_json`, whose exception is raised unchanged.
velto::tts::SynthOptions opts_from_kwargs(std::optional<std::string> language,
                                          std::optional<std::string> model,
                                          std::optional<std::string> style,
                                          std::optional<float> pitch, std::optional<float> rate,
                                          std::optional<float> volume, PyObject* extra);

// What the factory function `name` ("mock_tts", "tts_openai", ...) builds from
// its arguments, before it is wrapped in a `tts.TextToSpeech` (for probes that
// read a backend's configuration back).
std::shared_ptr<const velto::tts::TextToSpeech> factory_backend(std::string_view name,
                                                                const RawArgs& raw);

// Adds the fifteen module functions, in registration order: the six
// builders, then the nine factories.
void add_functions(PyObject* module);

// ---- tts.cpp -------------------------------------------------------------------------

PyTypeObject* synthesis_stream_type();
PyTypeObject* audio_chunk_iter_type();
PyTypeObject* realtime_session_type();
PyTypeObject* realtime_event_iter_type();
PyTypeObject* text_to_speech_type();

// A new `tts.TextToSpeech` sharing the backend handle.
Ref new_backend(std::shared_ptr<const velto::tts::TextToSpeech> backend);

}  // namespace velto::py::tts

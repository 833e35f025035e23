// What the other submodules use of the `stt` submodule: the streaming
// session class and the taking of its session, and the dictionary forms of
// the transcription records.
#pragma once

#include <expected>
#include <memory>
#include <optional>

#include "velto/json/json.hpp"
#include "velto/py/ref.hpp"
#include "velto/stt-core/audio.hpp"
#include "velto/stt-core/capabilities.hpp"
#include "velto/stt-core/speech_to_text.hpp"
#include "velto/stt-core/stream.hpp"
#include "velto/stt-core/transcript.hpp"

namespace velto::py::stt {

// The `stt.StreamingSession` class (for argument checks).
PyTypeObject* streaming_session_type();

// A copy of the audio held by an `stt.AudioInput` argument; any other object
// raises the argument error naming `name` and "AudioInput".
velto::stt::AudioInput audio_input_arg(const char* name, PyObject* o);

// Called with the interpreter lock held, on an `stt.StreamingSession`
// object: lets go of the interpreter lock while it waits for the slot lock
// on the shared runtime, moves the session out and leaves the slot empty for
// good. nullopt when the slot was already empty. A session opened before a
// fork raises RuntimeError naming fork in the child, without waiting.
std::optional<std::unique_ptr<velto::stt::StreamingSession>> take_streaming_session(
    PyObject* session);

// A new `stt.StreamingSession` in a new full slot holding `session` (called
// with the interpreter lock held).
Ref new_streaming_session(std::unique_ptr<velto::stt::StreamingSession> session);

// New Python objects of the record classes, owning the value given (called
// with the interpreter lock held).
Ref new_transcript(velto::stt::Transcript t);
Ref new_stream_event(velto::stt::StreamEvent e);
Ref new_capabilities(const velto::stt::SttCapabilities& c);

// Dictionary forms of the records, as JSON values for `json_to_py`: members
// as named in the records, absent values as null, 32-bit floats widened to
// the double of the same value (null when not finite).
velto::json::Value f32_dict(float value);
velto::json::Value dict_json(const velto::stt::Word& word);
velto::json::Value dict_json(const velto::stt::SpeakerTag& speaker);
velto::json::Value dict_json(const velto::stt::Segment& segment);
velto::json::Value dict_json(const velto::stt::Transcript& transcript);
velto::json::Value dict_json(const velto::stt::AudioFormat& format);
velto::json::Value dict_json(const velto::stt::SttCapabilities& capabilities);
// Fails for a metadata payload that is neither an object nor null.
std::expected<velto::json::Value, velto::json::Error> dict_json(
    const velto::stt::StreamEvent& event);

// A new dict from a dictionary form; a writer failure raises RuntimeError
// with its message (and " at line {} column {}" when it has a position).
Ref dict_from(const std::expected<velto::json::Value, velto::json::Error>& form);

}  // namespace velto::py::stt

// The `tts` submodule: text-to-speech backends, synthesis streams, realtime
// sessions and their event iterators.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "tts_internal.hpp"
#include "velto/py/bridge.hpp"
#include "velto/py/conv.hpp"
#include "velto/py/module.hpp"
#include "velto/py/speech.hpp"
#include "velto/py/submodules.hpp"
#include "velto/stt-remote-core/http.hpp"

namespace velto::py::tts {
namespace {
namespace vt = velto::tts;
namespace vs = velto::stt;
using Backend = std::shared_ptr<const vt::TextToSpeech>;

using StreamSlot = speech::SessionSlot<vt::SynthesisStream, vt::AudioChunk>;
using StreamSlotPtr = std::shared_ptr<StreamSlot>;
using RealtimeSlot = speech::SessionSlot<vt::RealtimeSession, vt::RealtimeEvent>;
using RealtimeSlotPtr = std::shared_ptr<RealtimeSlot>;

// What the iterator steps raise for a slot found empty. Nothing in this
// submodule empties a synthesis-stream or realtime-session slot, so these
// texts only keep the slot's contract.
constexpr std::string_view kStreamConsumedText = "SynthesisStream was consumed or closed";
constexpr std::string_view kRealtimeConsumedText = "RealtimeSession was consumed or closed";

// ---- AudioChunkIter ------------------------------------------------------------------

// Each iterator reads a stream of its own: its first step takes the stream's
// chunk queue once, under the slot lock (a remote stream hands it out once,
// so a second iterator ends at once, and after close() it has none to give);
// every step then waits for its chunk under the iterator's own line. A chunk
// already queued is handed out without a trip through the runtime.
using ChunkIter = speech::OwnReader<vt::SynthesisStream, vt::AudioChunk>;
using ChunkIterPtr = std::shared_ptr<ChunkIter>;

namespace chunk_iter_class {
using O = Object<ChunkIterPtr>;
Ref aiter(PyObject* self) { return Ref::incref(self); }
Ref anext(PyObject* self) {
  return speech::spawn_own_step(
      as<O>(self)->value, [](vt::AudioChunk&& c) { return new_audio_chunk(std::move(c)); },
      kStreamConsumedText);
}
PyTypeObject* build() {
  return TypeBuilder::of<O>(TTS_NAME("AudioChunkIter"), nullptr)
      .slot(Py_am_aiter, reinterpret_cast<void*>(&unary<aiter>))
      .slot(Py_am_anext, reinterpret_cast<void*>(&unary<anext>))
      .method("__anext__", &speech::anext_method<anext>, speech::kAnextDoc, METH_COEXIST)
      .build();
}
}  // namespace chunk_iter_class

// ---- SynthesisStream -----------------------------------------------------------------

namespace stream_class {
using O = Object<StreamSlotPtr>;
const StreamSlotPtr& slot(PyObject* self) { return as<O>(self)->value; }

Ref close(PyObject* self, const RawArgs& raw) {
  parse_full<0>({"SynthesisStream.close()", {}}, raw);
  return speech::spawn_session_method(
      slot(self), [](vt::SynthesisStream& s) { return s.close(); }, true);
}
Ref events(PyObject* self, const RawArgs& raw) {
  parse_full<0>({"SynthesisStream.events()", {}}, raw);
  return make<chunk_iter_class::O>(audio_chunk_iter_type(), std::make_shared<ChunkIter>(slot(self)));
}

PyTypeObject* build() {
  return TypeBuilder::of<O>(TTS_NAME("SynthesisStream"), nullptr)
      .method("close", &method<close>, "close($self)\n--\n\n")
      .method("events", &method<events>, "events($self)\n--\n\n")
      .build();
}
}  // namespace stream_class

// ---- RealtimeEventIter ---------------------------------------------------------------

// Each iterator asks the session for its event stream at its first step,
// under the slot lock, which it lets go at once; its steps then wait for
// their events under the iterator's own line alone, so the session's
// operations (which take the slot lock) go on meanwhile. The slot lock is
// taken inside the line, never the other way round.
using EventIter = speech::OwnReader<vt::RealtimeSession, vt::RealtimeEvent>;
using EventIterPtr = std::shared_ptr<EventIter>;

namespace event_iter_class {
using O = Object<EventIterPtr>;
Ref aiter(PyObject* self) { return Ref::incref(self); }
Ref anext(PyObject* self) {
  return speech::spawn_own_step(
      as<O>(self)->value, [](vt::RealtimeEvent&& e) { return new_realtime_event(std::move(e)); },
      kRealtimeConsumedText);
}
PyTypeObject* build() {
  return TypeBuilder::of<O>(TTS_NAME("RealtimeEventIter"), nullptr)
      .slot(Py_am_aiter, reinterpret_cast<void*>(&unary<aiter>))
      .slot(Py_am_anext, reinterpret_cast<void*>(&unary<anext>))
      .method("__anext__", &speech::anext_method<anext>, speech::kAnextDoc, METH_COEXIST)
      .build();
}
}  // namespace event_iter_class

// ---- RealtimeSession -----------------------------------------------------------------

namespace session_class {
using O = Object<RealtimeSlotPtr>;
const RealtimeSlotPtr& slot(PyObject* self) { return as<O>(self)->value; }

template <class Op>
Ref spawn(PyObject* self, Op op) {
  return speech::spawn_session_method(slot(self), std::move(op), false);
}

Ref push_text(PyObject* self, const RawArgs& raw) {
  auto [text] = parse_full<1>({"RealtimeSession.push_text()", {"text"}, 1}, raw);
  // Owned by the body's operation, which lends it to the session's call.
  std::string owned = conv_str("text", text);
  return spawn(self, [owned = std::move(owned)](vt::RealtimeSession& s) {
    return s.push_text(owned);
  });
}
Ref push_audio(PyObject* self, const RawArgs& raw) {
  auto [data] = parse_full<1>({"RealtimeSession.push_audio()", {"data"}, 1}, raw);
  vs::SharedBytes chunk(conv_bytes("data", data));
  return speech::spawn_session_method_now(
      slot(self), [&chunk](vt::RealtimeSession& s) { return s.try_push_audio(chunk); },
      [chunk](vt::RealtimeSession& s) { return s.push_audio(chunk); });
}
Ref commit_input(PyObject* self, const RawArgs& raw) {
  parse_full<0>({"RealtimeSession.commit_input()", {}}, raw);
  return spawn(self, [](vt::RealtimeSession& s) { return s.commit_input(); });
}
Ref interrupt(PyObject* self, const RawArgs& raw) {
  parse_full<0>({"RealtimeSession.interrupt()", {}}, raw);
  return spawn(self, [](vt::RealtimeSession& s) { return s.interrupt(); });
}
Ref close(PyObject* self, const RawArgs& raw) {
  parse_full<0>({"RealtimeSession.close()", {}}, raw);
  return speech::spawn_session_method(
      slot(self), [](vt::RealtimeSession& s) { return s.close(); }, true);
}
Ref events(PyObject* self, const RawArgs& raw) {
  parse_full<0>({"RealtimeSession.events()", {}}, raw);
  return make<event_iter_class::O>(realtime_event_iter_type(),
                                   std::make_shared<EventIter>(slot(self)));
}

PyTypeObject* build() {
  return TypeBuilder::of<O>(TTS_NAME("RealtimeSession"), nullptr)
      .method("push_text", &method<push_text>, "push_text($self, text)\n--\n\n")
      .method("push_audio", &method<push_audio>, "push_audio($self, data)\n--\n\n")
      .method("commit_input", &method<commit_input>, "commit_input($self)\n--\n\n")
      .method("interrupt", &method<interrupt>, "interrupt($self)\n--\n\n")
      .method("close", &method<close>, "close($self)\n--\n\n")
      .method("events", &method<events>, "events($self)\n--\n\n")
      .build();
}
}  // namespace session_class

// ---- TextToSpeech --------------------------------------------------------------------

namespace backend_class {
using O = Object<Backend>;
const Backend& backend(PyObject* self) { return as<O>(self)->value; }

Ref capabilities(PyObject* self, const RawArgs& raw) {
  parse_full<0>({"TextToSpeech.capabilities()", {}}, raw);
  return new_capabilities(backend(self)->capabilities());
}
Ref backend_kind(PyObject* self, const RawArgs& raw) {
  parse_full<0>({"TextToSpeech.backend_kind()", {}}, raw);
  return to_py(backend(self)->backend_kind().text());
}
Ref transport_kind(PyObject* self, const RawArgs& raw) {
  parse_full<0>({"TextToSpeech.transport_kind()", {}}, raw);
  return to_py(vs::to_string(backend(self)->transport_kind()));
}

// The results are made on the loop, so no body waits for the interpreter lock.
// `env`: what the call reads of the environment, read where it starts, on
// the caller's thread with the interpreter lock held (os.environ writes
// change the environment under that lock), never on a worker.
Body synthesize_body(Backend backend, vt::SynthesisRequest request, vs::CallEnv env) {
  auto result = co_await backend->synthesize(std::move(request), std::move(env));
  if (!result) co_return speech::stt_error(result.error());
  co_return Outcome::later([output = std::move(*result)]() mutable {
    return new_audio_output(std::move(output));
  });
}

Body synthesize_stream_body(Backend backend, vt::SynthesisRequest request, vs::CallEnv env) {
  auto result = co_await backend->synthesize_stream(std::move(request), std::move(env));
  if (!result) co_return speech::stt_error(result.error());
  auto slot = std::make_shared<StreamSlot>(std::move(*result));
  co_return Outcome::later([slot = std::move(slot)]() mutable {
    return make<stream_class::O>(synthesis_stream_type(), std::move(slot));
  });
}

Body open_realtime_body(Backend backend, vt::RealtimeOptions options, vs::CallEnv env) {
  auto result = co_await backend->open_realtime(std::move(options), std::move(env));
  if (!result) co_return speech::stt_error(result.error());
  auto slot = std::make_shared<RealtimeSlot>(std::move(*result));
  co_return Outcome::later([slot = std::move(slot)]() mutable {
    return make<session_class::O>(realtime_session_type(), std::move(slot));
  });
}

// A request's body, started on the backend's home (where its reply is
// handed over). Asking for the home sets a remote backend's HTTP client up;
// when that fails, the call fails with the client's transport error and
// nothing is started (without a running loop the usual way raises).
template <Body (*Run)(Backend, vt::SynthesisRequest, vs::CallEnv)>
Ref spawn_request(PyObject* self, PyObject* request) {
  vt::SynthesisRequest copy = conv_request("request", request);
  const Backend& tts = backend(self);
  rt::Executor home;
  try {
    home = tts->home();
  } catch (const vs::HttpSetUpError& e) {
    if (Ref loop = speech::running_loop_or_none()) {
      return speech::completed_future(loop.get(), speech::stt_error(e.error()));
    }
  }
  return spawn_awaitable_on(home, Run(tts, std::move(copy), tts->read_environment()));
}

Ref synthesize(PyObject* self, const RawArgs& raw) {
  auto [request] = parse_full<1>({"TextToSpeech.synthesize()", {"request"}, 1}, raw);
  return spawn_request<&synthesize_body>(self, request);
}

Ref synthesize_stream(PyObject* self, const RawArgs& raw) {
  auto [request] = parse_full<1>({"TextToSpeech.synthesize_stream()", {"request"}, 1}, raw);
  return spawn_request<&synthesize_stream_body>(self, request);
}

Ref open_realtime(PyObject* self, const RawArgs& raw) {
  auto [voice_id, instructions, language, temperature, extra] = parse_full<5>(
      {"TextToSpeech.open_realtime()",
       {"voice_id", "instructions", "language", "temperature", "extra"},
       0,
       0},
      raw);
  vt::RealtimeOptions options;
  options.voice_id = conv_opt_str("voice_id", voice_id);
  options.instructions = conv_opt_str("instructions", instructions);
  options.language = conv_opt_str("language", language);
  if (!is_none_or_missing(temperature)) options.temperature = conv_f32("temperature", temperature);
  if (!is_none_or_missing(extra)) options.extra = py_to_json(extra);
  const Backend& tts = backend(self);
  return spawn_awaitable(open_realtime_body(tts, std::move(options), tts->read_environment()));
}

PyTypeObject* build() {
  return TypeBuilder::of<O>(TTS_NAME("TextToSpeech"), nullptr)
      .method("capabilities", &method<capabilities>, "capabilities($self)\n--\n\n")
      .method("backend_kind", &method<backend_kind>, "backend_kind($self)\n--\n\n")
      .method("transport_kind", &method<transport_kind>, "transport_kind($self)\n--\n\n")
      .method("synthesize", &method<synthesize>, "synthesize($self, request)\n--\n\n")
      .method("synthesize_stream", &method<synthesize_stream>,
              "synthesize_stream($self, request)\n--\n\n")
      .method("open_realtime", &method<open_realtime>,
              "open_realtime($self, *, voice_id=None, instructions=None, language=None, "
              "temperature=None, extra=None)\n--\n\n")
      .build();
}
}  // namespace backend_class

}  // namespace

PyTypeObject* synthesis_stream_type() { return type_cell<&stream_class::build>(); }
PyTypeObject* audio_chunk_iter_type() { return type_cell<&chunk_iter_class::build>(); }
PyTypeObject* realtime_session_type() { return type_cell<&session_class::build>(); }
PyTypeObject* realtime_event_iter_type() { return type_cell<&event_iter_class::build>(); }
PyTypeObject* text_to_speech_type() { return type_cell<&backend_class::build>(); }

Ref new_backend(Backend backend) {
  return make<backend_class::O>(text_to_speech_type(), std::move(backend));
}

void build(PyObject* root) {
  Ref m = new_module("tts");
  add_type(m.get(), "Capabilities", capabilities_type());
  add_type(m.get(), "VoiceRef", voice_ref_type());
  add_type(m.get(), "SynthesisRequest", synthesis_request_type());
  add_type(m.get(), "AudioOutput", audio_output_type());
  add_type(m.get(), "AudioChunk", audio_chunk_type());
  add_type(m.get(), "SynthesisStream", synthesis_stream_type());
  add_type(m.get(), "AudioChunkIter", audio_chunk_iter_type());
  add_type(m.get(), "RealtimeEvent", realtime_event_type());
  add_type(m.get(), "RealtimeSession", realtime_session_type());
  add_type(m.get(), "RealtimeEventIter", realtime_event_iter_type());
  add_type(m.get(), "TextToSpeech", text_to_speech_type());
  add_functions(m.get());
  add(root, "tts", m.get());
}

}  // namespace velto::py::tts

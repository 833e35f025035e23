// The `stt` submodule: speech-to-text backends, audio inputs, live
// transcription sessions and their event iterators.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "stt_internal.hpp"
#include "velto/core/quoted.hpp"
#include "velto/py/bridge.hpp"
#include "velto/py/conv.hpp"
#include "velto/py/module.hpp"
#include "velto/py/speech.hpp"
#include "velto/py/submodules.hpp"
#include "velto/stt-core/mock.hpp"
#include "velto/stt-remote-core/http.hpp"
#include "velto/stt-remote-core/secret.hpp"
#include "velto/stt-runtime-assemblyai/runner.hpp"
#include "velto/stt-runtime-deepgram/runner.hpp"
#include "velto/stt-runtime-openai/runner.hpp"
#include "velto/stt-runtime-whisper/runner.hpp"

namespace velto::py::stt {
namespace {

namespace vs = velto::stt;
using asio_awaitable_caps = boost::asio::awaitable<std::optional<vs::SttCapabilities>>;

using StreamSlot = speech::SessionSlot<vs::StreamingSession, vs::StreamEvent>;
using StreamSlotPtr = std::shared_ptr<StreamSlot>;
using Backend = std::shared_ptr<const vs::SpeechToText>;

// ---- format names ------------------------------------------------------------------

// The encoded format named `name` (ASCII capitals lowered), or ValueError.
vs::AudioFormat parse_format(std::string_view name) {
  // Only ASCII A to Z are lowered, so "WAV" and "Wav" both match "wav" while any other byte is
  // left as it is.
  std::string lowered(name);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Two names share a kind: "mp4" and "m4a" both give AudioKind::mp4.
  static constexpr std::pair<std::string_view, vs::AudioKind> kNames[] = {
      {"wav", vs::AudioKind::wav},   {"mp3", vs::AudioKind::mp3},   {"flac", vs::AudioKind::flac},
      {"ogg", vs::AudioKind::ogg},   {"opus", vs::AudioKind::opus}, {"webm", vs::AudioKind::webm},
      {"mp4", vs::AudioKind::mp4},   {"m4a", vs::AudioKind::mp4},   {"aac", vs::AudioKind::aac},
  };
  // A linear search over the table; the first equal name decides the kind.
  for (const auto& [n, kind] : kNames)
    if (lowered == n) return vs::AudioFormat::encoded(kind);
  // The error quotes the lowered text, so parse_format("MP3X") reports "mp3x", not what the caller
  // typed.
  std::string text = "unknown audio format ";
  agents_core::append_quoted(text, lowered);
  raise(PyExc_ValueError, text);
}

// ---- AudioInput --------------------------------------------------------------------

namespace input_class {
using O = Object<vs::AudioInput>;
// No constructor slot and no properties: Python gets AudioInput objects only from the module
// functions below, which all go through new_audio_input.
PyTypeObject* build() { return TypeBuilder::of<O>(STT_NAME("AudioInput"), nullptr).build(); }
}  // namespace input_class

PyTypeObject* audio_input_type() { return type_cell<&input_class::build>(); }

Ref new_audio_input(vs::AudioInput input) {
  return make<input_class::O>(audio_input_type(), std::move(input));
}

vs::AudioInput conv_audio_input(const char* name, PyObject* o) {
  // The type check comes first, so the cast below only ever sees an AudioInput wrapper; anything
  // else fails with an error naming AudioInput.
  if (!is(o, audio_input_type())) cannot_convert(name, o, "AudioInput");
  // Returning the member by value copies it, so the Python object keeps its input and can be
  // passed to more calls.
  return as<input_class::O>(o)->value;
}

// ---- StreamEventIter -----------------------------------------------------------------

namespace iter_class {
using O = Object<StreamSlotPtr>;
// An async iterator returns itself from __aiter__, with a new reference for the caller.
Ref aiter(PyObject* self) { return Ref::incref(self); }
// Each step is handed to spawn_iterator_step together with a converter that wraps a received
// StreamEvent as a Python object and the text used for a session that has been taken.
Ref anext(PyObject* self) {
  return speech::spawn_iterator_step(
      as<O>(self)->value,
      [](vs::StreamEvent&& e) {
        return make<Object<vs::StreamEvent>>(stream_event_type(), std::move(e));
      },
      speech::kConsumedText);
}
// __anext__ is registered both as the slot and, with METH_COEXIST, as an explicit method, so that
// method replaces the wrapper CPython would otherwise make for the slot.
PyTypeObject* build() {
  return TypeBuilder::of<O>(STT_NAME("StreamEventIter"), nullptr)
      .slot(Py_am_aiter, reinterpret_cast<void*>(&unary<aiter>))
      .slot(Py_am_anext, reinterpret_cast<void*>(&unary<anext>))
      .method("__anext__", &speech::anext_method<anext>, speech::kAnextDoc, METH_COEXIST)
      .build();
}
}  // namespace iter_class

PyTypeObject* stream_event_iter_type() { return type_cell<&iter_class::build>(); }

// ---- StreamingSession ----------------------------------------------------------------

constexpr const char* kSessionDoc =
    "Keeps the native streaming session behind an asynchronous mutex, so that\n"
    "this class can offer async methods that need no exclusive access across\n"
    "the boundary between the interpreter and the native code.\n"
    "\n"
    "The inner optional slot lets `VoiceSession.open` take the underlying\n"
    "session and move it into the voice-session task; calling any further\n"
    "method on a consumed `StreamingSession` returns a runtime error.";

namespace session_class {
using O = Object<StreamSlotPtr>;
const StreamSlotPtr& slot(PyObject* self) { return as<O>(self)->value; }

// The bytes are converted once into a SharedBytes; the first lambda captures it by reference and
// so may be used only during this call, while the second copies it and can outlive the call.
Ref push_audio(PyObject* self, const RawArgs& raw) {
  auto [data] = parse_full<1>({"StreamingSession.push_audio()", {"data"}, 1}, raw);
  vs::SharedBytes chunk(conv_bytes("data", data));
  return speech::spawn_session_method_now(
      slot(self), [&chunk](vs::StreamingSession& s) { return s.try_push_audio(chunk); },
      [chunk](vs::StreamingSession& s) { return s.push_audio(chunk); });
}
// Differs from close only in the session call and in the last argument passed to
// spawn_session_method.
Ref finish(PyObject* self, const RawArgs& raw) {
  parse_full<0>({"StreamingSession.finish()", {}}, raw);
  return speech::spawn_session_method(
      slot(self), [](vs::StreamingSession& s) { return s.finish(); }, false);
}
Ref close(PyObject* self, const RawArgs& raw) {
  parse_full<0>({"StreamingSession.close()", {}}, raw);
  return speech::spawn_session_method(
      slot(self), [](vs::StreamingSession& s) { return s.close(); }, true);
}

// Takes the slot's async lock before it looks at the session and yields nullopt when the slot no
// longer holds one.
asio_awaitable_caps read_capabilities(StreamSlotPtr slot) {
  auto guard = co_await slot->lock.lock();
  if (!slot->session) co_return std::nullopt;
  co_return slot->session->capabilities();
}

// Synchronous from Python: after refuse_inherited, the coroutine runs through block_without_gil
// and this call waits for its result; a session already taken gives RuntimeError with
// kConsumedText.
Ref capabilities(PyObject* self, const RawArgs& raw) {
  parse_full<0>({"StreamingSession.capabilities()", {}}, raw);
  speech::refuse_inherited(*slot(self));
  auto caps = speech::block_without_gil(read_capabilities(slot(self)));
  if (!caps) raise(PyExc_RuntimeError, std::string(speech::kConsumedText));
  return new_capabilities(*caps);
}
// Each call makes a new iterator over the same slot, so several iterators draw from one event
// stream.
Ref events(PyObject* self, const RawArgs& raw) {
  parse_full<0>({"StreamingSession.events()", {}}, raw);
  return make<iter_class::O>(stream_event_iter_type(), slot(self));
}

PyTypeObject* build() {
  return TypeBuilder::of<O>(STT_NAME("StreamingSession"), kSessionDoc)
      .method("push_audio", &method<push_audio>, "push_audio($self, data)\n--\n\n")
      .method("finish", &method<finish>, "finish($self)\n--\n\n")
      .method("close", &method<close>, "close($self)\n--\n\n")
      .method("capabilities", &method<capabilities>, "capabilities($self)\n--\n\n")
      .method("events", &method<events>,
              "events($self)\n--\n\n"
              "Open an async iterator over events. Each `__anext__` pulls one\n"
              "`StreamEvent` from the underlying session's stream.")
      .build();
}
}  // namespace session_class

// Yields nullopt when the slot holds no session, otherwise the result of take_locked, called while
// the slot's lock is held.
boost::asio::awaitable<std::optional<std::unique_ptr<vs::StreamingSession>>> take_session(
    StreamSlotPtr slot) {
  auto guard = co_await slot->lock.lock();
  if (!slot->session) co_return std::nullopt;
  co_return slot->take_locked();
}

// ---- SpeechToText --------------------------------------------------------------------

namespace backend_class {
using O = Object<Backend>;
// The backend is shared and const, so the coroutines below can keep a copy of the pointer after
// the method returns.
const Backend& backend(PyObject* self) { return as<O>(self)->value; }

// Unlike the session's capabilities, this asks the backend directly with no lock and no waiting.
Ref capabilities(PyObject* self, const RawArgs& raw) {
  parse_full<0>({"SpeechToText.capabilities()", {}}, raw);
  return new_capabilities(backend(self)->capabilities());
}
Ref backend_kind(PyObject* self, const RawArgs& raw) {
  parse_full<0>({"SpeechToText.backend_kind()", {}}, raw);
  return to_py(backend(self)->backend_kind().text());
}
Ref transport_kind(PyObject* self, const RawArgs& raw) {
  parse_full<0>({"SpeechToText.transport_kind()", {}}, raw);
  return to_py(vs::to_string(backend(self)->transport_kind()));
}

// `env`: what the call reads of the environment, read where it starts, on
// the caller's thread with the interpreter lock held (os.environ writes
// change the environment under that lock), never on a worker.
Body transcribe_body(Backend backend, vs::AudioInput input, vs::TranscribeOptions options, vs::CallEnv env) {
  // Everything the call needs arrives by value, so the coroutine owns its input, options and
  // environment, and its copy of the backend pointer keeps the backend alive even if the Python
  // object goes away first.
  auto result = co_await backend->transcribe(std::move(input), std::move(options), std::move(env));
  // A failed call becomes the outcome built by speech::stt_error from the error.
  if (!result) co_return speech::stt_error(result.error());
  // Made on the loop thread, which holds the interpreter lock already: the
  // worker never waits for it.
  co_return Outcome::later([t = std::move(*result)]() mutable { return new_transcript(std::move(t)); });
}

// Per the docstring, input is the only positional argument and everything after it is
// keyword-only.
Ref transcribe(PyObject* self, const RawArgs& raw) {
  auto [input, language, model, diarize, punctuation, profanity_filter, keywords, initial_prompt,
        extra] = parse_full<9>({"SpeechToText.transcribe()",
                                {"input", "language", "model", "diarize", "punctuation",
                                 "profanity_filter", "keywords", "initial_prompt", "extra"},
                                1,
                                1},
                               raw);
  vs::TranscribeOptions options;
  // The input is converted before any option, so a wrong input type is reported ahead of a bad
  // language or model.
  vs::AudioInput audio = conv_audio_input("input", input);
  options.language = conv_opt_str("language", language);
  options.model = conv_opt_str("model", model);
  // The three flags are converted only when passed; when omitted, the TranscribeOptions defaults
  // stand, which the docstring gives as diarize=False, punctuation=True and
  // profanity_filter=False.
  if (diarize) options.diarize = conv_bool("diarize", diarize);
  if (punctuation) options.punctuation = conv_bool("punctuation", punctuation);
  if (profanity_filter) options.profanity_filter = conv_bool("profanity_filter", profanity_filter);
  if (!is_none_or_missing(keywords)) options.keywords = conv_str_list("keywords", keywords);
  options.initial_prompt = conv_opt_str("initial_prompt", initial_prompt);
  // extra may be any value py_to_json accepts; None or omitted leaves the option unset.
  if (!is_none_or_missing(extra)) options.extra = py_to_json(extra);
  const Backend& stt = backend(self);
  // Passing stt by value into transcribe_body copies the shared_ptr, which is what ties the
  // backend's lifetime to the coroutine.
  return spawn_awaitable(transcribe_body(stt, std::move(audio), std::move(options), stt->read_environment()));
}

// On success the session goes into a new shared StreamSlot, so the Python session, its iterators
// and take_streaming_session all reach it through one lock.
Body open_stream_body(Backend backend, vs::StreamOptions options, vs::CallEnv env) {
  auto result = co_await backend->open_stream(std::move(options), std::move(env));
  if (!result) co_return speech::stt_error(result.error());
  auto slot = std::make_shared<StreamSlot>(std::move(*result));
  // Made on the loop thread, which holds the interpreter lock already.
  co_return Outcome::later([slot = std::move(slot)]() mutable {
    return make<session_class::O>(streaming_session_type(), std::move(slot));
  });
}

// Every argument is keyword-only and optional; with none given, StreamOptions keeps its own
// defaults.
Ref open_stream(PyObject* self, const RawArgs& raw) {
  auto [format, language, diarize, model, extra] = parse_full<5>(
      {"SpeechToText.open_stream()", {"format", "language", "diarize", "model", "extra"}, 0, 0},
      raw);
  vs::StreamOptions options;
  // The format is only type-checked here and parsed after the other options, so
  // open_stream(format="xyz", model=3) reports model before the unknown format.
  std::optional<std::string> format_name = conv_opt_str("format", format);
  options.language = conv_opt_str("language", language);
  if (diarize) options.diarize = conv_bool("diarize", diarize);
  options.model = conv_opt_str("model", model);
  if (format_name) options.format = parse_format(*format_name);
  if (!is_none_or_missing(extra)) options.extra = py_to_json(extra);
  const Backend& stt = backend(self);
  return spawn_awaitable(open_stream_body(stt, std::move(options), stt->read_environment()));
}

PyTypeObject* build() {
  return TypeBuilder::of<O>(STT_NAME("SpeechToText"), nullptr)
      .method("capabilities", &method<capabilities>, "capabilities($self)\n--\n\n")
      .method("backend_kind", &method<backend_kind>, "backend_kind($self)\n--\n\n")
      .method("transport_kind", &method<transport_kind>, "transport_kind($self)\n--\n\n")
      .method("transcribe", &method<transcribe>,
              "transcribe($self, input, *, language=None, model=None, diarize=False, "
              "punctuation=True, profanity_filter=False, keywords=None, initial_prompt=None, "
              "extra=None)\n--\n\n"
              "`transcribe(input, language=None, model=None, diarize=False, ...)`.")
      .method("open_stream", &method<open_stream>,
              "open_stream($self, *, format=None, language=None, diarize=False, model=None, "
              "extra=None)\n--\n\n")
      .build();
}
}  // namespace backend_class

// Other code reaches the SpeechToText type only through this function.
PyTypeObject* speech_to_text_type() { return type_cell<&backend_class::build>(); }

// A backend result, or RuntimeError with the error's display text.
template <class Runner>
Ref wrap_runner(vs::Result<Runner> runner) {
  // Any runner's construction result: a failure raises RuntimeError with the error's to_string
  // text, and a success is moved into a shared const backend.
  if (!runner) raise(PyExc_RuntimeError, runner.error().to_string());
  return new_backend(std::make_shared<const Runner>(std::move(*runner)));
}

// ---- module functions ----------------------------------------------------------------

Ref audio_file(PyObject*, const RawArgs& raw) {
  // Stores only the converted path; nothing here checks that the file exists.
  auto [path] = parse_full<1>({"audio_file()", {"path"}, 1}, raw);
  return new_audio_input(vs::AudioFile{conv_path("path", path)});
}

Ref audio_bytes(PyObject*, const RawArgs& raw) {
  auto [data, format] = parse_full<2>({"audio_bytes()", {"data", "format"}, 2}, raw);
  // Only bytes and its subclasses pass; bytearray or memoryview are refused with a message naming
  // PyBytes before conv_bytes runs.
  if (!PyBytes_Check(data)) cannot_convert("data", data, "PyBytes");
  // The format is parsed before the buffer is copied, so a bad format name costs no copy of the
  // data.
  vs::AudioFormat parsed = parse_format(conv_str("format", format));
  return new_audio_input(vs::AudioBytes{vs::SharedBytes(conv_bytes("data", data)), parsed});
}

Ref audio_pcm(PyObject*, const RawArgs& raw) {
  auto [samples, rate, channels] =
      parse_full<3>({"audio_pcm()", {"samples", "sample_rate", "channels"}, 3}, raw);
  vs::AudioPcm pcm;
  // No check here ties the sample count to the channel count; for more than one channel, the
  // docstring gives the samples as interleaved.
  pcm.samples = conv_f32_list("samples", samples);
  pcm.sample_rate = conv_u32("sample_rate", rate);
  pcm.channels = conv_u16("channels", channels);
  return new_audio_input(std::move(pcm));
}

Ref mock_speech_to_text(PyObject*, const RawArgs& raw) {
  auto [text, language] =
      parse_full<2>({"mock_speech_to_text()", {"text", "language"}, 0}, raw);
  // Both arguments are optional; a missing or None language becomes "en" here, though the
  // signature line shows None.
  auto t = conv_opt_str("text", text);
  auto lang = conv_opt_str("language", language);
  if (!lang) lang = "en";
  return new_backend(std::make_shared<const vs::MockSpeechToText>(std::move(t), std::move(lang)));
}

Ref stt_openai(PyObject*, const RawArgs& raw) {
  auto [key, model, organization, language] = parse_full<4>(
      {"stt_openai()", {"api_key", "model", "organization", "language"}, 1, 1}, raw);
  std::string api_key = conv_str("api_key", key);
  auto m = conv_opt_str("model", model);
  auto org = conv_opt_str("organization", organization);
  auto lang = conv_opt_str("language", language);
  // Starts from the environment's configuration and then overrides it: model only when given,
  // while organization and language are assigned even when None, which clears any value from the
  // environment.
  auto config = vs::OpenAiSttConfig::from_env();
  config.api_key = vs::secret_ref_from(api_key);
  if (m) config.model = std::move(*m);
  config.organization = std::move(org);
  config.language = std::move(lang);
  return wrap_runner(vs::OpenAiSttRunner::create(std::move(config)));
}

// Same pattern as the OpenAI case, but the HTTP client is built here from the config's options,
// and a failure raises RuntimeError before any runner exists.
Ref stt_deepgram(PyObject*, const RawArgs& raw) {
  auto [key, model, language] =
      parse_full<3>({"stt_deepgram()", {"api_key", "model", "language"}, 1, 1}, raw);
  std::string api_key = conv_str("api_key", key);
  auto m = conv_opt_str("model", model);
  auto lang = conv_opt_str("language", language);
  auto config = vs::DeepgramConfig::from_env();
  config.api_key = vs::secret_ref_from(api_key);
  if (m) config.model = std::move(*m);
  config.language = std::move(lang);
  auto client = vs::build_http_client(config.http_options());
  if (!client) raise(PyExc_RuntimeError, client.error().to_string());
  return new_backend(
      std::make_shared<const vs::DeepgramRunner>(std::move(config), std::move(*client)));
}

// The model argument goes into speech_model; speaker_labels is false when omitted, and language
// replaces the environment's value even when None.
Ref stt_assemblyai(PyObject*, const RawArgs& raw) {
  auto [key, model, language, speaker_labels] = parse_full<4>(
      {"stt_assemblyai()", {"api_key", "model", "language", "speaker_labels"}, 1, 1}, raw);
  std::string api_key = conv_str("api_key", key);
  auto m = conv_opt_str("model", model);
  auto lang = conv_opt_str("language", language);
  bool labels = speaker_labels ? conv_bool("speaker_labels", speaker_labels) : false;
  auto config = vs::AssemblyAiConfig::from_env();
  config.api_key = vs::secret_ref_from(api_key);
  if (m) config.speech_model = std::move(*m);
  config.language = std::move(lang);
  config.speaker_labels = labels;
  return wrap_runner(vs::AssemblyAiRunner::create(std::move(config)));
}

// Unlike the remote backends, this starts from a default WhisperConfig, not from the environment.
Ref stt_whisper(PyObject*, const RawArgs& raw) {
  auto [path, language, n_threads, gpu, beam_size] = parse_full<5>(
      {"stt_whisper()", {"model_path", "language", "n_threads", "gpu", "beam_size"}, 1, 1}, raw);
  vs::WhisperConfig config;
  config.model_path = conv_path("model_path", path);
  config.language = conv_opt_str("language", language);
  // Only n_threads treats None like an omitted argument; the default thread count is narrowed to
  // 16 bits to fit the field.
  if (is_none_or_missing(n_threads)) {
    config.n_threads = static_cast<std::uint16_t>(vs::default_threads());
  } else {
    config.n_threads = conv_u16("n_threads", n_threads);
  }
  config.gpu = gpu ? conv_bool("gpu", gpu) : false;
  // gpu and beam_size test only whether the argument was passed; when omitted they default to
  // false and a beam of 1.
  config.beam_size = beam_size ? conv_u16("beam_size", beam_size) : 1;
  return wrap_runner(vs::WhisperRunner::create(std::move(config)));
}

// The calling convention for every module function: vector arguments plus a tuple of keyword
// names.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;
// The cast through void (*)() lets method<fn>, whose signature differs from PyCFunction, be stored
// in ml_meth; CPython calls it with the convention in kFast.
#define STT_FN(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method<fn>))

// Has no terminating sentinel entry, since build walks it with a range-for instead of handing it
// to a function that looks for one; as a namespace-scope array it lives as long as the functions
// that point at it.
PyMethodDef g_functions[] = {
    {"audio_file", STT_FN(audio_file), kFast,
     "audio_file(path)\n--\n\n`audio_file(path)` \u2014 wrap a path on disk as an `AudioInput`."},
    {"audio_bytes", STT_FN(audio_bytes), kFast,
     "audio_bytes(data, format)\n--\n\n"
     "`audio_bytes(data, format)` \u2014 wrap an in-memory buffer.\n"
     "`format` is one of `\"wav\"`, `\"mp3\"`, `\"flac\"`, `\"ogg\"`, `\"opus\"`,\n"
     "`\"webm\"`, `\"mp4\"` or `\"m4a\"`, `\"aac\"`."},
    {"audio_pcm", STT_FN(audio_pcm), kFast,
     "audio_pcm(samples, sample_rate, channels)\n--\n\n"
     "`audio_pcm(samples, sample_rate, channels)` \u2014 wrap an\n"
     "already-decoded f32 PCM buffer (mono or interleaved)."},
    {"mock_speech_to_text", STT_FN(mock_speech_to_text), kFast,
     "mock_speech_to_text(text=None, language=None)\n--\n\n"
     "`mock_speech_to_text(text=None, language=\"en\")` \u2014 a deterministic\n"
     "backend that runs in-process."},
    {"stt_openai", STT_FN(stt_openai), kFast,
     "stt_openai(api_key, *, model=None, organization=None, language=None)\n--\n\n"
     "`stt_openai(api_key, *, model=None, organization=None, language=None)`.\n"
     "`api_key` accepts a literal key, `env:NAME` or `file:/path`."},
    {"stt_deepgram", STT_FN(stt_deepgram), kFast,
     "stt_deepgram(api_key, *, model=None, language=None)\n--\n\n"
     "`stt_deepgram(api_key, *, model=None, language=None)`."},
    {"stt_assemblyai", STT_FN(stt_assemblyai), kFast,
     "stt_assemblyai(api_key, *, model=None, language=None, speaker_labels=False)\n--\n\n"
     "`stt_assemblyai(api_key, *, model=None, language=None, speaker_labels=False)`."},
    {"stt_whisper", STT_FN(stt_whisper), kFast,
     "stt_whisper(model_path, *, language=None, n_threads=None, gpu=False, beam_size=1)\n--\n\n"
     "`stt_whisper(model_path, *, language=None, n_threads=None, gpu=False, beam_size=1)`.\n"
     "Without the Whisper engine built in, `transcribe` returns a typed\n"
     "`ModelLoad` error that points at the missing engine; the constructor\n"
     "still validates its inputs."},
};
#undef STT_FN

}  // namespace

// Defined outside the anonymous namespace so that code outside this file can use it, as
// open_stream_body does through streaming_session_type().
PyTypeObject* streaming_session_type() { return type_cell<&session_class::build>(); }

Ref new_backend(std::shared_ptr<const vs::SpeechToText> backend) {
  return make<backend_class::O>(speech_to_text_type(), std::move(backend));
}

// An entry point for code outside this file to read an AudioInput argument with the same checks as
// here.
vs::AudioInput audio_input_arg(const char* name, PyObject* o) { return conv_audio_input(name, o); }

// Wraps a session made elsewhere in a new slot of its own, shared with no existing Python object.
Ref new_streaming_session(std::unique_ptr<vs::StreamingSession> session) {
  return make<session_class::O>(streaming_session_type(), std::make_shared<StreamSlot>(std::move(session)));
}

// Lets other code take the session out of a Python StreamingSession: after refuse_inherited it
// waits, without the interpreter lock, for take_session, and gets nullopt when the session is
// already gone.
std::optional<std::unique_ptr<vs::StreamingSession>> take_streaming_session(PyObject* session) {
  StreamSlotPtr slot = as<session_class::O>(session)->value;
  speech::refuse_inherited(*slot);
  return speech::block_without_gil(take_session(std::move(slot)));
}

// The Capabilities, Transcript and StreamEvent types come from functions declared outside this
// file; this module only registers them.
void build(PyObject* root) {
  Ref m = new_module("stt");
  add_type(m.get(), "Capabilities", capabilities_type());
  add_type(m.get(), "AudioInput", audio_input_type());
  add_type(m.get(), "Transcript", transcript_type());
  add_type(m.get(), "StreamEvent", stream_event_type());
  add_type(m.get(), "StreamingSession", streaming_session_type());
  add_type(m.get(), "StreamEventIter", stream_event_iter_type());
  add_type(m.get(), "SpeechToText", speech_to_text_type());
  Ref name = Ref::checked(PyModule_GetNameObject(m.get()));
  for (PyMethodDef& def : g_functions) {
    // Each function gets the module as its self and the module's name for __module__, just as
    // functions added by the interpreter's own module machinery would.
    Ref fn = Ref::checked(PyCFunction_NewEx(&def, m.get(), name.get()));
    add(m.get(), def.ml_name, fn.get());
  }
  add(root, "stt", m.get());
}

}  // namespace velto::py::stt

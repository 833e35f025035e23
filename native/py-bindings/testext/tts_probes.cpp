// Probes for the text-to-speech backends: backends built against a loopback
// base URL (optionally trusting a test CA), one-request synthesis, streams
// and their chunk events, and the local engine backends.
#include <boost/url/parse.hpp>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "testext.hpp"
#include "velto/py/bridge.hpp"
#include "velto/py/conv.hpp"
#include "velto/py/speech.hpp"
#include "velto/tts-runtime-elevenlabs/runner.hpp"
#include "velto/tts-runtime-gemini-live/capabilities.hpp"
#include "velto/tts-runtime-kokoro/runner.hpp"
#include "velto/tts-runtime-moss/runner.hpp"
#include "velto/tts-runtime-openai-realtime/capabilities.hpp"
#include "velto/tts-runtime-openai/runner.hpp"
#include "velto/tts-runtime-piper/runner.hpp"
#include "velto/tts-runtime-xtts/runner.hpp"

namespace velto::py::testext {
namespace {

using velto::json::Value;
namespace stt = velto::stt;
namespace tts = velto::tts;

// Reads an optional string field. A missing key, an explicit null and a non-object `v` all give
// nullopt, so callers cannot tell them apart. Any other value goes through `get<std::string>`, so
// its JSON type has to match.
std::optional<std::string> opt_text(const Value& v, const char* key) {
  if (!v.is_object() || !v.contains(key) || v[key].is_null()) return std::nullopt;
  return v[key].get<std::string>();
}

// Same absent-or-null rule as `opt_text`, but the value is read as an unsigned 64-bit integer.
std::optional<std::uint64_t> opt_u64(const Value& v, const char* key) {
  if (!v.is_object() || !v.contains(key) || v[key].is_null()) return std::nullopt;
  return v[key].get<std::uint64_t>();
}

// Same absent-or-null rule. The number is read as a double and then narrowed to float, so
// `"speed": 1.25` becomes 1.25f.
std::optional<float> opt_f32(const Value& v, const char* key) {
  if (!v.is_object() || !v.contains(key) || v[key].is_null()) return std::nullopt;
  return static_cast<float>(v[key].get<double>());
}

// Looks a name up by comparing it with `stt::to_string` of each of the ten kinds. PCM gets a fixed
// layout of 24000 Hz, one channel, i16. Mu-law gets 8000 Hz. The other eight are plain encoded
// formats with no rate, so "mp3" gives `AudioFormat::encoded(mp3)`.
stt::AudioFormat format_named(const std::string& name) {
  using K = stt::AudioKind;
  for (K k : {K::pcm, K::wav, K::mp3, K::flac, K::ogg, K::opus, K::webm, K::mp4, K::aac, K::mulaw}) {
    if (stt::to_string(k) == name) {
      if (k == K::pcm) return stt::AudioFormat::pcm(24000, 1, stt::SampleFormat::i16);
      if (k == K::mulaw) return stt::AudioFormat::mulaw(8000);
      return stt::AudioFormat::encoded(k);
    }
  }
  // Reached only when no kind's name matches, for example "MP3" if the names are lowercase.
  raise(PyExc_ValueError, "unknown audio format " + name);
}

// Each key is checked with `contains` first, so an absent key keeps the value the config already
// had (for example from the environment). A key that is present but null passes through `opt_u64`
// and clears that timeout to nullopt. `max_attempts` has no null form and must be an integer.
template <class Config>
void apply_common(Config& config, const Value& settings) {
  // Shared by every HTTP backend config type that has these fields; the template only needs the
  // members to exist.
  if (settings.contains("request_timeout_secs")) config.request_timeout_secs = opt_u64(settings, "request_timeout_secs");
  if (settings.contains("connect_timeout_secs")) config.connect_timeout_secs = opt_u64(settings, "connect_timeout_secs");
  if (settings.contains("read_timeout_secs")) config.read_timeout_secs = opt_u64(settings, "read_timeout_secs");
  if (settings.contains("max_attempts")) config.retry_policy.max_attempts = settings["max_attempts"].get<std::uint32_t>();
}

boost::urls::url parse_base(const std::string& text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) raise(PyExc_ValueError, "bad base URL: " + parsed.error().message());
  return boost::urls::url(*parsed);
}

// With no CA given, the default client is built unchanged.
stt::Result<stt::HttpClient> client_for(const stt::HttpClientOptions& options, const std::optional<std::string>& ca) {
  if (!ca) return stt::build_http_client(options);
  // The test CA is added after the built-in roots rather than replacing them, so both stay
  // trusted. The newline makes the appended PEM block start on its own line even if the built-in
  // text lacks a trailing newline.
  std::string roots(stt::builtin_roots());
  roots.push_back('\n');
  roots.append(*ca);
  return stt::build_http_client_with_roots(options, std::move(roots));
}

using Handle = std::shared_ptr<tts::TextToSpeech>;

[[noreturn]] void fail(const stt::SttError& e) { raise(PyExc_RuntimeError, e.to_string()); }

// Builds a backend from `settings`: the loopback base URL ("base_url"), the
// API-key argument ("api_key"), an optional test CA ("ca_pem") and overrides.
Handle build_backend(const std::string& kind, const Value& settings) {
  // These three reads are shared by every backend kind, though only the HTTP ones use them. A
  // missing "api_key" becomes the empty string before `secret_ref_from`.
  const auto ca = opt_text(settings, "ca_pem");
  const auto base = opt_text(settings, "base_url");
  const auto key = stt::secret_ref_from(opt_text(settings, "api_key").value_or(""));
  if (kind == "openai") {
    // Starts from the environment-derived config, then applies overrides from `settings`.
    auto config = tts::OpenAiTtsConfig::from_env();
    config.api_key = key;
    if (base) config.base_url = parse_base(*base);
    if (auto m = opt_text(settings, "model")) config.model = *m;
    if (auto v = opt_text(settings, "voice")) config.voice = *v;
    if (auto f = opt_text(settings, "response_format")) config.response_format = *f;
    // Unlike model, voice and format, these two are assigned unconditionally. An absent key
    // therefore clears them to nullopt instead of keeping the environment value.
    config.organization = opt_text(settings, "organization");
    config.speed = opt_f32(settings, "speed");
    apply_common(config, settings);
    // The client is built from the config's HTTP options after all overrides, so any timeouts set
    // in `apply_common` reach it.
    auto client = client_for(config.http_options(), ca);
    if (!client) fail(client.error());
    return std::make_shared<tts::OpenAiTtsRunner>(std::move(config), std::move(*client));
  }
  if (kind == "elevenlabs") {
    auto config = tts::ElevenLabsConfig::from_env();
    config.api_key = key;
    // Only the REST base is redirected to the loopback URL; the other bases in the config keep
    // their environment values.
    if (base) config.rest_base = parse_base(*base);
    if (auto m = opt_text(settings, "model")) config.model_id = *m;
    if (auto v = opt_text(settings, "voice")) config.voice_id = *v;
    if (auto f = opt_text(settings, "output_format")) config.output_format = *f;
    apply_common(config, settings);
    auto client = client_for(config.http_options(), ca);
    if (!client) fail(client.error());
    return std::make_shared<tts::ElevenLabsRunner>(std::move(config), std::move(*client));
  }
  if (kind == "kokoro") {
    // The local engines ignore the network settings. When `settings` has no paths, they fall back
    // to fixed paths under /nonexistent.
    return std::make_shared<tts::KokoroRunner>(*tts::KokoroRunner::create(
        tts::KokoroConfig{.model_path = opt_text(settings, "model_path").value_or("/nonexistent/kokoro.onnx"),
                          .voices_path = opt_text(settings, "voices_path").value_or("/nonexistent/voices.bin")}));
  }
  if (kind == "piper") {
    // `settings` is not read at all; the config always holds one fixed voice entry with
    // placeholder model and config paths.
    tts::PiperConfig config;
    config.voices.push_back({"en_US-amy", "/nonexistent/amy.onnx", "/nonexistent/amy.json", "en"});
    return std::make_shared<tts::PiperRunner>(*tts::PiperRunner::create(std::move(config)));
  }
  if (kind == "moss") {
    // Built from the engine's default config; `settings` is ignored, as it is for "xtts" below.
    return std::make_shared<tts::MossTtsRunner>(*tts::MossTtsRunner::create(tts::MossTtsConfig::defaults()));
  }
  if (kind == "xtts") {
    return std::make_shared<tts::XttsRunner>(*tts::XttsRunner::create(tts::XttsConfig::defaults()));
  }
  // Any kind other than the six above ends here.
  raise(PyExc_ValueError, "unknown backend " + kind);
}

tts::VoiceRef voice_from(const Value& v) {
  // Keys are checked in a fixed order: library, described, cloned, then custom. The first one
  // present wins, so an object with both "library" and "cloned" gives a library voice.
  if (v.contains("library")) return {tts::VoiceRef::Library{v["library"].get<std::string>()}};
  if (v.contains("described")) return {tts::VoiceRef::Described{v["described"].get<std::string>()}};
  if (v.contains("cloned")) {
    // The string's characters are copied byte for byte into a new buffer, and that buffer is
    // always tagged as WAV.
    const std::string s = v["cloned"].get<std::string>();
    return {tts::VoiceRef::Cloned{stt::AudioBytes{stt::SharedBytes(std::vector<std::uint8_t>(s.begin(), s.end())),
                                                  stt::AudioFormat::encoded(stt::AudioKind::wav)}}};
  }
  // Fallback for every other object, including an empty one. A missing "custom" key gives a Custom
  // voice holding JSON null.
  return {tts::VoiceRef::Custom{v.value("custom", Value())}};
}

tts::SynthOptions options_from(const Value& o) {
  // Each field is optional. Absent or null keys leave that option unset rather than at some
  // default.
  tts::SynthOptions options;
  options.language = opt_text(o, "language");
  options.model = opt_text(o, "model");
  options.style = opt_text(o, "style");
  options.pitch = opt_f32(o, "pitch");
  options.rate = opt_f32(o, "rate");
  options.volume = opt_f32(o, "volume");
  // Goes through `format_named`, so an unknown format name raises ValueError while the request is
  // still being parsed.
  if (auto f = opt_text(o, "output_format")) options.output_format = format_named(*f);
  // Passed through as given, with no checking of its shape.
  if (o.contains("extra")) options.extra = o["extra"];
  return options;
}

// {"kind": "speech"|"sfx"|"dialogue", "text", "voice": {...}, "options": {...}, "duration_secs"}
tts::SynthesisRequest request_from(const Value& r) {
  // A missing "kind" means speech, and any unrecognised kind also falls through to the speech case
  // at the end.
  const std::string kind = r.value("kind", std::string("speech"));
  // Options are parsed before the kind is chosen, so a bad "output_format" raises for every kind.
  const tts::SynthOptions options = options_from(r.value("options", Value::object()));
  if (kind == "sfx") {
    // A missing "duration_secs" leaves the duration unset, and a missing "text" becomes the empty
    // string.
    return {tts::SynthesisRequest::SoundEffect{r.value("text", std::string()), opt_f32(r, "duration_secs"), options}};
  }
  if (kind == "dialogue") {
    tts::SynthesisRequest::Dialogue d;
    // The script is always one line spoken by speaker "A".
    d.script.push_back({"A", r.value("text", std::string())});
    // Speaker "A" is always mapped to library voice "x"; any "voice" in the request is ignored for
    // dialogue.
    d.speakers.push_back({"A", tts::VoiceRef{tts::VoiceRef::Library{"x"}}});
    d.options = options;
    return {std::move(d)};
  }
  return {tts::SynthesisRequest::Speech{r.value("text", std::string()), voice_from(r.value("voice", Value::object())),
                                        options}};
}

Handle handle_from(PyObject* backend, PyObject* settings, const char* fn);

// `PyCapsule_GetPointer` checks these names. A stream capsule passed where an events capsule is
// expected fails with a Python error instead of being misread.
constexpr const char* kBackendCapsule = "velto.tts_backend";
constexpr const char* kStreamCapsule = "velto.tts_stream";
constexpr const char* kEventsCapsule = "velto.tts_events";

using StreamHandle = std::shared_ptr<tts::SynthesisStream>;
using ChunkEvents = HomedEvents<tts::AudioChunk>;
using EventsHandle = std::shared_ptr<ChunkEvents>;

// Returns a reference into the object the capsule owns, valid only while the capsule lives. On a
// name mismatch or a non-capsule, Python's error is already set and is rethrown as
// `ErrorAlreadySet`.
template <class T>
T& capsule_value(PyObject* capsule, const char* name) {
  void* p = PyCapsule_GetPointer(capsule, name);
  if (!p) throw ErrorAlreadySet{};
  return *static_cast<T*>(p);
}

// The value is moved to the heap and owned by the capsule. The destructor reads the capsule's own
// name back so it can fetch the pointer and delete it as `T`.
template <class T>
Ref make_capsule(T value, const char* name) {
  auto* held = new T(std::move(value));
  PyObject* capsule = PyCapsule_New(held, name, [](PyObject* c) {
    const char* n = PyCapsule_GetName(c);
    delete static_cast<T*>(PyCapsule_GetPointer(c, n));
  });
  // If the capsule cannot be made, nothing owns `held` yet, so it is freed here before the error
  // is rethrown.
  if (!capsule) {
    delete held;
    throw ErrorAlreadySet{};
  }
  return Ref::steal(capsule);
}

Handle handle_from(PyObject* backend, PyObject* settings, const char* fn) {
  // An existing backend capsule is shared by copying its shared pointer, and `settings` is then
  // ignored. Otherwise `backend` must be a kind string, and a None or missing `settings` reads as
  // an empty object.
  if (PyCapsule_CheckExact(backend)) return capsule_value<Handle>(backend, kBackendCapsule);
  const Value s = is_none_or_missing(settings) ? Value::object() : py_to_json(settings);
  return build_backend(arg_str({fn, "backend"}, backend), s);
}

// RuntimeError with the error's text (made on the loop off the interpreter lock).
Outcome error_outcome(const stt::SttError& error) { return speech::stt_error(error); }

// Copies the shared buffer into a new Python bytes object. A failed allocation surfaces through
// `Ref::checked`.
Ref bytes_of(const stt::SharedBytes& bytes) {
  return Ref::checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<Py_ssize_t>(bytes.size())));
}

Body synthesize_body(Handle backend, tts::SynthesisRequest request) {
  // Runs without the interpreter lock; only the final dict is built under it.
  stt::Result<tts::AudioOutput> result = co_await backend->synthesize(std::move(request));
  if (!result) co_return error_outcome(result.error());
  Value value = tts::to_json(*result);
  value["sample_rate"] = result->sample_rate;
  value["channels"] = result->channels;
  // This is the number of entries in `samples`, not a byte count.
  value["samples"] = result->samples.size();
  co_return with_gil([&] {
    Ref dict = json_to_py(value);
    // "container" is set after the JSON conversion so the raw bytes become Python bytes rather
    // than JSON. Outputs with no container get None.
    Ref container = result->container ? bytes_of(*result->container) : Ref::incref(Py_None);
    if (PyDict_SetItemString(dict.get(), "container", container.get()) != 0) throw ErrorAlreadySet{};
    return dict;
  });
}

// tts_backend(backend, settings) -> an opaque handle that many calls can share
Ref tts_backend(PyObject*, const RawArgs& raw) {
  // `settings` may be missing or None, and a backend capsule can stand in for the kind string.
  auto [kind, settings] = parse<2>({"tts_backend", {"backend", "settings"}, 1}, raw);
  return make_capsule(handle_from(kind, settings, "tts_backend"), kBackendCapsule);
}

// tts_synthesize(backend, settings, request) -> awaitable dict (the output's
// JSON form with "container" as bytes)
Ref tts_synthesize(PyObject*, const RawArgs& raw) {
  auto [kind, settings, request] = parse<3>({"tts_synthesize", {"backend", "settings", "request"}, 3}, raw);
  // The backend is resolved, and any build error raised, before the request JSON is parsed.
  Handle backend = handle_from(kind, settings, "tts_synthesize");
  return spawn_awaitable(synthesize_body(std::move(backend), request_from(py_to_json(request))));
}

// Started on the backend's home and finished on the loop, as the bindings'
// `synthesize_stream` is.
Body stream_body(Handle backend, tts::SynthesisRequest request) {
  // The stream is opened on the backend's home executor, where `tts_stream` spawns this body.
  auto result = co_await backend->synthesize_stream(std::move(request));
  if (!result) co_return error_outcome(result.error());
  // The unique stream is moved into a shared pointer. That lets the capsule, close bodies and drop
  // calls share ownership of it.
  StreamHandle stream(std::move(*result));
  // The capsule is made later on the loop, where the interpreter lock can be taken, not on the
  // runtime thread.
  co_return Outcome::later([stream = std::move(stream)]() mutable {
    return make_capsule(std::move(stream), kStreamCapsule);
  });
}

// tts_stream(backend, settings, request) -> awaitable stream handle
Ref tts_stream(PyObject*, const RawArgs& raw) {
  auto [kind, settings, request] = parse<3>({"tts_stream", {"backend", "settings", "request"}, 3}, raw);
  Handle backend = handle_from(kind, settings, "tts_stream");
  // The home executor is read before `backend` is moved into the body.
  rt::Executor home = backend->home();
  return spawn_awaitable_on(home, stream_body(std::move(backend), request_from(py_to_json(request))));
}

// tts_stream_info(stream) -> {"format": …, "capabilities": …}
Ref tts_stream_info(PyObject*, const RawArgs& raw) {
  auto [s] = parse<1>({"tts_stream_info", {"stream"}, 1}, raw);
  auto& stream = capsule_value<StreamHandle>(s, kStreamCapsule);
  // Besides the JSON forms of the format and capabilities, the channel count and sample rate are
  // copied in explicitly under their own keys.
  Value out = {{"format", stt::to_json(stream->format())}, {"capabilities", tts::to_json(stream->capabilities())}};
  out["format"]["channels_all"] = stream->format().channels;
  out["format"]["sample_rate_all"] = stream->format().sample_rate;
  return json_to_py(out);
}

// tts_stream_events(stream) -> events handle
Ref tts_stream_events(PyObject*, const RawArgs& raw) {
  auto [s] = parse<1>({"tts_stream_events", {"stream"}, 1}, raw);
  auto& stream = capsule_value<StreamHandle>(s, kStreamCapsule);
  // Each call wraps the stream's event source in a new events object tied to the stream's home.
  // Steps on it then run on that home.
  return make_capsule(std::make_shared<ChunkEvents>(stream->events(), stream->home()), kEventsCapsule);
}

Body close_body(StreamHandle stream) {
  // The body holds its own copy of the stream handle, so the stream lives until the close finishes
  // even if it is dropped meanwhile.
  auto result = co_await stream->close();
  if (!result) co_return error_outcome(result.error());
  // The close result carries nothing, so success always gives None.
  co_return with_gil([] { return Ref::incref(Py_None); });
}

// tts_stream_close(stream) -> awaitable None
Ref tts_stream_close(PyObject*, const RawArgs& raw) {
  auto [s] = parse<1>({"tts_stream_close", {"stream"}, 1}, raw);
  return spawn_awaitable(close_body(capsule_value<StreamHandle>(s, kStreamCapsule)));
}

// tts_stream_drop(stream): drops the native stream now (as a caller that
// lets go of it would).
Ref tts_stream_drop(PyObject*, const RawArgs& raw) {
  auto [s] = parse<1>({"tts_stream_drop", {"stream"}, 1}, raw);
  // Clears the shared pointer stored in the capsule. The native stream is destroyed once no other
  // holder, such as a running close body, still has a copy.
  capsule_value<StreamHandle>(s, kStreamCapsule).reset();
  return Ref::incref(Py_None);
}

// The Python form of a chunk (the interpreter lock held).
Ref chunk_to_py(const tts::AudioChunk& chunk) {
  // Only the number of word entries is exposed, not the words themselves. If any insertion fails,
  // Python's error is already set and is rethrown.
  Ref dict = Ref::checked(PyDict_New());
  Ref bytes = bytes_of(chunk.bytes);
  Ref seq = Ref::checked(PyLong_FromUnsignedLongLong(chunk.seq));
  Ref words = Ref::checked(PyLong_FromSize_t(chunk.words.size()));
  if (PyDict_SetItemString(dict.get(), "bytes", bytes.get()) != 0 ||
      PyDict_SetItemString(dict.get(), "seq", seq.get()) != 0 ||
      PyDict_SetItemString(dict.get(), "is_final", chunk.is_final ? Py_True : Py_False) != 0 ||
      PyDict_SetItemString(dict.get(), "words", words.get()) != 0) {
    throw ErrorAlreadySet{};
  }
  return dict;
}

// One item's outcome: the chunk's dict, None at the end, or the failure's
// RuntimeError; made on the loop, as the bindings' steps do, so that no
// runtime thread waits for the interpreter lock.
Outcome item_outcome(std::optional<stt::EventItem<tts::AudioChunk>> item) {
  // nullopt marks the end of the stream. An item that converts to false carries an error, and any
  // other item holds a chunk.
  if (!item) return Outcome::none();
  if (!*item) return error_outcome(item->error());
  // The chunk is moved into the deferred step, so the Python dict is built only when the loop runs
  // it.
  return Outcome::later([chunk = std::move(**item)] { return chunk_to_py(chunk); });
}

// Counts a step as pending from its call until its body is gone (ended, or
// dropped unstarted with its cancelled future).
class PendingStep {
 public:
  // The count goes up the moment a step is created. The move constructor takes the pointer, so
  // only the last holder lowers the count. Each constructed step therefore lowers it exactly once,
  // and assignment is deleted to keep that true.
  explicit PendingStep(EventsHandle events) : events_(std::move(events)) { events_->pending.fetch_add(1); }
  PendingStep(PendingStep&& other) noexcept : events_(std::move(other.events_)) {}
  PendingStep& operator=(PendingStep&&) = delete;
  ~PendingStep() {
    if (events_) events_->pending.fetch_sub(1);
  }
  ChunkEvents& events() const { return *events_; }

 private:
  EventsHandle events_;
};

Body next_body(PendingStep step) {
  // The step stays alive through the await, so the count stays raised until the item has arrived
  // and the body ends.
  auto item = co_await step.events().next();
  co_return item_outcome(std::move(item));
}

// tts_events_next(events) -> awaitable chunk dict, None at the end; a failed
// item raises RuntimeError with its text. As the bindings' steps do, a chunk
// already there when no other step is under way comes at once, in a finished
// future.
Ref tts_events_next(PyObject*, const RawArgs& raw) {
  auto [e] = parse<1>({"tts_events_next", {"events"}, 1}, raw);
  const EventsHandle& events = capsule_value<EventsHandle>(e, kEventsCapsule);
  // The fast path is tried only when no step is pending. An immediate poll then cannot overtake an
  // earlier call that is still waiting, and the items keep their call order.
  if (events->pending.load() == 0) {
    // A finished future needs a running loop. Without one, the call takes the spawned path below.
    if (Ref loop = speech::running_loop_or_none()) {
      if (auto polled = events->stream.try_next())
        return speech::completed_future(loop.get(), item_outcome(std::move(*polled)));
    }
  }
  // The `PendingStep` is built here, before spawning, so a second call made at once sees a nonzero
  // count and also queues.
  return spawn_awaitable_on(events->home, next_body(PendingStep(events)));
}

Body timed_body(Handle backend, tts::SynthesisRequest request) {
  using Clock = std::chrono::steady_clock;
  // Timing starts before the stream is opened, so both figures include the time to open it.
  const auto start = Clock::now();
  auto result = co_await backend->synthesize_stream(std::move(request));
  if (!result) co_return error_outcome(result.error());
  std::unique_ptr<tts::SynthesisStream> stream = std::move(*result);
  auto events = stream->events();
  std::optional<Clock::duration> first;
  std::uint64_t chunks = 0, bytes = 0;
  for (;;) {
    auto item = co_await events.next();
    // The end of the stream leaves the loop. A failed item returns its RuntimeError at once, and
    // the counts so far are discarded.
    if (!item) break;
    if (!*item) co_return error_outcome(item->error());
    // Set only once, at the first successful chunk. With no chunks, `first_s` falls back to the
    // total, so both figures are equal.
    if (!first) first = Clock::now() - start;
    ++chunks;
    // Counts only the chunks' audio bytes.
    bytes += (*item)->bytes.size();
  }
  const auto total = Clock::now() - start;
  const Value out = {{"chunks", chunks},
                     {"bytes", bytes},
                     {"first_s", std::chrono::duration<double>(first.value_or(total)).count()},
                     {"total_s", std::chrono::duration<double>(total).count()}};
  co_return with_gil([&] { return json_to_py(out); });
}

// tts_stream_timed(backend, settings, request) -> awaitable {"chunks",
// "bytes", "first_s", "total_s"}: a stream read to its end by a native
// consumer, timed from the request.
Ref tts_stream_timed(PyObject*, const RawArgs& raw) {
  auto [kind, settings, request] = parse<3>({"tts_stream_timed", {"backend", "settings", "request"}, 3}, raw);
  Handle backend = handle_from(kind, settings, "tts_stream_timed");
  return spawn_awaitable(timed_body(std::move(backend), request_from(py_to_json(request))));
}

Body realtime_body(Handle backend) {
  // Uses default realtime options. Whatever `open_realtime` returns on success is discarded, so
  // only success or failure reaches Python.
  auto result = co_await backend->open_realtime(tts::RealtimeOptions{});
  if (!result) co_return error_outcome(result.error());
  co_return with_gil([] { return Ref::incref(Py_None); });
}

// tts_open_realtime(backend, settings) -> awaitable (None on success)
Ref tts_open_realtime(PyObject*, const RawArgs& raw) {
  // Like `tts_backend`, this takes a backend capsule or a kind with optional settings.
  auto [kind, settings] = parse<2>({"tts_open_realtime", {"backend", "settings"}, 1}, raw);
  return spawn_awaitable(realtime_body(handle_from(kind, settings, "tts_open_realtime")));
}

// tts_capabilities(name) -> dict of a capability record: a backend's name,
// or one of the records without a backend here ("openai_realtime",
// "gemini_live"); backends add "backend_kind" and "transport_kind".
Ref tts_capabilities(PyObject*, const RawArgs& raw) {
  auto [k] = parse<1>({"tts_capabilities", {"backend"}, 1}, raw);
  // The two realtime names return fixed records without building anything.
  const std::string kind = arg_str({"tts_capabilities", "backend"}, k);
  if (kind == "openai_realtime") return json_to_py(tts::to_json(tts::openai_realtime_capabilities()));
  if (kind == "gemini_live") return json_to_py(tts::to_json(tts::gemini_live_capabilities()));
  // Other names build the backend with empty settings: an empty API key and the
  // environment-derived config. An unknown name raises ValueError.
  Handle backend = build_backend(kind, Value::object());
  Value out = tts::to_json(backend->capabilities());
  out["backend_kind"] = backend->backend_kind().text();
  out["transport_kind"] = stt::to_string(backend->transport_kind());
  return json_to_py(out);
}

Value full_format(const stt::AudioFormat& f) {
  Value out = stt::to_json(f);
  // The sample rate and channel count are added explicitly, as `tts_stream_info` also does.
  out["sample_rate"] = f.sample_rate;
  out["channels"] = f.channels;
  return out;
}

// tts_format_map(backend, text) -> the audio format a format text names
// ("elevenlabs": output formats, "openai": response formats), with every field.
Ref tts_format_map(PyObject*, const RawArgs& raw) {
  auto [b, t] = parse<2>({"tts_format_map", {"backend", "text"}, 2}, raw);
  const std::string backend = arg_str({"tts_format_map", "backend"}, b);
  const std::string text = arg_str({"tts_format_map", "text"}, t);
  // Any backend name other than "elevenlabs" is mapped with the OpenAI response-format parser.
  if (backend == "elevenlabs") return json_to_py(full_format(tts::elevenlabs::output_format_to_audio_format(text)));
  return json_to_py(full_format(tts::openai_tts::format_from_str(text)));
}

// tts_configs() -> the built-in configurations (ElevenLabs read now).
Ref tts_configs(PyObject*, const RawArgs& raw) {
  // Takes no arguments. The environment-derived configs are read fresh on each call.
  parse<0>({"tts_configs", {}}, raw);
  const auto el = tts::ElevenLabsConfig::from_env();
  const auto oa = tts::OpenAiTtsConfig::from_env();
  const auto moss = tts::MossTtsConfig::defaults();
  const auto xtts = tts::XttsConfig::defaults();
  const tts::PiperConfig piper;
  // Timeouts are read through `*`, so they must be set in the environment-derived configs. Under
  // "api_key_env", each config's `api_key.text` is reported.
  Value out = {
      {"elevenlabs",
       {{"agent_id", el.agent_id ? Value(*el.agent_id) : Value()},
        {"api_key_env", el.api_key.text},
        {"rest_base_path", std::string(el.rest_base.encoded_path())},
        {"ws_base", std::string(el.ws_base.buffer())},
        {"convai_base", std::string(el.convai_base.buffer())},
        {"model_id", el.model_id},
        {"voice_id", el.voice_id},
        {"output_format", el.output_format},
        {"timeouts", {*el.request_timeout_secs, *el.connect_timeout_secs, *el.read_timeout_secs}},
        {"retry", {el.retry_policy.initial_backoff_ms, el.retry_policy.max_backoff_ms, el.retry_policy.max_attempts}}}},
      {"openai",
       {{"api_key_env", oa.api_key.text},
        {"base_path", std::string(oa.base_url.encoded_path())},
        {"model", oa.model},
        {"voice", oa.voice},
        {"response_format", oa.response_format},
        {"timeouts", {*oa.request_timeout_secs, *oa.connect_timeout_secs, *oa.read_timeout_secs}}}},
      {"moss", {{"endpoint", std::string(moss.endpoint.buffer())}, {"model_variant", tts::to_string(moss.model_variant)}}},
      {"xtts", {{"endpoint", std::string(xtts.endpoint.buffer())}, {"default_language", xtts.default_language}}},
      {"piper",
       {{"length_scale", piper.length_scale == 1.0f},
        {"noise_scale", piper.noise_scale == 0.667f},
        {"noise_w", piper.noise_w == 0.8f}}},
  };
  return json_to_py(out);
}

}  // namespace

// Appends 13 entries, one per probe, each registered under the name the probe's own comment uses
// for it.
void add_tts_probes(std::vector<PyMethodDef>& table) {
  table.push_back(function_def<tts_backend>("tts_backend"));
  table.push_back(function_def<tts_synthesize>("tts_synthesize"));
  table.push_back(function_def<tts_stream>("tts_stream"));
  table.push_back(function_def<tts_stream_info>("tts_stream_info"));
  table.push_back(function_def<tts_stream_events>("tts_stream_events"));
  table.push_back(function_def<tts_stream_close>("tts_stream_close"));
  table.push_back(function_def<tts_stream_drop>("tts_stream_drop"));
  table.push_back(function_def<tts_events_next>("tts_events_next"));
  table.push_back(function_def<tts_open_realtime>("tts_open_realtime"));
  table.push_back(function_def<tts_stream_timed>("tts_stream_timed"));
  table.push_back(function_def<tts_capabilities>("tts_capabilities"));
  table.push_back(function_def<tts_format_map>("tts_format_map"));
  table.push_back(function_def<tts_configs>("tts_configs"));
}

}  // namespace velto::py::testext

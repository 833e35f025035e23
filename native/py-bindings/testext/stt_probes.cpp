// Probes for the speech-to-text backends: backends built against a loopback
// base URL (optionally trusting a test CA), and the log events they emit.
#include <boost/url/parse.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../src/stt_internal.hpp"
#include "testext.hpp"
#include "velto/log/log.hpp"
#include "velto/py/bridge.hpp"
#include "velto/py/conv.hpp"
#include "velto/stt-runtime-assemblyai/runner.hpp"
#include "velto/stt-runtime-deepgram/runner.hpp"
#include "velto/stt-runtime-openai/runner.hpp"
#include "velto/stt-runtime-whisper/runner.hpp"

namespace velto::py::testext {
namespace {

using velto::json::Value;
namespace stt = velto::stt;

// The capture sink installed by stt_capture_logs appends under this mutex and stt_take_logs drains
// under it, so each event is either in one take or left for the next.
std::mutex g_log_mutex;
std::vector<Value> g_log_events;  // guarded by g_log_mutex

// A missing key and an explicit JSON null both read as "not set", so Python callers can pass None
// to leave an optional field empty.
std::optional<std::string> opt_text(const Value& v, const char* key) {
  if (!v.is_object() || !v.contains(key) || v[key].is_null()) return std::nullopt;
  return v[key].get<std::string>();
}

// The null case lets apply_common clear a timeout: {"read_timeout_secs": null} sets the field to
// nullopt, while leaving the key out keeps the config's own value.
std::optional<std::uint64_t> opt_u64(const Value& v, const char* key) {
  if (!v.is_object() || !v.contains(key) || v[key].is_null()) return std::nullopt;
  return v[key].get<std::uint64_t>();
}

// Matches by exact equality with stt::to_string of each listed kind, so the accepted names are
// exactly those spellings; a kind missing from this list can never be chosen.
stt::AudioKind kind_named(const std::string& name) {
  using K = stt::AudioKind;
  for (K k : {K::pcm, K::wav, K::mp3, K::flac, K::ogg, K::opus, K::webm, K::mp4, K::aac, K::mulaw}) {
    if (stt::to_string(k) == name) return k;
  }
  // No value is returned after this line; raise leaves the function, so the loop's fall-through
  // ends here.
  raise(PyExc_ValueError, "unknown audio format " + name);
}

// Settings shared by every configuration: timeouts, retry policy, base URL.
template <class Config>
void apply_common(Config& config, const Value& settings) {
  // Each key is applied only when present, so values set by from_env survive unless the caller
  // names them.
  if (settings.contains("request_timeout_secs")) config.request_timeout_secs = opt_u64(settings, "request_timeout_secs");
  if (settings.contains("connect_timeout_secs")) config.connect_timeout_secs = opt_u64(settings, "connect_timeout_secs");
  if (settings.contains("read_timeout_secs")) config.read_timeout_secs = opt_u64(settings, "read_timeout_secs");
  // Unlike the timeouts this has no null form; the value is read straight into the retry policy's
  // count.
  if (settings.contains("max_attempts")) config.retry_policy.max_attempts = settings["max_attempts"].get<std::uint32_t>();
}

boost::urls::url parse_base(const std::string& text) {
  // parse_uri takes only a full URI with a scheme; a parse failure becomes a Python ValueError
  // carrying the parser's message.
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) raise(PyExc_ValueError, "bad base URL: " + parsed.error().message());
  return boost::urls::url(*parsed);
}

// The backend's client; with a test CA, trusting it beside the built-in roots.
stt::Result<stt::HttpClient> client_for(const stt::HttpClientOptions& options, const std::optional<std::string>& ca) {
  if (!ca) return stt::build_http_client(options);
  // The test CA is appended to the built-in bundle rather than replacing it, so both the loopback
  // server's certificate and ordinary roots verify.
  std::string roots(stt::builtin_roots());
  // The newline keeps the appended PEM's BEGIN line from running onto the last END line of the
  // built-in bundle.
  roots.push_back('\n');
  roots.append(*ca);
  return stt::build_http_client_with_roots(options, std::move(roots));
}

// Builds a backend: `settings` holds the loopback base URL ("base_url"), the
// API-key argument ("api_key"), an optional test CA ("ca_pem") and overrides.
std::shared_ptr<stt::SpeechToText> build_backend(const std::string& kind, const Value& settings) {
  const auto ca = opt_text(settings, "ca_pem");
  const auto base = opt_text(settings, "base_url");
  // Read once and shared by the three HTTP backends; whisper ignores it.
  const auto key = stt::secret_ref_from(opt_text(settings, "api_key").value_or(""));
  // Turns a client-building error into a Python RuntimeError; the declared return type lets each
  // branch write `return fail(...)`.
  auto fail = [](const stt::SttError& e) -> std::shared_ptr<stt::SpeechToText> {
    raise(PyExc_RuntimeError, e.to_string());
  };
  if (kind == "deepgram") {
    // The config starts from environment-derived defaults; language and tier are then always
    // overwritten (nullopt when absent), while model changes only when given.
    auto config = stt::DeepgramConfig::from_env();
    config.api_key = key;
    if (base) config.rest_base = parse_base(*base);
    config.language = opt_text(settings, "language");
    config.tier = opt_text(settings, "tier");
    if (auto m = opt_text(settings, "model")) config.model = *m;
    apply_common(config, settings);
    auto client = client_for(config.http_options(), ca);
    if (!client) return fail(client.error());
    return std::make_shared<stt::DeepgramRunner>(std::move(config), std::move(*client));
  }
  if (kind == "openai") {
    auto config = stt::OpenAiSttConfig::from_env();
    config.api_key = key;
    if (base) config.base_url = parse_base(*base);
    config.language = opt_text(settings, "language");
    config.organization = opt_text(settings, "organization");
    if (auto m = opt_text(settings, "model")) config.model = *m;
    apply_common(config, settings);
    auto client = client_for(config.http_options(), ca);
    if (!client) return fail(client.error());
    return std::make_shared<stt::OpenAiSttRunner>(std::move(config), std::move(*client));
  }
  if (kind == "assemblyai") {
    auto config = stt::AssemblyAiConfig::from_env();
    config.api_key = key;
    if (base) config.rest_base = parse_base(*base);
    config.language = opt_text(settings, "language");
    if (auto m = opt_text(settings, "model")) config.speech_model = *m;
    // speaker_labels defaults to false when absent.
    config.speaker_labels = settings.value("speaker_labels", false);
    apply_common(config, settings);
    auto client = client_for(config.http_options(), ca);
    if (!client) return fail(client.error());
    return std::make_shared<stt::AssemblyAiRunner>(std::move(config), std::move(*client));
  }
  if (kind == "whisper") {
    // whisper runs locally: it reads only model_path, builds no HTTP client and ignores base_url,
    // ca_pem and the common settings.
    auto runner = stt::WhisperRunner::create(
        stt::WhisperConfig{.model_path = opt_text(settings, "model_path").value_or("")});
    return std::make_shared<stt::WhisperRunner>(std::move(*runner));
  }
  // Any backend name other than the four above raises ValueError.
  raise(PyExc_ValueError, "unknown backend " + kind);
}

// Absent keys give these defaults: punctuation on, diarize and profanity filter off, optional
// texts unset; "extra" is copied through as raw JSON only when present.
stt::TranscribeOptions options_from(const Value& o) {
  stt::TranscribeOptions options;
  options.language = opt_text(o, "language");
  options.model = opt_text(o, "model");
  options.diarize = o.value("diarize", false);
  options.punctuation = o.value("punctuation", true);
  options.profanity_filter = o.value("profanity_filter", false);
  options.initial_prompt = opt_text(o, "initial_prompt");
  if (o.contains("extra")) options.extra = o["extra"];
  return options;
}

// bytes (with "format" from the options, wav by default), str (a file path)
// or a list of floats (PCM).
stt::AudioInput audio_from(PyObject* audio, const Value& o) {
  if (PyBytes_Check(audio)) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(audio));
    // The bytes are copied into a vector owned by the input, so the Python object need not outlive
    // the call.
    std::vector<std::uint8_t> bytes(data, data + PyBytes_GET_SIZE(audio));
    const stt::AudioKind kind = kind_named(opt_text(o, "format").value_or("wav"));
    // Raw pcm is assumed to be 16 kHz mono 16-bit and mulaw 8 kHz; other kinds carry only their
    // container kind, leaving rate and channels to the backend.
    stt::AudioFormat format = kind == stt::AudioKind::pcm     ? stt::AudioFormat::pcm(16000, 1, stt::SampleFormat::i16)
                              : kind == stt::AudioKind::mulaw ? stt::AudioFormat::mulaw(8000)
                                                              : stt::AudioFormat::encoded(kind);
    return stt::AudioBytes{stt::SharedBytes(std::move(bytes)), format};
  }
  // A str is a path to an audio file, never audio content.
  if (PyUnicode_Check(audio)) return stt::AudioFile{std::string(utf8_view(audio))};
  // Any other object goes through JSON, and each element is read as a float sample at 16 kHz mono.
  Value samples = py_to_json(audio);
  stt::AudioPcm pcm{{}, 16000, 1};
  for (const auto& s : samples) pcm.samples.push_back(s.get<float>());
  return pcm;
}

Body transcribe_body(std::shared_ptr<stt::SpeechToText> backend, stt::AudioInput input,
                     stt::TranscribeOptions options) {
  stt::Result<stt::Transcript> result = co_await backend->transcribe(std::move(input), std::move(options));
  // The error text is copied out first so the lambda run under the interpreter lock captures only
  // a string.
  if (!result) {
    const std::string text = result.error().to_string();
    co_return with_gil([&]() -> Ref { raise(PyExc_RuntimeError, text); });
  }
  // Made on the loop thread, which holds the interpreter lock already.
  co_return Outcome::later([value = stt::to_json(*result)] { return json_to_py(value); });
}

// PyCapsule_GetPointer checks this name, so a capsule made elsewhere yields NULL with a Python
// error set.
constexpr const char* kCapsule = "velto.stt_backend";

void* check_ptr(void* p) {
  // NULL means Python already has an error set, so it is rethrown as ErrorAlreadySet rather than
  // replaced.
  if (!p) throw ErrorAlreadySet{};
  return p;
}

using Handle = std::shared_ptr<stt::SpeechToText>;

// stt_backend(backend, settings) -> an opaque handle that many calls can share
Ref stt_backend(PyObject*, const RawArgs& raw) {
  auto [kind, settings] = parse<2>({"stt_backend", {"backend", "settings"}, 2}, raw);
  // The heap shared_ptr is the capsule's one owned pointer; the destructor below deletes it,
  // ending the backend once the capsule and every in-flight call's copy are gone.
  auto* handle = new Handle(build_backend(arg_str({"stt_backend", "backend"}, kind), py_to_json(settings)));
  return Ref::checked(PyCapsule_New(handle, kCapsule, [](PyObject* capsule) {
    delete static_cast<Handle*>(PyCapsule_GetPointer(capsule, kCapsule));
  }));
}

// stt_backend_at(backend, settings) -> a new `stt.SpeechToText` (the shipped
// class) holding a backend built from `settings`.
Ref stt_backend_at(PyObject*, const RawArgs& raw) {
  auto [kind, settings] = parse<2>({"stt_backend_at", {"backend", "settings"}, 2}, raw);
  return velto::py::stt::new_backend(
      build_backend(arg_str({"stt_backend_at", "backend"}, kind), py_to_json(settings)));
}

// stt_transcribe(backend, settings, audio, options) -> awaitable dict. The
// backend is a name (built from `settings` for this call) or a handle from
// stt_backend (then `settings` is ignored).
Ref stt_transcribe(PyObject*, const RawArgs& raw) {
  auto [kind, settings, audio, options] =
      parse<4>({"stt_transcribe", {"backend", "settings", "audio", "options"}, 3}, raw);
  // options is optional (three required arguments); None or absent becomes an empty object, so
  // every default in options_from applies.
  const Value o = is_none_or_missing(options) ? Value::object() : py_to_json(options);
  // Copying the shared_ptr out keeps the backend alive for the whole coroutine even if the Python
  // capsule is collected meanwhile. Only an exact capsule counts as a handle; anything else must
  // be a backend name.
  Handle backend = PyCapsule_CheckExact(kind)
                       ? *static_cast<Handle*>(check_ptr(PyCapsule_GetPointer(kind, kCapsule)))
                       : build_backend(arg_str({"stt_transcribe", "backend"}, kind), py_to_json(settings));
  // audio_from and options_from run before spawning, so an unknown format raises at the call, not
  // when the awaitable is awaited.
  return spawn_awaitable(transcribe_body(std::move(backend), audio_from(audio, o), options_from(o)));
}

// stt_capabilities(backend) -> dict of the backend's capability record
Ref stt_capabilities(PyObject*, const RawArgs& raw) {
  auto [kind] = parse<1>({"stt_capabilities", {"backend"}, 1}, raw);
  // Built with empty settings, so no base URL, key or CA; only the capability and kind records are
  // read.
  auto backend = build_backend(arg_str({"stt_capabilities", "kind"}, kind), Value::object());
  Value out = stt::to_json(backend->capabilities());
  out["backend_kind"] = backend->backend_kind().text();
  out["transport_kind"] = stt::to_string(backend->transport_kind());
  return json_to_py(out);
}

// stt_capture_logs(on): installs (or removes) a sink that keeps every event.
Ref stt_capture_logs(PyObject*, const RawArgs& raw) {
  auto [on] = parse<1>({"stt_capture_logs", {"on"}, 1}, raw);
  if (arg_bool({"stt_capture_logs", "on"}, on)) {
    // set_sink replaces any sink already installed; each event is turned into JSON before taking
    // the lock, keeping the lock held only for the append.
    log::set_sink([](const log::Event& e) {
      Value fields = Value::object();
      for (const auto& f : e.fields) fields[std::string(f.name)] = f.value;
      Value event = {{"level", log::to_string(e.level)}, {"target", e.target}, {"message", e.message},
                     {"fields", std::move(fields)}};
      std::lock_guard lock(g_log_mutex);
      g_log_events.push_back(std::move(event));
    });
  } else {
    // An empty sink stops capture; events already kept stay until stt_take_logs.
    log::set_sink({});
  }
  return Ref::incref(Py_None);
}

// stt_take_logs() -> list of the captured events, oldest first; clears them.
Ref stt_take_logs(PyObject*, const RawArgs& raw) {
  parse<0>({"stt_take_logs", {}}, raw);
  Value events = Value::array();
  {
    std::lock_guard lock(g_log_mutex);
    // Moving then clearing under the lock makes the take atomic: events logged concurrently land
    // in the next take.
    for (auto& e : g_log_events) events.push_back(std::move(e));
    g_log_events.clear();
  }
  // Conversion to Python objects happens after the lock is released.
  return json_to_py(events);
}

}  // namespace

// Appends only; method_table in testext.cpp adds the terminating sentinel after all probe groups.
void add_stt_probes(std::vector<PyMethodDef>& table) {
  table.push_back(function_def<stt_backend>("stt_backend"));
  table.push_back(function_def<stt_backend_at>("stt_backend_at"));
  table.push_back(function_def<stt_transcribe>("stt_transcribe"));
  table.push_back(function_def<stt_capabilities>("stt_capabilities"));
  table.push_back(function_def<stt_capture_logs>("stt_capture_logs"));
  table.push_back(function_def<stt_take_logs>("stt_take_logs"));
}

}  // namespace velto::py::testext

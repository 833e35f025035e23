// Probes for the WebSocket connector and the live transcription sessions:
// trusting a test CA, shortening the handshake timeout, connecting with given
// headers, and driving AssemblyAI and Deepgram live sessions against
// loopback fakes.
#include <boost/url/parse.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testext.hpp"
#include "velto/py/args.hpp"
#include "velto/py/bridge.hpp"
#include "velto/py/conv.hpp"
#include "velto/py/speech.hpp"
#include "velto/py/stt.hpp"
#include "velto/stt-remote-core/ws.hpp"
#include "velto/stt-runtime-assemblyai/runner.hpp"
#include "velto/stt-runtime-deepgram/runner.hpp"
#include "velto/stt-remote-core/testing.hpp"

namespace velto::py::testext {
namespace {

using velto::json::Value;
namespace stt = velto::stt;
namespace ws = velto::stt::ws;

// Capsule names tag each handle's kind: capsule_ptr demands the matching name, so a session handle
// passed where an events handle is expected fails with the error CPython sets for a wrong capsule
// name.
constexpr const char* kSession = "velto.live_session";
constexpr const char* kEvents = "velto.live_events";

// A session handle and every coroutine started on it share one box; live_drop empties `session` in
// place, so pending and later calls see null and report "session dropped" (push), resolve quietly
// (finish/close) or stop early (exchange).
struct SessionBox {
  std::unique_ptr<stt::StreamingSession> session;
};
using SessionPtr = std::shared_ptr<SessionBox>;
using LiveEvents = HomedEvents<stt::StreamEvent>;
using EventsPtr = std::shared_ptr<LiveEvents>;

// Gives nullopt when `v` is not an object, lacks the key or holds null; a present non-string value
// makes `get` throw instead.
std::optional<std::string> opt_text(const Value& v, const char* key) {
  if (!v.is_object() || !v.contains(key) || v[key].is_null()) return std::nullopt;
  return v[key].get<std::string>();
}

// parse_uri takes only an absolute URI, so a text without a scheme is refused here with the
// parser's message in a ValueError.
boost::urls::url parse_url(const std::string& text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) raise(PyExc_ValueError, "bad URL: " + parsed.error().message());
  return boost::urls::url(*parsed);
}

// Matches "kind" against the printed name of each audio kind; e.g. {"kind": "pcm"} gives pcm at
// 16000 Hz, one channel, i16, and {"kind": "mulaw", "sample_rate": 8000} gives mulaw(8000); other
// encoded kinds ignore the rate, and any "sample" other than "i32" or "f32" means i16.
stt::AudioFormat format_from(const Value& f) {
  using K = stt::AudioKind;
  const std::string kind = f.at("kind").get<std::string>();
  for (K k : {K::pcm, K::wav, K::mp3, K::flac, K::ogg, K::opus, K::webm, K::mp4, K::aac, K::mulaw}) {
    if (stt::to_string(k) != kind) continue;
    const auto rate = f.value("sample_rate", std::uint32_t{16000});
    if (k == K::mulaw) return stt::AudioFormat::mulaw(rate);
    if (k != K::pcm) return stt::AudioFormat::encoded(k);
    const std::string sample = f.value("sample", std::string("i16"));
    const auto s = sample == "i32" ? stt::SampleFormat::i32 : sample == "f32" ? stt::SampleFormat::f32 : stt::SampleFormat::i16;
    return stt::AudioFormat::pcm(rate, f.value("channels", std::uint16_t{1}), s);
  }
  raise(PyExc_ValueError, "unknown audio format " + kind);
}

// `settings`: "ws_url" (the loopback endpoint), "api_key", "language", "model".
std::shared_ptr<stt::SpeechToText> build_live_backend(const std::string& kind, const Value& settings) {
  // Each config starts from the environment; only settings that are present replace its fields, so
  // without "ws_url" the environment's base URL stays.
  const auto key = stt::secret_ref_from(opt_text(settings, "api_key").value_or(""));
  const auto url = opt_text(settings, "ws_url");
  // `raise` never returns; the declared return type only lets `return fail(...)` stand where a
  // backend is expected.
  auto fail = [](const stt::SttError& e) -> std::shared_ptr<stt::SpeechToText> {
    raise(PyExc_RuntimeError, e.to_string());
  };
  // Only the Deepgram branch applies "model"; for AssemblyAI that setting is ignored.
  if (kind == "assemblyai") {
    auto config = stt::AssemblyAiConfig::from_env();
    config.api_key = key;
    if (url) config.ws_base = parse_url(*url);
    config.language = opt_text(settings, "language");
    auto runner = stt::AssemblyAiRunner::create(std::move(config));
    if (!runner) return fail(runner.error());
    return std::make_shared<stt::AssemblyAiRunner>(std::move(*runner));
  }
  if (kind == "deepgram") {
    auto config = stt::DeepgramConfig::from_env();
    config.api_key = key;
    if (url) config.ws_base = parse_url(*url);
    config.language = opt_text(settings, "language");
    if (auto m = opt_text(settings, "model")) config.model = *m;
    auto runner = stt::DeepgramRunner::create(std::move(config));
    if (!runner) return fail(runner.error());
    return std::make_shared<stt::DeepgramRunner>(std::move(*runner));
  }
  raise(PyExc_ValueError, "unknown live backend " + kind);
}

// Backends are kept per kind and settings: building one builds its HTTP
// client, which costs far more than a live connection. Keys stay references,
// resolved at every connection, so a kept backend sees a changed variable.
std::shared_ptr<stt::SpeechToText> live_backend(const std::string& kind, const Value& settings) {
  // The lock is held across the build, so concurrent callers with the same kind and settings get
  // one backend; `kept[key]` inserts an empty slot first, and if the build raises it stays empty
  // and the next call tries again. Entries are never removed.
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<stt::SpeechToText>> kept;
  const std::string key = kind + " " + settings.dump();
  std::lock_guard lock(mutex);
  auto& slot = kept[key];
  if (!slot) slot = build_live_backend(kind, settings);
  return slot;
}

// An absent or null "format" leaves the default format; "diarize" is false unless given.
stt::StreamOptions stream_options(const Value& o) {
  stt::StreamOptions options;
  if (o.contains("format") && !o["format"].is_null()) options.format = format_from(o["format"]);
  options.language = opt_text(o, "language");
  options.model = opt_text(o, "model");
  options.diarize = o.value("diarize", false);
  return options;
}

// The error's text is copied out first, then raised as RuntimeError under the GIL so the awaitable
// fails with it.
Outcome runtime_error(const stt::SttError& error) {
  const std::string text = error.to_string();
  return with_gil([&]() -> Ref { raise(PyExc_RuntimeError, text); });
}

Outcome none() { return Outcome::none(); }

// A wrong name or a non-capsule makes PyCapsule_GetPointer return null with a Python error set,
// which ErrorAlreadySet carries up.
template <class T>
T* capsule_ptr(PyObject* capsule, const char* name) {
  auto* p = static_cast<T*>(PyCapsule_GetPointer(capsule, name));
  if (!p) throw ErrorAlreadySet{};
  return p;
}

// The capsule owns a heap copy of `value`; if the capsule cannot be made, the copy is freed here.
// Precondition: T must be SessionPtr for kSession and EventsPtr for any other name, because the
// destructor is picked by name alone.
template <class T>
Ref make_capsule(T value, const char* name) {
  auto* held = new T(std::move(value));
  PyObject* capsule = PyCapsule_New(held, name, nullptr);
  if (!capsule) {
    delete held;
    throw ErrorAlreadySet{};
  }
  // The destructor is looked up by the capsule's own name.
  if (std::string_view(name) == kSession) {
    PyCapsule_SetDestructor(capsule, [](PyObject* c) { delete static_cast<SessionPtr*>(PyCapsule_GetPointer(c, kSession)); });
  } else {
    PyCapsule_SetDestructor(capsule, [](PyObject* c) { delete static_cast<EventsPtr*>(PyCapsule_GetPointer(c, kEvents)); });
  }
  return Ref::checked(capsule);
}

// Returns a copy of the shared pointer, so a coroutine holding it keeps the box alive even if the
// capsule is collected first.
SessionPtr session_of(PyObject* capsule) { return *capsule_ptr<SessionPtr>(capsule, kSession); }

// ws_add_test_ca(pem): trusts a test CA for every later wss connection.
Ref ws_add_test_ca(PyObject*, const RawArgs& raw) {
  auto [pem] = parse<1>({"ws_add_test_ca", {"pem"}, 1}, raw);
  velto::stt::testing::hooks().add_trusted_roots(arg_str({"ws_add_test_ca", "pem"}, pem));
  return Ref::incref(Py_None);
}

// ws_set_handshake_timeout_ms(ms): 0 restores the library's suggested timeout.
Ref ws_set_handshake_timeout_ms(PyObject*, const RawArgs& raw) {
  auto [ms] = parse<1>({"ws_set_handshake_timeout_ms", {"ms"}, 1}, raw);
  velto::stt::testing::hooks().set_handshake_timeout(
      std::chrono::milliseconds(arg_u64({"ws_set_handshake_timeout_ms", "ms"}, ms)));
  return Ref::incref(Py_None);
}

// ws_counts() -> (open connections, running session tasks)
Ref ws_counts(PyObject*, const RawArgs& raw) {
  parse<0>({"ws_counts", {}}, raw);
  const auto& hooks = velto::stt::testing::hooks();
  // The counts are cast to Py_ssize_t to match the "n" codes of the format.
  return Ref::checked(Py_BuildValue("(nn)", static_cast<Py_ssize_t>(hooks.live_connections()),
                                    static_cast<Py_ssize_t>(hooks.live_tasks())));
}

// Url and headers are taken by value so they outlive the caller's frame across the co_await; the
// result of close is ignored, so only a failed connect is reported.
Body connect_body(std::string url, std::vector<stt::HttpHeader> headers) {
  auto conn = co_await ws::connect(url, headers);
  if (!conn) co_return runtime_error(conn.error());
  (void)co_await conn->close();
  co_return none();
}

// ws_connect(url, headers) -> awaitable None: connects with [(name, value), ...],
// then closes at once; a failure raises RuntimeError with the error's text.
Ref ws_connect(PyObject*, const RawArgs& raw) {
  auto [url, headers] = parse<2>({"ws_connect", {"url", "headers"}, 2}, raw);
  std::vector<stt::HttpHeader> list;
  // Each header is a two-item sequence; the value is wrapped in SecretText before it reaches the
  // connector.
  for (const auto& pair : py_to_json(headers)) {
    list.push_back({pair.at(0).get<std::string>(), stt::SecretText(pair.at(1).get<std::string>())});
  }
  return spawn_awaitable(connect_body(arg_str({"ws_connect", "url"}, url), std::move(list)));
}

Body masked_body(std::string url, std::vector<stt::HttpHeader> headers, std::vector<std::string> texts) {
  auto conn = co_await ws::connect(url, headers);
  if (!conn) co_return runtime_error(conn.error());
  (void)co_await conn->close();
  // After the close, and with the caller's copies of the key gone: what the
  // connection keeps of the key still finds it.
  Value out = Value::array();
  for (const auto& text : texts) out.push_back(conn->masked(text));
  // The JSON is built on the runtime without the GIL; Outcome::later defers the conversion to
  // Python objects until the GIL is held.
  co_return Outcome::later([out = std::move(out)] { return json_to_py(out); });
}

// ws_connect_masked(url, headers, texts) -> awaitable list of str: connects
// as ws_connect does, closes, then gives each text as the connection's
// `masked` gives it.
Ref ws_connect_masked(PyObject*, const RawArgs& raw) {
  constexpr const char* f = "ws_connect_masked";
  auto [url, headers, texts] = parse<3>({f, {"url", "headers", "texts"}, 3}, raw);
  std::vector<stt::HttpHeader> list;
  for (const auto& pair : py_to_json(headers)) {
    list.push_back({pair.at(0).get<std::string>(), stt::SecretText(pair.at(1).get<std::string>())});
  }
  std::vector<std::string> plain;
  for (const auto& text : py_to_json(texts)) plain.push_back(text.get<std::string>());
  return spawn_awaitable(masked_body(arg_str({f, "url"}, url), std::move(list), std::move(plain)));
}

// The new session goes into a shared box so the capsule and later push, finish and exchange
// coroutines all reach the same session; the capsule itself is made under the GIL.
Body open_body(std::shared_ptr<stt::SpeechToText> backend, stt::StreamOptions options) {
  auto session = co_await backend->open_stream(std::move(options));
  if (!session) co_return runtime_error(session.error());
  auto box = std::make_shared<SessionBox>(SessionBox{std::move(*session)});
  co_return with_gil([&] { return make_capsule<SessionPtr>(std::move(box), kSession); });
}

// live_open(backend, settings, options) -> awaitable session handle
Ref live_open(PyObject*, const RawArgs& raw) {
  // Only two arguments are required; a None or missing `options` becomes an empty object, i.e.
  // default stream options.
  auto [kind, settings, options] = parse<3>({"live_open", {"backend", "settings", "options"}, 2}, raw);
  const Value o = is_none_or_missing(options) ? Value::object() : py_to_json(options);
  // The backend is looked up, and possibly built, synchronously on the calling thread, so a bad
  // backend kind or setting raises before any awaitable exists.
  auto backend = live_backend(arg_str({"live_open", "backend"}, kind), py_to_json(settings));
  return spawn_awaitable(open_body(std::move(backend), stream_options(o)));
}

// Same as open_body, but the session is handed to the bindings' own StreamingSession class instead
// of a capsule.
Body open_stream_body(std::shared_ptr<stt::SpeechToText> backend, stt::StreamOptions options) {
  auto session = co_await backend->open_stream(std::move(options));
  if (!session) co_return runtime_error(session.error());
  co_return with_gil([&] { return velto::py::stt::new_streaming_session(std::move(*session)); });
}

// live_open_stream(backend, settings, options) -> awaitable stt.StreamingSession:
// the bindings' own session class over a live session of the loopback service.
Ref live_open_stream(PyObject*, const RawArgs& raw) {
  auto [kind, settings, options] = parse<3>({"live_open_stream", {"backend", "settings", "options"}, 2}, raw);
  const Value o = is_none_or_missing(options) ? Value::object() : py_to_json(options);
  auto backend = live_backend(arg_str({"live_open_stream", "backend"}, kind), py_to_json(settings));
  return spawn_awaitable(open_stream_body(std::move(backend), stream_options(o)));
}

// Checked again here because live_drop may run between live_push returning and this coroutine
// starting.
Body push_body(SessionPtr box, stt::SharedBytes chunk) {
  if (!box->session) co_return runtime_error(stt::SttError::internal("session dropped"));
  auto done = co_await box->session->push_audio(std::move(chunk));
  if (!done) co_return runtime_error(done.error());
  co_return none();
}

// live_push(session, data) -> awaitable None
Ref live_push(PyObject*, const RawArgs& raw) {
  auto [session, data] = parse<2>({"live_push", {"session", "data"}, 2}, raw);
  if (!PyBytes_Check(data)) bad_argument({"live_push", "data"}, "bytes", data);
  const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(data));
  // The bytes are copied out, so the Python object is not needed once this call returns.
  stt::SharedBytes chunk(std::vector<std::uint8_t>(p, p + PyBytes_GET_SIZE(data)));
  SessionPtr box = session_of(session);
  // As the bindings' push does: queued here when that needs no waiting.
  if (box->session) {
    // The fast path needs both a running event loop and a live session; try_push_audio answers
    // empty when the push would have to wait, and only then does the call fall through to a
    // coroutine.
    if (Ref loop = speech::running_loop_or_none()) {
      if (auto done = box->session->try_push_audio(chunk)) {
        if (*done) return speech::completed_future(loop.get(), Outcome::ok(Ref::incref(Py_None)));
        return speech::completed_future(loop.get(), runtime_error(done->error()));
      }
    }
  }
  // A dropped session has no home executor, so a default one is used and push_body then reports
  // "session dropped".
  rt::Executor home = box->session ? box->session->home() : rt::Executor();
  return spawn_awaitable_on(home, push_body(std::move(box), std::move(chunk)));
}

// Unlike push, finish and close on a dropped session resolve to None without error.
Body finish_body(SessionPtr box, bool close) {
  if (box->session) {
    auto done = close ? co_await box->session->close() : co_await box->session->finish();
    if (!done) co_return runtime_error(done.error());
  }
  co_return none();
}

// live_finish(session) / live_close(session) -> awaitable None
Ref live_finish(PyObject*, const RawArgs& raw) {
  auto [session] = parse<1>({"live_finish", {"session"}, 1}, raw);
  return spawn_awaitable(finish_body(session_of(session), false));
}
Ref live_close(PyObject*, const RawArgs& raw) {
  auto [session] = parse<1>({"live_close", {"session"}, 1}, raw);
  return spawn_awaitable(finish_body(session_of(session), true));
}

// live_drop(session): releases the session now (its tasks end on their own).
Ref live_drop(PyObject*, const RawArgs& raw) {
  auto [session] = parse<1>({"live_drop", {"session"}, 1}, raw);
  // Destroys the session while the capsule and any events handles stay valid; an events handle
  // made earlier keeps its own stream.
  session_of(session)->session.reset();
  return Ref::incref(Py_None);
}

// live_events(session) -> event stream handle
Ref live_events(PyObject*, const RawArgs& raw) {
  auto [session] = parse<1>({"live_events", {"session"}, 1}, raw);
  auto box = session_of(session);
  if (!box->session) raise(PyExc_RuntimeError, "session dropped");
  // The events handle records the session's home executor, and each live_next read is run there.
  return make_capsule<EventsPtr>(
      std::make_shared<LiveEvents>(box->session->events(), box->session->home()), kEvents);
}

// Three outcomes: no item means the stream ended and gives None; an event is written as JSON, or
// as {"kind": "unwritable"} when it cannot be; a failed item becomes {"kind": "error", "error":
// text}.
Body next_body(EventsPtr events) {
  auto item = co_await events->next();
  if (!item) co_return none();
  Value out;
  if (*item) {
    auto json = stt::to_json(**item);
    out = json ? std::move(*json) : Value{{"kind", "unwritable"}};
  } else {
    out = Value{{"kind", "error"}, {"error", item->error().to_string()}};
  }
  co_return Outcome::later([out = std::move(out)] { return json_to_py(out); });
}

// live_next(events) -> awaitable dict of the next item ({"kind": "error",
// "error": text} for a failed one), or None at the end of the stream.
Ref live_next(PyObject*, const RawArgs& raw) {
  auto [events] = parse<1>({"live_next", {"events"}, 1}, raw);
  // A reference into the capsule; next_body receives its own copy, so the stream stays alive until
  // the read finishes.
  const EventsPtr& stream = *capsule_ptr<EventsPtr>(events, kEvents);
  return spawn_awaitable_on(stream->home, next_body(stream));
}

// Each latency spans one push plus the arrival of the next event, in seconds; e.g. count 3 gives
// three floats. A dropped session ends the loop early with fewer entries and no error, while an
// end of stream or a failed item fails the whole call.
Body exchange_body(SessionPtr box, EventsPtr events, stt::SharedBytes chunk, std::uint64_t count) {
  std::vector<double> latencies;
  for (std::uint64_t i = 0; i < count && box->session; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto pushed = co_await box->session->push_audio(chunk);
    if (!pushed) co_return runtime_error(pushed.error());
    auto item = co_await events->next();
    if (!item || !*item) co_return runtime_error(stt::SttError::internal("no event for the chunk"));
    latencies.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  co_return with_gil([&] {
    Value out = Value::array();
    for (double d : latencies) out.push_back(d);
    return json_to_py(out);
  });
}

// live_exchange(session, events, data, count) -> awaitable list of seconds:
// `count` times, push the chunk and wait for the next event, all on the
// runtime (the session's own latency, without a crossing into Python).
Ref live_exchange(PyObject*, const RawArgs& raw) {
  // All four arguments are required; the same chunk is reused for every push.
  auto [session, events, data, count] = parse<4>({"live_exchange", {"session", "events", "data", "count"}, 4}, raw);
  if (!PyBytes_Check(data)) bad_argument({"live_exchange", "data"}, "bytes", data);
  const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(data));
  stt::SharedBytes chunk(std::vector<std::uint8_t>(p, p + PyBytes_GET_SIZE(data)));
  const EventsPtr& stream = *capsule_ptr<EventsPtr>(events, kEvents);
  return spawn_awaitable_on(stream->home, exchange_body(session_of(session), stream, std::move(chunk),
                                                        arg_u64({"live_exchange", "count"}, count)));
}

}  // namespace

// Each probe is registered under its own C++ name as the Python function name.
void add_ws_probes(std::vector<PyMethodDef>& table) {
  table.push_back(function_def<ws_add_test_ca>("ws_add_test_ca"));
  table.push_back(function_def<ws_set_handshake_timeout_ms>("ws_set_handshake_timeout_ms"));
  table.push_back(function_def<ws_counts>("ws_counts"));
  table.push_back(function_def<ws_connect>("ws_connect"));
  table.push_back(function_def<ws_connect_masked>("ws_connect_masked"));
  table.push_back(function_def<live_open>("live_open"));
  table.push_back(function_def<live_open_stream>("live_open_stream"));
  table.push_back(function_def<live_push>("live_push"));
  table.push_back(function_def<live_finish>("live_finish"));
  table.push_back(function_def<live_close>("live_close"));
  table.push_back(function_def<live_drop>("live_drop"));
  table.push_back(function_def<live_events>("live_events"));
  table.push_back(function_def<live_next>("live_next"));
  table.push_back(function_def<live_exchange>("live_exchange"));
}

}  // namespace velto::py::testext

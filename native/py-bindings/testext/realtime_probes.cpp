// Probes for the realtime voice sessions: OpenAI Realtime, Gemini Live and
// ElevenLabs agent sessions opened against a loopback WebSocket service
// (optionally trusting a test CA), driven one operation at a time.
#include <boost/url/parse.hpp>

#include <functional>
#include <memory>
#include <string>

#include "testext.hpp"
#include "velto/py/bridge.hpp"
#include "velto/py/conv.hpp"
#include "velto/py/speech.hpp"
#include "velto/runtime/fair_mutex.hpp"
#include "velto/stt-remote-core/ws.hpp"
#include "velto/tts-runtime-elevenlabs/agent.hpp"
#include "velto/tts-runtime-elevenlabs/capabilities.hpp"
#include "velto/tts-runtime-gemini-live/runner.hpp"
#include "velto/tts-runtime-openai-realtime/runner.hpp"
#include "velto/stt-remote-core/testing.hpp"

namespace velto::py::testext {
namespace {

using velto::json::Value;
namespace stt = velto::stt;
namespace tts = velto::tts;
using boost::asio::awaitable;

std::optional<std::string> opt_text(const Value& v, const char* key) {
  if (!v.is_object() || !v.contains(key) || v[key].is_null()) return std::nullopt;
  return v[key].get<std::string>();
}

boost::urls::url parse_url(const std::string& text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) raise(PyExc_ValueError, "bad URL: " + parsed.error().message());
  return boost::urls::url(*parsed);
}

// The ElevenLabs backend's own record lives with its synthesis runner; the
// agent session only hands back whatever record it is given.

tts::RealtimeOptions options_from(const Value& o) {
  tts::RealtimeOptions options;
  options.voice_id = opt_text(o, "voice_id");
  options.instructions = opt_text(o, "instructions");
  options.language = opt_text(o, "language");
  if (o.contains("temperature") && !o["temperature"].is_null()) options.temperature = o["temperature"].get<float>();
  if (o.contains("extra") && !o["extra"].is_null()) options.extra = o["extra"];
  return options;
}

using Opened = stt::Result<std::unique_ptr<tts::RealtimeSession>>;

// Opens a session: `settings` holds "base_url" (ws or wss on 127.0.0.1), the
// API-key argument "api_key", an optional test CA "ca_pem" and overrides
// ("model", "voice", "instructions"; "agent_id" for ElevenLabs, where a
// present null means none configured).
awaitable<Opened> open_session(std::string kind, Value settings, tts::RealtimeOptions options) {
  const auto base = opt_text(settings, "base_url");
  const auto key = opt_text(settings, "api_key");
  if (kind == "openai_realtime") {
    auto c = tts::OpenAiRealtimeConfig::from_env();
    if (key) c.api_key = stt::secret_ref_from(*key);
    if (base) c.ws_base = parse_url(*base);
    if (auto m = opt_text(settings, "model")) c.model = *m;
    if (auto v = opt_text(settings, "voice")) c.voice = *v;
    if (auto i = opt_text(settings, "instructions")) c.instructions = *i;
    co_return co_await tts::OpenAiRealtimeRunner(std::move(c)).open_realtime(std::move(options));
  }
  if (kind == "gemini_live") {
    auto c = tts::GeminiLiveConfig::from_env();
    if (key) c.api_key = stt::secret_ref_from(*key);
    if (base) c.ws_base = parse_url(*base);
    if (auto m = opt_text(settings, "model")) c.model = *m;
    if (auto v = opt_text(settings, "voice")) c.voice = *v;
    if (auto i = opt_text(settings, "instructions")) c.instructions = *i;
    co_return co_await tts::GeminiLiveRunner(std::move(c)).open_realtime(std::move(options));
  }
  if (kind == "elevenlabs") {
    const auto secret = stt::secret_ref_from(key.value_or(""));
    co_return co_await tts::open_convai_session(opt_text(settings, "agent_id"), parse_url(base.value_or("")),
                                                secret, std::move(options), tts::elevenlabs_capabilities(),
                                                secret.read_environment());
  }
  co_return std::unexpected(stt::SttError::internal("unknown realtime backend " + kind));
}

struct Session {
  rt::FairMutex mutex;
  std::unique_ptr<tts::RealtimeSession> session;  // empty once dropped
  rt::Executor home;  // where the session's work runs: its operations start there too
};
using SessionPtr = std::shared_ptr<Session>;
using Events = HomedEvents<tts::RealtimeEvent>;
using StreamPtr = std::shared_ptr<Events>;

constexpr const char* kSession = "velto.realtime_session";
constexpr const char* kStream = "velto.realtime_events";

template <class T>
Ref capsule(T value, const char* name) {
  auto* p = new T(std::move(value));
  PyObject* c = PyCapsule_New(p, name, [](PyObject* capsule) {
    delete static_cast<T*>(PyCapsule_GetPointer(capsule, PyCapsule_GetName(capsule)));
  });
  if (!c) {
    delete p;
    throw ErrorAlreadySet{};
  }
  return Ref::checked(c);
}

template <class T>
T from_capsule(PyObject* obj, const char* name) {
  void* p = PyCapsule_GetPointer(obj, name);
  if (!p) throw ErrorAlreadySet{};
  return *static_cast<T*>(p);
}

Outcome raise_text(const std::string& text) {
  return with_gil([&]() -> Ref { raise(PyExc_RuntimeError, text); });
}

Body open_body(std::string kind, Value settings, tts::RealtimeOptions options) {
  Opened opened = co_await open_session(std::move(kind), std::move(settings), std::move(options));
  if (!opened) co_return raise_text(opened.error().to_string());
  auto session = std::make_shared<Session>();
  session->session = std::move(*opened);
  session->home = session->session->home();
  co_return with_gil([&] { return capsule<SessionPtr>(std::move(session), kSession); });
}

// rt_open(backend, settings, options) -> awaitable session handle
Ref rt_open(PyObject*, const RawArgs& raw) {
  auto [kind, settings, options] = parse<3>({"rt_open", {"backend", "settings", "options"}, 2}, raw);
  const Value s = py_to_json(settings);
  if (auto ca = opt_text(s, "ca_pem")) velto::stt::testing::hooks().add_trusted_roots(*ca);
  const Value o = is_none_or_missing(options) ? Value::object() : py_to_json(options);
  return spawn_awaitable(open_body(arg_str({"rt_open", "backend"}, kind), s, options_from(o)));
}

using Op = std::function<awaitable<stt::Result<void>>(tts::RealtimeSession&)>;

Body op_body(SessionPtr s, Op op) {
  auto guard = co_await s->mutex.lock();
  if (!s->session) co_return raise_text("session dropped");
  auto result = co_await op(*s->session);
  guard.unlock();
  if (!result) co_return raise_text(result.error().to_string());
  co_return Outcome::none();  // made on the loop, as the bindings' methods do
}

SessionPtr session_arg(PyObject* obj) { return from_capsule<SessionPtr>(obj, kSession); }

// rt_op(session, name, arg=None) -> awaitable None: "push_text" (arg str),
// "push_audio" (arg bytes), "commit_input", "interrupt", "close", "drop".
Ref rt_op(PyObject*, const RawArgs& raw) {
  auto [handle, name, arg] = parse<3>({"rt_op", {"session", "name", "arg"}, 2}, raw);
  SessionPtr s = session_arg(handle);
  const std::string op = arg_str({"rt_op", "name"}, name);
  if (op == "push_text") {
    std::string text = arg_str({"rt_op", "arg"}, arg);
    return spawn_awaitable_on(s->home, op_body(s, [text](tts::RealtimeSession& r) { return r.push_text(text); }));
  }
  if (op == "push_audio") {
    if (!PyBytes_Check(arg)) raise(PyExc_TypeError, "push_audio takes bytes");
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(arg));
    stt::SharedBytes chunk(std::vector<std::uint8_t>(data, data + PyBytes_GET_SIZE(arg)));
    // As the bindings' push does: queued here when nobody holds or waits for
    // the session and that needs no waiting.
    if (Ref loop = speech::running_loop_or_none()) {
      if (auto guard = s->mutex.try_lock(); guard && s->session) {
        if (auto done = s->session->try_push_audio(chunk)) {
          guard->unlock();
          if (*done) return speech::completed_future(loop.get(), Outcome::ok(Ref::incref(Py_None)));
          return speech::completed_future(loop.get(), raise_text(done->error().to_string()));
        }
      }
    }
    return spawn_awaitable_on(s->home, op_body(s, [chunk](tts::RealtimeSession& r) { return r.push_audio(chunk); }));
  }
  if (op == "commit_input") return spawn_awaitable_on(s->home, op_body(s, [](tts::RealtimeSession& r) { return r.commit_input(); }));
  if (op == "interrupt") return spawn_awaitable_on(s->home, op_body(s, [](tts::RealtimeSession& r) { return r.interrupt(); }));
  if (op == "close") return spawn_awaitable_on(s->home, op_body(s, [](tts::RealtimeSession& r) { return r.close(); }));
  if (op == "drop") {
    return spawn_awaitable([](SessionPtr s) -> Body {
      auto guard = co_await s->mutex.lock();
      s->session.reset();
      co_return with_gil([] { return Ref::incref(Py_None); });
    }(s));
  }
  raise(PyExc_ValueError, "unknown operation " + op);
}

// rt_events(session) -> event stream handle (the second call's stream ends at once)
Ref rt_events(PyObject*, const RawArgs& raw) {
  auto [handle] = parse<1>({"rt_events", {"session"}, 1}, raw);
  SessionPtr s = session_arg(handle);
  if (!s->session) raise(PyExc_RuntimeError, "session dropped");
  // events() is synchronous and takes no lock but the receiver slot's.
  return capsule<StreamPtr>(std::make_shared<Events>(s->session->events(), s->home), kStream);
}

// The Python form of one item: a dict with "kind" (audio_out carries its
// bytes as bytes), or {"error": text}; None at the end.
Ref item_to_py(const std::optional<stt::EventItem<tts::RealtimeEvent>>& item) {
  if (!item) return Ref::incref(Py_None);
  if (!*item) {
    Value v{{"error", (*item).error().to_string()}};
    return json_to_py(v);
  }
  const tts::RealtimeEvent& e = **item;
  if (const auto* a = std::get_if<tts::RealtimeEvent::AudioOut>(&e.value)) {
    const auto span = a->chunk.bytes.span();
    Ref out = Ref::checked(PyDict_New());
    Ref data = Ref::checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(span.data()),
                                                      static_cast<Py_ssize_t>(span.size())));
    check(PyDict_SetItemString(out.get(), "kind", to_py("audio_out").get()));
    check(PyDict_SetItemString(out.get(), "bytes", data.get()));
    check(PyDict_SetItemString(out.get(), "seq", to_py_u64(a->chunk.seq).get()));
    check(PyDict_SetItemString(out.get(), "is_final", a->chunk.is_final ? Py_True : Py_False));
    return out;
  }
  auto v = tts::to_json(e);
  if (!v) raise(PyExc_RuntimeError, v.error().to_string());
  return json_to_py(*v);
}

// rt_next(stream) -> awaitable: the next item, or None at the end
Ref rt_next(PyObject*, const RawArgs& raw) {
  auto [handle] = parse<1>({"rt_next", {"stream"}, 1}, raw);
  StreamPtr stream = from_capsule<StreamPtr>(handle, kStream);
  rt::Executor home = stream->home;
  return spawn_awaitable_on(home, [](StreamPtr stream) -> Body {
    auto item = co_await stream->next();
    // Made on the loop, as the bindings' iterator steps do.
    co_return Outcome::later([item = std::move(item)] { return item_to_py(item); });
  }(std::move(stream)));
}

// rt_capabilities(backend) -> dict of the record with "backend_kind" and "transport_kind"
Ref rt_capabilities(PyObject*, const RawArgs& raw) {
  auto [kind] = parse<1>({"rt_capabilities", {"backend"}, 1}, raw);
  const std::string k = arg_str({"rt_capabilities", "backend"}, kind);
  std::unique_ptr<tts::TextToSpeech> backend;
  if (k == "openai_realtime") backend = std::make_unique<tts::OpenAiRealtimeRunner>(tts::OpenAiRealtimeConfig::from_env());
  else if (k == "gemini_live") backend = std::make_unique<tts::GeminiLiveRunner>(tts::GeminiLiveConfig::from_env());
  else raise(PyExc_ValueError, "unknown backend " + k);
  Value out = tts::to_json(backend->capabilities());
  out["backend_kind"] = backend->backend_kind().text();
  out["transport_kind"] = stt::to_string(backend->transport_kind());
  return json_to_py(out);
}

}  // namespace

void add_realtime_probes(std::vector<PyMethodDef>& table) {
  table.push_back(function_def<rt_open>("rt_open"));
  table.push_back(function_def<rt_op>("rt_op"));
  table.push_back(function_def<rt_events>("rt_events"));
  table.push_back(function_def<rt_next>("rt_next"));
  table.push_back(function_def<rt_capabilities>("rt_capabilities"));
}

}  // namespace velto::py::testext

// Probes that hand out public `tts.TextToSpeech` objects the shipped
// factories cannot build: remote backends whose base URL is a loopback fake
// (optionally trusting a test CA), and a scripted backend whose streams and
// realtime sessions deliver a given list of items, error items included.
//
// The objects are made by the shipped bindings (the library both modules
// link), so every call on them, and on the streams and sessions they open,
// takes the path a user's backend takes.
#include <boost/url/parse.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../src/tts_internal.hpp"
#include "testext.hpp"
#include "velto/py/conv.hpp"
#include "velto/py/type.hpp"
#include "velto/stt-remote-core/ws.hpp"
#include "velto/tts-core/mock.hpp"
#include "velto/tts-runtime-elevenlabs/runner.hpp"
#include "velto/tts-runtime-gemini-live/runner.hpp"
#include "velto/tts-runtime-openai-realtime/runner.hpp"
#include "velto/tts-runtime-openai/runner.hpp"
#include "velto/stt-remote-core/testing.hpp"

namespace velto::py::testext {
namespace {

namespace stt = velto::stt;
namespace tts = velto::tts;
using velto::json::Value;

boost::urls::url parse_url(const std::string& text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) raise(PyExc_ValueError, "bad URL: " + parsed.error().message());
  return boost::urls::url(*parsed);
}

stt::Result<stt::HttpClient> client_with(const stt::HttpClientOptions& options,
                                         const std::optional<std::string>& ca) {
  if (!ca) return stt::build_http_client(options);
  std::string roots(stt::builtin_roots());
  roots.push_back('\n');
  roots.append(*ca);
  return stt::build_http_client_with_roots(options, std::move(roots));
}

[[noreturn]] void fail(const stt::SttError& e) { raise(PyExc_RuntimeError, e.to_string()); }

using Backend = std::shared_ptr<const tts::TextToSpeech>;

// A new `tts.TextToSpeech` holding `backend`.
Ref shipped_backend(Backend backend) { return velto::py::tts::new_backend(std::move(backend)); }

// tts_backend_at(kind, base_url, api_key, ca_pem=None) -> tts.TextToSpeech:
// "openai" and "elevenlabs" (REST base URL), "openai_realtime",
// "gemini_live" and "elevenlabs_agent" (WebSocket base URL; the CA joins the
// connector's roots).
Ref tts_backend_at(PyObject*, const RawArgs& raw) {
  constexpr const char* f = "tts_backend_at";
  auto [k, u, key, ca_pem] = parse<4>({f, {"kind", "base_url", "api_key", "ca_pem"}, 3}, raw);
  const std::string kind = arg_str({f, "kind"}, k);
  const boost::urls::url base = parse_url(arg_str({f, "base_url"}, u));
  const auto secret = stt::secret_ref_from(arg_str({f, "api_key"}, key));
  std::optional<std::string> ca;
  if (!is_none_or_missing(ca_pem)) ca = arg_str({f, "ca_pem"}, ca_pem);
  Backend backend;
  if (kind == "openai") {
    auto config = tts::OpenAiTtsConfig::from_env();
    config.api_key = secret;
    config.base_url = base;
    auto client = client_with(config.http_options(), ca);
    if (!client) fail(client.error());
    backend = std::make_shared<const tts::OpenAiTtsRunner>(std::move(config), std::move(*client));
  } else if (kind == "elevenlabs") {
    auto config = tts::ElevenLabsConfig::from_env();
    config.api_key = secret;
    config.rest_base = base;
    auto client = client_with(config.http_options(), ca);
    if (!client) fail(client.error());
    backend = std::make_shared<const tts::ElevenLabsRunner>(std::move(config), std::move(*client));
  } else if (kind == "elevenlabs_agent") {
    // The conversational agent (agent id "agent-1"); the base URL is its
    // WebSocket endpoint.
    if (ca) velto::stt::testing::hooks().add_trusted_roots(*ca);
    auto config = tts::ElevenLabsConfig::from_env();
    config.api_key = secret;
    config.convai_base = base;
    config.agent_id = "agent-1";
    auto client = client_with(config.http_options(), std::nullopt);
    if (!client) fail(client.error());
    backend = std::make_shared<const tts::ElevenLabsRunner>(std::move(config), std::move(*client));
  } else if (kind == "openai_realtime" || kind == "gemini_live") {
    if (ca) velto::stt::testing::hooks().add_trusted_roots(*ca);
    if (kind == "openai_realtime") {
      auto config = tts::OpenAiRealtimeConfig::from_env();
      config.api_key = secret;
      config.ws_base = base;
      backend = std::make_shared<const tts::OpenAiRealtimeRunner>(std::move(config));
    } else {
      auto config = tts::GeminiLiveConfig::from_env();
      config.api_key = secret;
      config.ws_base = base;
      backend = std::make_shared<const tts::GeminiLiveRunner>(std::move(config));
    }
  } else {
    raise(PyExc_ValueError, "unknown backend " + kind);
  }
  return shipped_backend(std::move(backend));
}

// ---- the scripted backend ------------------------------------------------------------

using ChunkItem = stt::EventItem<tts::AudioChunk>;
using EventItem = stt::EventItem<tts::RealtimeEvent>;

class ScriptedStream final : public tts::SynthesisStream {
 public:
  ScriptedStream(stt::EventStream<tts::AudioChunk> chunks, std::optional<rt::Sender<ChunkItem>> open,
                 std::optional<std::string> close_error)
      : chunks_(std::move(chunks)), open_(std::move(open)), close_error_(std::move(close_error)) {}
  const tts::TtsCapabilities& capabilities() const override {
    return tts::MockTextToSpeech::mock_capabilities();
  }
  stt::AudioFormat format() const override { return stt::AudioFormat::encoded(stt::AudioKind::mp3); }
  stt::EventStream<tts::AudioChunk> events() override { return chunks_; }
  // Fails every time when the script names a close error, touching nothing.
  boost::asio::awaitable<stt::Result<void>> close() override {
    if (close_error_) co_return std::unexpected(stt::SttError::transport(*close_error_));
    if (open_) open_->close();
    co_return stt::Result<void>();
  }

 private:
  stt::EventStream<tts::AudioChunk> chunks_;
  std::optional<rt::Sender<ChunkItem>> open_;  // held: the stream stays open
  std::optional<std::string> close_error_;
};

// Delivers the scripted events, then whatever its operations add: each
// operation queues one outbound text naming it (and its argument), so the
// order in which the session received them can be read from its events.
class ScriptedSession final : public tts::RealtimeSession {
 public:
  ScriptedSession(rt::Sender<EventItem> sender, stt::EventStream<tts::RealtimeEvent> events)
      : sender_(std::move(sender)), events_(std::move(events)) {}
  const tts::TtsCapabilities& capabilities() const override {
    return tts::MockTextToSpeech::mock_capabilities();
  }
  boost::asio::awaitable<stt::Result<void>> push_text(std::string_view text) override {
    co_return say("text:" + std::string(text));
  }
  boost::asio::awaitable<stt::Result<void>> push_audio(stt::SharedBytes chunk) override {
    co_return say("audio:" + std::to_string(chunk.size()));
  }
  boost::asio::awaitable<stt::Result<void>> commit_input() override { co_return say("commit"); }
  boost::asio::awaitable<stt::Result<void>> interrupt() override {
    co_return std::unexpected(stt::SttError::unsupported("interrupt"));
  }
  boost::asio::awaitable<stt::Result<void>> close() override {
    sender_.close();
    co_return stt::Result<void>();
  }
  stt::EventStream<tts::RealtimeEvent> events() override {
    // Handed out once, as the remote sessions do.
    if (handed_out_) return {};
    handed_out_ = true;
    return events_;
  }

 private:
  stt::Result<void> say(std::string text) {
    (void)sender_.try_send(tts::RealtimeEvent{tts::RealtimeEvent::OutboundText{std::move(text), true}});
    return {};
  }
  rt::Sender<EventItem> sender_;
  stt::EventStream<tts::RealtimeEvent> events_;
  bool handed_out_ = false;
};

tts::AudioChunk chunk_of(const Value& item) {
  tts::AudioChunk chunk;
  chunk.seq = item.value("seq", std::uint64_t{0});
  chunk.is_final = item.value("final", false);
  chunk.bytes = stt::SharedBytes(std::vector<std::uint8_t>(item.value("size", std::size_t{0}), 7));
  return chunk;
}

ChunkItem chunk_item(const Value& item) {
  if (item.contains("error")) return std::unexpected(stt::SttError::transport(item["error"].get<std::string>()));
  return chunk_of(item);
}

// The sending end of the last stream a scripted backend opened without an
// end, through which a test adds chunks later.
struct Feed {
  std::mutex mutex;
  std::optional<rt::Sender<ChunkItem>> sender;
};

// One scripted item: {"error": text}, or a chunk {"seq", "final", "size"} /
// an event {"text"} (an outbound text). Chunk bytes are all 7. A stream item
// {"close_error": text} is no chunk: it makes the stream's close fail with
// that transport error.
class ScriptedTts final : public tts::TextToSpeech {
 public:
  ScriptedTts(Value items, bool end) : items_(std::move(items)), end_(end) {}
  const std::shared_ptr<Feed>& feed() const { return feed_; }
  const tts::TtsCapabilities& capabilities() const override {
    return tts::MockTextToSpeech::mock_capabilities();
  }
  tts::TtsBackendKind backend_kind() const override { return tts::TtsBackendKind::custom("scripted"); }
  stt::TransportKind transport_kind() const override { return stt::TransportKind::local_model; }
  // An output whose container holds {"container": size} bytes when the
  // script's first item asks for one, else a refusal.
  boost::asio::awaitable<stt::Result<tts::AudioOutput>> synthesize(tts::SynthesisRequest) const override {
    if (items_.empty() || !items_[0].contains("container"))
      co_return std::unexpected(stt::SttError::backend_rejected(400, "scripted refusal"));
    tts::AudioOutput out;
    out.format = stt::AudioFormat::encoded(stt::AudioKind::mp3);
    out.backend = backend_kind();
    out.container = stt::SharedBytes(std::vector<std::uint8_t>(items_[0]["container"].get<std::size_t>(), 7));
    co_return out;
  }
  boost::asio::awaitable<stt::Result<std::unique_ptr<tts::SynthesisStream>>> synthesize_stream(
      tts::SynthesisRequest) const override {
    auto [tx, chunks] = stt::event_queue<tts::AudioChunk>();
    std::optional<std::string> close_error;
    for (const Value& item : items_) {
      if (item.contains("close_error")) {
        close_error = item["close_error"].get<std::string>();
        continue;
      }
      (void)tx.try_send(chunk_item(item));
    }
    std::optional<rt::Sender<ChunkItem>> open;
    if (!end_) {
      std::lock_guard guard(feed_->mutex);
      feed_->sender = tx;
      open = std::move(tx);
    }
    co_return std::make_unique<ScriptedStream>(std::move(chunks), std::move(open), std::move(close_error));
  }
  boost::asio::awaitable<stt::Result<std::unique_ptr<tts::RealtimeSession>>> open_realtime(
      tts::RealtimeOptions options) const override {
    auto [tx, events] = stt::event_queue<tts::RealtimeEvent>();
    // The options as received, first: what the binding built from the keywords.
    Value seen = Value::object();
    seen["voice_id"] = options.voice_id ? Value(*options.voice_id) : Value();
    seen["instructions"] = options.instructions ? Value(*options.instructions) : Value();
    seen["language"] = options.language ? Value(*options.language) : Value();
    seen["temperature"] = options.temperature ? Value(static_cast<double>(*options.temperature)) : Value();
    seen["extra"] = options.extra ? *options.extra : Value();
    (void)tx.try_send(tts::RealtimeEvent{tts::RealtimeEvent::Metadata{std::move(seen)}});
    for (const Value& item : items_) {
      if (item.contains("error")) {
        (void)tx.try_send(std::unexpected(stt::SttError::transport(item["error"].get<std::string>())));
      } else {
        (void)tx.try_send(tts::RealtimeEvent{
            tts::RealtimeEvent::OutboundText{item.value("text", std::string()), true}});
      }
    }
    if (end_) tx.close();
    co_return std::make_unique<ScriptedSession>(std::move(tx), std::move(events));
  }

 private:
  Value items_;
  bool end_;
  std::shared_ptr<Feed> feed_ = std::make_shared<Feed>();
};

// tts_scripted(items, end=True) -> tts.TextToSpeech whose streams deliver
// `items` (and end after them when `end`) and whose realtime sessions
// deliver a metadata event holding the options received, then `items`.
Ref tts_scripted(PyObject*, const RawArgs& raw) {
  auto [items, end] = parse<2>({"tts_scripted", {"items", "end"}, 1}, raw);
  const bool ends = is_none_or_missing(end) ? true : arg_bool({"tts_scripted", "end"}, end);
  return shipped_backend(std::make_shared<const ScriptedTts>(py_to_json(items), ends));
}

// tts_scripted_feed(backend, item): adds a chunk item ({"seq", "final",
// "size"} or {"error": text}) to the last open stream of a scripted backend;
// None ends that stream.
Ref tts_scripted_feed(PyObject*, const RawArgs& raw) {
  auto [b, item] = parse<2>({"tts_scripted_feed", {"backend", "item"}, 2}, raw);
  if (!is(b, velto::py::tts::text_to_speech_type())) raise(PyExc_TypeError, "expected a TextToSpeech");
  auto scripted = std::dynamic_pointer_cast<const ScriptedTts>(as<Object<Backend>>(b)->value);
  if (!scripted) raise(PyExc_TypeError, "not a scripted backend");
  std::lock_guard guard(scripted->feed()->mutex);
  auto& sender = scripted->feed()->sender;
  if (!sender) raise(PyExc_RuntimeError, "no open stream");
  if (is_none_or_missing(item)) {
    sender->close();
    sender.reset();
  } else if (!sender->try_send(chunk_item(py_to_json(item)))) {
    raise(PyExc_RuntimeError, "the stream is gone");
  }
  return Ref::incref(Py_None);
}

}  // namespace

void add_tts_b_probes(std::vector<PyMethodDef>& table) {
  table.push_back(function_def<tts_backend_at>("tts_backend_at"));
  table.push_back(function_def<tts_scripted>("tts_scripted"));
  table.push_back(function_def<tts_scripted_feed>("tts_scripted_feed"));
}

}  // namespace velto::py::testext

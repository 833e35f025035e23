// Probes for the voice submodule: voice sessions over a scripted live
// transcription, so that every kind of stream event (words, speaker turns,
// utterance ends, failures) can be fed through the real voice task.
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testext.hpp"
#include "velto/py/conv.hpp"
#include "velto/py/voice.hpp"
#include "velto/stt-core/mock.hpp"
#include "velto/stt-core/stream.hpp"

namespace velto::py::testext {
namespace {

using velto::json::Value;
namespace stt = velto::stt;
using Item = stt::EventItem<stt::StreamEvent>;

std::atomic<long> g_scripted_alive{0};

// A second sending end into the queue of the last scripted session made with
// `ends=False`, so that a test can add items later (see voice_feed).
std::mutex g_feed_mutex;
std::optional<rt::Sender<Item>> g_feed;  // guarded by g_feed_mutex

// A live transcription that replays a script. Its stream ends after the script
// when `ends`, else it stays open until the session is dropped. Like the remote
// sessions it hands its stream out once: a later request gets an empty stream.
class ScriptedSession final : public stt::StreamingSession {
 public:
  ScriptedSession(std::vector<Item> script, bool ends) {
    auto [tx, stream] = stt::event_queue<stt::StreamEvent>();
    for (auto& item : script) (void)tx.try_send(std::move(item));
    if (ends) {
      tx.close();
    } else {
      std::lock_guard lock(g_feed_mutex);
      g_feed.emplace(tx);
    }
    sender_.emplace(std::move(tx));
    stream_ = std::move(stream);
    ++g_scripted_alive;
  }
  ~ScriptedSession() override { --g_scripted_alive; }

  const stt::SttCapabilities& capabilities() const override {
    return stt::MockSpeechToText::mock_capabilities();
  }
  boost::asio::awaitable<stt::Result<void>> push_audio(stt::SharedBytes) override {
    co_return stt::Result<void>();
  }
  boost::asio::awaitable<stt::Result<void>> finish() override { co_return stt::Result<void>(); }
  boost::asio::awaitable<stt::Result<void>> close() override { co_return stt::Result<void>(); }
  stt::EventStream<stt::StreamEvent> events() override { return std::exchange(stream_, {}); }

 private:
  std::optional<rt::Sender<Item>> sender_;
  stt::EventStream<stt::StreamEvent> stream_;
};

std::uint32_t u32_of(const Value& v, const char* key) {
  return v.contains(key) ? v[key].get<std::uint32_t>() : 0;
}

// A confidence: a number, null/absent, or "nan" / "inf" for the values JSON cannot carry.
std::optional<float> confidence_of(const Value& v) {
  if (!v.contains("confidence") || v["confidence"].is_null()) return std::nullopt;
  const Value& c = v["confidence"];
  if (c.is_string()) {
    return c.get<std::string>() == "nan" ? std::numeric_limits<float>::quiet_NaN()
                                         : std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(c.get<double>());
}

std::optional<stt::SpeakerTag> speaker_of(const Value& v) {
  if (!v.contains("speaker") || v["speaker"].is_null()) return std::nullopt;
  const Value& s = v["speaker"];
  stt::SpeakerTag tag;
  tag.id = s.at("id").get<std::uint8_t>();
  if (s.contains("label") && !s["label"].is_null()) tag.label = s["label"].get<std::string>();
  return tag;
}

std::vector<stt::Word> words_of(const Value& v) {
  std::vector<stt::Word> out;
  if (!v.contains("words")) return out;
  for (const Value& w : v["words"])
    out.push_back({w.at("text").get<std::string>(), u32_of(w, "start_ms"), u32_of(w, "end_ms"),
                   confidence_of(w)});
  return out;
}

// One script entry: {"kind": "partial" | "final" | "speaker_turn" |
// "utterance_end" | "metadata" | "error", ...the event's members}.
Item item_of(const Value& v) {
  using E = stt::StreamEvent;
  const std::string kind = v.at("kind").get<std::string>();
  if (kind == "partial")
    return E{E::Partial{v.value("text", ""), u32_of(v, "start_ms"), u32_of(v, "end_ms"), words_of(v)}};
  if (kind == "final") {
    const Value& s = v.at("segment");
    stt::Segment segment;
    segment.text = s.value("text", "");
    segment.start_ms = u32_of(s, "start_ms");
    segment.end_ms = u32_of(s, "end_ms");
    segment.words = words_of(s);
    segment.speaker = speaker_of(s);
    segment.confidence = confidence_of(s);
    return E{E::Final{std::move(segment)}};
  }
  if (kind == "speaker_turn") return E{E::SpeakerTurn{*speaker_of(v), u32_of(v, "at_ms")}};
  if (kind == "utterance_end") return E{E::UtteranceEnd{u32_of(v, "at_ms")}};
  if (kind == "metadata") return E{E::Metadata{v.value("value", Value())}};
  if (kind == "error") return std::unexpected(stt::SttError::transport(v.at("message").get<std::string>()));
  raise(PyExc_ValueError, "unknown script kind: " + kind);
}

std::vector<Item> items_of(PyObject* script_arg) {
  Value script = py_to_json(script_arg);
  std::vector<Item> items;
  try {
    for (const Value& entry : script) items.push_back(item_of(entry));
  } catch (const nlohmann::json::exception& e) {
    raise(PyExc_ValueError, e.what());
  }
  return items;
}

// voice_scripted(script, mode, ends=True, taken=False): a new voice.VoiceSession
// over a scripted live transcription; `taken` asks the session for its event
// stream first, as an earlier reader would have.
Ref voice_scripted(PyObject*, const RawArgs& raw) {
  constexpr const char* f = "voice_scripted";
  auto [script_arg, mode_arg, ends_arg, taken_arg] =
      parse<4>({f, {"script", "mode", "ends", "taken"}, 2}, raw);
  std::vector<Item> items = items_of(script_arg);
  Ref kind = Ref::checked(PyObject_GetAttrString(mode_arg, "silence_ms"));
  const velto::voice::VoiceMode mode =
      kind.get() == Py_None
          ? velto::voice::VoiceMode::live()
          : velto::voice::VoiceMode::turn_based(arg_u32({f, "mode"}, kind.get()));
  const bool ends = ends_arg ? arg_bool({f, "ends"}, ends_arg) : true;
  const bool taken = taken_arg ? arg_bool({f, "taken"}, taken_arg) : false;
  auto session = std::make_unique<ScriptedSession>(std::move(items), ends);
  if (taken) (void)session->events();
  return voice::start_session(mode, std::move(session));
}

// voice_feed(script): adds items to the last open-ended scripted session;
// voice_feed(None) ends that session's stream (and forgets the feed).
// Returns how many items were queued.
Ref voice_feed(PyObject*, const RawArgs& raw) {
  auto [script_arg] = parse<1>({"voice_feed", {"script"}, 1}, raw);
  std::lock_guard lock(g_feed_mutex);
  if (!g_feed) raise(PyExc_RuntimeError, "no open-ended scripted session");
  if (script_arg == Py_None) {
    g_feed->close();
    g_feed.reset();
    return to_py_i64(0);
  }
  long queued = 0;
  for (auto& item : items_of(script_arg)) queued += g_feed->try_send(std::move(item)).has_value();
  return to_py_i64(queued);
}

// voice_scripted_alive(): scripted sessions not yet dropped.
Ref voice_scripted_alive(PyObject*, const RawArgs& raw) {
  parse<0>({"voice_scripted_alive", {}}, raw);
  return to_py_i64(g_scripted_alive.load());
}

}  // namespace

void add_voice_probes(std::vector<PyMethodDef>& table) {
  table.push_back(function_def<voice_scripted>("voice_scripted"));
  table.push_back(function_def<voice_scripted_alive>("voice_scripted_alive"));
  table.push_back(function_def<voice_feed>("voice_feed"));
}

}  // namespace velto::py::testext

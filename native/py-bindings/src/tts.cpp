// The `tts` submodule: text-to-speech backends, synthesis streams, realtime
// sessions and their event iterators.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tts_internal.hpp"
#include "velto/py/bridge.hpp"
#include "velto/py/conv.hpp"
#include "velto/py/module.hpp"
#include "velto/py/speech.hpp"
#include "velto/py/submodules.hpp"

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

// Every iterator of one stream reads the stream's one chunk queue, kept in
// the slot; a chunk already queued is handed out without a trip through the
// runtime.
namespace chunk_iter_class {
using O = Object<StreamSlotPtr>;
Ref aiter(PyObject* self) { return Ref::incref(self); }
Ref anext(PyObject* self) {
  return speech::spawn_iterator_step(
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
  return make<chunk_iter_class::O>(audio_chunk_iter_type(), slot(self));
}

PyTypeObject* build() {
  return TypeBuilder::of<O>(TTS_NAME("SynthesisStream"), nullptr)
      .method("close", &method<close>, "close($self)\n--\n\n")
      .method("events", &method<events>, "events($self)\n--\n\n")
      .build();
}
}  // namespace stream_class

// ---- RealtimeEventIter ---------------------------------------------------------------

// The state of one realtime iterator: the session's slot, and the event
// stream this iterator asked of the session at its first step, behind a
// lock of the iterator's own. A step waits for its event under that lock
// alone, so the session's operations (which take the slot lock) go on
// meanwhile. The slot lock is taken inside the stream lock, never the other
// way round, and only for the one request of the stream.
struct EventIterState {
  using Item = vs::EventItem<vt::RealtimeEvent>;

  explicit EventIterState(RealtimeSlotPtr s) : slot(std::move(s)) {}

  const RealtimeSlotPtr slot;
  // Steps, one at a time, in the order they began.
  rt::FairMutex stream_lock;
  // Guarded by `stream_lock`. Declared after `slot`, so it goes first.
  std::optional<vs::EventStream<vt::RealtimeEvent>> stream;

  // Items that a cancelled step had received, given back: they go out first.
  // A plain mutex: the loop thread gives items back too.
  std::mutex returned_mutex;
  std::deque<Item> returned;

  void give_back(Item item) {
    std::lock_guard guard(returned_mutex);
    returned.push_front(std::move(item));
  }
  // An item newer than every item given back so far.
  void give_back_last(Item item) {
    std::lock_guard guard(returned_mutex);
    returned.push_back(std::move(item));
  }
  std::optional<Item> take_returned() {
    std::lock_guard guard(returned_mutex);
    if (returned.empty()) return std::nullopt;
    auto item = std::move(returned.front());
    returned.pop_front();
    return item;
  }
};
using EventIterPtr = std::shared_ptr<EventIterState>;
using EventItem = EventIterState::Item;

// What a step's body and its future's done-callback share, so that an item
// never goes to a step whose future was cancelled. The cancellation reaches
// the body through the runtime and may come late; the done-callback runs on
// the loop once the future is done. A body that finds `cancelled` set once
// it has its item gives the item back; otherwise it leaves a copy in
// `pending` together with its hold on the iterator's line, and the callback
// gives the item back if the future turned out cancelled, then lets the next
// step in. Keeping the line until then means that no later step can be
// waiting on the stream while an item it should have had is given back.
// Dropping the handoff (a future that is never delivered) lets the line go
// too.
struct EventHandoff {
  std::mutex mutex;
  bool cancelled = false;
  std::optional<EventItem> pending;
  rt::FairMutex::Guard line;
};

[[noreturn]] void abort_step() {
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

// Body of one realtime step. `ticket` is the place among the iterator's
// steps that the wrapper took; an item that reaches a step whose future was
// cancelled is given back for the next step.
Body realtime_step(EventIterPtr it, rt::FairMutex::Ticket ticket,
                   std::shared_ptr<EventHandoff> handoff) {
  bool consumed = false;
  std::optional<EventItem> item;
  {
    auto steps = co_await rt::FairMutex::lock(std::move(ticket));
    co_await speech::stop_if_cancelled();
    if (auto back = it->take_returned()) {
      item.emplace(std::move(*back));
    } else {
      if (!it->stream) {
        auto guard = co_await it->slot->lock.lock();
        if (!it->slot->session) {
          consumed = true;
        } else {
          it->stream.emplace(it->slot->session->events());
        }
      }  // the slot lock goes at once: only the stream lock is held while waiting
      if (!consumed) {
        auto got = co_await it->stream->next();
        if (got) {
          auto state = co_await boost::asio::this_coro::cancellation_state;
          if (state.cancelled() != boost::asio::cancellation_type::none) {
            it->give_back(std::move(*got));
            abort_step();
          }
          // An item given back while this step waited is older: it goes first.
          if (auto older = it->take_returned()) {
            it->give_back_last(std::move(*got));
            item.emplace(std::move(*older));
          } else {
            item.emplace(std::move(*got));
          }
        } else if (auto older = it->take_returned()) {
          item.emplace(std::move(*older));  // the end comes after it
        }
      }
    }
    if (item) {
      std::unique_lock guard(handoff->mutex);
      if (handoff->cancelled) {  // the future is gone: the item stays for the next step
        it->give_back(std::move(*item));
        guard.unlock();
        abort_step();
      }
      handoff->pending = *item;
      handoff->line = std::move(steps);  // let go by the done-callback
    }
  }  // the locks still held go before the interpreter lock is taken
  if (consumed) co_return speech::runtime_error(kRealtimeConsumedText);
  if (!item) co_return speech::stop_iteration_outcome();
  // The object or the exception is made on the loop: no worker waits for the
  // interpreter lock, least of all while the iterator's line is held.
  if (!*item) {
    co_return Outcome::later([text = item->error().to_string()]() -> Ref {
      raise(PyExc_RuntimeError, text);
    });
  }
  co_return Outcome::later([event = std::move(**item)]() mutable {
    return new_realtime_event(std::move(event));
  });
}

// What a step finds on the calling thread without waiting.
enum class StepNow { wait, item, ended };

// On the calling thread, without waiting: the next item (put in `out`) when
// no other step of this iterator is under way and the iterator's stream has
// one buffered, or the end. Getting the steps' lock at once means that no
// earlier step is waiting or still holds its item (a step keeps its place
// until its future's done-callback has run), so the items given back are
// all known and the order of the steps is kept. A stream not yet taken is
// asked of the session here when the session lock is free; an empty slot
// is left to the body, which reports it.
StepNow take_event_now(EventIterState& it, std::optional<EventItem>& out) {
  auto steps = it.stream_lock.try_lock();
  if (!steps) return StepNow::wait;
  if (auto back = it.take_returned()) {
    out.emplace(std::move(*back));
    return StepNow::item;
  }
  if (!it.stream) {
    auto guard = it.slot->lock.try_lock();
    if (!guard || !it.slot->session) return StepNow::wait;
    it.stream.emplace(it.slot->session->events());
  }
  auto polled = it.stream->try_recv();
  if (polled) {
    out.emplace(std::move(*polled));
    return StepNow::item;
  }
  return polled.error() == rt::QueueError::empty ? StepNow::wait : StepNow::ended;
}

namespace event_iter_class {
using O = Object<EventIterPtr>;
Ref aiter(PyObject* self) { return Ref::incref(self); }
Ref anext(PyObject* self) {
  const EventIterPtr& it = as<O>(self)->value;
  // An event already there is handed out at once in a completed future,
  // saving the trip through the runtime; without a running loop the body's
  // spawn raises as usual.
  if (Ref loop = speech::running_loop_or_none()) {
    std::optional<EventItem> item;
    switch (take_event_now(*it, item)) {
      case StepNow::ended:
        return speech::completed_future(loop.get(), speech::stop_iteration_outcome());
      case StepNow::item:
        if (!*item) return speech::completed_future(loop.get(), speech::stt_error(item->error()));
        return speech::completed_future(loop.get(),
                                        Outcome::ok(new_realtime_event(std::move(**item))));
      case StepNow::wait:
        break;
    }
  }
  rt::FairMutex::Ticket ticket = it->stream_lock.reserve();
  auto handoff = std::make_shared<EventHandoff>();
  Ref future = spawn_awaitable_on(it->slot->home, realtime_step(it, std::move(ticket), handoff));
  speech::add_done_callback(future.get(), [it, handoff](bool cancelled) {
    rt::FairMutex::Guard line;
    {
      std::lock_guard guard(handoff->mutex);
      handoff->cancelled = cancelled;
      if (cancelled && handoff->pending) it->give_back(std::move(*handoff->pending));
      handoff->pending.reset();
      line = std::move(handoff->line);
    }
  });  // the next step goes on only now
  return future;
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
                                   std::make_shared<EventIterState>(slot(self)));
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
Body synthesize_body(Backend backend, vt::SynthesisRequest request) {
  auto result = co_await backend->synthesize(std::move(request));
  if (!result) co_return speech::stt_error(result.error());
  co_return Outcome::later([output = std::move(*result)]() mutable {
    return new_audio_output(std::move(output));
  });
}

Body synthesize_stream_body(Backend backend, vt::SynthesisRequest request) {
  auto result = co_await backend->synthesize_stream(std::move(request));
  if (!result) co_return speech::stt_error(result.error());
  auto slot = std::make_shared<StreamSlot>(std::move(*result));
  co_return Outcome::later([slot = std::move(slot)]() mutable {
    return make<stream_class::O>(synthesis_stream_type(), std::move(slot));
  });
}

Body open_realtime_body(Backend backend, vt::RealtimeOptions options) {
  auto result = co_await backend->open_realtime(std::move(options));
  if (!result) co_return speech::stt_error(result.error());
  auto slot = std::make_shared<RealtimeSlot>(std::move(*result));
  co_return Outcome::later([slot = std::move(slot)]() mutable {
    return make<session_class::O>(realtime_session_type(), std::move(slot));
  });
}

// A request's body, started on the backend's home (where its reply is
// handed over).
template <Body (*Run)(Backend, vt::SynthesisRequest)>
Ref spawn_request(PyObject* self, PyObject* request) {
  vt::SynthesisRequest copy = conv_request("request", request);
  const Backend& tts = backend(self);
  return spawn_awaitable_on(tts->home(), Run(tts, std::move(copy)));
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
  return spawn_awaitable(open_realtime_body(backend(self), std::move(options)));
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

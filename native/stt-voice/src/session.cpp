/*
 * Turns a streaming transcription session's events into voice events and their JSON forms. open
 * spawns a coroutine task that owns the session, reads its event stream, maps each event through
 * handle and sends the results into a bounded channel. The VoiceSession keeps the receiving end
 * behind a shared pointer, along with the task handle. In turn-based mode the latest partial text
 * waits in pending_ and is released as a user turn on an utterance end, an error or the end of the
 * stream, while a final clears it. Closing or destroying the session cancels the task.
 */
#include "velto/stt-voice/session.hpp"

#include "velto/stt-core/json_form.hpp"

namespace velto::voice {

std::string_view to_string(VoiceMode::Kind kind) {
  return kind == VoiceMode::Kind::live ? "live" : "turn_based";
}

std::string_view VoiceEvent::kind() const {
  static constexpr std::string_view names[] = {"partial_transcript", "user_turn", "speaker_change",
                                               "silence_detected", "interim_word"};
  // Indexes by the variant's alternative position, so these names must stay in the same order as
  // VoiceEvent's alternatives.
  return names[value.index()];
}

namespace {

// The to_json visitor tags each alternative with a kind; speaker changes and interim words add the
// tag to the object that stt::to_json gives for their payload.
struct Form {
  json::Value operator()(const VoiceEvent::PartialTranscript& e) const {
    return {{"kind", "partial_transcript"}, {"text", e.text}};
  }
  json::Value operator()(const VoiceEvent::UserTurn& e) const {
    return {{"kind", "user_turn"}, {"text", e.text}, {"segment", stt::to_json(e.segment)}};
  }
  json::Value operator()(const VoiceEvent::SpeakerChange& e) const {
    auto out = stt::to_json(e.speaker);
    out["kind"] = "speaker_change";
    return out;
  }
  json::Value operator()(const VoiceEvent::SilenceDetected& e) const {
    return {{"kind", "silence_detected"}, {"duration_ms", e.duration_ms}};
  }
  json::Value operator()(const VoiceEvent::InterimWord& e) const {
    auto out = stt::to_json(e.word);
    out["kind"] = "interim_word";
    return out;
  }
};

VoiceEvent turn_from(std::string text) {
  stt::Segment segment;
  segment.text = text;
  return {VoiceEvent::UserTurn{std::move(text), std::move(segment)}};
}

// The voice task. It owns the streaming session, its event stream, the sending
// end of the voice queue and the detector; all are released when it ends or is
// cancelled. It stops early once the consumer's end of the queue is gone.
class VoiceTask {
 public:
  VoiceTask(VoiceMode mode, std::unique_ptr<stt::StreamingSession> session,
            rt::Sender<VoiceItem> out, std::unique_ptr<Vad> vad)
      : out_(std::move(out)), mode_(mode), session_(std::move(session)), vad_(std::move(vad)) {}

  // Items are built into named locals before each co_await: GCC 12 mishandles
  // class temporaries (such as strings) inside co_await expressions.
  boost::asio::awaitable<void> run() {
    auto stream = session_->events();
    // Each item is an event or an error. An error is forwarded and ends the loop, so later
    // scripted events are never read.
    while (auto item = co_await stream.next()) {
      if (!*item) {
        VoiceItem error = std::unexpected(std::move(item->error()));
        if (!co_await send(std::move(error))) co_return;
        break;
      }
      stt::StreamEvent event = std::move(**item);
      if (!co_await handle(std::move(event))) co_return;
    }
    // Only turn-based mode leaves text pending. It is released after the stream ends or after a
    // forwarded error, and the send's result is unused because the task ends anyway.
    if (pending_) {
      VoiceItem turn = release_pending();
      co_await send(std::move(turn));
    }
  }

 private:
  bool turn_based() const { return mode_.kind == VoiceMode::Kind::turn_based; }

  VoiceItem release_pending() { return turn_from(*std::exchange(pending_, std::nullopt)); }

  // False once the consumer is gone.
  boost::asio::awaitable<bool> send(VoiceItem item) {
    auto sent = co_await out_.send(std::move(item));
    co_return sent.has_value();
  }

  boost::asio::awaitable<bool> handle(stt::StreamEvent event) {
    using E = stt::StreamEvent;
    // Interim words go out first, one item each and in order. Turn-based mode then only replaces
    // pending_: partials "he" and then "hello there" leave "hello there". Live mode forwards the
    // text instead.
    if (auto* partial = std::get_if<E::Partial>(&event.value)) {
      for (auto& word : partial->words) {
        VoiceItem interim = VoiceEvent{VoiceEvent::InterimWord{std::move(word)}};
        if (!co_await send(std::move(interim))) co_return false;
      }
      if (turn_based()) {
        pending_ = std::move(partial->text);
        co_return true;
      }
      VoiceItem out = VoiceEvent{VoiceEvent::PartialTranscript{std::move(partial->text)}};
      co_return co_await send(std::move(out));
    }
    if (auto* final = std::get_if<E::Final>(&event.value)) {
      // A final supersedes any held partial, so the turn carries the final's full segment and its
      // timing.
      pending_.reset();
      auto text = final->segment.text;
      VoiceItem out = VoiceEvent{VoiceEvent::UserTurn{std::move(text), std::move(final->segment)}};
      co_return co_await send(std::move(out));
    }
    if (auto* turn = std::get_if<E::SpeakerTurn>(&event.value)) {
      VoiceItem out = VoiceEvent{VoiceEvent::SpeakerChange{std::move(turn->speaker)}};
      co_return co_await send(std::move(out));
    }
    // Turn-based mode with pending text sends that turn and then reports the mode's silence_ms:
    // with 700 and "hello there", a user turn followed by silence 700. In every other case the
    // reported silence is 0.
    if (std::holds_alternative<E::UtteranceEnd>(event.value)) {
      std::uint32_t silence = 0;
      if (turn_based() && pending_) {
        VoiceItem released = release_pending();
        if (!co_await send(std::move(released))) co_return false;
        silence = mode_.silence_ms;
      }
      pending_.reset();
      VoiceItem out = VoiceEvent{VoiceEvent::SilenceDetected{silence}};
      co_return co_await send(std::move(out));
    }
    co_return true;  // metadata: nothing to pass on
  }

  // Destroyed last, so the consumer sees the end of the queue only once the
  // streaming session has been released.
  rt::Sender<VoiceItem> out_;
  VoiceMode mode_;
  std::unique_ptr<stt::StreamingSession> session_;
  std::unique_ptr<Vad> vad_;  // never consulted; owned for the task's life
  // The latest partial text awaiting release. It is always empty in live mode.
  std::optional<std::string> pending_;
};

boost::asio::awaitable<void> run_task(std::unique_ptr<VoiceTask> task) { co_await task->run(); }

}  // namespace

json::Value to_json(const VoiceEvent& event) { return std::visit(Form{}, event.value); }

VoiceSession VoiceSession::open(VoiceMode mode, std::unique_ptr<stt::StreamingSession> session,
                                std::unique_ptr<Vad> vad) {
  if (!vad) vad = std::make_unique<EnergyVad>();
  // Because the channel is bounded, send waits while the consumer lags, which holds the task back
  // instead of dropping items.
  auto [tx, rx] = rt::channel<VoiceItem>(queue_capacity);
  auto task = rt::spawn(run_task(std::make_unique<VoiceTask>(mode, std::move(session), std::move(tx),
                                                             std::move(vad))));
  return VoiceSession(mode, std::make_shared<const rt::Receiver<VoiceItem>>(std::move(rx)),
                      std::move(task));
}

// The old task is cancelled before the other session's queue and task are taken, so it does not
// keep running unowned.
VoiceSession& VoiceSession::operator=(VoiceSession&& other) noexcept {
  if (this != &other) {
    close();
    mode_ = other.mode_;
    queue_ = std::move(other.queue_);
    task_ = std::move(other.task_);
  }
  return *this;
}

VoiceSession::~VoiceSession() { close(); }

void VoiceSession::close() const { task_.cancel(); }

boost::asio::awaitable<std::optional<VoiceItem>> VoiceSession::next_event() const {
  // The pointer is copied so the receiver stays alive across the suspension, even if this session
  // is reassigned meanwhile.
  auto queue = queue_;
  auto item = co_await queue->recv();
  if (!item) co_return std::nullopt;
  co_return std::move(*item);
}

}  // namespace velto::voice

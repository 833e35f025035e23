/*
 * Exercises VoiceSession end to end. ScriptedSession preloads an event queue with a script,
 * VoiceSession::open wraps it, and block_on reads the resulting items for comparison with expected
 * sequences. A parameterised table covers each mode's mapping. Separate tests cover closing,
 * dropping, backpressure, polling with try_next_event, an already-taken stream and the mock
 * session. The shared dropped flag, set by the scripted session's destructor, shows when the task
 * has released the session. The last tests check JSON forms, kind names and EnergyVad thresholds.
 */
#include "velto/json/json.hpp"
#include "velto/stt-core/mock.hpp"
#include "velto/stt-voice/session.hpp"
#include "velto/stt-voice/vad.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace velto::voice {
namespace {

using boost::asio::awaitable;
using stt::StreamEvent;
using Item = stt::EventItem<StreamEvent>;

// A live transcription that replays a script. Its stream ends after the script
// when `ends`, else it stays open. It records when it is destroyed.
class ScriptedSession final : public stt::StreamingSession {
 public:
  ScriptedSession(std::vector<Item> script, bool ends, std::shared_ptr<std::atomic<bool>> dropped)
      : dropped_(std::move(dropped)) {
    auto [tx, stream] = stt::event_queue<StreamEvent>();
    // The queue is filled before the task starts, so every scripted item is already waiting;
    // try_send's result is discarded.
    for (auto& item : script) (void)tx.try_send(std::move(item));
    // Without close, the stream stays open after the script, and only cancelling the task ends it.
    if (ends) tx.close();
    sender_.emplace(std::move(tx));
    stream_ = std::move(stream);
  }
  // Lets a test observe, from another thread, that the voice task released its session.
  ~ScriptedSession() override { *dropped_ = true; }

  const stt::SttCapabilities& capabilities() const override {
    return stt::MockSpeechToText::mock_capabilities();
  }
  awaitable<stt::Result<void>> push_audio(stt::SharedBytes) override { co_return stt::Result<void>(); }
  awaitable<stt::Result<void>> finish() override { co_return stt::Result<void>(); }
  awaitable<stt::Result<void>> close() override { co_return stt::Result<void>(); }
  // Hands its stream out once, like the remote sessions.
  stt::EventStream<StreamEvent> events() override { return std::exchange(stream_, {}); }

 private:
  std::shared_ptr<std::atomic<bool>> dropped_;
  std::optional<rt::Sender<Item>> sender_;
  stt::EventStream<StreamEvent> stream_;
};

// Fixed timing of 1 to 2 ms and no confidence. interim builds its word through this same helper,
// so the words compare equal.
stt::Word word(std::string text) { return {std::move(text), 1, 2, std::nullopt}; }

Item partial(std::string text, std::vector<stt::Word> words = {}) {
  // The 0 to 10 ms span is never carried into voice events; only the text and the words are.
  return StreamEvent{StreamEvent::Partial{std::move(text), 0, 10, std::move(words)}};
}

stt::Segment segment(std::string text, std::uint32_t start = 0, std::uint32_t end = 0) {
  stt::Segment s;
  s.text = std::move(text);
  s.start_ms = start;
  s.end_ms = end;
  return s;
}

Item final_of(stt::Segment s) { return StreamEvent{StreamEvent::Final{std::move(s)}}; }
// The voice task never reads this payload; it reports silence_ms or 0 instead.
Item utterance_end() { return StreamEvent{StreamEvent::UtteranceEnd{900}}; }
Item metadata() { return StreamEvent{StreamEvent::Metadata{json::Value{{"id", 1}}}}; }
Item speaker_turn() { return StreamEvent{StreamEvent::SpeakerTurn{{2, "B"}, 40}}; }
Item failure() { return std::unexpected(stt::SttError::transport("deepgram: stream closed")); }

VoiceItem interim(std::string text) { return VoiceEvent{VoiceEvent::InterimWord{word(std::move(text))}}; }
VoiceItem partial_transcript(std::string text) {
  return VoiceEvent{VoiceEvent::PartialTranscript{std::move(text)}};
}
// Copies the text before moving the segment, mirroring how the task builds a user turn from a
// final.
VoiceItem turn(stt::Segment s) {
  auto text = s.text;
  return VoiceEvent{VoiceEvent::UserTurn{std::move(text), std::move(s)}};
}
VoiceItem silence(std::uint32_t ms) { return VoiceEvent{VoiceEvent::SilenceDetected{ms}}; }

// Returns only once next_event reports the end, so the task must finish or be cancelled first.
awaitable<std::vector<VoiceItem>> read_all(const VoiceSession& session) {
  std::vector<VoiceItem> out;
  while (auto item = co_await session.next_event()) out.push_back(std::move(*item));
  co_return out;
}

struct Case {
  const char* name;
  VoiceMode mode;
  std::vector<Item> script;
  std::vector<VoiceItem> expected;
};

class VoiceTable : public ::testing::TestWithParam<Case> {};

TEST_P(VoiceTable, TurnsStreamEventsIntoVoiceEvents) {
  const auto& c = GetParam();
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  // The scripted stream is closed after its script, which lets read_all terminate.
  auto session = VoiceSession::open(c.mode, std::make_unique<ScriptedSession>(c.script, true, dropped));
  EXPECT_EQ(session.mode(), c.mode);
  EXPECT_EQ(rt::block_on(read_all(session)), c.expected);
  EXPECT_TRUE(*dropped);  // the task released the streaming session when it ended
}

const auto live = VoiceMode::live();
// 700 ms is the silence reported when an utterance end releases a pending turn.
const auto turns = VoiceMode::turn_based(700);

// In these cases, turn-based errors are forwarded before the pending turn is released, and events
// after an error never appear. Metadata yields nothing in either mode, and an utterance end with
// nothing pending reports silence 0.
INSTANTIATE_TEST_SUITE_P(
    Modes, VoiceTable,
    ::testing::Values(
        Case{"turn_based_release_on_utterance_end", turns,
             {partial("he", {word("he")}), partial("hello there", {word("hello"), word("there")}),
              utterance_end()},
             {interim("he"), interim("hello"), interim("there"), turn(segment("hello there")), silence(700)}},
        Case{"turn_based_final_clears_pending", turns,
             {partial("hel", {word("hel")}), final_of(segment("hello", 5, 600)), utterance_end()},
             {interim("hel"), turn(segment("hello", 5, 600)), silence(0)}},
        Case{"turn_based_silence_without_pending", turns, {utterance_end()}, {silence(0)}},
        Case{"turn_based_error_releases_pending_after_it", turns,
             {partial("half", {word("half")}), failure(), partial("never")},
             {interim("half"), VoiceItem(std::unexpected(failure().error())), turn(segment("half"))}},
        Case{"turn_based_end_of_stream_releases_pending", turns, {partial("tail")}, {turn(segment("tail"))}},
        Case{"live_partial_passes_on", live, {partial("hi")}, {partial_transcript("hi")}},
        Case{"live_words_then_partial", live, {partial("a b", {word("a"), word("b")})},
             {interim("a"), interim("b"), partial_transcript("a b")}},
        Case{"live_utterance_end_is_zero_silence", live, {partial("x"), utterance_end()},
             {partial_transcript("x"), silence(0)}},
        Case{"live_final_is_a_turn", live, {final_of(segment("done", 1, 2))}, {turn(segment("done", 1, 2))}},
        Case{"speaker_turn", live, {speaker_turn()}, {VoiceEvent{VoiceEvent::SpeakerChange{{2, "B"}}}}},
        Case{"metadata_live", live, {metadata()}, {}},
        Case{"metadata_turn_based", turns, {metadata()}, {}},
        Case{"live_error_ends", live, {failure(), partial("after")},
             {VoiceItem(std::unexpected(stt::SttError::transport("deepgram: stream closed")))}}),
    [](const auto& info) { return std::string(info.param.name); });

// Waits until `n` items are queued for the consumer.
void until_queued(const VoiceSession& session, std::size_t n, std::vector<VoiceItem>& got) {
  while (got.size() < n) got.push_back(*rt::block_on(session.next_event()));
}

TEST(VoiceSession, CloseDropsThePendingTurnAndTheSession) {
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  auto session = VoiceSession::open(
      turns, std::make_unique<ScriptedSession>(std::vector<Item>{partial("p", {word("p")})}, false, dropped));
  std::vector<VoiceItem> got;
  // Waiting for the interim word ensures the partial was handled, so "p" is pending when the close
  // happens.
  until_queued(session, 1, got);
  // Calling close a second time is done on purpose and must still leave the stream ending
  // normally.
  session.close();
  session.close();
  EXPECT_FALSE(rt::block_on(session.next_event()));  // no user turn for "p"
  EXPECT_EQ(got, std::vector<VoiceItem>{interim("p")});
  EXPECT_TRUE(*dropped);
}

TEST(VoiceSession, DroppingItStopsTheTaskAndReleasesTheSession) {
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  {
    auto session = VoiceSession::open(
        live, std::make_unique<ScriptedSession>(std::vector<Item>{partial("a")}, false, dropped));
    std::vector<VoiceItem> got;
    // Leaving this scope destroys the session, and its destructor closes it.
    until_queued(session, 1, got);
  }
  // The task was waiting on a stream that never ends; only the drop can end it.
  while (!dropped->load()) std::this_thread::yield();
}

TEST(VoiceSession, QueuedItemsStayReadableAfterClose) {
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  std::vector<Item> script;
  for (int i = 0; i < 10; ++i) script.push_back(partial(std::to_string(i)));
  auto session = VoiceSession::open(live, std::make_unique<ScriptedSession>(script, false, dropped));
  // Whatever the task queued before the close is read, in order, then the end.
  std::vector<VoiceItem> first;
  until_queued(session, 1, first);
  EXPECT_EQ(first[0], partial_transcript("0"));
  session.close();
  auto rest = rt::block_on(read_all(session));
  // Before cancellation the task may have queued anywhere from none to all nine remaining items.
  // Only the count bound and the order are checked.
  EXPECT_LE(rest.size(), 9u);
  for (std::size_t i = 0; i < rest.size(); ++i)
    EXPECT_EQ(rest[i], partial_transcript(std::to_string(i + 1)));
  EXPECT_TRUE(*dropped);
}

TEST(VoiceSession, SlowConsumerHoldsTheTaskBackWithoutLoss) {
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  std::vector<Item> script;
  std::vector<VoiceItem> expected;
  // All two hundred items must arrive in order, whatever the queue's capacity.
  for (int i = 0; i < 200; ++i) {
    script.push_back(partial(std::to_string(i)));
    expected.push_back(partial_transcript(std::to_string(i)));
  }
  auto session = VoiceSession::open(live, std::make_unique<ScriptedSession>(script, true, dropped));
  EXPECT_EQ(rt::block_on(read_all(session)), expected);
}

TEST(VoiceSession, TryNextEventTakesQueuedItemsThenTheEndWithoutWaiting) {
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  std::vector<Item> script{partial("a"), partial("b"), partial("c")};
  auto session = VoiceSession::open(live, std::make_unique<ScriptedSession>(script, true, dropped));
  // Nothing queued yet reads as "wait"; polled until the end, bounded.
  std::vector<VoiceItem> got;
  bool ended = false;
  // The deadline bounds the poll in case the end never arrives.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    // An empty outer value means nothing is queued yet, an empty inner value means the end, and
    // otherwise the value is an item.
    auto now = session.try_next_event();
    if (!now) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else if (!*now) {
      ended = true;
    } else {
      got.push_back(std::move(**now));
    }
  }
  ASSERT_TRUE(ended);
  EXPECT_EQ(got, (std::vector<VoiceItem>{partial_transcript("a"), partial_transcript("b"),
                                         partial_transcript("c")}));
  auto again = session.try_next_event();
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);  // the end stays
  EXPECT_FALSE(rt::block_on(session.next_event()));
}

TEST(VoiceSession, StreamAlreadyHandedOutEndsAtOnce) {
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  auto inner = std::make_unique<ScriptedSession>(std::vector<Item>{partial("x")}, true, dropped);
  (void)inner->events();
  auto session = VoiceSession::open(live, std::move(inner));
  EXPECT_FALSE(rt::block_on(session.next_event()));
}

TEST(VoiceSession, WorksOverTheMockSession) {
  stt::MockSpeechToText stt("hello", std::nullopt);
  // The mock is driven to completion before it is wrapped. The expected result shows it yields a
  // single final with confidence 1.0, which turn-based mode passes on as one user turn with no
  // silence event.
  auto inner = std::move(*rt::block_on(stt.open_stream({})));
  rt::block_on([](stt::StreamingSession& s) -> awaitable<void> {
    co_await s.push_audio(stt::SharedBytes(std::vector<std::uint8_t>(4)));
    co_await s.finish();
    co_await s.close();
  }(*inner));
  auto session = VoiceSession::open(turns, std::move(inner));
  stt::Segment final_segment = segment("hello");
  final_segment.confidence = 1.0f;
  EXPECT_EQ(rt::block_on(read_all(session)), (std::vector<VoiceItem>{turn(final_segment)}));
}

TEST(VoiceEventJson, TaggedForms) {
  struct JsonCase {
    VoiceEvent event;
    const char* json;
  };
  // The expected texts show keys written in sorted order and absent optionals written as null.
  const JsonCase cases[] = {
      {{VoiceEvent::PartialTranscript{"hi"}}, R"({"kind":"partial_transcript","text":"hi"})"},
      {{VoiceEvent::UserTurn{"t", segment("t")}},
       R"({"kind":"user_turn","segment":{"confidence":null,"end_ms":0,"speaker":null,"start_ms":0,"text":"t","words":[]},"text":"t"})"},
      {{VoiceEvent::SpeakerChange{{1, std::nullopt}}}, R"({"id":1,"kind":"speaker_change","label":null})"},
      {{VoiceEvent::SilenceDetected{700}}, R"({"duration_ms":700,"kind":"silence_detected"})"},
      {{VoiceEvent::InterimWord{{"w", 3, 4, 0.5f}}},
       R"({"confidence":0.5,"end_ms":4,"kind":"interim_word","start_ms":3,"text":"w"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::write(to_json(c.event)), c.json);
  EXPECT_EQ(VoiceEvent{VoiceEvent::SilenceDetected{}}.kind(), "silence_detected");
  EXPECT_EQ(to_string(VoiceMode::Kind::turn_based), "turn_based");
}

TEST(EnergyVad, RootMeanSquareAgainstTheThreshold) {
  EnergyVad vad;
  EXPECT_EQ(vad.threshold(), 0.01f);
  // edge has an rms of exactly 0.01, which checks that reaching the threshold counts as speech.
  const std::vector<float> loud(160, 0.5f), quiet(160, 0.001f), edge(4, 0.01f);
  const float mixed[] = {0.0f, 0.0f, 0.0f, 0.04f};  // rms 0.02
  // The rate is ignored, so each result must be the same for every rate, 0 included.
  for (std::uint32_t rate : {0u, 8000u, 16000u, 48000u}) {
    EXPECT_FALSE(vad.is_speech({}, rate));
    EXPECT_TRUE(vad.is_speech(loud, rate));
    EXPECT_FALSE(vad.is_speech(quiet, rate));
    EXPECT_TRUE(vad.is_speech(edge, rate));
    EXPECT_TRUE(vad.is_speech(mixed, rate));
  }
  // The mixed frame's rms of 0.02 falls below a 0.03 threshold.
  EXPECT_FALSE(EnergyVad(0.03f).is_speech(mixed, 16000));
}

}  // namespace
}  // namespace velto::voice

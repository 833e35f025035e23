/*
 * Tests the mock backend and its streaming session, each run to completion with rt::block_on. They
 * cover the transcript fields each input kind yields, PCM duration arithmetic including zero rate
 * or channels, measuring files by size, and the io error for a missing file. They also check that
 * concurrent calls on one instance stay independent. For the event queue, they check order,
 * sharing between stream copies, the wake-up on close, the end on drop, and non-blocking try_next.
 */
#include "velto/runtime/runtime.hpp"
#include "velto/stt-core/mock.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

namespace velto::stt {
namespace {

using boost::asio::awaitable;

SharedBytes bytes(std::vector<std::uint8_t> b) { return SharedBytes(std::move(b)); }

// An error fails the test and returns an empty Transcript, so later checks fail instead of reading
// from an error.
Transcript transcribe(const MockSpeechToText& stt, AudioInput input, std::optional<std::string> language = {}) {
  TranscribeOptions options;
  options.language = std::move(language);
  auto r = rt::block_on(stt.transcribe(std::move(input), std::move(options)));
  EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
  return r ? *r : Transcript{};
}

TEST(MockSpeechToText, FixedTextInTheRequestedLanguage) {
  MockSpeechToText stt("hello", std::nullopt);
  // Three bytes are sent, but the fixed text "hello" is returned. The requested "de" replaces the
  // backend's absent language.
  auto t = transcribe(stt, AudioBytes{bytes({1, 2, 3}), AudioFormat::encoded(AudioKind::mp3)}, "de");
  EXPECT_EQ(t.text, "hello");
  EXPECT_EQ(t.language, "de");
  ASSERT_EQ(t.segments.size(), 1u);
  EXPECT_EQ(t.segments[0].text, "hello");
  EXPECT_EQ(t.segments[0].start_ms, 0u);
  // Byte input is a fixed 0.5 s, and to_ms gives 500.
  EXPECT_EQ(t.segments[0].end_ms, 500u);
  EXPECT_FALSE(t.segments[0].confidence);
  EXPECT_EQ(t.duration_secs, 0.5f);
  EXPECT_EQ(t.model_id, "mock-stt-1");
  EXPECT_EQ(t.backend.text(), "mock");
  EXPECT_FALSE(t.cost_usd);
  EXPECT_EQ(stt.backend_kind(), SttBackendKind::custom("mock"));
  EXPECT_EQ(stt.transport_kind(), TransportKind::local_model);
}

struct PcmCase {
  std::size_t samples;
  std::uint32_t rate;
  std::uint16_t channels;
  float secs;
  std::uint32_t end_ms;
};

TEST(MockSpeechToText, MeasuresPcmBySamples) {
  MockSpeechToText stt(std::nullopt, "en");
  // Each row is samples, rate, channels, expected seconds and end_ms. For example, 8000 / (16000 ×
  // 1) gives 0.5 s and 500 ms. Rows with zero rate or zero channels expect 0, never NaN or
  // infinity.
  const PcmCase cases[] = {
      {32000, 16000, 2, 1.0f, 1000}, {16000, 16000, 1, 1.0f, 1000}, {8000, 16000, 1, 0.5f, 500},
      {32000, 0, 2, 0.0f, 0},        {32000, 16000, 0, 0.0f, 0},   {0, 0, 0, 0.0f, 0},
      {0, 16000, 1, 0.0f, 0},
  };
  for (const auto& c : cases) {
    auto t = transcribe(stt, AudioPcm{std::vector<float>(c.samples), c.rate, c.channels});
    EXPECT_EQ(t.duration_secs, c.secs) << c.samples << "@" << c.rate << "x" << c.channels;
    EXPECT_FALSE(std::isnan(t.duration_secs));
    EXPECT_EQ(t.segments.at(0).end_ms, c.end_ms);
    // The count of samples appears under the word "bytes".
    EXPECT_EQ(t.text, "mock transcript (" + std::to_string(c.samples) + " bytes)");
    EXPECT_EQ(t.language, "en");
  }
}

TEST(MockSpeechToText, CountsBytesWithoutAText) {
  MockSpeechToText stt(std::nullopt, std::nullopt);
  auto t = transcribe(stt, AudioBytes{SharedBytes(std::vector<std::uint8_t>(1000)), AudioFormat::encoded(AudioKind::wav)});
  EXPECT_EQ(t.text, "mock transcript (1000 bytes)");
  EXPECT_FALSE(t.language);
}

TEST(MockSpeechToText, FilesAreMeasuredByTheirSize) {
  // The process id in the name keeps parallel test processes from sharing a file.
  auto path = std::filesystem::temp_directory_path() / ("velto-mock-" + std::to_string(::getpid()) + ".wav");
  { std::ofstream(path, std::ios::binary) << std::string(1234, 'x'); }
  MockSpeechToText stt(std::nullopt, std::nullopt);
  auto t = transcribe(stt, AudioFile{path});
  EXPECT_EQ(t.text, "mock transcript (1234 bytes)");
  EXPECT_EQ(t.duration_secs, 0.5f);
  std::filesystem::remove(path);

  // The file is removed, so stat fails: an io error whose text starts with "io: ".
  auto missing = rt::block_on(stt.transcribe(AudioFile{path}, {}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), SttError::Kind::io);
  EXPECT_TRUE(missing.error().to_string().starts_with("io: ")) << missing.error().to_string();
}

TEST(MockSpeechToText, ConcurrentCallsAreIndependent) {
  auto stt = std::make_shared<MockSpeechToText>(std::nullopt, std::nullopt);
  std::vector<std::string> texts(8);
  std::vector<std::thread> threads;
  // Each thread runs its own block_on on the shared instance. i × 10 samples at 10 Hz mono give i
  // seconds, and each thread must see only its own count.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      texts[i] = rt::block_on(stt->transcribe(AudioPcm{std::vector<float>(i * 10), 10, 1}, {}))->text;
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(texts[i], "mock transcript (" + std::to_string(i * 10) + " bytes)");
}

// Reads a stream until it ends.
awaitable<std::vector<StreamEvent>> read_all(EventStream<StreamEvent> stream) {
  std::vector<StreamEvent> out;
  // next() gives an empty optional at the end; each item is a Result, which is expected to succeed
  // here.
  while (auto item = co_await stream.next()) {
    EXPECT_TRUE(*item);
    out.push_back(**item);
  }
  co_return out;
}

std::unique_ptr<StreamingSession> open(const MockSpeechToText& stt) {
  // The result is used unchecked; the mock's open_stream always returns a session.
  return std::move(*rt::block_on(stt.open_stream({})));
}

TEST(MockStreamingSession, PartialsThenOneFinalThenTheEnd) {
  MockSpeechToText stt("base", std::nullopt);
  auto session = open(stt);
  EXPECT_EQ(session->capabilities(), stt.capabilities());
  // The sequence is two pushes, finish twice, close twice, then a push after close. Every call
  // returns success, yet only three events arrive: two partials with running totals and one Final.
  auto events = rt::block_on([](StreamingSession& s) -> awaitable<std::vector<StreamEvent>> {
    std::vector<Result<void>> results;
    results.push_back(co_await s.push_audio(bytes(std::vector<std::uint8_t>(100))));
    results.push_back(co_await s.push_audio(bytes(std::vector<std::uint8_t>(50))));
    results.push_back(co_await s.finish());
    results.push_back(co_await s.finish());
    results.push_back(co_await s.close());
    results.push_back(co_await s.close());
    results.push_back(co_await s.push_audio(bytes(std::vector<std::uint8_t>(1, 1))));  // goes nowhere
    for (const auto& r : results) EXPECT_TRUE(r);
    co_return co_await read_all(s.events());
  }(*session));
  Segment final_segment;
  final_segment.text = "base";
  final_segment.confidence = 1.0f;
  std::vector<StreamEvent> expected = {
      {StreamEvent::Partial{"(partial 100)", 0, 0, {}}},
      {StreamEvent::Partial{"(partial 150)", 0, 0, {}}},
      {StreamEvent::Final{final_segment}},
  };
  EXPECT_EQ(events, expected);
}

TEST(MockStreamingSession, BaseTextWithoutABackendTextIgnoresPushes) {
  MockSpeechToText stt(std::nullopt, std::nullopt);
  auto session = open(stt);
  auto events = rt::block_on([](StreamingSession& s) -> awaitable<std::vector<StreamEvent>> {
    // An empty chunk still posts a Partial, with total 0.
    co_await s.push_audio(bytes({}));
    co_await s.finish();
    co_await s.close();
    co_return co_await read_all(s.events());
  }(*session));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (StreamEvent{StreamEvent::Partial{"(partial 0)", 0, 0, {}}}));
  // Without a backend text, the Final carries the generated text for count 0.
  EXPECT_EQ(std::get<StreamEvent::Final>(events[1].value).segment.text, "mock transcript (0 bytes)");
}

TEST(MockStreamingSession, StreamsShareOneQueueAndWaitUntilClosed) {
  MockSpeechToText stt(std::nullopt, std::nullopt);
  auto session = open(stt);
  auto first = session->events();
  auto second = session->events();
  auto got = rt::block_on([](StreamingSession& s, EventStream<StreamEvent> a,
                             EventStream<StreamEvent> b) -> awaitable<std::vector<StreamEvent>> {
    co_await s.push_audio(bytes(std::vector<std::uint8_t>(1, 1)));
    co_await s.push_audio(bytes(std::vector<std::uint8_t>(1, 2)));
    std::vector<StreamEvent> out;
    // a and b take successive events from one queue, so a gets partial 1 and b gets partial 2.
    out.push_back(**co_await a.next());
    out.push_back(**co_await b.next());
    co_return out;
  }(*session, first, second));
  auto text = [](const StreamEvent& e) { return std::get<StreamEvent::Partial>(e.value).text; };
  EXPECT_EQ(text(got[0]), "(partial 1)");
  EXPECT_EQ(text(got[1]), "(partial 2)");
  // A reader waiting on the open queue is woken by close.
  std::atomic<bool> ended = false;
  // The reader thread blocks on the empty open queue; close on the main thread must wake it with
  // the end.
  std::thread reader([&] {
    ended = !rt::block_on(first.next()).has_value();
  });
  rt::block_on(session->close());
  reader.join();
  EXPECT_TRUE(ended);
}

TEST(MockStreamingSession, DroppingTheSessionEndsItsStreams) {
  MockSpeechToText stt(std::nullopt, std::nullopt);
  auto session = open(stt);
  auto stream = session->events();
  rt::block_on(session->push_audio(bytes({1})));
  // Dropping the session ends its stream, and the stream still gives the one queued event first.
  session.reset();
  auto events = rt::block_on(read_all(stream));
  EXPECT_EQ(events.size(), 1u);
}

TEST(EventStream, TryNextTakesOnlyWhatIsThere) {
  auto [tx, stream] = event_queue<StreamEvent>();
  // try_next gives nullopt when nothing is there, an item when one waits, and an optional holding
  // nullopt at the end.
  EXPECT_FALSE(stream.try_next());  // open and empty: nothing yet
  ASSERT_TRUE(tx.try_send(StreamEvent{StreamEvent::UtteranceEnd{7}}));
  // An error result is queued and taken like any other item.
  ASSERT_TRUE(tx.try_send(std::unexpected(SttError::transport("gone"))));
  auto first = stream.try_next();
  ASSERT_TRUE(first && *first && **first);
  EXPECT_EQ(std::get<StreamEvent::UtteranceEnd>((**first)->value).at_ms, 7u);
  auto second = stream.try_next();
  ASSERT_TRUE(second && *second);
  EXPECT_FALSE(**second);  // an error item is an item
  tx.close();
  auto end = stream.try_next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);  // closed and drained: the end
  // A stream made with no queue reports the end at once.
  auto ended = EventStream<StreamEvent>().try_next();
  ASSERT_TRUE(ended);
  EXPECT_FALSE(*ended);  // a default-made stream has ended
}

}  // namespace
}  // namespace velto::stt

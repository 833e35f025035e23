#pragma once
// Live transcription: its options, its events, and the event streams of all sessions.
#include "velto/json/json.hpp"
#include "velto/runtime/queue.hpp"
#include "velto/stt-core/audio.hpp"
#include "velto/stt-core/error.hpp"
#include "velto/stt-core/transcript.hpp"

#include <memory>
#include <optional>
#include <string_view>
#include <variant>

namespace velto::stt {

struct StreamOptions {
  std::optional<AudioFormat> format;
  std::optional<std::string> language;
  bool diarize = false;
  std::optional<std::string> model;
  std::optional<json::Value> extra;
};

struct StreamEvent {
  struct Partial {
    std::string text;
    std::uint32_t start_ms = 0;
    std::uint32_t end_ms = 0;
    std::vector<Word> words;
    friend bool operator==(const Partial&, const Partial&) = default;
  };
  struct Final {
    Segment segment;
    friend bool operator==(const Final&, const Final&) = default;
  };
  struct SpeakerTurn {
    SpeakerTag speaker;
    std::uint32_t at_ms = 0;
    friend bool operator==(const SpeakerTurn&, const SpeakerTurn&) = default;
  };
  struct UtteranceEnd {
    std::uint32_t at_ms = 0;
    friend bool operator==(const UtteranceEnd&, const UtteranceEnd&) = default;
  };
  struct Metadata {
    json::Value value;
    friend bool operator==(const Metadata&, const Metadata&) = default;
  };

  std::variant<Partial, Final, SpeakerTurn, UtteranceEnd, Metadata> value;

  // "partial", "final", "speaker_turn", "utterance_end" or "metadata".
  std::string_view kind() const;

  friend bool operator==(const StreamEvent&, const StreamEvent&) = default;
};

// {"kind":…} beside the variant's fields; a metadata payload that is neither an
// object nor null cannot be written.
std::expected<json::Value, json::Error> to_json(const StreamEvent& event);

// One item of a session's event stream.
template <class Event>
using EventItem = Result<Event>;

// The event stream of a live session: items in the order produced, then the end.
// Copies read the same queue (each item goes to one reader). A default-made
// stream has ended.
template <class Event>
class EventStream {
 public:
  using Item = EventItem<Event>;
  using Queue = rt::Receiver<Item>;

  EventStream() = default;
  explicit EventStream(std::shared_ptr<const Queue> queue) : queue_(std::move(queue)) {}

  // The next item, or nullopt once the stream has ended.
  boost::asio::awaitable<std::optional<Item>> next() const {
    auto queue = queue_;
    if (!queue) co_return std::nullopt;
    auto got = co_await queue->recv();
    if (!got) co_return std::nullopt;
    co_return std::move(*got);
  }

  // The next item if it can be had without waiting: an item, or nullopt
  // inside once the stream has ended; nullopt outside when nothing is
  // buffered yet.
  std::optional<std::optional<Item>> try_next() const {
    if (!queue_) return std::optional<Item>();
    auto got = queue_->try_recv();
    if (got) return std::optional<Item>(std::move(*got));
    if (got.error() == rt::QueueError::empty) return std::nullopt;
    return std::optional<Item>();
  }

  // The same as try_next, as the queue tells it: the item, `empty` when
  // nothing is buffered yet, another error once the stream has ended.
  std::expected<Item, rt::QueueError> try_recv() const {
    if (!queue_) return std::unexpected(rt::QueueError::closed);
    return queue_->try_recv();
  }

  // Ends the stream for every copy at once; unread items are dropped and the
  // producers' later sends are refused.
  void close() const {
    if (queue_) queue_->close();
  }

 private:
  std::shared_ptr<const Queue> queue_;
};

// A queue feeding an event stream: unbounded, or holding at most `capacity` items.
template <class Event>
std::pair<rt::Sender<EventItem<Event>>, EventStream<Event>> event_queue(
    std::optional<std::size_t> capacity = std::nullopt) {
  auto [tx, rx] = capacity ? rt::channel<EventItem<Event>>(*capacity)
                           : rt::unbounded_channel<EventItem<Event>>();
  return {std::move(tx), EventStream<Event>(std::make_shared<const rt::Receiver<EventItem<Event>>>(
                             std::move(rx)))};
}

}  // namespace velto::stt

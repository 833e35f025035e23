#pragma once
// The session skeleton every WebSocket backend is built on: a reading task
// that maps what the service sends into events, a writer task that sends what
// the session queues, an outgoing queue and an event queue of 64 items each,
// and the writer's end signalled to the reading task.
//
// The skeleton sees the connection only through an abstract reader and
// writer (`split` makes them from a connection of `connect`), so its whole
// lifecycle can run against scripted fakes. Each backend brings its protocol:
// the first message, the mapping of one read into events, the end-of-input
// message and its texts.
//
// The two families of sessions end differently; `Family` chooses:
//   live      (transcription) the writer ends when reading stops; after the
//             end-of-input message it starts our close handshake only once
//             reading has stopped (or the handshake timeout has passed), so
//             the service's last results are read; the event stream ends
//             only after the writer has ended, and no "done" event is added.
//   realtime  (spoken conversations) the mapping ends the stream with one
//             "done"; the event queue is released right after it, before the
//             writer is waited for; the writer keeps the write half until
//             `close` or the session's release.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velto/runtime/queue.hpp"
#include "velto/runtime/runtime.hpp"
#include "velto/stt-core/bytes.hpp"
#include "velto/stt-core/error.hpp"
#include "velto/stt-core/stream.hpp"
#include "velto/stt-remote-core/ws.hpp"

namespace velto::stt::ws {

// One result of reading the connection.
struct Read {
  enum class Kind { text, binary, ping, pong, close, error, end };
  Kind kind = Kind::end;
  std::string data;  // the payload of a text or binary message; the error's text

  static Read text(std::string s) { return {Kind::text, std::move(s)}; }
  static Read binary(std::string s) { return {Kind::binary, std::move(s)}; }
  static Read close() { return {Kind::close, {}}; }
  static Read error(std::string s) { return {Kind::error, std::move(s)}; }
  static Read end() { return {Kind::end, {}}; }
};

// The read half: used by the reading task alone.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual boost::asio::awaitable<Read> read() = 0;
};

// The write half: used by the writer task alone, except `abort`.
class Writer {
 public:
  virtual ~Writer() = default;
  // Sends one text message and flushes it; false when the send failed.
  virtual boost::asio::awaitable<bool> send_text(std::string text) = 0;
  // Sends one binary message; false when the send failed. A writer of a
  // text-only protocol may leave it out: every binary send then fails.
  virtual boost::asio::awaitable<bool> send_binary(SharedBytes bytes);
  // Our close handshake; failures are ignored.
  virtual boost::asio::awaitable<void> close() = 0;
  // From any thread: ends the connection at once, so that a send that is
  // waiting for the peer fails and the reading side sees the end.
  virtual void abort() = 0;
};

struct Halves {
  std::unique_ptr<Reader> reader;
  std::shared_ptr<Writer> writer;
  // Where the connection's own work runs; the session's tasks run there too,
  // so that reading and writing need no hop to another strand. Without it
  // each task gets a strand of its own.
  std::optional<rt::Executor> executor;
};

enum class Family { live, realtime };

// The two halves over one connection of `connect`. Once `abort` was called,
// reads end (`end`) and sends fail. A read that ends during our close
// handshake, or after the service's close frame, however the connection then
// goes, is the connection's end (`close`) for both families, unless that
// frame's code is a failure (neither 1000, 1001 nor none): the read then
// fails (`error`) with the code and reason (see `Received`); a failed send
// ends the sending side alone, and reads go on up to the service's close
// frame or the connection's end.
Halves split(Connection connection);

// What one read yields: the items for the event stream, in order, and
// whether reading stops after them.
template <class Event>
struct MappedItems {
  std::vector<EventItem<Event>> items;
  bool stop = false;
};

// One message of the outgoing queue.
struct Outgoing {
  enum class Kind { text, binary, end_of_input, close };
  Kind kind = Kind::text;
  std::string text;
  SharedBytes bytes;
};

template <class Event>
struct Protocol {
  Family family = Family::realtime;
  // The transport-error text of a refused push, e.g. "deepgram: stream closed".
  std::string closed_text;
  // Queued before the session is returned, when given.
  std::optional<std::string> first;
  // The text message `finish` sends.
  std::string end_of_input;
  // Maps one read; called on the reading task. The counter is the session's
  // own (e.g. the numbering of audio chunks), starting at zero.
  std::function<MappedItems<Event>(Read&, std::uint64_t& counter)> map;
  // How long a realtime `close` waits for room in a full outgoing queue
  // before it aborts the connection (the peer has stopped reading).
  std::chrono::milliseconds close_wait{5000};
};

namespace detail {

// Counts the live family's running tasks (testing::hooks().live_tasks).
class TaskCount {
 public:
  explicit TaskCount(Family family);
  ~TaskCount();
  TaskCount(const TaskCount&) = delete;
  TaskCount& operator=(const TaskCount&) = delete;

 private:
  bool counted_;
};

// An exception leaving a task ends that task only; thread cancellation goes on.
void swallow(std::exception_ptr error);

// Starts `body` on `executor` when given, else on a strand of its own.
void start(const std::optional<rt::Executor>& executor, boost::asio::awaitable<void> body);

using OutgoingQueue = std::shared_ptr<rt::Receiver<Outgoing>>;

// The writer's side of the reading task: dropping `reading` tells the writer
// that reading has stopped; `writer_done` ends once the writer has ended.
struct WriterLink {
  rt::Sender<bool> reading;
  rt::Receiver<bool> writer_done;
};

// Starts the writer task, which sends the queue's messages until a close
// request, an end-of-input message, the queue's end or a failed send; its end
// refuses every later push and drops what is still queued.
WriterLink start_writer(const std::optional<rt::Executor>& executor, OutgoingQueue queue,
                        std::shared_ptr<Writer> writer, Family family, std::string end_of_input);

// The session's side of the outgoing queue: pushes, finish and close.
class Outbox {
 public:
  Outbox(rt::Sender<Outgoing> sender, std::shared_ptr<Writer> writer, Family family, std::string closed_text,
         std::chrono::milliseconds close_wait);

  boost::asio::awaitable<Result<void>> send(Outgoing item);
  std::optional<Result<void>> try_send(Outgoing& item);
  boost::asio::awaitable<Result<void>> finish();
  boost::asio::awaitable<Result<void>> close();
  bool writer_stopped() const;

 private:
  Result<void> refused() const;

  std::optional<rt::Sender<Outgoing>> sender_;
  std::shared_ptr<Writer> writer_;  // for a realtime `close`'s abort only
  Family family_;
  std::string closed_text_;
  std::chrono::milliseconds close_wait_;
  bool closed_ = false;
};

// Reads and maps until the mapping says stop, then lets the writer go on or
// end as the family says, releases the event queue at the family's point,
// and waits for the writer.
template <class Event>
boost::asio::awaitable<void> reading_task(std::unique_ptr<Reader> reader, OutgoingQueue queue,
                                          std::shared_ptr<Writer> writer, rt::Sender<EventItem<Event>> events,
                                          Protocol<Event> protocol, std::optional<rt::Executor> executor) {
  TaskCount count(protocol.family);
  WriterLink link = start_writer(executor, queue, std::move(writer), protocol.family, std::move(protocol.end_of_input));
  std::uint64_t counter = 0;
  for (;;) {
    Read read = co_await reader->read();
    MappedItems<Event> mapped = protocol.map(read, counter);
    for (auto& item : mapped.items) {
      // A reader that is gone drops the rest of this read's items. A step
      // waiting for the item runs on this thread once this task is back at
      // its socket, without waking another worker.
      auto sent = co_await events.send(std::move(item), rt::Resume::after_this);
      if (!sent) break;
    }
    if (mapped.stop) break;
  }
  reader.reset();
  { auto stopped = std::move(link.reading); }
  if (protocol.family == Family::live) {
    // The writer would otherwise wait for messages nobody may still send.
    queue->close();
  } else {
    // The stream ends right after "done".
    auto release = std::move(events);
  }
  (void)co_await link.writer_done.recv();
}

}  // namespace detail

// One session over one connection: the backend's session owns one and
// forwards to it.
template <class Event>
class SessionCore {
 public:
  static constexpr std::size_t kQueueSize = 64;

  // Starts the reading task (which starts the writer task).
  SessionCore(Halves halves, Protocol<Event> protocol)
      : SessionCore(std::move(halves), std::move(protocol), rt::channel<Outgoing>(kQueueSize)) {}
  SessionCore(const SessionCore&) = delete;
  SessionCore& operator=(const SessionCore&) = delete;

  // Queues one message, waiting while 64 are pending. After `finish` or
  // `close`, or once the writer has stopped: SttError::Transport with the
  // closed text.
  boost::asio::awaitable<Result<void>> send(Outgoing item) { return outbox_.send(std::move(item)); }
  // `send` when it needs no waiting: the outcome, or nullopt when the queue
  // is full (nothing was queued; `item` is left as it was).
  std::optional<Result<void>> try_send(Outgoing& item) { return outbox_.try_send(item); }
  // First call: queues the end-of-input message, waiting for room; later
  // pushes are refused. Always succeeds.
  boost::asio::awaitable<Result<void>> finish() { return outbox_.finish(); }
  // Refuses later pushes. Live: the writer sends what is queued, then closes
  // the connection. Realtime, first call: queues the close request; a full
  // queue is waited on for `close_wait` at most, after which the connection
  // is aborted instead. Always succeeds.
  boost::asio::awaitable<Result<void>> close() { return outbox_.close(); }

  // The event stream, once; later calls give a stream that ends at once.
  EventStream<Event> events() {
    std::lock_guard lock(slot_mutex_);
    auto stream = std::move(slot_);
    slot_ = EventStream<Event>();
    return stream;
  }

  // True once the writer has stopped (pushes then fail).
  bool writer_stopped() const { return outbox_.writer_stopped(); }
  // The connection's executor, where the session's tasks run (empty when it
  // has none).
  rt::Executor home() const { return home_; }

 private:
  SessionCore(Halves halves, Protocol<Event> protocol,
              std::pair<rt::Sender<Outgoing>, rt::Receiver<Outgoing>> outgoing)
      : home_(halves.executor ? *halves.executor : rt::Executor()),
        outbox_(std::move(outgoing.first),
                // Only a realtime close aborts; a live session does not keep
                // the connection once its tasks have ended.
                protocol.family == Family::realtime ? halves.writer : nullptr, protocol.family,
                protocol.closed_text, protocol.close_wait) {
    auto [event_tx, stream] = event_queue<Event>(kQueueSize);
    slot_ = std::move(stream);
    if (protocol.first) {
      Outgoing first{Outgoing::Kind::text, std::move(*protocol.first), {}};
      (void)outbox_.try_send(first);
    }
    auto queue = std::make_shared<rt::Receiver<Outgoing>>(std::move(outgoing.second));
    auto executor = halves.executor;
    detail::start(executor, detail::reading_task<Event>(std::move(halves.reader), std::move(queue),
                                                        std::move(halves.writer), std::move(event_tx),
                                                        std::move(protocol), executor));
  }

  rt::Executor home_;
  detail::Outbox outbox_;
  std::mutex slot_mutex_;
  EventStream<Event> slot_;  // default-made (ended) once taken
};

}  // namespace velto::stt::ws

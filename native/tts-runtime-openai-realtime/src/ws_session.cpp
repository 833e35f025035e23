#include "velto/tts-runtime-openai-realtime/ws_session.hpp"

#include "velto/log/log.hpp"
#include "velto/runtime/runtime.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <cxxabi.h>
#include <future>

namespace velto::tts::rtws {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_values() {
  std::array<std::int8_t, 256> v{};
  for (auto& x : v) x = -1;
  for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return v;
}
constexpr auto kValues = make_values();

bool skipped(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Ends the connection once the writer has stopped and every sender is gone.
struct WriterDone {
  std::promise<void> promise;
};

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  base64_append(out, bytes);
  return out;
}

void base64_append(std::string& out, std::span<const std::uint8_t> bytes) {
  const std::size_t start = out.size();
  out.resize(start + (bytes.size() + 2) / 3 * 4);
  char* p = out.data() + start;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
    *p++ = kAlphabet[v >> 18];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = kAlphabet[(v >> 6) & 63];
    *p++ = kAlphabet[v & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = std::uint32_t(bytes[i]) << 16;
    if (rest == 2) v |= std::uint32_t(bytes[i + 1]) << 8;
    *p++ = kAlphabet[v >> 18];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *p++ = '=';
  }
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text, ShortGroup short_group) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t acc = 0;
  int count = 0;  // characters in the current group
  int pads = 0;   // "=" in the current group
  auto flush = [&](int places) {
    // `places` characters were read; the rest of the group counts as zeros.
    acc <<= 6 * (4 - places);
    int n = pads == 0 ? 3 : (pads == 1 ? 2 : 1);
    if (places < 4 && short_group == ShortGroup::as_padding) n = std::max(0, places - 1 - pads);
    if (n >= 1) out.push_back(static_cast<std::uint8_t>(acc >> 16));
    if (n >= 2) out.push_back(static_cast<std::uint8_t>(acc >> 8));
    if (n >= 3) out.push_back(static_cast<std::uint8_t>(acc));
    acc = 0;
    count = 0;
    pads = 0;
  };
  for (const char c : text) {
    if (skipped(c)) continue;
    std::uint32_t value;
    if (c == '=') {
      value = 0;
      ++pads;
    } else {
      const std::int8_t v = kValues[static_cast<unsigned char>(c)];
      if (v < 0) return std::nullopt;
      value = static_cast<std::uint32_t>(v);
    }
    acc = (acc << 6) | value;
    if (++count == 4) flush(4);
  }
  if (count > 0) flush(count);
  return out;
}

Item audio_out(std::optional<std::vector<std::uint8_t>> bytes, std::uint64_t seq, std::string_view backend) {
  if (!bytes) {
    log::emit(log::Level::warn, "velto::tts::realtime", "invalid base64 audio from the service; chunk left empty",
              {{"backend", std::string(backend)}, {"seq", std::to_string(seq)}});
  }
  AudioChunk chunk;
  chunk.bytes = stt::SharedBytes(bytes ? std::move(*bytes) : std::vector<std::uint8_t>{});
  chunk.seq = seq;
  chunk.is_final = false;
  return RealtimeEvent{RealtimeEvent::AudioOut{std::move(chunk)}};
}

Item simple_event(RealtimeEvent event) { return Item(std::move(event)); }

namespace {

using boost::asio::awaitable;

// Sends every item of the outgoing queue until a close request, the end of
// the queue or a failed send.
awaitable<void> writer_task(rt::Receiver<WsSession::Outgoing> rx, std::shared_ptr<WsWriter> writer) {
  for (;;) {
    auto item = co_await rx.recv();
    if (!item || item->close) {
      co_await writer->close();
      break;
    }
    if (!co_await writer->send_text(std::move(item->text))) break;
  }
  // Refuse every later push at once, and drop what is still queued.
  rx.close();
}

// Reads the socket until the mapping says stop, hands the items over, then
// ends the event queue and waits for the writer.
// Starts a task on `executor` when given, else on a strand of its own.
void start(const std::optional<rt::Executor>& executor, awaitable<void> body) {
  if (executor) {
    boost::asio::co_spawn(*executor, std::move(body), boost::asio::detached);
  } else {
    rt::spawn(std::move(body));
  }
}

awaitable<void> connection_task(std::unique_ptr<WsReader> reader, std::shared_ptr<WsWriter> writer,
                                rt::Receiver<WsSession::Outgoing> rx, rt::Sender<Item> events, Mapper mapper,
                                std::optional<rt::Executor> executor) {
  // The writer runs as its own task; its end is signalled through a queue
  // whose only sender it holds.
  auto [done_tx, done_rx] = rt::channel<int>(1);
  start(executor, [](rt::Receiver<WsSession::Outgoing> rx, std::shared_ptr<WsWriter> writer,
               rt::Sender<int> done) -> awaitable<void> {
    co_await writer_task(std::move(rx), std::move(writer));
    (void)done;  // released when this frame ends
  }(std::move(rx), std::move(writer), std::move(done_tx)));

  std::uint64_t counter = 0;
  for (;;) {
    WsRead read = co_await reader->read();
    Mapped mapped = mapper(read, counter);
    // A step waiting for the item runs on this thread once this task is
    // back at its socket, without waking another worker.
    for (auto& item : mapped.items) (void)co_await events.send(std::move(item), rt::Resume::after_this);
    if (mapped.stop) break;
  }
  // The stream ends right after "done".
  { auto release = std::move(events); }
  reader.reset();
  (void)co_await done_rx.recv();
}

}  // namespace

WsSession::WsSession(WsHalves halves, SessionSpec spec, std::optional<std::string> first)
    : spec_(std::move(spec)), writer_(halves.writer) {
  auto [out_tx, out_rx] = rt::channel<Outgoing>(kQueueSize);
  auto [ev_tx, ev_stream] = stt::event_queue<RealtimeEvent>(kQueueSize);
  if (first) (void)out_tx.try_send(Outgoing{std::move(*first), false});
  outgoing_ = std::move(out_tx);
  receiver_ = std::move(ev_stream);
  auto executor = halves.executor;
  if (executor) home_ = *executor;
  start(executor, connection_task(std::move(halves.reader), std::move(halves.writer), std::move(out_rx),
                                  std::move(ev_tx), spec_.mapper, executor));
}

WsSession::~WsSession() = default;

awaitable<Result<void>> WsSession::send(std::string text) {
  if (closed_) co_return std::unexpected(SttError::transport(spec_.closed_text));
  // A named item: GCC 12 mishandles a braced temporary in a co_await operand.
  Outgoing item{std::move(text), false};
  // The caller is about to end its step: the writer may run on its thread.
  auto sent = co_await outgoing_->send(std::move(item), rt::Resume::after_this);
  if (!sent) co_return std::unexpected(SttError::transport(spec_.closed_text));
  co_return Result<void>{};
}

std::optional<Result<void>> WsSession::try_send(std::string& text) {
  if (closed_) return std::unexpected(SttError::transport(spec_.closed_text));
  auto sent = outgoing_->try_send(Outgoing{std::move(text), false}, rt::Resume::after_this);
  if (sent) return Result<void>{};
  if (sent.error().reason == rt::QueueError::full) {
    text = std::move(sent.error().item.text);
    return std::nullopt;
  }
  return std::unexpected(SttError::transport(spec_.closed_text));
}

awaitable<Result<void>> WsSession::send_two(std::string first, std::string second) {
  if (auto r = co_await send(std::move(first)); !r) co_return std::unexpected(std::move(r.error()));
  co_return co_await send(std::move(second));
}

awaitable<Result<void>> WsSession::close() {
  if (closed_) co_return Result<void>{};
  closed_ = true;
  auto tried = outgoing_->try_send(Outgoing{{}, true});
  if (tried || tried.error().reason != rt::QueueError::full) co_return Result<void>{};
  // The queue is full: wait for room, but not forever: a peer that has
  // stopped reading would hold the writer, and this call, for good.
  using namespace boost::asio::experimental::awaitable_operators;
  Outgoing request{{}, true};
  auto raced = co_await (outgoing_->send(std::move(request)) || rt::sleep_for(spec_.close_wait));
  if (raced.index() == 1) writer_->abort();
  co_return Result<void>{};
}

stt::EventStream<RealtimeEvent> WsSession::events() {
  std::lock_guard lock(slot_mutex_);
  if (!receiver_) return {};
  auto stream = std::move(*receiver_);
  receiver_.reset();
  return stream;
}

bool WsSession::writer_stopped() const { return outgoing_->receiver_gone(); }

}  // namespace velto::tts::rtws

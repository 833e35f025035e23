#include "velto/tts-core/http_stream.hpp"

#include "velto/runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <limits>

namespace velto::tts {

namespace asio = boost::asio;

namespace {

// How many pieces the client may keep for the pump while `queued` chunks
// wait for the caller, one of them held back by the pump. Everything the
// stream holds, if the caller took nothing more from now on, must fit in
// the chunk queue, the chunk being handed over and the newest piece: the
// chunk held back, the piece the client hands over next, those it keeps and
// the one libcurl holds back when it pauses the transfer come to
// queued + 3 + allowance, at most kChunkQueueCapacity + 2. As the queue
// fills, the allowance shrinks to nothing; while it is roomy, the client
// reads on while the pump hands a chunk over.
std::size_t client_allowance(std::size_t queued) {
  const std::size_t room = kChunkQueueCapacity - std::min(queued, kChunkQueueCapacity);
  return std::min(kBodyPiecesQueued, room > 1 ? room - 1 : 0);
}

asio::awaitable<void> pump_pieces(stt::HttpBodyReader& body, const rt::Sender<ChunkItem>& chunks,
                                  const std::string& error_prefix) {
  std::uint64_t seq = 0;
  std::optional<AudioChunk> held;
  // What the client was last told (set at the first step whatever the
  // stream was opened with); told again only when it changes.
  std::size_t allowance = std::numeric_limits<std::size_t>::max();
  auto allow = [&](std::size_t pieces) {
    if (pieces != allowance) body.set_max_queued(allowance = pieces);
  };
  for (;;) {
    const std::size_t queued = chunks.size();
    if (held && queued >= kChunkQueueCapacity) {
      // No room for the chunk held back: the body is not read on while it
      // waits. Once it is known whether more audio follows (the next piece
      // stays with the client, the transfer paused), the chunk is sent,
      // waiting for room.
      allow(0);
      if (co_await body.ready() == stt::BodyPiece::Kind::data) {
        ChunkItem item(std::move(*held));
        held.reset();
        auto sent = co_await chunks.send(std::move(item));
        if (!sent) co_return;  // the caller is gone: stop reading
      }
      // The end or an error: next() gives it at once.
    }
    // `queued` is still an upper bound: only the caller has taken chunks since.
    allow(client_allowance(queued));
    stt::BodyPiece piece = co_await body.next();
    if (piece.kind == stt::BodyPiece::Kind::data) {
      if (piece.data.empty()) continue;  // takes no number
      if (held) {
        // Named items throughout: GCC 12 mishandles temporaries with
        // destructors inside a co_await expression.
        ChunkItem item(std::move(*held));
        held.reset();
        auto sent = co_await chunks.send(std::move(item));
        if (!sent) co_return;  // the caller is gone: stop reading
      }
      held.emplace();
      held->bytes = std::move(piece.data);
      held->seq = seq++;
      held->is_final = false;
      continue;
    }
    if (piece.kind == stt::BodyPiece::Kind::end) {
      if (held) {
        held->is_final = true;
        ChunkItem item(std::move(*held));
        co_await chunks.send(std::move(item));
      } else {
        AudioChunk last;
        last.seq = 0;
        last.is_final = true;
        ChunkItem item(std::move(last));
        co_await chunks.send(std::move(item));
      }
      co_return;
    }
    // The body failed part-way: what was held back is not audio the caller
    // can trust to be whole, and no final chunk follows.
    ChunkItem failure(std::unexpected(SttError::transport(error_prefix + piece.error)));
    co_await chunks.send(std::move(failure));
    co_return;
  }
}

}  // namespace

asio::awaitable<void> pump_body(stt::HttpBodyReader body, rt::Sender<ChunkItem> chunks, std::string error_prefix) {
  co_await pump_pieces(body, chunks, error_prefix);
  // The exchange ends first, then the queue: a reader that sees the end of
  // the stream finds the connection already let go.
  { stt::HttpBodyReader finished = std::move(body); }
  { rt::Sender<ChunkItem> last = std::move(chunks); }
}

rt::Executor HttpChunkStream::spawn_pump(stt::HttpBodyReader body, rt::Sender<ChunkItem> chunks, std::string error_prefix) {
  // The pump runs where the client hands the pieces over: a piece that
  // arrives while the pump waits resumes it right after the client's
  // callback, on the same thread, rather than waking another worker.
  auto executor = body.executor();
  asio::co_spawn(executor, pump_body(std::move(body), std::move(chunks), std::move(error_prefix)),
                 [](std::exception_ptr) {});
  return executor;
}

stt::EventStream<AudioChunk> HttpChunkStream::events() {
  std::lock_guard lock(mutex_);
  if (!chunks_) return {};
  stt::EventStream<AudioChunk> out = std::move(*chunks_);
  chunks_.reset();
  return out;
}

asio::awaitable<Result<void>> HttpChunkStream::close() {
  std::optional<stt::EventStream<AudioChunk>> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(chunks_);
  }
  // Closing the receiving end refuses the pump's next send.
  if (dropped) dropped->close();
  co_return Result<void>();
}

}  // namespace velto::tts

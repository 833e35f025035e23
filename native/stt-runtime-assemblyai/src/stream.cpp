// AssemblyAI live streaming: the connection URL, the mapping of the service's
// messages to events, and the session over the WebSocket connector.
#include <string>

#include "velto/stt-remote-core/url.hpp"
#include "velto/stt-remote-core/ws.hpp"
#include "velto/stt-runtime-assemblyai/runner.hpp"

namespace velto::stt {

namespace asio = boost::asio;

namespace assemblyai {

// The pairs always come in the same order: sample_rate, encoding and format_turns, then
// language_code only when a language is set. An unsupported format returns the error before any
// pair is built.
Result<std::vector<std::pair<std::string, std::string>>> stream_query(const AssemblyAiConfig& config,
                                                                      const StreamOptions& options) {
  // Only encodings that describe the bytes are announced: 16-bit PCM and
  // mu-law as themselves, WAV and an unnamed format as 16 kHz 16-bit PCM.
  std::string sample_rate = "16000";
  // These defaults stand when options.format is absent, so a stream with no format is announced as
  // 16000 Hz pcm_s16le.
  std::string encoding = "pcm_s16le";
  if (options.format) {
    const AudioFormat& f = *options.format;
    switch (f.kind) {
      case AudioKind::pcm:
        // Only i16 samples pass, so i32 or f32 PCM fails with unsupported_format even at an
        // accepted rate.
        if (f.sample != SampleFormat::i16)
          return std::unexpected(SttError::unsupported_format(
              "assemblyai live streaming takes 16-bit PCM, not " + std::string(to_string(f.sample)) + " samples"));
        // The rate is sent as a decimal string, so a pcm(8000, ...) format gives "8000". The
        // encoding keeps the pcm_s16le default.
        sample_rate = std::to_string(f.sample_rate);
        break;
      case AudioKind::mulaw:
        sample_rate = std::to_string(f.sample_rate);
        encoding = "pcm_mulaw";
        break;
      // WAV keeps both defaults, so it is announced as 16000 Hz pcm_s16le whatever its header
      // says.
      case AudioKind::wav:
        break;
      // Every other kind, such as mp3 or aac, is refused here before any connection is attempted.
      default:
        return std::unexpected(SttError::unsupported_format(
            "assemblyai live streaming takes 16-bit PCM or mu-law, not " + std::string(to_string(f.kind))));
    }
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.emplace_back("sample_rate", std::move(sample_rate));
  pairs.emplace_back("encoding", std::move(encoding));
  pairs.emplace_back("format_turns", "true");
  // The request's language wins over the configured one whenever it is set, even to an empty
  // string. For example, request "" with config "de" sends language_code "".
  if (const auto& language = options.language ? options.language : config.language)
    pairs.emplace_back("language_code", *language);
  return pairs;
}

namespace {

// Converts the word list and takes the turn's span from the first word's start and the last word's
// end. For example, words at 10–20 and 30–45 give 10–45, and a turn with no words gives 0–0. An
// open turn becomes one Partial. A finished turn becomes a Final followed by an UtteranceEnd.
void add_turn(ws::Mapped& out, TurnMessage turn) {
  std::vector<Word> words;
  words.reserve(turn.words.size());
  for (auto& w : turn.words)
    words.push_back(Word{.text = std::move(w.text), .start_ms = w.start, .end_ms = w.end, .confidence = w.confidence});
  const std::uint32_t start_ms = words.empty() ? 0 : words.front().start_ms;
  const std::uint32_t end_ms = words.empty() ? 0 : words.back().end_ms;
  if (!turn.end_of_turn) {
    out.items.emplace_back(StreamEvent{StreamEvent::Partial{std::move(turn.transcript), start_ms, end_ms, std::move(words)}});
    return;
  }
  Segment segment{.text = std::move(turn.transcript),
                  .start_ms = start_ms,
                  .end_ms = end_ms,
                  .words = std::move(words),
                  .speaker = std::nullopt,
                  .confidence = turn.end_of_turn_confidence};
  out.items.emplace_back(StreamEvent{StreamEvent::Final{std::move(segment)}});
  // The UtteranceEnd carries the same end_ms as the Final segment and is always queued after it.
  out.items.emplace_back(StreamEvent{StreamEvent::UtteranceEnd{end_ms}});
}

}  // namespace

// Each text frame produces at most two events. A parse failure becomes a single error item and
// leaves stop false, so the session keeps reading. Termination sets stop and adds no event. Other
// message types give an empty result.
ws::Mapped map_streaming_message(std::string_view text) {
  ws::Mapped out;
  auto message = read_streaming_message(text);
  if (!message) {
    out.items.emplace_back(std::unexpected(SttError::transport("ws parse: " + message.error().to_string())));
    return out;
  }
  if (auto* begin = std::get_if<BeginMessage>(&*message)) {
    json::Value meta = json::Value::object();
    // A Begin with no id still gets the session_id key, set to JSON null.
    meta["session_id"] = begin->id ? json::Value(*begin->id) : json::Value(nullptr);
    out.items.emplace_back(StreamEvent{StreamEvent::Metadata{std::move(meta)}});
  } else if (auto* turn = std::get_if<TurnMessage>(&*message)) {
    add_turn(out, std::move(*turn));
  } else if (std::holds_alternative<TerminationMessage>(*message)) {
    out.stop = true;
  }
  return out;
}

}  // namespace assemblyai

// The query is built before the key is resolved, so an unsupported format fails without reading a
// key or opening a connection. The Authorization header is then built from the resolved key and
// dropped as soon as connect returns, whether or not it succeeded.
asio::awaitable<Result<std::unique_ptr<StreamingSession>>> AssemblyAiRunner::open_stream(StreamOptions options,
                                                                                        CallEnv env) const {
  auto pairs = assemblyai::stream_query(config_, options);
  if (!pairs) co_return std::unexpected(std::move(pairs.error()));
  boost::urls::url url = config_.ws_base;
  append_query_pairs(url, *pairs);

  auto key = co_await auth_header(std::move(env));
  if (!key) co_return std::unexpected(std::move(key.error()));
  std::vector<HttpHeader> headers;
  headers.push_back({"Authorization", std::move(*key)});
  auto conn = co_await ws::connect(url.buffer(), headers);
  headers.clear();  // wipes the key
  if (!conn) co_return std::unexpected(std::move(conn.error()));

  // The session calls map_streaming_message for each text frame and sends kTerminateMessage as the
  // end-of-audio message.
  co_return ws::start_live_session(std::move(*conn),
                                   ws::LiveSessionSpec{.closed_text = "assemblyai: stream closed",
                                                       .end_of_audio = std::string(assemblyai::kTerminateMessage),
                                                       .capabilities = &static_capabilities(),
                                                       .map = &assemblyai::map_streaming_message});
}

}  // namespace velto::stt

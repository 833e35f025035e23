// Deepgram live streaming: the connection URL, the mapping of the service's
// messages to events, and the stream over the WebSocket connector.
#include <string>

#include "velto/stt-remote-core/url.hpp"
#include "velto/stt-remote-core/wire_util.hpp"
#include "velto/stt-remote-core/ws.hpp"
#include "velto/stt-runtime-deepgram/runner.hpp"

namespace velto::stt {

namespace asio = boost::asio;

namespace deepgram {

// Builds live-stream query pairs in a fixed order: model, language or detect_language, diarize,
// then the always-on smart_format, interim_results, utterance_end_ms=1000 and vad_events, then
// encoding and sample_rate when known. Unlike the batch query, it sends no tier, punctuate or
// profanity_filter.
Result<std::vector<std::pair<std::string, std::string>>> stream_query(const DeepgramConfig& config,
                                                                      const StreamOptions& options) {
  // Only encodings that describe the bytes are announced: containers carry
  // their own description, and float samples have no encoding to name.
  std::optional<std::string> encoding;
  std::optional<std::uint32_t> sample_rate;
  // Without a format, nothing about the audio is announced.
  if (options.format) {
    const AudioFormat& f = *options.format;
    switch (f.kind) {
      case AudioKind::pcm:
        // f32 PCM fails the whole query, before any key or connection work.
        if (f.sample == SampleFormat::f32)
          return std::unexpected(
              SttError::unsupported_format("deepgram live streaming takes 16- or 32-bit integer PCM, not f32 samples"));
        // Any integer PCM other than i16 is named linear32, e.g. pcm(44100, 2, i32) gives
        // encoding=linear32 and sample_rate=44100.
        encoding = f.sample == SampleFormat::i16 ? "linear16" : "linear32";
        sample_rate = f.sample_rate;
        break;
      case AudioKind::mulaw:
        encoding = "mulaw";
        sample_rate = f.sample_rate;
        break;
      case AudioKind::mp3: encoding = "mp3"; break;
      case AudioKind::flac: encoding = "flac"; break;
      // An ogg container is announced as ogg-opus.
      case AudioKind::ogg: encoding = "ogg-opus"; break;
      case AudioKind::opus: encoding = "opus"; break;
      default: break;  // wav, webm, mp4, aac: the container says it
    }
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.emplace_back("model", options.model.value_or(config.model));
  // The options language wins, then the config's; with neither, detection is requested.
  if (const auto& language = options.language ? options.language : config.language)
    pairs.emplace_back("language", *language);
  else
    pairs.emplace_back("detect_language", "true");
  if (options.diarize) pairs.emplace_back("diarize", "true");
  pairs.emplace_back("smart_format", "true");
  pairs.emplace_back("interim_results", "true");
  pairs.emplace_back("utterance_end_ms", "1000");
  pairs.emplace_back("vad_events", "true");
  if (encoding) pairs.emplace_back("encoding", *encoding);
  if (sample_rate) pairs.emplace_back("sample_rate", std::to_string(*sample_rate));
  return pairs;
}

namespace {

// Emits speaker turns and then one Final or Partial event, all from the first alternative. A
// message with no alternatives emits nothing.
void add_results(ws::Mapped& out, ResultsMessage message) {
  if (message.channel.alternatives.empty()) return;
  Alternative& alt = message.channel.alternatives.front();

  std::vector<Word> words;
  words.reserve(alt.words.size());
  for (const auto& w : alt.words) {
    words.push_back(Word{.text = w.punctuated_word ? *w.punctuated_word : w.word,
                         .start_ms = secs_to_ms(w.start),
                         .end_ms = secs_to_ms(w.end),
                         .confidence = w.confidence});
  }

  // A turn at the first word of each run of one speaker, within this message.
  std::optional<std::uint8_t> last_speaker;
  // Each word looks up the first source word whose start in ms matches. A later word sharing a
  // start with an earlier one therefore takes that earlier word's speaker, and each word costs one
  // pass over the source words.
  for (const Word& word : words) {
    const DgWord* source = nullptr;
    for (const auto& w : alt.words) {
      if (secs_to_ms(w.start) == word.start_ms) {
        source = &w;
        break;
      }
    }
    // Words with no speaker neither start nor end a run.
    if (source == nullptr || !source->speaker) continue;
    // A turn is emitted only when the speaker changes: speakers 0,0,1,1,0 starting at
    // 0,500,1000,1500,2000 ms give turns at 0, 1000 and 2000.
    if (last_speaker && *last_speaker == *source->speaker) continue;
    last_speaker = *source->speaker;
    out.items.emplace_back(StreamEvent{StreamEvent::SpeakerTurn{SpeakerTag{*last_speaker, std::nullopt}, word.start_ms}});
  }

  // Segment times come from the message, not from its words: start 2.5 with duration 1.25 gives
  // 2500 to 3750.
  const std::uint32_t start_ms = secs_to_ms(message.start);
  const std::uint32_t end_ms = secs_to_ms(message.start + message.duration);
  // A missing is_final counts as not final. The speaker loop above must run first, because words
  // is moved into the event here.
  if (message.is_final.value_or(false)) {
    // The segment's speaker is the last one seen in this message.
    Segment segment{.text = std::move(alt.transcript),
                    .start_ms = start_ms,
                    .end_ms = end_ms,
                    .words = std::move(words),
                    .speaker = last_speaker ? std::optional<SpeakerTag>(SpeakerTag{*last_speaker, std::nullopt})
                                            : std::nullopt,
                    .confidence = alt.confidence};
    out.items.emplace_back(StreamEvent{StreamEvent::Final{std::move(segment)}});
  } else {
    out.items.emplace_back(
        StreamEvent{StreamEvent::Partial{std::move(alt.transcript), start_ms, end_ms, std::move(words)}});
  }
}

}  // namespace

// Turns one text frame into zero or more items. A parse failure gives one error item, Results go
// through add_results, and Metadata and UtteranceEnd give one event each. Any other message type
// gives none.
ws::Mapped map_ws_message(std::string_view text) {
  ws::Mapped out;
  auto message = read_ws_message(text);
  if (!message) {
    out.items.emplace_back(std::unexpected(SttError::transport("ws parse: " + message.error().to_string())));
    return out;
  }
  if (auto* results = std::get_if<ResultsMessage>(&*message)) {
    add_results(out, std::move(*results));
  } else if (auto* meta = std::get_if<MetadataMessage>(&*message)) {
    json::Value value = json::Value::object();
    // An absent model_info or request_id becomes JSON null, so both keys are always present in the
    // object.
    value["model_info"] = meta->model_info ? std::move(*meta->model_info) : json::Value(nullptr);
    value["request_id"] = meta->request_id ? json::Value(*meta->request_id) : json::Value(nullptr);
    out.items.emplace_back(StreamEvent{StreamEvent::Metadata{std::move(value)}});
  } else if (auto* end = std::get_if<UtteranceEndMessage>(&*message)) {
    // A missing last_word_end gives 0; 4.2 s gives 4200.
    out.items.emplace_back(StreamEvent{StreamEvent::UtteranceEnd{end->last_word_end ? secs_to_ms(*end->last_word_end) : 0}});
  }
  return out;
}

}  // namespace deepgram

asio::awaitable<Result<std::unique_ptr<StreamingSession>>> DeepgramRunner::open_stream(StreamOptions options,
                                                                                      CallEnv env) const {
  // The query is built before the key is resolved, so an unsupported format fails without any key
  // or network work.
  auto pairs = deepgram::stream_query(config_, options);
  if (!pairs) co_return std::unexpected(std::move(pairs.error()));
  // Works on a copy of ws_base, so the appended query never changes the config's URL.
  boost::urls::url url = config_.ws_base;
  append_query_pairs(url, *pairs);

  auto header = co_await auth_header(std::move(env));
  if (!header) co_return std::unexpected(std::move(header.error()));
  std::vector<HttpHeader> headers;
  headers.push_back({"Authorization", std::move(*header)});
  auto conn = co_await ws::connect(url.buffer(), headers);
  headers.clear();  // wipes the key
  if (!conn) co_return std::unexpected(std::move(conn.error()));

  // The spec gives the session the text that pushes see once the stream has closed, the
  // CloseStream message as end of audio, the shared capabilities, and map_ws_message to turn text
  // frames into events.
  co_return ws::start_live_session(std::move(*conn),
                                   ws::LiveSessionSpec{.closed_text = "deepgram: stream closed",
                                                       .end_of_audio = std::string(deepgram::kCloseStreamMessage),
                                                       .capabilities = &static_capabilities(),
                                                       .map = &deepgram::map_ws_message});
}

}  // namespace velto::stt

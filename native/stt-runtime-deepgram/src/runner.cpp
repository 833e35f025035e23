/*
 * Runs batch transcription against the Deepgram REST API. transcribe checks the client, joins the
 * listen URL, loads the audio and its media type, resolves the key into an Authorization header
 * and adds the query built by listen_query. It then POSTs through the retry loop, where each try
 * is one send_listen call. into_transcript turns a successful reply into a Transcript and records
 * the model, chosen the same way as in the query. Capabilities live in one function-local static
 * that is also built when the library loads.
 */
#include "velto/stt-runtime-deepgram/runner.hpp"

#include "velto/stt-remote-core/url.hpp"
#include "velto/stt-remote-core/wire_util.hpp"

namespace velto::stt {

namespace asio = boost::asio;

namespace deepgram {

// Per-call options win over the config for model and language. Pair order is fixed: model,
// language or detect_language, tier, diarize, punctuate, profanity_filter, then smart_format and
// utterances on every request.
std::vector<std::pair<std::string, std::string>> listen_query(const DeepgramConfig& config,
                                                              const TranscribeOptions& options) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // A present but empty model string is sent as is; only an absent one falls back to the config.
  pairs.emplace_back("model", options.model.value_or(config.model));
  if (options.language) {
    pairs.emplace_back("language", *options.language);
  } else if (config.language) {
    pairs.emplace_back("language", *config.language);
  } else {
    // With no language on either side, the service is asked to detect it; default config and
    // options give model=nova-3 then detect_language=true.
    pairs.emplace_back("detect_language", "true");
  }
  if (config.tier) pairs.emplace_back("tier", *config.tier);
  if (options.diarize) pairs.emplace_back("diarize", "true");
  if (options.punctuation) pairs.emplace_back("punctuate", "true");
  if (options.profanity_filter) pairs.emplace_back("profanity_filter", "true");
  pairs.emplace_back("smart_format", "true");
  pairs.emplace_back("utterances", "true");
  return pairs;
}

// Decides by lowercased extension, so x.MP3 gives audio/mpeg. Any other extension, no extension,
// or a dot-file such as .flac falls back to audio/wav.
std::string_view media_type_for_path(const std::filesystem::path& path) {
  const auto ext = lower_extension(path);
  if (ext == "mp3") return "audio/mpeg";
  if (ext == "ogg") return "audio/ogg";
  if (ext == "flac") return "audio/flac";
  if (ext == "opus") return "audio/opus";
  return "audio/wav";
}

namespace {
// Takes the word by value so its strings can be moved out. The punctuated form wins when present,
// and times go from seconds to ms, e.g. 1.5 to 1500.
Word word_from(DgWord w) {
  return Word{.text = w.punctuated_word ? std::move(*w.punctuated_word) : std::move(w.word),
              .start_ms = secs_to_ms(w.start),
              .end_ms = secs_to_ms(w.end),
              .confidence = w.confidence};
}
}  // namespace

// Only the first channel and its first alternative feed the text and language; later channels are
// ignored. Segments come from utterances, not channels.
Transcript into_transcript(ListenResponse reply, std::string model) {
  Transcript out;
  out.backend = SttBackendKind::Named::deepgram;
  out.model_id = std::move(model);
  // Duration keeps its default unless the metadata carries one.
  if (reply.metadata && reply.metadata->duration) out.duration_secs = *reply.metadata->duration;
  // A reply without results still yields backend, model and duration, with empty text and no
  // segments.
  if (!reply.results) return out;
  auto& results = *reply.results;
  if (!results.channels.empty()) {
    auto& channel = results.channels.front();
    out.language = std::move(channel.detected_language);
    if (!channel.alternatives.empty()) out.text = std::move(channel.alternatives.front().transcript);
  }
  if (results.utterances) {
    for (auto& u : *results.utterances) {
      Segment segment{.text = std::move(u.transcript),
                      .start_ms = secs_to_ms(u.start),
                      .end_ms = secs_to_ms(u.end),
                      .words = {},
                      .speaker = std::nullopt,
                      .confidence = u.confidence};
      for (auto& w : u.words) segment.words.push_back(word_from(std::move(w)));
      // The segment speaker comes from the utterance; speakers on its words are not read here.
      if (u.speaker) segment.speaker = SpeakerTag{*u.speaker, std::nullopt};
      out.segments.push_back(std::move(segment));
    }
  }
  return out;
}

namespace {

// One attempt of the request; every failure is mapped for the retry loop.
asio::awaitable<Result<ListenResponse>> send_listen(HttpClient client, HttpRequest request) {
  // A failed send becomes a transport error, which the retry loop then judges.
  HttpResult reply = co_await client.send(std::move(request));
  if (!reply) co_return std::unexpected(SttError::transport("deepgram POST: " + reply.error()));
  // Status is checked before the body-read error, so a non-2xx reply keeps its status error. Its
  // body text is empty when the body could not be read.
  if (reply->status < 200 || reply->status > 299) {
    std::string body = reply->body_error ? std::string() : lossy_utf8(reply->body);
    co_return std::unexpected(reply_status_error(*reply, std::move(body)));
  }
  // On a 2xx reply, an unreadable or unparsable body is a transport error.
  if (reply->body_error) co_return std::unexpected(SttError::transport("deepgram parse: " + *reply->body_error));
  auto parsed = read_listen_response(reply->body);
  if (!parsed) co_return std::unexpected(SttError::transport("deepgram parse: " + parsed.error().to_string()));
  co_return std::move(*parsed);
}

}  // namespace
}  // namespace deepgram

// Returns an error instead of a runner when the HTTP client cannot be built from the config's
// options.
Result<DeepgramRunner> DeepgramRunner::create(DeepgramConfig config) {
  auto client = build_http_client(config.http_options());
  if (!client) return std::unexpected(std::move(client.error()));
  return DeepgramRunner(std::move(config), std::move(*client));
}

// The key is resolved on every call with the caller's env, so a key removed after create still
// fails at call time. The header value is "Token " followed by the key, e.g. Token k.
asio::awaitable<Result<SecretText>> DeepgramRunner::auth_header(CallEnv env) const {
  auto key = co_await resolve_key(config_.api_key, std::move(env));
  if (!key) co_return std::unexpected(std::move(key.error()));
  co_return SecretText::concat("Token ", key->view());
}

asio::awaitable<Result<Transcript>> DeepgramRunner::transcribe(AudioInput input, TranscribeOptions options,
                                                               CallEnv env) const {
  // A client that cannot be set up fails the call before anything else.
  if (auto ready = client_.set_up(); !ready) co_return std::unexpected(std::move(ready.error()));
  auto url = join_url(config_.rest_base, "listen");
  if (!url) co_return std::unexpected(std::move(url.error()));

  // Local inputs are handled before the key is resolved, so PCM input or an unreadable file fails
  // without touching the key.
  SharedBytes audio;
  std::string_view media_type;
  if (auto* file = std::get_if<AudioFile>(&input)) {
    auto bytes = co_await read_audio_file(file->path);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    audio = std::move(*bytes);
    media_type = deepgram::media_type_for_path(file->path);
  } else if (auto* encoded = std::get_if<AudioBytes>(&input)) {
    audio = encoded->data;
    media_type = content_type_for(encoded->format.kind);
  } else {
    co_return std::unexpected(SttError::unsupported_format(
        "PCM input requires WAV-encoding via stt-audio::wav before deepgram batch"));
  }

  auto auth = co_await auth_header(env);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  // Query pairs are appended to the listen URL only after the key has resolved.
  append_query_pairs(*url, deepgram::listen_query(config_, options));
  // Mirrors listen_query's model choice, so the transcript names the model that was requested.
  std::string model = options.model.value_or(config_.model);

  HttpRequest request;
  request.method = HttpRequest::Method::post;
  request.url = std::string(url->buffer());
  request.headers.push_back({"Authorization", std::move(*auth)});
  request.headers.push_back({"Content-Type", SecretText(std::string(media_type))});
  request.body = std::move(audio);
  request.env = std::move(env);

  // Named: GCC 12 mishandles lambda temporaries inside a co_await expression.
  auto attempt = [&] { return deepgram::send_listen(client_, request); };
  // The retry loop also receives the sleep function and the client's longest rate-limit wait.
  auto reply = co_await retry(config_.retry_policy, std::move(attempt), &retry_detail::sleep_ms,
                                 client_.longest_rate_limit_wait_ms());
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return deepgram::into_transcript(std::move(*reply), std::move(model));
}

// Built once, on the first call; it lists 34 language codes and six audio formats, the last being
// mulaw(8000).
const SttCapabilities& DeepgramRunner::static_capabilities() {
  static const SttCapabilities caps{
      .batch = true,
      .streaming_push = true,
      .realtime_microphone = true,
      .diarization = DiarizationSupport::speaker_count,
      .word_timestamps = true,
      .utterance_timestamps = true,
      .language_detection = true,
      .languages = LanguageSupport::subset({"en", "en-US", "en-GB", "en-AU", "en-NZ", "en-IN", "es",
                                            "es-419", "fr", "fr-CA", "de", "it", "pt", "pt-BR", "pt-PT",
                                            "nl", "ru", "tr", "pl", "uk", "sv", "no", "da", "fi", "ja",
                                            "zh", "zh-CN", "zh-TW", "ko", "hi", "id", "th", "vi", "ms"}),
      .punctuation = true,
      .profanity_filter = true,
      .max_audio_secs = std::nullopt,
      .max_concurrent_streams = 100,
      .real_time_factor = std::nullopt,
      .requires_network = true,
      .supported_audio_formats = {AudioFormat::encoded(AudioKind::wav), AudioFormat::encoded(AudioKind::mp3),
                                  AudioFormat::encoded(AudioKind::flac), AudioFormat::encoded(AudioKind::ogg),
                                  AudioFormat::encoded(AudioKind::opus), AudioFormat::mulaw(8000)},
      .min_chunk_ms = 20,
      .partial_results = true,
      .redaction = true,
      .vad_endpointing = true,
      .custom_vocabulary = true,
      .cost_per_audio_min_usd = 0.0043f,
  };
  // Every caller gets a reference to the same object.
  return caps;
}

namespace {
// Built as the library loads: no thread is ever inside its first build
// when the process forks.
[[maybe_unused]] const auto& g_capabilities_at_load = DeepgramRunner::static_capabilities();
}  // namespace

}  // namespace velto::stt

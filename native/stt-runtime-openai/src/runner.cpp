/*
 * Sends audio to the audio/transcriptions endpoint as one multipart POST and turns the verbose
 * JSON reply into a Transcript. transcribe checks the client and options, turns the key into a
 * bearer header, and fixes the model and form fields once. It then hands attempt to retry; each
 * attempt reads the input again, builds the parts with the file first, sends them, and either
 * parses the reply or maps the error. into_transcript converts seconds to milliseconds and files
 * each word under the segment that holds its start. Streaming is refused, and the capability table
 * is built when the library loads.
 */
#include "velto/stt-runtime-openai/runner.hpp"

#include "velto/stt-remote-core/url.hpp"
#include "velto/stt-remote-core/wire_util.hpp"

namespace velto::stt {

namespace asio = boost::asio;

namespace openai {

AudioFormat format_for_path(const std::filesystem::path& path) {
  // The lowered extension picks the kind, and any extension not listed, or none, falls back to
  // wav; for example "notes.txt" gives wav and "talk.M4A" gives mp4.
  const auto ext = lower_extension(path);
  AudioKind kind = AudioKind::wav;
  if (ext == "mp3") kind = AudioKind::mp3;
  else if (ext == "flac") kind = AudioKind::flac;
  else if (ext == "ogg" || ext == "oga") kind = AudioKind::ogg;
  else if (ext == "opus") kind = AudioKind::opus;
  else if (ext == "webm") kind = AudioKind::webm;
  else if (ext == "mp4" || ext == "m4a") kind = AudioKind::mp4;
  else if (ext == "aac") kind = AudioKind::aac;
  return AudioFormat::encoded(kind);
}

std::vector<std::pair<std::string, std::string>> form_fields(const OpenAiSttConfig& config,
                                                             const TranscribeOptions& options,
                                                             const std::string& model) {
  // Fields come out in a fixed order: model and response_format, then language, prompt and the
  // word granularity, each only when it applies.
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back("model", model);
  // verbose_json is always requested because read_verbose_transcription expects its text, segment
  // and word layout.
  fields.emplace_back("response_format", "verbose_json");
  // A per-call language overrides the configured one, and with neither no language field is sent;
  // for example config "de" with option "fr" sends "fr".
  if (options.language) {
    fields.emplace_back("language", *options.language);
  } else if (config.language) {
    fields.emplace_back("language", *config.language);
  }
  if (options.initial_prompt) fields.emplace_back("prompt", *options.initial_prompt);
  // Word timings are on by default. Only the JSON boolean false under extra.word_timestamps turns
  // them off; the string "false", null, or an extra that is not an object leaves them on.
  const bool words_off = options.extra && options.extra->is_object() &&
                         options.extra->contains("word_timestamps") &&
                         (*options.extra)["word_timestamps"] == json::Value(false);
  if (!words_off) fields.emplace_back("timestamp_granularities[]", "word");
  return fields;
}

// A missing duration becomes 0, and the model recorded is the one that was sent, which may differ
// from the configured default.
Transcript into_transcript(VerboseTranscription reply, std::string model) {
  Transcript out;
  out.text = std::move(reply.text);
  out.language = std::move(reply.language);
  out.duration_secs = reply.duration.value_or(0.0f);
  out.backend = SttBackendKind::Named::openai;
  out.model_id = std::move(model);
  // Segment times go from seconds to milliseconds through secs_to_ms, and avg_logprob becomes the
  // segment confidence, absent when the reply lacks it.
  for (auto& s : reply.segments) {
    out.segments.push_back(Segment{.text = std::move(s.text),
                                   .start_ms = secs_to_ms(s.start),
                                   .end_ms = secs_to_ms(s.end),
                                   .words = {},
                                   .speaker = std::nullopt,
                                   .confidence = s.avg_logprob});
  }
  if (out.segments.empty()) return out;  // words without segments are dropped
  for (auto& w : reply.words) {
    Word word{.text = std::move(w.word), .start_ms = secs_to_ms(w.start), .end_ms = secs_to_ms(w.end),
              .confidence = std::nullopt};
    // Each word starts in the first segment and moves to the first segment, in reply order, whose
    // half-open [start, end) span holds its start. front() has an element because an empty segment
    // list returned above. For example, with segments 0–1000, 1000–2000 and 3000–4000 ms, a word
    // at 1000 goes to the second, and a word at 2500 or 9000 stays in the first.
    Segment* home = &out.segments.front();
    for (auto& s : out.segments) {
      if (s.start_ms <= word.start_ms && word.start_ms < s.end_ms) {
        home = &s;
        break;
      }
    }
    home->words.push_back(std::move(word));
  }
  return out;
}

namespace {

// One attempt: read the input, build the form, send it, map the reply.
asio::awaitable<Result<VerboseTranscription>> attempt(HttpClient client, HttpRequest request, AudioInput input,
                                                      std::vector<std::pair<std::string, std::string>> fields) {
  // The input, request and fields are by-value parameters, so each retry gets its own copies and
  // reads a file again from disk.
  SharedBytes audio;
  AudioFormat format;
  std::optional<std::filesystem::path> path;
  // A file's bytes are read here and its kind comes from the extension alone. The path is kept so
  // multipart_filename_for can use it together with the format.
  if (auto* file = std::get_if<AudioFile>(&input)) {
    auto bytes = co_await read_audio_file(file->path);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    audio = std::move(*bytes);
    format = format_for_path(file->path);
    path = file->path;
  } else if (auto* encoded = std::get_if<AudioBytes>(&input)) {
    audio = encoded->data;
    format = encoded->format;
  } else {
    // Any other input, such as raw PCM samples, is rejected before any request is built.
    co_return std::unexpected(SttError::unsupported_format(
        "OpenAI batch needs an encoded container; encode PCM to WAV via stt-audio first"));
  }
  std::vector<MultipartPart> parts;
  // The file part goes first with a filename and content type. The text fields follow as plain
  // parts, in the order form_fields returned.
  parts.push_back(MultipartPart{"file", std::move(audio), multipart_filename_for(path, format),
                                std::string(content_type_for(format.kind))});
  for (auto& [name, value] : fields) {
    parts.push_back(MultipartPart{name, SharedBytes(std::vector<std::uint8_t>(value.begin(), value.end())),
                                  std::nullopt, std::nullopt});
  }
  request.body = std::move(parts);

  // A transport failure gets the prefix "openai POST: ", and any status outside 200–299 becomes a
  // status error.
  HttpResult reply = co_await client.send(std::move(request));
  if (!reply) co_return std::unexpected(SttError::transport("openai POST: " + reply.error()));
  if (reply->status < 200 || reply->status > 299) {
    // For a rejected request, the body text (empty if the body could not be read) is replaced by
    // the API's error message when it parses as one. The error then carries "bad file" rather than
    // the raw JSON.
    std::string body = reply->body_error ? std::string() : lossy_utf8(reply->body);
    if (auto message = api_error_message(body)) body = std::move(*message);
    co_return std::unexpected(reply_status_error(*reply, std::move(body)));
  }
  // A 2xx reply whose body failed to arrive, or does not parse as verbose_json, is reported as a
  // transport error with the prefix "openai parse: ".
  if (reply->body_error) co_return std::unexpected(SttError::transport("openai parse: " + *reply->body_error));
  auto parsed = read_verbose_transcription(reply->body);
  if (!parsed) co_return std::unexpected(SttError::transport("openai parse: " + parsed.error().to_string()));
  co_return std::move(*parsed);
}

}  // namespace
}  // namespace openai

// Fails only when the HTTP client cannot be built from the configured timeouts.
Result<OpenAiSttRunner> OpenAiSttRunner::create(OpenAiSttConfig config) {
  auto client = build_http_client(config.http_options());
  if (!client) return std::unexpected(std::move(client.error()));
  return OpenAiSttRunner(std::move(config), std::move(*client));
}

asio::awaitable<Result<Transcript>> OpenAiSttRunner::transcribe(AudioInput input, TranscribeOptions options,
                                                                CallEnv env) const {
  // A client that cannot be set up fails the call before anything else.
  if (auto ready = client_.set_up(); !ready) co_return std::unexpected(std::move(ready.error()));
  // Diarization is refused before the key is looked up, so this error appears even when no key is
  // set.
  if (options.diarize) co_return std::unexpected(SttError::unsupported("diarization"));
  auto url = join_url(config_.base_url, "audio/transcriptions");
  if (!url) co_return std::unexpected(std::move(url.error()));
  // The key is resolved against the call's environment. The raw key is wiped once the bearer text
  // has been built from it, so only the header holds it after this point.
  auto key = co_await resolve_key(config_.api_key, env);
  if (!key) co_return std::unexpected(std::move(key.error()));
  SecretText bearer = SecretText::concat("Bearer ", key->view());
  key->wipe();

  // A per-call model overrides the configured one. It is both sent in the form and recorded in the
  // transcript.
  const std::string model = options.model.value_or(config_.model);
  HttpRequest request;
  request.method = HttpRequest::Method::post;
  request.url = std::string(url->buffer());
  request.headers.push_back({"Authorization", std::move(bearer)});
  request.env = std::move(env);
  if (config_.organization) request.headers.push_back({"OpenAI-Organization", SecretText(*config_.organization)});
  // The fields are computed once here and reused by every attempt.
  const auto fields = openai::form_fields(config_, options, model);

  // Every attempt reads the input and builds the form afresh.
  // Named: GCC 12 mishandles lambda temporaries inside a co_await expression.
  auto one = [&] { return openai::attempt(client_, request, input, fields); };
  // retry runs the lambda once per attempt under the configured policy. It uses
  // retry_detail::sleep_ms to wait between attempts and receives the client's longest rate-limit
  // wait.
  auto reply = co_await retry(config_.retry_policy, std::move(one), &retry_detail::sleep_ms,
                              client_.longest_rate_limit_wait_ms());
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // The transcript records the model that was sent, not the configured default.
  co_return openai::into_transcript(std::move(*reply), model);
}

// Always refuses, since this backend supports no streaming.
asio::awaitable<Result<std::unique_ptr<StreamingSession>>> OpenAiSttRunner::open_stream(StreamOptions) const {
  co_return std::unexpected(SttError::unsupported("streaming_push"));
}

// The function-local static builds the table once; the load-time reference below triggers that
// first build.
const SttCapabilities& OpenAiSttRunner::static_capabilities() {
  static const SttCapabilities caps{
      .batch = true,
      .streaming_push = false,
      .realtime_microphone = false,
      .diarization = DiarizationSupport::none,
      .word_timestamps = true,
      .utterance_timestamps = true,
      .language_detection = true,
      .languages = LanguageSupport::every(),
      .punctuation = true,
      .profanity_filter = false,
      .max_audio_secs = 1500,
      .max_concurrent_streams = std::nullopt,
      .real_time_factor = std::nullopt,
      .requires_network = true,
      .supported_audio_formats = {AudioFormat::encoded(AudioKind::wav), AudioFormat::encoded(AudioKind::mp3),
                                  AudioFormat::encoded(AudioKind::flac), AudioFormat::encoded(AudioKind::ogg),
                                  AudioFormat::encoded(AudioKind::webm), AudioFormat::encoded(AudioKind::mp4)},
      .min_chunk_ms = std::nullopt,
      .partial_results = false,
      .redaction = false,
      .vad_endpointing = false,
      .custom_vocabulary = false,
      .cost_per_audio_min_usd = 0.006f,
  };
  return caps;
}

namespace {
// Built as the library loads: no thread is ever inside its first build
// when the process forks.
[[maybe_unused]] const auto& g_capabilities_at_load = OpenAiSttRunner::static_capabilities();
}  // namespace

}  // namespace velto::stt

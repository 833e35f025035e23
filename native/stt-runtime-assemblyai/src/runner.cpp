/*
 * Runs the service's batch path: it uploads the audio bytes, creates a transcript job that points
 * at the upload, then polls the job until it finishes and converts the final reply into a
 * Transcript. Every REST step goes through call, which turns transport failures, non-2xx statuses
 * and unreadable bodies into SttError values. Only the upload runs under the retry policy; job
 * creation and each poll are tried once. The key is resolved afresh for the upload and again for
 * the job, from the CallEnv the caller read, and the polling requests reuse the second key. The
 * capabilities are one function-local static, built when the library loads.
 */
#include "velto/stt-runtime-assemblyai/runner.hpp"

#include <algorithm>

#include "velto/core/quoted.hpp"
#include "velto/runtime/runtime.hpp"
#include "velto/stt-remote-core/url.hpp"

namespace velto::stt {

namespace asio = boost::asio;

namespace assemblyai {

// Options take precedence over the config. With options.language unset and config.language "fr",
// the body holds "language_code":"fr"; with both unset it holds null. speaker_labels is true when
// either the options ask to diarize or the config enables it. format_text is always true.
std::string transcript_request(const AssemblyAiConfig& config, const TranscribeOptions& options,
                               std::string_view upload_url) {
  std::string out = "{\"audio_url\":";
  json::write_string(out, upload_url);
  out += ",\"speech_model\":";
  json::write_string(out, options.model.value_or(config.speech_model));
  out += ",\"language_code\":";
  if (const auto& language = options.language ? options.language : config.language) {
    json::write_string(out, *language);
  } else {
    out += "null";
  }
  out += ",\"speaker_labels\":";
  out += options.diarize || config.speaker_labels ? "true" : "false";
  out += ",\"punctuate\":";
  out += options.punctuation ? "true" : "false";
  out += ",\"format_text\":true}";
  return out;
}

// Decodes the first code point, folds a–z to upper case and returns its distance from 'A', capped
// at 255. "B" gives 1 and "c" gives 2; "1" and the empty label give 0. "é" (U+00E9) gives 233 − 65
// = 168, and any code point from U+0140 up gives 255.
std::uint8_t speaker_number(std::string_view label) {
  if (label.empty()) return 0;
  // The first character's code point (the label is valid UTF-8).
  const auto b0 = static_cast<unsigned char>(label[0]);
  char32_t c = b0;
  if (b0 >= 0x80) {
    // The byte count comes from the lead byte, and 0x7F >> n keeps its payload bits: 0x1F for 2
    // bytes, 0x0F for 3 and 0x07 for 4. The loop also stops at the label's end, so a cut-off
    // sequence never reads past it.
    const std::size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
    c = b0 & (0x7F >> n);
    for (std::size_t k = 1; k < n && k < label.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(label[k]) & 0x3F);
  }
  if (c >= 'a' && c <= 'z') c = c - 'a' + 'A';
  // Every character below 'A' (digits, punctuation, space) maps to speaker 0, like "A".
  if (c < 'A') return 0;
  return static_cast<std::uint8_t>(std::min<char32_t>(c - 'A', 255));
}

Word word_from(AssemblyWord w) {
  return Word{.text = std::move(w.text), .start_ms = w.start, .end_ms = w.end, .confidence = w.confidence};
}

// Without utterances or words the transcript has text but no segments.
Transcript into_transcript(TranscriptResult r) {
  Transcript out;
  out.text = r.text.value_or("");
  out.language = std::move(r.language_code);
  out.duration_secs = r.audio_duration.value_or(0.0f);
  out.backend = SttBackendKind::Named::assemblyai;
  out.model_id = std::move(r.speech_model);
  if (r.utterances) {
    for (auto& u : *r.utterances) {
      Segment segment{.text = std::move(u.text), .start_ms = u.start, .end_ms = u.end, .words = {},
                      .speaker = std::nullopt, .confidence = u.confidence};
      if (u.words) {
        for (auto& w : *u.words) segment.words.push_back(word_from(std::move(w)));
      }
      // The tag keeps both the derived number and the original label.
      if (u.speaker) segment.speaker = SpeakerTag{speaker_number(*u.speaker), std::move(*u.speaker)};
      out.segments.push_back(std::move(segment));
    }
  } else if (r.words) {
    // The single flat segment repeats the whole transcript text and has no speaker.
    Segment segment{.text = out.text, .start_ms = 0, .end_ms = 0, .words = {}, .speaker = std::nullopt,
                    .confidence = std::nullopt};
    // An empty word list leaves the segment at 0..0. Otherwise words at 120–400 ms and 410–900 ms
    // give a segment from 120 to 900.
    if (!r.words->empty()) {
      segment.start_ms = r.words->front().start;
      segment.end_ms = r.words->back().end;
    }
    for (auto& w : *r.words) segment.words.push_back(word_from(std::move(w)));
    out.segments.push_back(std::move(segment));
  }
  return out;
}

namespace {

// A reply outside 200..299, the same for the three steps.
SttError status_error(const HttpResponse& reply) {
  // 401 and 403 count as an authentication failure and 429 as rate limiting; other statuses carry
  // the body text, or an empty text when the body could not be read.
  if (reply.status == 401 || reply.status == 403) return SttError::authentication();
  if (reply.status == 429) return SttError::rate_limited(1000);
  return SttError::backend_rejected(reply.status, reply.body_error ? std::string() : lossy_utf8(reply.body));
}

// One REST call of a step: `step` names it in transport failures
// ("assembly upload: …", "assembly upload parse: …").
template <class Reply>
using ReplyReader = std::expected<Reply, json::Error> (*)(std::string_view);

// Checks run in this order: transport failure, then status, then body read error, then JSON parse.
// An error status is therefore reported even when its body failed to read. Messages are prefixed
// with the step name, for example "assembly poll parse: …".
template <class Reply>
asio::awaitable<Result<Reply>> call(HttpClient client, HttpRequest request, std::string step,
                                    ReplyReader<Reply> read_reply) {
  HttpResult reply = co_await client.send(std::move(request));
  if (!reply) co_return std::unexpected(SttError::transport("assembly " + step + ": " + reply.error()));
  if (reply->status < 200 || reply->status > 299) co_return std::unexpected(status_error(*reply));
  if (reply->body_error) {
    co_return std::unexpected(SttError::transport("assembly " + step + " parse: " + *reply->body_error));
  }
  auto parsed = read_reply(reply->body);
  if (!parsed) {
    co_return std::unexpected(SttError::transport("assembly " + step + " parse: " + parsed.error().to_string()));
  }
  co_return std::move(*parsed);
}

}  // namespace
}  // namespace assemblyai

// A client that cannot be built fails creation, and no runner exists then.
Result<AssemblyAiRunner> AssemblyAiRunner::create(AssemblyAiConfig config) {
  auto client = build_http_client(config.http_options());
  if (!client) return std::unexpected(std::move(client.error()));
  return AssemblyAiRunner(std::move(config), std::move(*client));
}

// Resolves the key on each call instead of caching it, so each step gets the value for the given
// env.
asio::awaitable<Result<SecretText>> AssemblyAiRunner::auth_header(CallEnv env) const {
  co_return co_await resolve_key(config_.api_key, std::move(env));
}

asio::awaitable<Result<Transcript>> AssemblyAiRunner::transcribe(AudioInput input, TranscribeOptions options,
                                                                 CallEnv env) const {
  // A client that cannot be set up fails the call before anything else.
  if (auto ready = client_.set_up(); !ready) co_return std::unexpected(std::move(ready.error()));
  using namespace assemblyai;
  SharedBytes audio;
  // A file is read in full before the upload, and a read failure ends the call before any network
  // request.
  if (auto* file = std::get_if<AudioFile>(&input)) {
    auto bytes = co_await read_audio_file(file->path);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    audio = std::move(*bytes);
  } else if (auto* encoded = std::get_if<AudioBytes>(&input)) {
    audio = encoded->data;
  } else {
    // Any input that is neither a file nor encoded bytes is refused here.
    co_return std::unexpected(SttError::unsupported_format(
        "PCM input requires WAV-encoding via stt-audio::wav before assembly batch"));
  }

  // Upload, under the retry policy.
  auto upload_key = co_await auth_header(env);
  if (!upload_key) co_return std::unexpected(std::move(upload_key.error()));
  // rest_base ends in '/', so "upload" resolves beneath it, giving …/v2/upload with the built-in
  // base.
  auto upload_url = join_url(config_.rest_base, "upload");
  if (!upload_url) co_return std::unexpected(std::move(upload_url.error()));
  HttpRequest upload{HttpRequest::Method::post, std::string(upload_url->buffer()),
                     {{"authorization", std::move(*upload_key)},
                      {"content-type", SecretText(std::string("application/octet-stream"))}},
                     audio, env};
  // Named: GCC 12 mishandles lambda temporaries inside a co_await expression.
  auto attempt = [&] { return call<UploadResponse>(client_, upload, "upload", &read_upload_response); };
  // A failed upload, after the retries, ends the call.
  auto uploaded = co_await retry(config_.retry_policy, std::move(attempt), &retry_detail::sleep_ms,
                                 client_.longest_rate_limit_wait_ms());
  if (!uploaded) co_return std::unexpected(std::move(uploaded.error()));
  // Clearing the request releases the first key and the request's hold on the audio before the job
  // step.
  upload = {};  // the first key is no longer needed

  // The transcript job, once.
  auto key = co_await auth_header(env);
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto create_url = join_url(config_.rest_base, "transcript");
  if (!create_url) co_return std::unexpected(std::move(create_url.error()));
  const std::string body = transcript_request(config_, options, uploaded->upload_url);
  HttpRequest create{HttpRequest::Method::post, std::string(create_url->buffer()),
                     {{"authorization", *key}, {"content-type", SecretText(std::string("application/json"))}},
                     SharedBytes(std::vector<std::uint8_t>(body.begin(), body.end())), env};
  // Not retried: a single failure of job creation ends the call.
  auto stub = co_await call<TranscriptStub>(client_, std::move(create), "create", &read_transcript_stub);
  if (!stub) co_return std::unexpected(std::move(stub.error()));

  // Polling. The id is one path segment, whatever characters it holds.
  auto poll_url = join_url(config_.rest_base, "transcript/");
  if (!poll_url) co_return std::unexpected(std::move(poll_url.error()));
  append_path_segment(*poll_url, stub->id);
  const HttpRequest poll{HttpRequest::Method::get, std::string(poll_url->buffer()), {{"authorization", *key}}, {}, env};
  // The wait between polls runs 250, 500, 1000, 2000, 4000 ms, then stays at 5000. The loop has no
  // count limit and ends only on a final status or an error.
  std::chrono::milliseconds delay(250);
  for (;;) {
    auto result = co_await call<TranscriptResult>(client_, poll, "poll", &read_transcript_result);
    if (!result) co_return std::unexpected(std::move(result.error()));
    const std::string& status = result->status;
    if (status == "completed") co_return into_transcript(std::move(*result));
    if (status == "error") {
      // A failed job is reported with status 0, and with the service's message when one is given.
      co_return std::unexpected(
          SttError::backend_rejected(0, result->error.value_or("assembly transcript failed")));
    }
    // Any status other than the four known ones stops polling with an internal error instead of
    // waiting forever.
    if (status != "queued" && status != "processing") {
      co_return std::unexpected(
          SttError::internal("assembly: unknown transcript status " + agents_core::quoted(status)));
    }
    co_await rt::sleep_for(delay);
    delay = std::min(delay * 2, std::chrono::milliseconds(5000));
  }
}

// Built once on first use and shared by every runner through capabilities().
const SttCapabilities& AssemblyAiRunner::static_capabilities() {
  static const SttCapabilities caps{
      .batch = true,
      .streaming_push = true,
      .realtime_microphone = true,
      .diarization = DiarizationSupport::named_speakers,
      .word_timestamps = true,
      .utterance_timestamps = true,
      .language_detection = true,
      .languages = LanguageSupport::subset({"en", "en-US", "en-AU", "en-GB", "es", "fr", "de", "it", "pt",
                                            "nl", "ja", "zh", "ko", "hi", "uk", "ru", "tr", "fi", "pl", "no",
                                            "sv", "da", "id", "ms", "vi", "th"}),
      .punctuation = true,
      .profanity_filter = true,
      .max_audio_secs = std::nullopt,
      .max_concurrent_streams = 32,
      .real_time_factor = std::nullopt,
      .requires_network = true,
      .supported_audio_formats = {AudioFormat::encoded(AudioKind::wav), AudioFormat::encoded(AudioKind::mp3),
                                  AudioFormat::encoded(AudioKind::flac), AudioFormat::encoded(AudioKind::mp4),
                                  AudioFormat::encoded(AudioKind::webm), AudioFormat::encoded(AudioKind::ogg)},
      .min_chunk_ms = 50,
      .partial_results = true,
      .redaction = true,
      .vad_endpointing = true,
      .custom_vocabulary = true,
      .cost_per_audio_min_usd = 0.0062f,
  };
  return caps;
}

namespace {
// Built as the library loads: no thread is ever inside its first build
// when the process forks.
[[maybe_unused]] const auto& g_capabilities_at_load = AssemblyAiRunner::static_capabilities();
}  // namespace

}  // namespace velto::stt

/*
 * Turns a synthesis request into one JSON POST to the audio/speech path under the configured base
 * URL, and returns the audio either whole or as a stream of chunks. plan checks the request
 * against what this backend can do and fills a SpeechCall, falling back to the config.
 * request_body serialises that call, and build_request adds the URL, bearer key and headers.
 * synthesize posts under the config's retry policy and wraps the bytes in an AudioOutput.
 * synthesize_stream sends once and hands the reply body to a spawned OpenAiSynthesisStream through
 * a bounded queue.
 */
#include "velto/tts-runtime-openai/runner.hpp"

#include "velto/json/json.hpp"
#include "velto/tts-core/rest.hpp"
#include "velto/tts-runtime-openai/capabilities.hpp"
#include "velto/tts-runtime-openai/stream.hpp"

namespace velto::tts {

namespace asio = boost::asio;
using stt::AudioFormat;
using stt::AudioKind;

namespace openai_tts {

// Refuses each request shape this backend lacks with an unsupported error that names the
// capability. Dialogue and sound effects are checked first, then described, cloned and custom
// voices. The std::get calls below rely on Speech and Library being the only shapes left after
// these checks.
Result<SpeechCall> plan(const OpenAiTtsConfig& config, const SynthesisRequest& request) {
  if (std::holds_alternative<SynthesisRequest::Dialogue>(request.value)) {
    return std::unexpected(SttError::unsupported("dialogue_multispeaker"));
  }
  if (std::holds_alternative<SynthesisRequest::SoundEffect>(request.value)) {
    return std::unexpected(SttError::unsupported("sound_effects"));
  }
  const auto& speech = std::get<SynthesisRequest::Speech>(request.value);
  if (std::holds_alternative<VoiceRef::Described>(speech.voice.value)) {
    return std::unexpected(SttError::unsupported("voicegen_from_text"));
  }
  if (std::holds_alternative<VoiceRef::Cloned>(speech.voice.value)) {
    return std::unexpected(SttError::unsupported("voice_cloning"));
  }
  if (std::holds_alternative<VoiceRef::Custom>(speech.voice.value)) {
    return std::unexpected(SttError::unsupported("custom_voice"));
  }
  const SynthOptions& options = speech.options;
  SpeechCall call;
  // Per-request options win over the config: model, format and speed each take the request's value
  // when it is set.
  call.model = options.model.value_or(config.model);
  call.input = speech.text;
  call.voice = std::get<VoiceRef::Library>(speech.voice.value).id;
  if (options.output_format) {
    // Only the kind counts, not the rate or channels: a 16000 Hz pcm16 request still sends "pcm",
    // and format_from_str then reports 24000 Hz. Any kind without its own case, mp3 included,
    // becomes "mp3".
    switch (options.output_format->kind) {
      case AudioKind::pcm: call.response_format = "pcm"; break;
      case AudioKind::wav: call.response_format = "wav"; break;
      case AudioKind::flac: call.response_format = "flac"; break;
      case AudioKind::opus: call.response_format = "opus"; break;
      case AudioKind::aac: call.response_format = "aac"; break;
      default: call.response_format = "mp3"; break;
    }
  } else {
    call.response_format = config.response_format;
  }
  // When neither the request nor the config sets a speed, the call has none and request_body sends
  // no speed key.
  call.speed = options.rate ? options.rate : config.speed;
  // Style text is sent as the instructions field, which is why the capabilities report
  // style_control.
  call.instructions = options.style;
  return call;
}

// Writes the JSON by hand in a fixed key order, with write_string doing the quoting. Speed and
// instructions are left out, not sent as null, when unset, giving e.g.
// {"model":"tts-1","input":"hi","voice":"alloy","response_format":"mp3"}.
std::string request_body(const SpeechCall& call) {
  std::string out = "{\"model\":";
  json::write_string(out, call.model);
  out += ",\"input\":";
  json::write_string(out, call.input);
  out += ",\"voice\":";
  json::write_string(out, call.voice);
  out += ",\"response_format\":";
  json::write_string(out, call.response_format);
  if (call.speed) {
    out += ",\"speed\":";
    json::write_f32(out, *call.speed);
  }
  if (call.instructions) {
    out += ",\"instructions\":";
    json::write_string(out, *call.instructions);
  }
  out += '}';
  return out;
}

// Reverses the names plan writes. "pcm" gives raw 16-bit mono at 24000 Hz, and each other known
// name gives an encoded kind with the same rate, channel count and sample fields. Any unknown name
// falls back to mp3.
AudioFormat format_from_str(std::string_view text) {
  AudioKind kind = AudioKind::mp3;
  if (text == "pcm") return AudioFormat::pcm(24000, 1, stt::SampleFormat::i16);
  if (text == "wav") kind = AudioKind::wav;
  else if (text == "flac") kind = AudioKind::flac;
  else if (text == "opus") kind = AudioKind::opus;
  else if (text == "aac") kind = AudioKind::aac;
  return AudioFormat{kind, 24000, 1, stt::SampleFormat::i16};
}

namespace {

stt::SharedBytes text_bytes(const std::string& text) {
  return stt::SharedBytes(std::vector<std::uint8_t>(text.begin(), text.end()));
}

}  // namespace
}  // namespace openai_tts

// Fails only when the HTTP client cannot be built from the config's http_options; otherwise the
// config moves into the runner.
Result<OpenAiTtsRunner> OpenAiTtsRunner::create(OpenAiTtsConfig config) {
  auto client = stt::build_http_client(config.http_options());
  if (!client) return std::unexpected(std::move(client.error()));
  return OpenAiTtsRunner(std::move(config), std::move(*client));
}

const TtsCapabilities& OpenAiTtsRunner::capabilities() const { return openai_speech_capabilities(); }

// Resolves the key for this call's environment and builds "Bearer <key>". The resolved key is
// wiped once it is copied into the header, and a failed lookup is passed on unchanged.
asio::awaitable<Result<stt::SecretText>> OpenAiTtsRunner::auth_header(stt::CallEnv env) const {
  auto key = co_await stt::resolve_key(config_.api_key, std::move(env));
  if (!key) co_return std::unexpected(std::move(key.error()));
  stt::SecretText header = stt::SecretText::concat("Bearer ", key->view());
  key->wipe();
  co_return header;
}

namespace {

// The request of steps shared by both forms: URL, key, headers and body.
// The caller awaits it at once: the references outlive it.
asio::awaitable<Result<stt::HttpRequest>> build_request(const OpenAiTtsRunner& runner,
                                                        const openai_tts::SpeechCall& call,
                                                        stt::CallEnv env) {
  const OpenAiTtsConfig& config = runner.config();
  // A base URL that cannot take the relative path fails here, before any key is resolved.
  auto url = join_reference(config.base_url, "audio/speech");
  if (!url) co_return std::unexpected(std::move(url.error()));
  auto bearer = co_await runner.auth_header(env);
  if (!bearer) co_return std::unexpected(std::move(bearer.error()));
  stt::HttpRequest request;
  request.method = stt::HttpRequest::Method::post;
  request.url = std::string(url->buffer());
  request.env = std::move(env);
  request.headers.push_back({"Authorization", std::move(*bearer)});
  // Every header value is a SecretText, so plain values such as the content type are wrapped too.
  request.headers.push_back({"Content-Type", stt::SecretText(std::string("application/json"))});
  if (config.organization) {
    request.headers.push_back({"OpenAI-Organization", stt::SecretText(*config.organization)});
  }
  request.body = openai_tts::text_bytes(openai_tts::request_body(call));
  co_return request;
}

}  // namespace

asio::awaitable<Result<AudioOutput>> OpenAiTtsRunner::synthesize(SynthesisRequest request, stt::CallEnv env) const {
  auto call = openai_tts::plan(config_, request);
  if (!call) co_return std::unexpected(std::move(call.error()));
  // The character count is taken from the original request, not the SpeechCall, and is reported as
  // characters_processed.
  const std::uint32_t characters = char_count(request);
  auto http = co_await build_request(*this, *call, env);
  if (!http) co_return std::unexpected(std::move(http.error()));

  // Named: GCC 12 mishandles lambda temporaries inside a co_await expression.
  auto one = [&] {
    return post_for_audio(client_, *http, AudioPost{"openai POST: ", "openai read body: ", true});
  };
  // Each attempt reposts the same *http, which the lambda captures by reference and which lives
  // until this coroutine returns. Between attempts it sleeps through sleep_ms, and the client's
  // longest rate-limit wait is passed to the retry.
  auto audio = co_await stt::retry(config_.retry_policy, std::move(one), &stt::retry_detail::sleep_ms,
                                   client_.longest_rate_limit_wait_ms());
  if (!audio) co_return std::unexpected(std::move(audio.error()));

  AudioOutput out;
  out.sample_rate = 0;
  out.channels = 0;
  out.model_id = call->model;
  out.voice_id_used = call->voice;
  out.backend = TtsBackendKind::Named::openai;
  out.cost_usd = std::nullopt;
  // The format comes from the name actually sent, so a format taken from the config still reports
  // what the endpoint was asked for.
  out.format = openai_tts::format_from_str(call->response_format);
  out.container = std::move(*audio);
  out.duration_secs = 0.0f;
  out.characters_processed = characters;
  co_return out;
}

asio::awaitable<Result<std::unique_ptr<SynthesisStream>>> OpenAiTtsRunner::synthesize_stream(
    SynthesisRequest request, stt::CallEnv env) const {
  auto call = openai_tts::plan(config_, request);
  if (!call) co_return std::unexpected(std::move(call.error()));
  auto http = co_await build_request(*this, *call, env);
  if (!http) co_return std::unexpected(std::move(http.error()));

  // Sent once: a stream is never retried.
  stt::HttpStreamedResult reply = co_await client_.send_streamed(std::move(*http), kBodyPiecesQueued);
  // A transport failure gets the same "openai POST: " prefix as the whole-body path. For a non-2xx
  // status the body is read to text and turned into an error carrying no retry hint.
  if (!reply) co_return std::unexpected(SttError::transport("openai POST: " + reply.error()));
  if (reply->status < 200 || reply->status > 299) {
    std::string text = co_await read_body_text(std::move(reply->body));
    co_return std::unexpected(refusal_without_retry_after(reply->status, std::move(text)));
  }
  const AudioFormat format = openai_tts::format_from_str(call->response_format);
  // The sending end of the queue goes to the spawned reader and the receiving end to the returned
  // stream, together with the executor that spawn returns.
  auto queue = stt::event_queue<AudioChunk>(kChunkQueueCapacity);
  rt::Executor home = OpenAiSynthesisStream::spawn(std::move(reply->body), std::move(queue.first));
  co_return std::make_unique<OpenAiSynthesisStream>(format, std::move(queue.second), std::move(home));
}

// Always fails with unsupported, matching realtime_bidirectional being false in the capabilities.
asio::awaitable<Result<std::unique_ptr<RealtimeSession>>> OpenAiTtsRunner::open_realtime(RealtimeOptions) const {
  co_return std::unexpected(
      SttError::unsupported("realtime_bidirectional (use velto-agents-tts-runtime-openai-realtime instead)"));
}

}  // namespace velto::tts

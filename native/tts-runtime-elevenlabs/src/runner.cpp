/*
 * Implements the ElevenLabs backend runner over its REST API. synthesize dispatches a request to
 * speech or sound_effect; both send a JSON POST carrying the key in xi-api-key and return the
 * whole audio body. Speech is sent with retries and sound effects are sent once. synthesize_stream
 * posts to the streaming speech path and, on a 2xx reply, hands the body to a pump task that feeds
 * a bounded chunk queue read by the returned stream. The reported audio format comes from the
 * configured output_format string, not from the reply.
 */
#include "velto/tts-runtime-elevenlabs/runner.hpp"

#include <charconv>

#include "velto/json/json.hpp"
#include "velto/stt-remote-core/url.hpp"
#include "velto/tts-core/rest.hpp"
#include "velto/tts-runtime-elevenlabs/capabilities.hpp"
#include "velto/tts-runtime-elevenlabs/stream.hpp"

namespace velto::tts {

namespace asio = boost::asio;
using stt::AudioFormat;
using stt::AudioKind;

namespace elevenlabs {

// Only library voices have an id to send; described, cloned and custom voices each fail with
// unsupported before any network call.
Result<std::string> library_voice(const VoiceRef& voice) {
  if (std::holds_alternative<VoiceRef::Described>(voice.value)) {
    return std::unexpected(SttError::unsupported("voicegen_from_text (use the /v1/voices/create endpoint instead)"));
  }
  if (std::holds_alternative<VoiceRef::Cloned>(voice.value)) {
    return std::unexpected(
        SttError::unsupported("voice_cloning (use the /v1/voices/add endpoint to create a clone first)"));
  }
  if (std::holds_alternative<VoiceRef::Custom>(voice.value)) {
    return std::unexpected(SttError::unsupported("custom_voice"));
  }
  return std::get<VoiceRef::Library>(voice.value).id;
}

// Example: text "hi", model "m" and no style, pitch or rate give {"text":"hi","model_id":"m"}.
// Setting any of the three adds voice_settings with fixed numbers, and the style field appears
// only when style is set.
std::string speech_body(const std::string& text, const std::string& model, const SynthOptions& options) {
  std::string out = "{\"text\":";
  json::write_string(out, text);
  out += ",\"model_id\":";
  json::write_string(out, model);
  // Only whether these are set counts: the service takes its own scale.
  if (options.style || options.pitch || options.rate) {
    out += ",\"voice_settings\":{\"stability\":";
    json::write_f32(out, 0.5f);
    out += ",\"similarity_boost\":";
    json::write_f32(out, 0.75f);
    if (options.style) {
      out += ",\"style\":";
      json::write_f32(out, 0.5f);
    }
    out += '}';
  }
  out += '}';
  return out;
}

// prompt_influence is copied only from a numeric field of an object extra; anything else is left
// out without error.
std::string sound_effect_body(const SynthesisRequest::SoundEffect& request) {
  std::string out = "{\"text\":";
  json::write_string(out, request.prompt);
  if (request.duration_secs) {
    out += ",\"duration_seconds\":";
    json::write_f32(out, *request.duration_secs);
  }
  const auto& extra = request.options.extra;
  if (extra && extra->is_object()) {
    auto it = extra->find("prompt_influence");
    if (it != extra->end() && it->is_number()) {
      out += ",\"prompt_influence\":";
      json::write_f32(out, it->get<float>());
    }
  }
  out += '}';
  return out;
}

// Examples: "mp3_44100_128", or any text under four characters, gives mp3 with rate 0, and
// "ulaw..." gives mu-law at 8000. "pcm_16000" and "pcm_+16000" give PCM at 16000, while "pcm_",
// "pcm_abc" or a rate too large for 32 bits keep the 24000 default. Any other text falls back to
// mp3.
AudioFormat output_format_to_audio_format(std::string_view text) {
  const AudioFormat mp3{AudioKind::mp3, 0, 1, stt::SampleFormat::i16};
  if (text.starts_with("mp3") || text.size() < 4) return mp3;
  if (text.starts_with("ulaw")) return AudioFormat{AudioKind::mulaw, 8000, 1, stt::SampleFormat::i16};
  if (text.starts_with("pcm_")) {
    std::string_view rest = text.substr(4);
    if (rest.starts_with('+')) rest.remove_prefix(1);
    std::uint32_t rate = 24000;
    bool digits = !rest.empty();
    for (char c : rest) digits = digits && c >= '0' && c <= '9';
    if (digits) {
      std::uint32_t parsed = 0;
      const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), parsed);
      if (ec == std::errc() && end == rest.data() + rest.size()) rate = parsed;
    }
    return AudioFormat::pcm(rate, 1, stt::SampleFormat::i16);
  }
  return mp3;
}

namespace {

stt::SharedBytes text_bytes(const std::string& text) {
  return stt::SharedBytes(std::vector<std::uint8_t>(text.begin(), text.end()));
}

// Builds a POST with the key and a JSON content type; the body string is copied into a byte
// vector.
stt::HttpRequest json_post(std::string url, stt::SecretText key, const std::string& body, stt::CallEnv env) {
  stt::HttpRequest request;
  request.env = std::move(env);
  request.method = stt::HttpRequest::Method::post;
  request.url = std::move(url);
  request.headers.push_back({"xi-api-key", std::move(key)});
  request.headers.push_back({"Content-Type", stt::SecretText(std::string("application/json"))});
  request.body = text_bytes(body);
  return request;
}

}  // namespace
}  // namespace elevenlabs

// Fails only if the HTTP client cannot be built from the config's HTTP options; the config is then
// moved into the runner.
Result<ElevenLabsRunner> ElevenLabsRunner::create(ElevenLabsConfig config) {
  auto client = stt::build_http_client(config.http_options());
  if (!client) return std::unexpected(std::move(client.error()));
  return ElevenLabsRunner(std::move(config), std::move(*client));
}

const TtsCapabilities& ElevenLabsRunner::capabilities() const { return elevenlabs_capabilities(); }

asio::awaitable<Result<stt::SecretText>> ElevenLabsRunner::auth_header(stt::CallEnv env) const {
  co_return co_await stt::resolve_key(config_.api_key, std::move(env));
}

asio::awaitable<Result<AudioOutput>> ElevenLabsRunner::synthesize(SynthesisRequest request,
                                                                  stt::CallEnv env) const {
  // Dialogue is refused first; a sound effect goes to sound_effect and everything else is taken as
  // speech.
  if (std::holds_alternative<SynthesisRequest::Dialogue>(request.value)) {
    co_return std::unexpected(SttError::unsupported("dialogue_multispeaker"));
  }
  if (auto* effect = std::get_if<SynthesisRequest::SoundEffect>(&request.value)) {
    co_return co_await sound_effect(std::move(*effect), std::move(env));
  }
  co_return co_await speech(std::move(std::get<SynthesisRequest::Speech>(request.value)), std::move(env));
}

asio::awaitable<Result<AudioOutput>> ElevenLabsRunner::speech(SynthesisRequest::Speech request, stt::CallEnv env) const {
  auto voice = elevenlabs::library_voice(request.voice);
  if (!voice) co_return std::unexpected(std::move(voice.error()));
  const std::string model = request.options.model.value_or(config_.model_id);
  // char_count takes a whole SynthesisRequest, so the speech part is copied into a new one for
  // counting.
  const std::uint32_t characters = char_count(SynthesisRequest{request});
  // The id goes into the path as it is: a '/' adds segments, a '?' starts
  // the query (the output_format pair then follows it).
  auto url = join_reference(config_.rest_base, "text-to-speech/" + *voice);
  if (!url) co_return std::unexpected(std::move(url.error()));
  auto key = co_await auth_header(env);
  if (!key) co_return std::unexpected(std::move(key.error()));
  stt::append_query_pairs(*url, {{"output_format", config_.output_format}});
  const stt::HttpRequest http = elevenlabs::json_post(std::string(url->buffer()), std::move(*key),
                                                      elevenlabs::speech_body(request.text, model, request.options), env);

  // Each attempt re-sends the same prepared request captured by reference, so http must stay alive
  // across all retries. The retry loop is also given the client's longest rate-limit wait.
  auto one = [&] { return post_for_audio(client_, http, AudioPost{"11labs POST: ", "11labs body: ", true}); };
  auto audio = co_await stt::retry(config_.retry_policy, std::move(one), &stt::retry_detail::sleep_ms,
                                   client_.longest_rate_limit_wait_ms());
  if (!audio) co_return std::unexpected(std::move(audio.error()));

  AudioOutput out;
  out.model_id = model;
  out.voice_id_used = *voice;
  out.backend = TtsBackendKind::Named::elevenlabs;
  out.format = elevenlabs::output_format_to_audio_format(config_.output_format);
  out.container = std::move(*audio);
  // Duration is not measured and is reported as zero.
  out.duration_secs = 0.0f;
  out.characters_processed = characters;
  co_return out;
}

asio::awaitable<Result<AudioOutput>> ElevenLabsRunner::sound_effect(SynthesisRequest::SoundEffect request,
                                                                     stt::CallEnv env) const {
  const std::uint32_t characters = char_count(SynthesisRequest{request});
  auto url = join_reference(config_.rest_base, "sound-generation");
  if (!url) co_return std::unexpected(std::move(url.error()));
  auto key = co_await auth_header(env);
  if (!key) co_return std::unexpected(std::move(key.error()));
  stt::HttpRequest http = elevenlabs::json_post(std::string(url->buffer()), std::move(*key),
                                                elevenlabs::sound_effect_body(request), env);
  // Sent once: sound effects are not retried.
  // Named: GCC 12 mishandles temporaries with destructors inside a co_await expression.
  AudioPost how{"11labs sfx: ", "11labs sfx body: ", false};
  auto audio = co_await post_for_audio(client_, std::move(http), std::move(how));
  if (!audio) co_return std::unexpected(std::move(audio.error()));

  AudioOutput out;
  // The reported model is fixed, no voice is reported, and duration is the requested one or zero.
  out.model_id = std::string("eleven_sound_effects");
  out.voice_id_used = std::nullopt;
  out.backend = TtsBackendKind::Named::elevenlabs;
  out.format = AudioFormat::encoded(AudioKind::mp3);
  out.container = std::move(*audio);
  out.duration_secs = request.duration_secs.value_or(0.0f);
  out.characters_processed = characters;
  co_return out;
}

asio::awaitable<Result<std::unique_ptr<SynthesisStream>>> ElevenLabsRunner::synthesize_stream(
    SynthesisRequest request, stt::CallEnv env) const {
  // Sound effects and dialogue are refused before any work, so only speech can stream.
  if (std::holds_alternative<SynthesisRequest::SoundEffect>(request.value)) {
    co_return std::unexpected(SttError::unsupported("sfx streaming"));
  }
  if (std::holds_alternative<SynthesisRequest::Dialogue>(request.value)) {
    co_return std::unexpected(SttError::unsupported("dialogue_multispeaker"));
  }
  const auto& speech = std::get<SynthesisRequest::Speech>(request.value);
  auto voice = elevenlabs::library_voice(speech.voice);
  if (!voice) co_return std::unexpected(std::move(voice.error()));
  const std::string model = speech.options.model.value_or(config_.model_id);
  // The streaming path is the speech path plus "/stream", with the same raw voice id inside it.
  auto url = join_reference(config_.rest_base, "text-to-speech/" + *voice + "/stream");
  if (!url) co_return std::unexpected(std::move(url.error()));
  auto key = co_await auth_header(env);
  if (!key) co_return std::unexpected(std::move(key.error()));
  stt::append_query_pairs(*url, {{"output_format", config_.output_format}});
  stt::HttpRequest http = elevenlabs::json_post(std::string(url->buffer()), std::move(*key),
                                                elevenlabs::speech_body(speech.text, model, speech.options), env);

  // Sent once: a stream is never retried.
  stt::HttpStreamedResult reply = co_await client_.send_streamed(std::move(http), kBodyPiecesQueued);
  if (!reply) co_return std::unexpected(SttError::transport("11labs stream POST: " + reply.error()));
  // A non-2xx reply is read in full as text and turned into a refusal without a retry delay, and
  // no stream is created.
  if (reply->status < 200 || reply->status > 299) {
    std::string text = co_await read_body_text(std::move(reply->body));
    co_return std::unexpected(refusal_without_retry_after(reply->status, std::move(text)));
  }
  const AudioFormat format = elevenlabs::output_format_to_audio_format(config_.output_format);
  // The queue's sender goes to the body pump and its receiver to the returned stream; the pump's
  // executor is kept with the stream as its home.
  auto queue = stt::event_queue<AudioChunk>(kChunkQueueCapacity);
  rt::Executor home = ElevenLabsHttpStream::spawn(std::move(reply->body), std::move(queue.first));
  co_return std::make_unique<ElevenLabsHttpStream>(format, std::move(queue.second), std::move(home));
}

}  // namespace velto::tts

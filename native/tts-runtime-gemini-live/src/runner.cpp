/*
 * Opens realtime sessions for this backend. The runner resolves the API key, puts it in the
 * WebSocket URL's query and wipes the copies it made. It then connects and hands the socket to a
 * session. The session's core gets the setup message as its initial message. It reads frames
 * through map_read. Text, audio and interrupts are turned into messages by the wire functions. A
 * caller's voice and instructions override the configured ones.
 */
#include "velto/tts-runtime-gemini-live/capabilities.hpp"
#include "velto/tts-runtime-gemini-live/runner.hpp"

#include "velto/stt-remote-core/url.hpp"
#include "velto/tts-runtime-gemini-live/wire.hpp"

#include <algorithm>

namespace velto::tts {

using boost::asio::awaitable;


// ---- session ----

std::unique_ptr<GeminiLiveSession> GeminiLiveSession::spawn(rtws::WsHalves socket, std::string model,
                                                            std::string voice,
                                                            std::optional<std::string> instructions,
                                                            std::vector<std::string> response_modalities) {
  rtws::SessionSpec spec;
  spec.capabilities = &gemini_live_capabilities();
  spec.closed_text = "gemini live: stream closed";
  spec.mapper = &gemini_live::map_read;
  // The setup text is handed to the core as its initial message rather than sent through
  // push_text.
  auto first = gemini_live::setup_message(model, voice, instructions, response_modalities);
  return std::make_unique<GeminiLiveSession>(
      std::make_unique<rtws::WsSession>(std::move(socket), std::move(spec), std::move(first)));
}

awaitable<Result<void>> GeminiLiveSession::push_text(std::string_view text) {
  return core().send(gemini_live::client_text(text));
}

std::string GeminiLiveSession::audio_message(std::span<const std::uint8_t> audio) const {
  return gemini_live::realtime_audio(audio);
}

// An interrupt is a single message: an empty turn list marked turn_complete.
std::vector<std::string> GeminiLiveSession::interrupt_messages() const { return {gemini_live::interrupt_message()}; }

// ---- runner ----

GeminiLiveRunner::GeminiLiveRunner(GeminiLiveConfig config)
    : RealtimeOnlyRunner(gemini_live_capabilities(), TtsBackendKind::Named::gemini_live, "gemini live"),
      config_(std::move(config)) {}

namespace {

// URL text that overwrites itself when released: it carries the key.
struct WipedUrl {
  std::string text;
  // Moving the text into SecretText and wiping it runs on every exit once the URL copy exists,
  // whether connect fails or the session is returned.
  ~WipedUrl() { stt::SecretText(std::move(text)).wipe(); }
};

}  // namespace

awaitable<Result<std::unique_ptr<RealtimeSession>>> GeminiLiveRunner::open_realtime(RealtimeOptions options,
                                                                                stt::CallEnv env) const {
  const GeminiLiveConfig& c = config_;
  boost::urls::url url = c.ws_base;
  // If the key cannot be resolved, its error is returned before any socket is opened. The test
  // with an unset variable expects "authentication failed".
  auto key = co_await stt::resolve_key(c.api_key, std::move(env));
  if (!key) co_return std::unexpected(std::move(key.error()));
  {
    std::vector<std::pair<std::string, std::string>> pairs{{"key", std::string(key->view())}};
    // The key is copied into the query pair first and wiped right after. From here on only the
    // pair and the URL hold it, and the pair is wiped once it is appended.
    key->wipe();
    stt::append_query_pairs(url, pairs);
    stt::SecretText(std::move(pairs[0].second)).wipe();
  }
  // This copy is the text connect receives and the one the destructor wipes.
  WipedUrl text{std::string(url.buffer())};
  // The URL object's own buffer holds the key as well.
  std::fill(const_cast<char*>(url.buffer().data()), const_cast<char*>(url.buffer().data()) + url.buffer().size(),
            '\0');
  std::vector<stt::HttpHeader> no_headers;
  auto socket = co_await rtws::connect(text.text, std::move(no_headers));
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  // An option the caller set wins; an absent one falls back to the config value.
  std::string voice = options.voice_id ? std::move(*options.voice_id) : c.voice;
  std::optional<std::string> instructions = options.instructions ? std::move(options.instructions) : c.instructions;
  co_return GeminiLiveSession::spawn(std::move(*socket), c.model, std::move(voice), std::move(instructions),
                                     c.response_modalities);
}

}  // namespace velto::tts

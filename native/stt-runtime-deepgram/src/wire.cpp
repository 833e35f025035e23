/*
 * Parses Deepgram JSON into the typed wire structures, both batch reply bodies and live text
 * messages, through json::read, and passes any json::Error back.
 */
#include "velto/stt-runtime-deepgram/wire.hpp"

namespace velto::stt::deepgram {

std::expected<ListenResponse, json::Error> read_listen_response(std::string_view body) {
  return json::read<ListenResponse>(body);
}

std::expected<WsMessage, json::Error> read_ws_message(std::string_view text) {
  return json::read<WsMessage>(text);
}

}  // namespace velto::stt::deepgram

#include "velto/stt-runtime-deepgram/wire.hpp"

namespace velto::stt::deepgram {

std::expected<ListenResponse, json::Error> read_listen_response(std::string_view body) {
  return json::read<ListenResponse>(body);
}

}  // namespace velto::stt::deepgram

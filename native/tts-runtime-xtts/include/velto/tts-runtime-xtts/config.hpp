#pragma once
// Settings of the Coqui XTTS backend; no operation reads them.
#include <boost/url/url.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::tts {

struct XttsConfig {
  boost::urls::url endpoint;  // a server on this machine; never contacted
  std::string default_language;
  std::optional<std::string> default_speaker;
  std::optional<std::string> bearer_token;

  // http://127.0.0.1:8020/ and the language "en".
  static XttsConfig defaults();
};

}  // namespace velto::tts

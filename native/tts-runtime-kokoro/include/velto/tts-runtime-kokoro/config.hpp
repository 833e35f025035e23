#pragma once
// Settings of the Kokoro backend; no operation reads them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::tts {

struct KokoroConfig {
  std::string model_path;   // the model file; never opened
  std::string voices_path;  // the voice pack; never opened
  std::string default_voice;
  float speed = 0.0f;
  bool use_gpu = false;
};

}  // namespace velto::tts

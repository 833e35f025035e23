#pragma once
// Settings of the Piper backend; no operation reads them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::tts {

struct PiperVoiceModel {
  std::string id;
  std::string onnx_path;    // never opened
  std::string config_path;  // never opened
  std::optional<std::string> language;
};

struct PiperConfig {
  std::vector<PiperVoiceModel> voices;
  float length_scale = 1.0f;
  float noise_scale = 0.667f;
  float noise_w = 0.8f;
  bool use_gpu = false;
};

}  // namespace velto::tts

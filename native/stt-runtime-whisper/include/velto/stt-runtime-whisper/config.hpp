#pragma once
// Settings of the local Whisper backend; the caller supplies every field.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace velto::stt {

struct WhisperConfig {
  std::filesystem::path model_path;
  std::optional<std::string> language;
  std::uint16_t n_threads = 4;
  bool gpu = false;
  std::uint16_t beam_size = 1;
};

// The processors the system reports online, or 4 when it reports none.
std::size_t default_threads();

}  // namespace velto::stt

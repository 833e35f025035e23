/*
 * The detector's score is the square root of the mean squared sample, and a score equal to the
 * threshold counts as speech.
 */
#include "velto/stt-voice/vad.hpp"

#include <cmath>

namespace velto::voice {

bool EnergyVad::is_speech(std::span<const float> frame, std::uint32_t) const {
  if (frame.empty()) return false;
  float sum = 0.0f;
  for (float s : frame) sum += s * s;
  return std::sqrt(sum / static_cast<float>(frame.size())) >= threshold_;
}

}  // namespace velto::voice

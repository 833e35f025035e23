#pragma once
// Voice-activity detection over frames of samples.
#include <cstdint>
#include <span>

namespace velto::voice {

class Vad {
 public:
  virtual ~Vad() = default;
  virtual bool is_speech(std::span<const float> frame, std::uint32_t sample_rate) const = 0;
};

// Speech when the frame's root mean square (in 32-bit floats) reaches the
// threshold; an empty frame is never speech and the sample rate is not used.
class EnergyVad final : public Vad {
 public:
  explicit EnergyVad(float threshold = 0.01f) : threshold_(threshold) {}
  bool is_speech(std::span<const float> frame, std::uint32_t sample_rate) const override;
  float threshold() const { return threshold_; }

 private:
  float threshold_;
};

}  // namespace velto::voice

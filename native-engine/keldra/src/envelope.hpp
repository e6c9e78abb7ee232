// The two envelopes of a voice: the volume envelope (exponential decay and release, and the
// priority by which the voice pool steals) and the modulation envelope (linear segments that
// drive pitch and filter cutoff). Both advance once per block; time is the number of samples
// processed so far over the output sample rate.
//
// Threads: one voice, one thread. Nothing here allocates, so every call is audio-thread safe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace keldra {

enum class EnvelopeStage : std::uint8_t { delay, attack, hold, decay, release };

// The stage after `stage`; release is the last one and stays.
constexpr EnvelopeStage next(EnvelopeStage stage) noexcept {
  return stage == EnvelopeStage::release ? stage : static_cast<EnvelopeStage>(static_cast<int>(stage) + 1);
}

// What a note starts an envelope with: durations in seconds and the sustain level as a fraction.
struct EnvelopeTimes {
  float delay = 0;
  float attack = 0;
  float hold = 0;
  float decay = 0;
  float sustain_level = 0;
  float release = 0;
};

class VolumeEnvelope {
public:
  explicit VolumeEnvelope(std::int32_t sample_rate) noexcept : sample_rate_(sample_rate) {}

  void start_rt(const EnvelopeTimes& times) noexcept;
  // Advances by `samples`; false once the envelope has faded out, which ends the voice.
  bool process(std::size_t samples) noexcept;
  // Enters the release from the current value, at the current time.
  void release_rt() noexcept;

  float value() const noexcept { return value_; }
  float priority() const noexcept { return priority_; }
  EnvelopeStage stage() const noexcept { return stage_; }

private:
  double attack_slope_ = 0, decay_slope_ = 0, release_slope_ = 0;
  double attack_start_ = 0, hold_start_ = 0, decay_start_ = 0, release_start_ = 0;
  std::uint64_t processed_ = 0;
  std::int32_t sample_rate_;
  float sustain_level_ = 0, release_level_ = 0, value_ = 0, priority_ = 0;
  EnvelopeStage stage_ = EnvelopeStage::delay;
};

class ModulationEnvelope {
public:
  explicit ModulationEnvelope(std::int32_t sample_rate) noexcept : sample_rate_(sample_rate) {}

  void start_rt(const EnvelopeTimes& times) noexcept;
  // Advances by `samples`. A modulation envelope never ends a voice.
  void process(std::size_t samples) noexcept;
  // Enters the release: a straight line from the current value down to 0 over the release time.
  void release_rt() noexcept;

  float value() const noexcept { return value_; }
  EnvelopeStage stage() const noexcept { return stage_; }

private:
  double attack_slope_ = 0, decay_slope_ = 0, release_slope_ = 0;
  double attack_start_ = 0, hold_start_ = 0, decay_start_ = 0, decay_end_ = 0, release_end_ = 0;
  std::uint64_t processed_ = 0;
  std::int32_t sample_rate_;
  float sustain_level_ = 0, release_level_ = 0, value_ = 0;
  EnvelopeStage stage_ = EnvelopeStage::delay;
};

}  // namespace keldra

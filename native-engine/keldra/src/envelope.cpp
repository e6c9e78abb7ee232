/*
 * Computes envelope levels from the time elapsed since the note started, rather than by
 * accumulating steps, so block size does not change the curve. Starting turns durations into
 * slopes and absolute stage times; each process call then advances the clock, picks the stage and
 * evaluates its formula. Only a release call enters the release stage, and it captures the current
 * level so the fall starts without a jump.
 */
#include "envelope.hpp"

#include <algorithm>
#include <cmath>

namespace keldra {
namespace {

// Below ln(0.001) the exponential counts as silent; the limit is the 32-bit float nearest to it.
constexpr double silent_exponent = static_cast<double>(-6.9077554f);
// ln(0.0001): the volume envelope's decay and release slopes fall by 80 dB per unit of time.
constexpr double decay_rate = -9.226;

// The cut to exact 0 gives the exponential an end that it would otherwise only approach.
double exponential(double x) noexcept { return x < silent_exponent ? 0.0 : std::exp(x); }

// Moves through the timed stages whose end lies at or before time t (several can pass at once).
EnvelopeStage advance_stage(EnvelopeStage stage, double t, double attack_start, double hold_start,
                            double decay_start) noexcept {
  // Decay and release match no condition and return at once. A zero-length attack is passed in the
  // same call that reaches it, so its infinite slope is never used.
  for (;;) {
    if (stage == EnvelopeStage::delay && t >= attack_start) stage = EnvelopeStage::attack;
    else if (stage == EnvelopeStage::attack && t >= hold_start) stage = EnvelopeStage::hold;
    else if (stage == EnvelopeStage::hold && t >= decay_start) stage = EnvelopeStage::decay;
    else return stage;
  }
}

}  // namespace

void VolumeEnvelope::start_rt(const EnvelopeTimes& times) noexcept {
  attack_slope_ = 1.0 / times.attack;
  decay_slope_ = decay_rate / times.decay;
  // The floor of 0.01 seconds keeps a release time of 0 from giving an infinite slope.
  release_slope_ = decay_rate / std::max(times.release, 0.01f);
  // Each start adds the previous duration: delay 0.1, attack 0.2 and hold 0.3 give starts at 0.1,
  // 0.3 and 0.6 seconds.
  attack_start_ = times.delay;
  hold_start_ = attack_start_ + times.attack;
  decay_start_ = hold_start_ + times.hold;
  release_start_ = 0;
  sustain_level_ = std::clamp(times.sustain_level, 0.0f, 1.0f);
  processed_ = 0;
  release_level_ = 0;
  stage_ = EnvelopeStage::delay;
  // Sets value and priority for time 0, so both can be read before the first block.
  process(0);
}

bool VolumeEnvelope::process(std::size_t samples) noexcept {
  processed_ += samples;
  const double t = static_cast<double>(processed_) / sample_rate_;
  stage_ = advance_stage(stage_, t, attack_start_, hold_start_, decay_start_);
  switch (stage_) {
    case EnvelopeStage::delay:
      value_ = 0;
      // Priorities fall by stage: 4 in the delay, 3 to 4 in the attack, 3 in the hold, 1 to 2 in
      // the decay and at most 1 in the release.
      priority_ = 4;
      return true;
    case EnvelopeStage::attack:
      value_ = static_cast<float>((t - attack_start_) * attack_slope_);
      priority_ = value_ + 3;
      return true;
    case EnvelopeStage::hold:
      value_ = 1;
      priority_ = 3;
      return true;
    case EnvelopeStage::decay:
      // The sustain level is a floor under the curve. With a sustain level of 0.001 or less the
      // voice can end here, without a release.
      value_ = std::max(static_cast<float>(exponential((t - decay_start_) * decay_slope_)), sustain_level_);
      priority_ = value_ + 1;
      return value_ > 0.001f;
    case EnvelopeStage::release:
      // Scales the curve by the level at release: from 0.5 with a release of 1 second, half a
      // second later the value is about 0.005.
      value_ = static_cast<float>(release_level_ * exponential((t - release_start_) * release_slope_));
      priority_ = value_;
      return value_ > 0.001f;
  }
  return false;
}

void VolumeEnvelope::release_rt() noexcept {
  stage_ = EnvelopeStage::release;
  release_start_ = static_cast<double>(processed_) / sample_rate_;
  release_level_ = value_;
}

void ModulationEnvelope::start_rt(const EnvelopeTimes& times) noexcept {
  attack_slope_ = 1.0 / times.attack;
  decay_slope_ = 1.0 / times.decay;
  release_slope_ = 1.0 / times.release;
  attack_start_ = times.delay;
  hold_start_ = attack_start_ + times.attack;
  decay_start_ = hold_start_ + times.hold;
  decay_end_ = decay_start_ + times.decay;
  release_end_ = times.release;  // a duration until the release adds the time it starts at
  sustain_level_ = std::clamp(times.sustain_level, 0.0f, 1.0f);
  processed_ = 0;
  release_level_ = 0;
  stage_ = EnvelopeStage::delay;
  process(0);
}

void ModulationEnvelope::process(std::size_t samples) noexcept {
  processed_ += samples;
  const double t = static_cast<double>(processed_) / sample_rate_;
  stage_ = advance_stage(stage_, t, attack_start_, hold_start_, decay_start_);
  switch (stage_) {
    case EnvelopeStage::delay:
      value_ = 0;
      break;
    case EnvelopeStage::attack:
      value_ = static_cast<float>((t - attack_start_) * attack_slope_);
      break;
    case EnvelopeStage::hold:
      value_ = 1;
      break;
    case EnvelopeStage::decay:
      // The decay time is that of a full fall from 1 to 0, so a sustain level of 0.5 is reached
      // after half of it.
      value_ = std::max(static_cast<float>((decay_end_ - t) * decay_slope_), sustain_level_);
      break;
    case EnvelopeStage::release:
      // From level 0.8 with a release of 2 seconds, the value after 0.5 seconds is 1.5 * 0.8 * 0.5
      // = 0.6. The maximum holds it at 0 past the end.
      value_ = static_cast<float>(std::max((release_end_ - t) * release_level_ * release_slope_, 0.0));
      break;
  }
}

void ModulationEnvelope::release_rt() noexcept {
  stage_ = EnvelopeStage::release;
  // Turns the duration into an end time, so this may run only once after each start_rt.
  release_end_ += static_cast<double>(processed_) / sample_rate_;
  release_level_ = value_;
}

}  // namespace keldra

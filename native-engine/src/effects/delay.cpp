// The delay: a mono echo fed by the sum of both channels with feedback, returned to both by the
// equal-power law.
#include <algorithm>

#include "effects/kind_helpers.hpp"

namespace native_engine::effects {

void Insert::process_delay_rt(Echo& echo, std::span<float> left, std::span<float> right) noexcept {
  dsp::DelayLine& line = echo.line;
  const float sr = sample_rate_;
  EqualPowerMemo mix_law;
  const std::size_t held = process_held_delay_rt(line, left, right);
  for (std::size_t i = held; i < left.size(); ++i) {
    const float time_ms = smoothed_rt(0), feedback = smoothed_rt(1);
    const EqualPower& mix = mix_law(smoothed_rt(2));
    const float y = line.read(time_ms / 1000.0f * sr - 1.0f);
    line.push((left[i] + right[i]) * 0.5f + feedback * y);
    left[i] = mix(left[i], y);
    right[i] = mix(right[i], y);
  }
}

std::size_t Insert::process_held_delay_rt(dsp::DelayLine& line, std::span<float> left, std::span<float> right) noexcept {
  if (!smoothers_[0].settled() || !smoothers_[1].settled() || !smoothers_[2].settled()) return 0;
  const float d = smoothers_[0].current / 1000.0f * sample_rate_ - 1.0f;
  const float feedback = smoothers_[1].current;
  const EqualPower mix(smoothers_[2].current);
  const auto limit = static_cast<float>(line.length() - 2);
  std::array<float, chunk_frames> echoes, sends;
  std::size_t done = 0;
  while (done < left.size()) {
    const std::size_t n = std::min(chunk_frames, left.size() - done);
    // An echo longer than the chunk: every echo of it is in the line before the chunk goes in.
    if (!(d >= static_cast<float>(n - 1) && d <= limit)) break;
    const std::span<float> l = left.subspan(done, n), r = right.subspan(done, n);
    const std::span<float> y = std::span(echoes).first(n);
    line.read_run(d, y);
    for (std::size_t i = 0; i < n; ++i) sends[i] = (l[i] + r[i]) * 0.5f + feedback * y[i];
    line.push(std::span(sends).first(n));
    for (std::size_t i = 0; i < n; ++i) {
      l[i] = mix(l[i], y[i]);
      r[i] = mix(r[i], y[i]);
    }
    done += n;
  }
  return done;
}

}  // namespace native_engine::effects

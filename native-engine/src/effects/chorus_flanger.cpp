// The chorus and the flanger: one routine, an echo of each channel whose delay an LFO sweeps; the
// flanger adds feedback and keeps its delay at 128 samples or more.
#include <algorithm>
#include <type_traits>
#include <utility>

#include "dsp/fast_math.hpp"
#include "effects/kind_helpers.hpp"

namespace native_engine::effects {

void Insert::process_modulated_rt(Modulated& m, std::span<float> left, std::span<float> right) noexcept {
  const bool flanger = type_ == Type::flanger;
  const float minimum = flanger ? 128.0f : 0.0f;
  const float sr = sample_rate_;
  const std::size_t mix_index = flanger ? 4 : 3;
  struct Sweep {
    float rate, depth, delay, feedback, mix;
  };
  // Per frame of a chunk: the sweep's rate, depth and delay, then the LFO and the read delay, the
  // feedback and the mix law's two gains; a channel's echoes and what goes into its line.
  std::array<float, chunk_frames> rates, depths, centres, lfos, feedbacks, dry, wet, echoes, sends;
  EqualPowerMemo mix_law;
  // In passes over a chunk: the sweep of every frame, the LFO alone (its phase runs on from frame
  // to frame), the delays, then each channel's line. The channels do not meet, so each of them
  // still sees the per-sample order.
  auto run = [&](auto&& sweep_of_sample) {
    for (std::size_t first = 0; first < left.size(); first += chunk_frames) {
      const std::size_t n = std::min(chunk_frames, left.size() - first);
      for (std::size_t i = 0; i < n; ++i) {
        const Sweep s = sweep_of_sample();
        const EqualPower& mix = mix_law(s.mix);
        rates[i] = s.rate, depths[i] = s.depth, centres[i] = s.delay, feedbacks[i] = s.feedback;
        dry[i] = mix.dry, wet[i] = mix.wet;
      }
      float phase = lfo_phase_;
      for (std::size_t i = 0; i < n; ++i) {
        lfos[i] = phase;
        phase = advance_phase(phase, rates[i] / sr);
      }
      lfo_phase_ = phase;
      // Each LFO phase becomes its frame's read delay, four frames at a time and then one by one
      // with the same operations.
      auto delay_of = [&](const auto& lfo_phase, const auto& centre, const auto& depth) {
        const auto d = (centre + depth * dsp::sine_of_turn(lfo_phase)) / 1000.0f * sr;
        using V = std::remove_cvref_t<decltype(d)>;
        const V samples = d >= minimum ? d : V{} + minimum;  // NaN takes the minimum too
        return samples - 1.0f;
      };
      float* delays = lfos.data();
      std::size_t i = 0;
      for (; i + 4 <= n; i += 4)
        dsp::store4(&delays[i], delay_of(dsp::load4(&lfos[i]), dsp::load4(&centres[i]), dsp::load4(&depths[i])));
      for (; i < n; ++i) delays[i] = delay_of(lfos[i], centres[i], depths[i]);
      for (auto [x, line] : {std::pair{left.subspan(first, n), &m.left}, std::pair{right.subspan(first, n), &m.right}}) {
        // Echoes older than the chunk (the usual case) are read first, then the chunk goes in.
        if (line->read_ahead(std::span(delays, n), std::span(echoes).first(n))) {
          for (std::size_t i = 0; i < n; ++i) sends[i] = x[i] + feedbacks[i] * echoes[i];
          line->push(std::span(sends).first(n));
          for (std::size_t i = 0; i < n; ++i) x[i] = x[i] * dry[i] + echoes[i] * wet[i];
          continue;
        }
        for (std::size_t i = 0; i < n; ++i) {
          const float y = line->read(delays[i]);
          line->push(x[i] + feedbacks[i] * y);
          x[i] = x[i] * dry[i] + y * wet[i];
        }
      }
    }
  };
  const bool held = smoothers_[0].settled() && smoothers_[1].settled() && smoothers_[2].settled() &&
                    smoothers_[mix_index].settled() && (!flanger || smoothers_[3].settled());
  if (held) {
    const Sweep sweep{smoothers_[0].current, smoothers_[1].current, smoothers_[2].current,
                      flanger ? smoothers_[3].current : 0.0f, smoothers_[mix_index].current};
    run([&] { return sweep; });
  } else {
    run([&] {
      const float rate = smoothed_rt(0), depth = smoothed_rt(1), delay = smoothed_rt(2);
      const float feedback = flanger ? smoothed_rt(3) : 0.0f;
      return Sweep{rate, depth, delay, feedback, smoothed_rt(mix_index)};
    });
  }
}

}  // namespace native_engine::effects

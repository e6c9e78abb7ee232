// The equaliser kind ("eq"): up to eight second-order sections from the band table, run one after
// the other over the block.
#include "effects/kind_helpers.hpp"

namespace native_engine::effects {
namespace {

// The section's recursion on local copies of its state and coefficients: written through the
// sample spans, they would have to be stored and read again every sample.
template <class Section>
void run_section_rt(Section& s, std::span<float> left, std::span<float> right) noexcept {
  const dsp::BiquadCoefficients c = s.c;
  dsp::BiquadState l = s.left, r = s.right;
  for (std::size_t i = 0; i < left.size(); ++i) {
    left[i] = l.step_rt(c, left[i]);
    right[i] = r.step_rt(c, right[i]);
  }
  s.left = l;
  s.right = r;
}

// Two sections in series, the second one sample behind the first, so that their recursions
// overlap; each still sees its samples in order, so the result is that of one after the other.
template <class Section>
void run_sections_rt(Section& first, Section& second, std::span<float> left, std::span<float> right) noexcept {
  const std::size_t n = left.size();
  if (n == 0) return;
  const dsp::BiquadCoefficients c1 = first.c, c2 = second.c;
  dsp::BiquadState l1 = first.left, r1 = first.right, l2 = second.left, r2 = second.right;
  float l = l1.step_rt(c1, left[0]), r = r1.step_rt(c1, right[0]);
  for (std::size_t i = 1; i < n; ++i) {
    const float next_l = l1.step_rt(c1, left[i]), next_r = r1.step_rt(c1, right[i]);
    left[i - 1] = l2.step_rt(c2, l);
    right[i - 1] = r2.step_rt(c2, r);
    l = next_l;
    r = next_r;
  }
  left[n - 1] = l2.step_rt(c2, l);
  right[n - 1] = r2.step_rt(c2, r);
  first.left = l1, first.right = r1, second.left = l2, second.right = r2;
}

}  // namespace

void Insert::retune_equaliser(Equaliser& eq) noexcept {
  for (std::size_t i = 0; i < band_count_; ++i) {
    const EqBand& band = bands_[i];
    if (band.filter == dsp::FilterKind::none) continue;
    eq.sections[i].c = dsp::biquad_coefficients(band.filter, band.frequency, band.q, band.gain, sample_rate_);
  }
}

void Insert::process_equaliser_rt(Equaliser& eq, std::span<float> left, std::span<float> right) noexcept {
  std::array<Section*, max_bands> running{};
  std::size_t count = 0;
  for (std::size_t b = 0; b < band_count_; ++b)
    if (bands_[b].enabled && bands_[b].filter != dsp::FilterKind::none) running[count++] = &eq.sections[b];
  std::size_t b = 0;
  for (; b + 1 < count; b += 2) run_sections_rt(*running[b], *running[b + 1], left, right);
  if (b < count) run_section_rt(*running[b], left, right);
}

}  // namespace native_engine::effects

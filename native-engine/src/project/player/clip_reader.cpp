#include "project/player/clip_reader.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <variant>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace native_engine::project {
namespace {

// The per-frame arithmetic, shared by the search for the clip's run and the loop over it so that
// both give every frame the same time and source position.
struct ClipClock {
  double start;
  const double* offsets;  // k / rate
  double clip_start;
  double offset;
  double clip_rate;

  double time(int k) const noexcept { return start + offsets[k]; }
  double position(double t) const noexcept { return (t - clip_start + offset) * clip_rate; }
};

// The first k in [0, n) for which `holds` is true, or n; `holds` is false up to some k, then true.
template <class Holds>
int first_where(int n, Holds holds) noexcept {
  int lo = 0, hi = n;
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    if (holds(mid))
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}

constexpr int run_frames = 256;

// Source frames i and i + 1 of a clip, as stored: left, right, next left, next right.
template <class Sample>
struct Window {
  Sample l0, r0, l1, r1;
};

#if defined(__SSE2__)
// Float frames four at a time: each frame's window in one load, the four windows turned into
// four lefts, rights, next lefts and next rights, then the same arithmetic as the plain loop, lane
// by lane. Answers how many frames it did (a multiple of four).
template <class Index>
int interpolate_fours_rt(float* out_left, float* out_right, const float* samples, const Index* index,
                         const float* fraction, float gain, int n) noexcept {
  const __m128 g = _mm_set1_ps(gain);
  int j = 0;
  for (; j + 4 <= n; j += 4) {
    // Frame j's window, then frame j + 1's, ...; after the transposition, l0 holds the four
    // frames' lefts, r0 their rights, l1 and r1 the next source frame's.
    __m128 l0 = _mm_loadu_ps(samples + 2 * static_cast<std::size_t>(index[j]));
    __m128 r0 = _mm_loadu_ps(samples + 2 * static_cast<std::size_t>(index[j + 1]));
    __m128 l1 = _mm_loadu_ps(samples + 2 * static_cast<std::size_t>(index[j + 2]));
    __m128 r1 = _mm_loadu_ps(samples + 2 * static_cast<std::size_t>(index[j + 3]));
    _MM_TRANSPOSE4_PS(l0, r0, l1, r1);
    const __m128 f = _mm_loadu_ps(fraction + j);
    const __m128 l = _mm_mul_ps(_mm_add_ps(l0, _mm_mul_ps(_mm_sub_ps(l1, l0), f)), g);
    const __m128 r = _mm_mul_ps(_mm_add_ps(r0, _mm_mul_ps(_mm_sub_ps(r1, r0), f)), g);
    _mm_storeu_ps(out_left + j, _mm_add_ps(_mm_loadu_ps(out_left + j), l));
    _mm_storeu_ps(out_right + j, _mm_add_ps(_mm_loadu_ps(out_right + j), r));
  }
  return j;
}
#endif

// Frames [from, to) of the run, where every frame's position p lies in [0, last), in loops
// without tests per frame: the positions (double arithmetic that vectorises), then the
// interpolation (four float frames at a time where SSE2 is there; else over copies of each frame's
// source window, which vectorises). `Index` is wide enough for every position of the clip.
template <class Index, class Sample>
void add_run_rt(float* left, float* right, const Sample* samples, const ClipClock& clock, float gain, int from,
                int to) noexcept {
  constexpr bool scaled = std::is_integral_v<Sample>;
  const float scale = scaled ? 1.0f / 32768.0f : 1.0f;
  Index index[run_frames];
  float fraction[run_frames];
  Window<Sample> windows[run_frames];
  for (int s = from; s < to; s += run_frames) {
    const int n = std::min(run_frames, to - s);
    for (int j = 0; j < n; ++j) {
      const double p = clock.position(clock.time(s + j));
      const auto i = static_cast<Index>(p);
      index[j] = i;
      fraction[j] = static_cast<float>(p - static_cast<double>(i));
    }
    float* out_left = left + s;
    float* out_right = right + s;
    int done = 0;
#if defined(__SSE2__)
    if constexpr (!scaled) done = interpolate_fours_rt(out_left, out_right, samples, index, fraction, gain, n);
#endif
    for (int j = done; j < n; ++j)
      std::memcpy(&windows[j], samples + 2 * static_cast<std::size_t>(index[j]), sizeof(Window<Sample>));
    for (int j = done; j < n; ++j) {
      const Window<Sample>& w = windows[j];
      // A float sample times 1 is itself, so only 16-bit samples pay for the scale.
      const float l0 = scaled ? static_cast<float>(w.l0) * scale : static_cast<float>(w.l0);
      const float r0 = scaled ? static_cast<float>(w.r0) * scale : static_cast<float>(w.r0);
      const float l1 = scaled ? static_cast<float>(w.l1) * scale : static_cast<float>(w.l1);
      const float r1 = scaled ? static_cast<float>(w.r1) * scale : static_cast<float>(w.r1);
      const float f = fraction[j];
      out_left[j] += (l0 + (l1 - l0) * f) * gain;
      out_right[j] += (r0 + (r1 - r0) * f) * gain;
    }
  }
}

}  // namespace

void add_clip_rt(std::span<float> left, std::span<float> right, const ClipPlay& clip, double start,
                 std::span<const double> offsets) noexcept {
  const auto frames = static_cast<int>(std::min({left.size(), right.size(), offsets.size(), Strip::block_frames}));
  std::visit(
      [&](const auto& samples) noexcept {
        const ClipClock clock{start, offsets.data(), clip.start, clip.offset,
                              static_cast<double>(clip.audio->sample_rate)};
        // i + 1 must be a frame the storage holds, so p must stay below the last frame's index.
        const std::size_t stored = std::min(clip.audio->frames, samples.size() / 2);
        const double last = static_cast<double>(stored) - 1.0;
        // Times and positions never decrease with k, so each bound holds from some frame on (or up
        // to some frame), and the frames that sound are one run found by two searches.
        const int from = first_where(frames, [&](int k) {
          const double t = clock.time(k);
          return clip.start <= t && clock.position(t) >= 0.0;
        });
        const int to = first_where(frames, [&](int k) {
          const double t = clock.time(k);
          return !(t < clip.end && clock.position(t) < last);
        });
        if (from >= to) return;
        // Positions below 2^31 convert to 32-bit indexes, which vectorise.
        if (stored <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
          add_run_rt<std::int32_t>(left.data(), right.data(), samples.data(), clock, clip.gain, from, to);
        else
          add_run_rt<std::size_t>(left.data(), right.data(), samples.data(), clock, clip.gain, from, to);
      },
      clip.audio->samples);
}

}  // namespace native_engine::project

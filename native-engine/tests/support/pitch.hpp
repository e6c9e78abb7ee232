// The pitch of a recorded tone, for tests that hear what an output played.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

namespace test_support {

// The frequency of a tone in `samples` (one channel at `rate`): the median period between rising zero
// crossings, so that a buffer the listener missed on a busy machine moves it by nothing; 0 without
// two crossings.
inline double frequency_of(const std::vector<float>& samples, double rate) {
  std::vector<double> periods;
  std::optional<double> previous;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    if (!(samples[i - 1] < 0 && samples[i] >= 0)) continue;
    const double at = static_cast<double>(i - 1) + samples[i - 1] / (samples[i - 1] - samples[i]);
    if (previous) periods.push_back(at - *previous);
    previous = at;
  }
  if (periods.empty()) return 0;
  const auto middle = periods.begin() + static_cast<std::ptrdiff_t>(periods.size() / 2);
  std::nth_element(periods.begin(), middle, periods.end());
  return rate / *middle;
}

// The fundamental of a tone rich in overtones (whose zero crossings `frequency_of` cannot count),
// between `lowest` and `highest` Hz: the first lag whose autocorrelation comes within a tenth of the
// best, refined between its neighbours; 0 for silence.
inline double fundamental_of(const std::vector<float>& samples, double rate, double lowest = 50, double highest = 2000) {
  const auto shortest = static_cast<std::size_t>(rate / highest), longest = static_cast<std::size_t>(rate / lowest);
  if (samples.size() < 2 * longest + 2) return 0;
  const std::size_t span = samples.size() - longest - 1;
  std::vector<double> r(longest + 2, 0.0);
  for (std::size_t lag = shortest; lag <= longest + 1; ++lag)
    for (std::size_t i = 0; i < span; ++i) r[lag] += static_cast<double>(samples[i]) * samples[i + lag];
  const double best = *std::max_element(r.begin() + static_cast<std::ptrdiff_t>(shortest), r.end());
  if (best <= 0) return 0;
  for (std::size_t lag = shortest + 1; lag <= longest; ++lag) {
    if (r[lag] < 0.9 * best || r[lag] < r[lag - 1] || r[lag] < r[lag + 1]) continue;
    const double bend = r[lag - 1] - 2 * r[lag] + r[lag + 1];
    const double shift = bend == 0 ? 0 : 0.5 * (r[lag - 1] - r[lag + 1]) / bend;
    return rate / (static_cast<double>(lag) + shift);
  }
  return 0;
}

}  // namespace test_support

/*
 * Passes output levels from a recording side to a reading side over shared peak cells and a ring
 * of mono samples. `record` raises the peaks and feeds the ring; `look` takes and resets the
 * peaks, then drains the ring into a window of recent samples. `meter` joins both ends.
 */
#include "meter.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace native_engine::meter {
namespace {

constexpr std::size_t ring_capacity = 8192;
constexpr std::size_t window_size = 2048;

// Raises a float cell to at least `value`; the bit patterns of non-negative floats order like
// the floats themselves.
void raise(std::atomic<std::uint32_t>& cell, float value) noexcept {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  auto seen = cell.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen`, so a concurrent reset or higher peak is compared afresh.
  while (seen < bits && !cell.compare_exchange_weak(seen, bits, std::memory_order_relaxed)) {
  }
}

// Clearing the sign also meets `raise`'s need for non-negative values.
float magnitude(float sample) noexcept { return std::isnan(sample) ? 0.0f : std::fabs(sample); }

}  // namespace

MeterTap::MeterTap(std::shared_ptr<PeakCells> peaks, RingProducer<float> ring)
    : peaks_(std::move(peaks)), ring_(std::move(ring)) {}

void MeterTap::record(std::span<const float> out, std::size_t channels) noexcept {
  // A step of zero would never end the loop below.
  const std::size_t c = std::max<std::size_t>(channels, 1);
  float peak_left = 0, peak_right = 0;
  // An incomplete last frame is skipped: five samples in two channels give two frames.
  for (std::size_t frame = 0; frame + c <= out.size(); frame += c) {
    const float left = out[frame];
    const float right = c >= 2 ? out[frame + 1] : left;
    ring_.try_push((left + right) * 0.5f);
    peak_left = std::max(peak_left, magnitude(left));
    peak_right = std::max(peak_right, magnitude(right));
  }
  raise(peaks_->left, peak_left);
  raise(peaks_->right, peak_right);
}

OutputMeter::OutputMeter(std::shared_ptr<PeakCells> peaks, RingConsumer<float> ring)
    : peaks_(std::move(peaks)), ring_(std::move(ring)), window_(window_size, 0.0f) {}

Levels OutputMeter::look(std::uint32_t, std::size_t bins) {
  Levels levels;
  // Zero bits are 0.0f, so each call reports the peak since the previous one.
  levels.peak_left = std::bit_cast<float>(peaks_->left.exchange(0));
  levels.peak_right = std::bit_cast<float>(peaks_->right.exchange(0));
  levels.bands.assign(bins, 0.0f);
  // Held while the ring drains, so concurrent calls append their samples in turn.
  auto window = window_.lock();
  if (!window) return levels;
  if (auto ring = ring_.lock()) {
    std::vector<float> taken;
    while (auto sample = (*ring)->try_pop()) taken.push_back(*sample);
    const std::size_t n = std::min(taken.size(), window_size);
    auto& samples = **window;
    // With 500 new samples, the newest 1548 old ones move to the front; with 2048 nothing shifts
    // and the copy overwrites everything.
    std::shift_left(samples.begin(), samples.end(), static_cast<std::ptrdiff_t>(n));
    std::copy(taken.end() - static_cast<std::ptrdiff_t>(n), taken.end(), samples.end() - static_cast<std::ptrdiff_t>(n));
  }
  return levels;
}

std::pair<MeterTap, std::shared_ptr<OutputMeter>> meter() {
  auto peaks = std::make_shared<PeakCells>();
  auto [producer, consumer] = make_ring<float>(ring_capacity);
  return {MeterTap(peaks, std::move(producer)), std::make_shared<OutputMeter>(peaks, std::move(consumer))};
}

}  // namespace native_engine::meter

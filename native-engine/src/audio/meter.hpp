// meter: the output meter. The render callback owns the writing side, `MeterTap`, which keeps the
// peak of each output channel and a mono copy of the output; the desktop shell's tray thread reads
// the other side, `OutputMeter`, through `look` (peaks since the last look and a coarse spectrum).
//
// Threads: `MeterTap::record` on the audio thread (lock-free, no allocation); `OutputMeter::look`
// on the shell's thread. The pair lives for the program's life.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/guarded.hpp"
#include "base/spsc_ring.hpp"

namespace native_engine::meter {

// Both channel peaks as the bits of 32-bit floats, left then right; shared by the two sides.
struct PeakCells {
  std::atomic<std::uint32_t> left{0};
  std::atomic<std::uint32_t> right{0};
};

struct Levels {
  std::vector<float> bands;  // one per requested bin, each 0..1
  float peak_left = 0;
  float peak_right = 0;
};

class MeterTap {
public:
  MeterTap(std::shared_ptr<PeakCells> peaks, RingProducer<float> ring);
  // Audio thread: takes one finished interleaved output buffer. Never waits or allocates.
  void record(std::span<const float> out, std::size_t channels) noexcept;

private:
  std::shared_ptr<PeakCells> peaks_;
  RingProducer<float> ring_;  // mono samples; a full ring drops them
};

class OutputMeter {
public:
  OutputMeter(std::shared_ptr<PeakCells> peaks, RingConsumer<float> ring);
  // Shell thread: the peaks since the previous look (reset to 0) and `bins` band values.
  Levels look(std::uint32_t rate, std::size_t bins);

private:
  std::shared_ptr<PeakCells> peaks_;
  Guarded<RingConsumer<float>> ring_;
  Guarded<std::vector<float>> window_;  // the newest 2048 mono samples, oldest first
};

// The writing side for the render callback and the shared reading side.
std::pair<MeterTap, std::shared_ptr<OutputMeter>> meter();

// `bins` values 0..1 over logarithmically spaced bands from 40 Hz to min(rate / 2, 16 kHz): each the
// loudest transform bin of the band on a -90..0 dB scale, from a Hann-windowed transform of all of
// `samples`. Any thread but the audio thread; allocates and plans a transform.
std::vector<float> spectrum(std::span<const float> samples, std::uint32_t rate, std::size_t bins);

}  // namespace native_engine::meter

// frame_ring: the frames between the engine's output thread and PipeWire's process callback. The
// output thread writes what it rendered; the process callback reads what the graph asks for each
// cycle, and says how much it asked so the writer knows how far ahead to stay. Interleaved 32-bit
// float frames, one writer and one reader, lock-free.
//
// Threads: `write` and `room` on the output thread, `read_rt` on PipeWire's data thread. Sized once
// at construction (control side); nothing after that allocates.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace native_engine::pipewire {

class FrameRing {
 public:
  // Room for `capacity` frames of `channels` samples.
  FrameRing(std::uint32_t capacity, std::uint32_t channels)
      : capacity_(std::max<std::uint32_t>(capacity, 1)), channels_(std::max<std::uint32_t>(channels, 1)),
        samples_(std::size_t{capacity_} * channels_, 0.0f) {}

  std::uint32_t capacity() const noexcept { return capacity_; }
  std::uint32_t channels() const noexcept { return channels_; }

  // Frames written and not yet read. Either thread.
  std::uint32_t queued() const noexcept {
    return static_cast<std::uint32_t>(written_.load(std::memory_order_acquire) - read_.load(std::memory_order_acquire));
  }

  // Output thread: appends the whole frames of `frames` that fit; how many frames went in.
  std::uint32_t write(std::span<const float> frames) noexcept {
    const std::uint64_t end = written_.load(std::memory_order_relaxed);
    const std::uint32_t free = capacity_ - static_cast<std::uint32_t>(end - read_.load(std::memory_order_acquire));
    const auto count = std::min<std::uint32_t>(free, static_cast<std::uint32_t>(frames.size() / channels_));
    copy(end, count, [&](std::size_t at, std::size_t from, std::size_t samples) {
      std::memcpy(samples_.data() + at, frames.data() + from, samples * sizeof(float));
    });
    written_.store(end + count, std::memory_order_release);
    return count;
  }

  // Data thread: fills `out` (whole frames) with the oldest frames, silence for what is missing;
  // how many frames came from the ring. Records how much the graph asked.
  std::uint32_t read_rt(std::span<float> out) noexcept {
    const auto asked = static_cast<std::uint32_t>(out.size() / channels_);
    asked_.store(asked, std::memory_order_relaxed);
    const std::uint64_t start = read_.load(std::memory_order_relaxed);
    const auto available = static_cast<std::uint32_t>(written_.load(std::memory_order_acquire) - start);
    const std::uint32_t count = std::min(asked, available);
    copy(start, count, [&](std::size_t at, std::size_t to, std::size_t samples) {
      std::memcpy(out.data() + to, samples_.data() + at, samples * sizeof(float));
    });
    std::fill(out.begin() + std::size_t{count} * channels_, out.end(), 0.0f);
    read_.store(start + count, std::memory_order_release);
    return count;
  }

  // Frames the writer should add now so that the next cycle finds at least `period` frames, or
  // what the graph asked last when that is more; never past the capacity.
  std::uint32_t room(std::uint32_t period) const noexcept {
    const std::uint32_t target = std::min(std::max(period, asked_.load(std::memory_order_relaxed)), capacity_);
    const std::uint32_t have = queued();
    return target > have ? target - have : 0;
  }

 private:
  // Calls `part(ring sample, span sample, samples)` for the one or two pieces of `count` frames
  // starting at frame `from` of the stream.
  template <class Part>
  void copy(std::uint64_t from, std::uint32_t count, Part part) noexcept {
    if (count == 0) return;
    const std::size_t at = static_cast<std::size_t>(from % capacity_);
    const std::size_t first = std::min<std::size_t>(count, capacity_ - at);
    part(at * channels_, 0, first * channels_);
    if (count > first) part(0, first * channels_, (count - first) * channels_);
  }

  const std::uint32_t capacity_;
  const std::uint32_t channels_;
  std::vector<float> samples_;
  std::atomic<std::uint64_t> written_{0};  // frames ever written; the writer's
  std::atomic<std::uint64_t> read_{0};     // frames ever read; the reader's
  std::atomic<std::uint32_t> asked_{0};    // frames the graph asked for in its last cycle
};

}  // namespace native_engine::pipewire

/*
 * Lays out one block of samples for all channels of a plug-in side and moves the lane's stereo
 * audio into and out of its main port. The constructor turns the channel counts into a flat
 * pointer list and a starting index per port; the `_rt` calls only index into these. The limits
 * are applied by `check_layouts` alone, so it has to run before buffers are built from a layout.
 */
#include "plugins/port_buffers.hpp"

#include <algorithm>
#include <numeric>

#include "base/text.hpp"

namespace native_engine::plugins {

namespace {

// The port limit is tested first because it bounds the sum. Two ports of 128 channels pass; one
// channel more fails.
bool fits(const PortLayout& side) {
  if (side.channels.size() > max_ports) return false;
  std::size_t total = 0;
  for (std::uint32_t count : side.channels) total += count;  // at most 256 × 2^32: no overflow in 64 bits
  return total <= max_channels;
}

}  // namespace

std::expected<void, std::string> check_layouts(const PortLayout& inputs, const PortLayout& outputs,
                                               std::string_view plugin) {
  if (fits(inputs) && fits(outputs)) return {};
  return std::unexpected(text::fill("{} declares more audio ports or channels than this host gives", plugin));
}

PortBuffers::PortBuffers(const PortLayout& layout) : channels_(layout.channels), main_(layout.main) {
  // A main index past the last port counts as no main port, so later code can index with it
  // unchecked.
  if (main_ && *main_ >= channels_.size()) main_.reset();
  const std::size_t total = std::accumulate(channels_.begin(), channels_.end(), std::size_t{0});
  // Sized once, before any pointer into it is taken: a later resize would leave the pointers
  // dangling.
  samples_.assign(total * max_block_frames, 0.0f);
  pointers_.reserve(total + 1);
  // The pointer count doubles as the running channel number: counts {2, 1} give first_ {0, 2} and
  // sample offsets 0, 4096 and 8192.
  for (std::uint32_t count : channels_) {
    first_.push_back(pointers_.size());
    for (std::uint32_t channel = 0; channel < count; ++channel)
      pointers_.push_back(samples_.data() + pointers_.size() * max_block_frames);
  }
  pointers_.push_back(nullptr);
}

// Audio thread.
void PortBuffers::silence_rt(std::size_t frames) noexcept {
  frames = std::min(frames, max_block_frames);
  // The bound stops before the closing null entry.
  for (std::size_t channel = 0; channel + 1 < pointers_.size(); ++channel) std::fill_n(pointers_[channel], frames, 0.0f);
}

// Audio thread.
void PortBuffers::feed_rt(std::span<const float> left, std::span<const float> right) noexcept {
  const std::size_t frames = std::min({left.size(), right.size(), max_block_frames});
  // Must precede the copy: it clears the channels that the copy below does not reach.
  silence_rt(frames);
  if (!main_ || channels_[*main_] == 0) return;
  float* const* into = pointers_.data() + first_[*main_];
  if (channels_[*main_] == 1) {
    for (std::size_t i = 0; i < frames; ++i) into[0][i] = 0.5f * (left[i] + right[i]);
    return;
  }
  std::copy_n(left.data(), frames, into[0]);
  std::copy_n(right.data(), frames, into[1]);
}

// Audio thread.
bool PortBuffers::take_main_rt(std::span<float> left, std::span<float> right) const noexcept {
  if (!main_ || channels_[*main_] == 0) return false;
  const std::size_t frames = std::min({left.size(), right.size(), max_block_frames});
  const float* const* from = pointers_.data() + first_[*main_];
  std::copy_n(from[0], frames, left.data());
  std::copy_n(from[channels_[*main_] == 1 ? 0 : 1], frames, right.data());
  return true;
}

}  // namespace native_engine::plugins

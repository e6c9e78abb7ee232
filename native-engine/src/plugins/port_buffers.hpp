// port_buffers: the audio buffers of every port that one side of a plug-in declares (a VST 3 audio
// bus, a CLAP audio port), each with the plug-in's own channel count, and how the lane's stereo
// block reaches them. Only the main port carries the lane: the main input gets left and right (the
// mean of both on a mono port, silence on channels past the second), every other input is silent,
// and the main output comes back to the lane (one channel to both sides, the first two otherwise).
// A plug-in call therefore never gets fewer buffers or channels than the plug-in declared.
//
// Threads: built on the control side (it allocates every channel's 4096 frames); the `_rt` calls
// run on the audio thread and neither allocate nor lock. The channel pointers stay put for the
// object's life, so the format hosts hand them to the plug-in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace native_engine::plugins {

// The most frames one plug-in call processes.
inline constexpr std::size_t max_block_frames = 4096;
// The most ports, and the most channels of all ports together, that one side may declare: beyond
// them a plug-in is refused at load instead of being given fewer buffers than it asks for.
inline constexpr std::size_t max_ports = 256;
inline constexpr std::size_t max_channels = 256;

// The ports of one side, in the plug-in's order: each one's channel count, and which carries the lane.
struct PortLayout {
  std::vector<std::uint32_t> channels;
  std::optional<std::size_t> main;
  bool operator==(const PortLayout&) const = default;
};

// "{plug-in} declares more audio ports or channels than this host gives" when either side passes
// the limits above.
std::expected<void, std::string> check_layouts(const PortLayout& inputs, const PortLayout& outputs,
                                               std::string_view plugin);

class PortBuffers {
public:
  explicit PortBuffers(const PortLayout& layout);
  PortBuffers(const PortBuffers&) = delete;
  PortBuffers& operator=(const PortBuffers&) = delete;

  std::size_t ports() const noexcept { return channels_.size(); }
  std::uint32_t channels(std::size_t port) const noexcept { return channels_[port]; }
  // The port's list of channel pointers, never null (also for a port of no channels).
  float** channel_list(std::size_t port) noexcept { return pointers_.data() + first_[port]; }

  // Inputs: every channel silent for `frames`; the lane's block is not given to the plug-in.
  void silence_rt(std::size_t frames) noexcept;
  // Inputs: every channel silent, then the main port carries the block (at most 4096 frames).
  void feed_rt(std::span<const float> left, std::span<const float> right) noexcept;
  // Outputs: the main port into the block; false, with the block unchanged, when there is no main
  // port or it has no channels.
  bool take_main_rt(std::span<float> left, std::span<float> right) const noexcept;

private:
  std::vector<std::uint32_t> channels_;
  std::vector<std::size_t> first_;  // index of each port's first channel pointer
  std::optional<std::size_t> main_;
  std::vector<float> samples_;      // every channel's 4096 frames, one run after the other
  std::vector<float*> pointers_;    // one per channel, and a last null that no port owns
};

}  // namespace native_engine::plugins

// EngineInfo: what the open output is, as every output back end describes it when it opens (the
// device layer and the engine's own back ends). The audio host alone writes the shared copy.
//
// Threads: a plain record; the shared copy lives behind its own lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace native_engine::audio {

// What the open output is; written by the host after each successful open, empty before.
struct EngineInfo {
  std::string device;
  std::vector<std::string> devices;
  std::string driver;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> buffer_range;
  std::uint32_t sample_rate = 0;
  std::uint32_t frames = 0;
  bool operator==(const EngineInfo&) const = default;
};

}  // namespace native_engine::audio

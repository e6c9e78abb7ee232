// The first device a device layer lists that captures sound, none when it lists none.
#pragma once

#include <optional>

#include "device/audio_device.hpp"

namespace test_support {

inline std::optional<native_engine::audio::LayerDevice> first_input(native_engine::audio::DeviceLayer& layer) {
  auto listed = layer.devices();
  if (!listed) return std::nullopt;
  for (const auto& device : *listed)
    if (device.supports_input) return device;
  return std::nullopt;
}

}  // namespace test_support

// The capture devices as the device layer lists them.
#include "device/audio_device.hpp"
#include "input/input.hpp"

namespace native_engine::input {

std::vector<std::string> capture_names(const std::vector<audio::LayerDevice>& listed) {
  std::vector<std::string> names;
  for (const auto& device : listed)
    if (device.supports_input) names.push_back(device.name);
  return names;
}

std::vector<std::string> input_device_names() {
  auto listed = audio::rt_device_layer()->devices();
  if (!listed) return {};
  return capture_names(*listed);
}

}  // namespace native_engine::input

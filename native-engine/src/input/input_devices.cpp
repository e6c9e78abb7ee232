// The capture devices as the capture layer lists them (the sound server's own sources first).
#include "device/audio_device.hpp"
#include "device/backends/capture_layer.hpp"
#include "input/input.hpp"

namespace native_engine::input {

std::vector<std::string> capture_names(const std::vector<audio::LayerDevice>& listed) {
  std::vector<std::string> names;
  for (const auto& device : listed)
    if (device.supports_input) names.push_back(device.name);
  return names;
}

std::vector<std::string> input_device_names() {
  auto listed = wasapi_low::platform_capture_layer(audio::rt_device_layer())->devices();
  if (!listed) return {};
  return capture_names(*listed);
}

}  // namespace native_engine::input

#include "device/backends/capture_layer.hpp"

#ifndef ORVALUNE_PIPEWIRE
namespace native_engine::wasapi_low {

// Without PipeWire at build time, capture opens through the classic device layer.
std::shared_ptr<audio::DeviceLayer> platform_capture_layer(std::shared_ptr<audio::DeviceLayer> classic) {
  return classic;
}

}  // namespace native_engine::wasapi_low
#endif

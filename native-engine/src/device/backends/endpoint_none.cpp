#include "device/backends/endpoint.hpp"

#ifndef ORVALUNE_PIPEWIRE
namespace native_engine::wasapi_low {

// Without PipeWire at build time this platform has no endpoint API of the kind the own back ends drive: outputs open through the
// device layer. A platform that has one returns its system here.
std::shared_ptr<AudioSystem> platform_audio_system() {
  return nullptr;
}

}  // namespace native_engine::wasapi_low
#endif

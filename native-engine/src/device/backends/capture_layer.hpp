// capture_layer: the device layer the audio input opens through. On a platform whose sound server
// the engine speaks to itself (PipeWire here), capture goes to that server's own sources while it
// answers; otherwise, and for everything but capture, to the classic layer it is given.
//
// Threads: the layer made is used by one thread at a time (the audio host thread, or whoever
// lists the inputs with a layer of its own); it may wait for the server, never on an audio thread.
#pragma once

#include <memory>

#include "device/audio_device.hpp"

namespace native_engine::wasapi_low {

// A capture layer over `classic`; `classic` itself where the platform has no server of its own.
std::shared_ptr<audio::DeviceLayer> platform_capture_layer(std::shared_ptr<audio::DeviceLayer> classic);

}  // namespace native_engine::wasapi_low

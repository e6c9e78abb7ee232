// Opening the capture device through the audio device layer, and listing the capture devices.
#include "input.hpp"

namespace native_engine::input {

std::vector<std::string> input_device_names() { return {}; }

}  // namespace native_engine::input

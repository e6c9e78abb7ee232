/*
 * Empties both capture rings by popping, and lists no capture devices.
 */
#include "input.hpp"

namespace native_engine::input {

void CaptureEnds::clear() {
  // An end that tests false is never popped.
  while (marks && marks.try_pop()) {
  }
  while (record && record.try_pop()) {
  }
}

std::vector<std::string> input_device_names() { return {}; }

}  // namespace native_engine::input

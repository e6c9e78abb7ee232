/*
 * Turns input lines into flag changes on a detached thread; the input must stay open while work
 * should go on, since its end cancels.
 */
#include "control.hpp"

#include <thread>

#include "base/text.hpp"

namespace orvalune_ml {

void follow_control_lines(InputLines& input, ControlFlags& flags) {
  for (;;) {
    auto line = input.next();
    if (!line || !*line) break;
    const auto command = native_engine::text::trim(**line);
    if (command == "cancel") break;
    if (command == "pause") flags.pause.store(true, std::memory_order_relaxed);
    else if (command == "resume") flags.pause.store(false, std::memory_order_relaxed);
  }
  flags.cancel.store(true, std::memory_order_relaxed);
}

void start_control_thread(InputLines input, ControlFlags& flags) {
  // The thread owns the reader and its buffered lines, but only refers to the flags.
  std::thread([input = std::move(input), &flags]() mutable { follow_control_lines(input, flags); }).detach();
}

}  // namespace orvalune_ml

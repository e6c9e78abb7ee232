// control: the pause and cancel flags, and the thread that sets them from the control lines
// ("pause", "resume", "cancel") that follow the job line on standard input.
//
// Threads: the control thread sets the flags, the main thread reads them; each flag is read and
// written on its own, nothing else passes through them, so relaxed order is enough.
#pragma once

#include <atomic>

#include "input_lines.hpp"

namespace orvalune_ml {

struct ControlFlags {
  std::atomic<bool> pause{false};
  std::atomic<bool> cancel{false};
};

// Reads lines until the input ends, a read fails or a line is "cancel", then sets the cancel
// flag. Each line is compared without its surrounding white space, exactly: "pause" sets the pause
// flag, "resume" clears it, anything else is ignored.
void follow_control_lines(InputLines& input, ControlFlags& flags);

// Starts `follow_control_lines` on a thread of its own, not joined: it may still wait for input
// when the tool ends. The flags must live until the process ends.
void start_control_thread(InputLines input, ControlFlags& flags);

}  // namespace orvalune_ml

// orderly_end: how the program ends. The engine's threads share no orderly stop with the process
// and are cut off where they are, except inside a libjack call: a JACK client cut off there leaves
// the lock of libjack's metadata database held, and every JACK client of the user waits on it for
// good. So the end waits for such a call first, whether the program quits, cannot start, or is
// told to end by a signal (a logout's SIGTERM, a terminal's SIGINT or SIGHUP).
#pragma once

namespace orvalune_app {

// Makes SIGTERM, SIGINT and SIGHUP end the process by that signal as before, once a libjack call
// in progress is over. Call once, from main, before the engine starts.
void end_on_signals();

// Ends the process with `code`, once a libjack call in progress is over.
[[noreturn]] void end_process(int code);

}  // namespace orvalune_app

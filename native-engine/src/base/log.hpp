// Log lines: one line each, beginning with a bracketed area ("[server] ..."). Information goes to
// standard output, failures to standard error. Parts of a line are joined by " · " and a
// consequence follows " — "; callers build the text, these functions only place it, with its
// control characters escaped ("\n", "\x1b"), so one call is always one line.
//
// Threads: any; each line is written with one call so lines of different threads do not mix.
// Allocates; never call from the audio thread.
#pragma once

#include <string_view>

namespace native_engine::log {

void info(std::string_view area, std::string_view text);
void failure(std::string_view area, std::string_view text);

}  // namespace native_engine::log

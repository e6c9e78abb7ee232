// status: the tool's status lines on standard output, one compact JSON object per line with its
// keys in ascending byte order, numbers as the shortest text that reads back to the same double
// (whole numbers keep ".0"), strings as UTF-8.
//
// Threads: any, though only the main thread writes; each line is written and flushed whole under
// one lock. A failed write is ignored: the run goes on when the reader has gone.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace orvalune_ml::status {

// A double as the status lines write it: 0.0, 1.0, 0.3333333432674408, 1e-7.
std::string number(double value);

std::string loading();
std::string separating(float progress);
std::string writing(float progress);
std::string done(double seconds, const std::map<std::string, std::string>& stems);
std::string error(std::string_view text);

// Writes the line and "\n" to standard output, unbuffered, before any other line.
void say(const std::string& line) noexcept;

}  // namespace orvalune_ml::status

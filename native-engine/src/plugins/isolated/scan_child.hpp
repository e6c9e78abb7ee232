// scan_child: one plug-in bundle scanned in a child process, and the same program acting as that
// child. Loading a plug-in library to read its classes can crash or hang; in a child that costs
// only the child. The child is the engine's own program started as
// "--scan-bundle" {format} {bundle path}; it prints its list of `PluginInfo` as one JSON line.
//
// Threads: `scan_in_child` runs on the scanning thread, blocks up to a little over 30 s and starts
// one short-lived thread that reads the child's output. `run_scan_child_if_asked` runs first thing
// on the program's main thread.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/plugins.hpp"

namespace native_engine::plugins::isolated {

// How long a scan child may take before it is killed.
inline constexpr std::chrono::seconds scan_time_limit{30};

// Runs the scanner (ORVALUNE_ENGINE_SCANNER, else this program) for one bundle and reads its
// answer; the failure text otherwise ("it crashed the scanner (exit code: 1)", "it did not answer
// within 30 s", "the scanner said nothing", ...). A child is killed only on the time limit.
std::expected<std::vector<PluginInfo>, std::string> scan_in_child(std::string_view format,
                                                                   const std::filesystem::path& bundle);

// When the command line is exactly the program, "--scan-bundle", a format and a bundle path:
// scans that bundle, prints the answer line and ends the process with exit code 0. Otherwise
// returns at once and changes nothing.
void run_scan_child_if_asked(int argc, const char* const* argv);

// The answer in a scanner's output: the last non-empty line beginning with "[", read as a list of
// `PluginInfo`. "the scanner said nothing" or "the scanner's answer was unreadable: {}" otherwise.
std::expected<std::vector<PluginInfo>, std::string> read_scanner_answer(std::string_view output);

}  // namespace native_engine::plugins::isolated

// bundle_scans: the one-bundle scan of each plug-in format, the work that a scan child does (or
// the main thread, when bundles are scanned in process): the VST 3 or the CLAP host's own bundle scan.
//
// Threads: the scan child's main thread, or the desktop program's main thread. May load plug-in
// libraries, which can crash or hang: that is why it normally runs in a child.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "plugins/plugins.hpp"

namespace native_engine::plugins::isolated {

// The classes in the bundle for "vst3" or "clap"; an empty list for any other format and for a
// bundle that cannot be read.
std::vector<PluginInfo> scan_one_bundle(std::string_view format, const std::filesystem::path& bundle);

}  // namespace native_engine::plugins::isolated

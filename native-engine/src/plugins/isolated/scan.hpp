// isolated scan: the classes of one plug-in bundle, found by a scan child and remembered in the
// scan cache until the bundle changes; a bundle whose scan failed is left out until it changes.
// The VST 3 and CLAP discoveries call it once for every bundle they find.
//
// Threads: the scanning thread (the start-up scan, a page's rescan, the main thread). Blocks up to
// a little over 30 s for each bundle that is not in the cache; scans of several bundles may run
// side by side, each with its own child.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "plugins/plugins.hpp"

namespace native_engine::plugins::isolated {

// True when ORVALUNE_ENGINE_SCAN_IN_PROCESS is exactly "1": bundles are then scanned on the main
// thread, without children and without the cache.
bool in_process();

// The classes in the bundle ("vst3" or "clap"); empty after any failure, which is written to
// standard error and kept in the cache.
std::vector<PluginInfo> scan(std::string_view format, const std::filesystem::path& bundle);

}  // namespace native_engine::plugins::isolated

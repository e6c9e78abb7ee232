// bundle_scanner: how the format discoveries read the classes of each bundle they find. The engine
// installs the isolated scan (a scan child per bundle, with the scan cache) when it starts; until
// one is installed, as in a host's own tests, a bundle is read in this process on the main thread.
//
// Threads: any. The slot is an atomic pointer: installing and reading never block.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "plugins/plugins.hpp"

namespace native_engine::plugins {

// Reads one bundle of a format ("vst3" or "clap"); never fails (an empty list).
using BundleScanner = std::vector<PluginInfo> (*)(std::string_view format,
                                                  const std::filesystem::path& bundle);
// A format's own reading of one bundle inside this process.
using InProcessScan = std::vector<PluginInfo> (*)(const std::filesystem::path& bundle);

// Installs the scanner for the life of the process; a later call replaces it.
void set_bundle_scanner(BundleScanner scanner) noexcept;

// The bundle's classes through the installed scanner, or through `in_process` on the main thread
// (an empty list when the main thread drops the job) while none is installed. Blocks for the scan.
std::vector<PluginInfo> scan_found_bundle(std::string_view format, const std::filesystem::path& bundle,
                                          InProcessScan in_process);

}  // namespace native_engine::plugins

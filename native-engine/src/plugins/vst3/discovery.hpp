// vst3 discovery: finds the installed VST 3 bundles, lists the audio classes of each with their
// plug-in ids, and registers every class it lists so that it can be loaded by its id.
//
// Threads: any; each call blocks while it loads libraries or waits for a bundle's scan, and takes
// the registry lock briefly per class. Allocates.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include "plugins/plugins.hpp"

namespace native_engine::plugins::vst3 {

// The classes of one bundle, in class-index order: those of the category "Audio Module Class",
// each registered under its id. Empty after any failure, which goes to standard error as
// "[plugins] {}" with the module's error text.
std::vector<PluginInfo> scan_bundle(const std::filesystem::path& bundle);

// The folders searched, in order: $HOME/.vst3 (only when HOME is set to valid text),
// /usr/local/lib/vst3, /usr/lib/vst3.
std::vector<std::filesystem::path> search_folders();

// How one bundle's classes are found: in the engine, or through a scan child with its cache.
using BundleScan = std::function<std::vector<PluginInfo>(const std::filesystem::path& bundle)>;

// The classes of every bundle in the folders and their subfolders (`find_bundles`): each folder
// or regular file whose extension is exactly "vst3", in the order the system lists them. Every
// class whose id reads is registered for its bundle; every class is listed.
std::vector<PluginInfo> scan_folders(const std::vector<std::filesystem::path>& folders, const BundleScan& scan_one);

// The engine's list of VST 3 classes: `scan_folders` over `search_folders`, each bundle read by the
// installed bundle scanner (bundle_scanner.hpp), else by `scan_bundle` on the main thread.
std::vector<PluginInfo> scan();

}  // namespace native_engine::plugins::vst3

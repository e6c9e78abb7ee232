// clap registry: which bundle offers which CLAP plug-in id, and the libraries loaded so far. The
// process keeps one `Registry` behind one lock; it never shrinks, and a library once registered
// stays loaded (its entry's `deinit` is never called) for the rest of the process.
//
// Threads: main thread (discovery, loading) or the scan child; every operation takes the registry
// lock and may block on it, allocates, and loads plug-in code.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/guarded.hpp"
#include "plugins/clap/clap_abi.hpp"
#include "plugins/plugins.hpp"

namespace native_engine::plugins::clap {

// One loaded bundle, shared by the registry and every instance made from it; never unloaded.
struct Library {
  void* handle = nullptr;
  const abi::clap_plugin_factory* factory = nullptr;
};

struct Registry {
  std::map<std::string, std::filesystem::path> paths;                 // CLAP id -> bundle
  std::map<std::filesystem::path, std::shared_ptr<const Library>> libraries;  // bundle -> library
};

// The process-wide registry, made on first use.
Guarded<Registry>& registry();

// The bundle's library, loading and registering it on first use; or why it cannot be loaded.
std::expected<std::shared_ptr<const Library>, std::string> load_library(const std::filesystem::path& bundle);

// The plug-in classes one bundle offers; loads it into this process. A bundle that fails to load
// gives an empty list and a "[plugins] ..." line on standard error.
std::vector<PluginInfo> scan_bundle(const std::filesystem::path& bundle);

// The folders searched for bundles, in order: each of CLAP_PATH (split at ":"), $HOME/.clap,
// /usr/lib/clap.
std::vector<std::filesystem::path> search_folders();

// Every CLAP class in the search folders and their subfolders (`find_bundles`), in folder and
// listing order, duplicates kept; registers
// each id with its bundle (a later bundle wins). Each bundle is read by the installed bundle
// scanner (bundle_scanner.hpp), else by `scan_bundle` on the main thread.
std::vector<PluginInfo> scan();

// Whether one of the descriptor's features is exactly "instrument"; a null list has none.
bool declares_instrument(const abi::clap_plugin_descriptor* descriptor);

// The bundle registered for a CLAP id; none when unknown, when the bundle was removed from disk
// (and its library is not loaded) or when the lock is broken.
std::optional<std::filesystem::path> registered_bundle(const std::string& clap_id);

}  // namespace native_engine::plugins::clap

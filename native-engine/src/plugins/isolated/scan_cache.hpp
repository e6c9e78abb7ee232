// scan_cache: what each plug-in bundle answered when it was last scanned in a child, or how that
// scan failed, kept in the file "plugin-scan.json" until the bundle changes. One cache per
// process behind one lock, read from the file on first use and written whole after every child
// scan.
//
// Threads: any; `cache()` hands out the lock. Reading and saving touch the file and allocate.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.hpp"
#include "plugins/plugins.hpp"

namespace native_engine::plugins::isolated {

struct CacheEntry {
  std::uint64_t modified = 0;                     // the bundle's time (`modified`) at the scan
  std::optional<std::vector<PluginInfo>> plugins;  // none when the scan failed
  std::optional<std::string> error;               // the failure text; none after a success
  bool operator==(const CacheEntry&) const = default;
};

struct Cache {
  std::map<std::string, CacheEntry> entries;  // by `cache_key`; added or replaced, never removed
  bool operator==(const Cache&) const = default;
};

// "{format}|{bundle path}".
std::string cache_key(std::string_view format, const std::filesystem::path& bundle);

// The later of the bundle path's modification time and that of its "Contents/Info.plist", in whole
// seconds since 1970; a time that cannot be read or lies before 1970 counts as 0.
std::uint64_t modified(const std::filesystem::path& bundle);

// The file named by ORVALUNE_ENGINE_SCAN_CACHE, else "orvalune-native-engine/plugin-scan.json" in
// the local data folder; none when neither is known.
std::optional<std::filesystem::path> cache_path();

// The process's cache, read from `cache_path()` on first use (an empty cache when the file is
// missing, unreadable or not a valid cache). The lock is left broken by a holder that failed.
Guarded<Cache>& cache();

// Writes the whole cache over the file (making its folder); does nothing without a path and
// ignores a failed write, which leaves the cache in memory only. Call with the lock held.
void save_cache(const Cache& cache);

// The file's text: {"entries": {key: {"modified", "plugins", "error"}}}, pretty-printed.
std::string cache_text(const Cache& cache);
// Reads a cache file's text. "entries" and each entry's "modified" are required; "plugins" and
// "error" may be missing or null; other keys are skipped. The reader's text when it is not a cache.
std::expected<Cache, std::string> read_cache(std::string_view text);

}  // namespace native_engine::plugins::isolated

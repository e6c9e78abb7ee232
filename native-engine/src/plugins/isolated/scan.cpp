#include "plugins/isolated/scan.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include "base/log.hpp"
#include "plugins/isolated/bundle_scans.hpp"
#include "plugins/isolated/scan_cache.hpp"
#include "plugins/isolated/scan_child.hpp"
#include "plugins/main_thread.hpp"
#include "base/text.hpp"

namespace native_engine::plugins::isolated {
namespace {

// What the cache says of the bundle at this time: its classes, an empty list for a bundle that
// failed before (with the "skipped" line), or none when it must be scanned.
std::optional<std::vector<PluginInfo>> cached(const std::string& key, std::uint64_t time,
                                              const std::filesystem::path& bundle) {
  auto held = cache().lock();
  if (!held) return std::nullopt;  // a broken cache is neither read nor written
  const auto found = (*held)->entries.find(key);
  if (found == (*held)->entries.end() || found->second.modified != time) return std::nullopt;
  if (found->second.plugins) return *found->second.plugins;
  log::failure("plugins", text::fill("skipped {} (it failed before: {})", bundle.string(),
                                     found->second.error.value_or("unknown")));
  return std::vector<PluginInfo>{};
}

void remember(const std::string& key, CacheEntry entry) {
  auto held = cache().lock();
  if (!held) return;
  (*held)->entries[key] = std::move(entry);
  save_cache(**held);
}

}  // namespace

bool in_process() {
  const char* value = std::getenv("ORVALUNE_ENGINE_SCAN_IN_PROCESS");
  return value && std::string_view(value) == "1";
}

std::vector<PluginInfo> scan(std::string_view format, const std::filesystem::path& bundle) {
  if (in_process()) return on_main([&] { return scan_one_bundle(format, bundle); }).value_or(std::vector<PluginInfo>{});

  const std::string key = cache_key(format, bundle);
  const std::uint64_t time = modified(bundle);
  if (auto known = cached(key, time, bundle)) return std::move(*known);

  auto found = scan_in_child(format, bundle);
  if (!found) {
    log::failure("plugins", text::fill("{}: {} — left out until it changes", bundle.string(), found.error()));
    remember(key, {.modified = time, .plugins = std::nullopt, .error = found.error()});
    return {};
  }
  remember(key, {.modified = time, .plugins = *found, .error = std::nullopt});
  return std::move(*found);
}

}  // namespace native_engine::plugins::isolated

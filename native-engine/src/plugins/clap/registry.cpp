/*
 * Finds CLAP bundles on disk, opens each library at most once while it stays registered, and
 * answers which bundle holds a given plug-in id. A scan lists each bundle's plug-ins through its
 * factory and records id to path; a later load looks the path up and asks for the library, which
 * comes from the registry when already open. Both maps sit behind one lock, so a lookup waits
 * while another thread opens a library. An id has no path here until a scan has met it.
 */
#include "plugins/clap/registry.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <string_view>
#include <system_error>

#include "base/log.hpp"
#include "plugins/clap/host.hpp"
#include "plugins/bundle_scanner.hpp"
#include "plugins/bundle_search.hpp"
#include "base/text.hpp"

namespace native_engine::plugins::clap {

namespace fs = std::filesystem;

namespace {

// The file to load: the path itself, or the first file of a bundle folder's "Contents/MacOS".
std::expected<fs::path, std::string> library_file(const fs::path& bundle) {
  std::error_code ec;
  // A path that is not a directory, or cannot be examined, is returned unchanged, so a missing
  // bundle fails in the later checks.
  if (!fs::is_directory(bundle, ec)) return bundle;
  const auto no_library = std::unexpected(text::fill("{} holds no library", bundle.string()));
  fs::directory_iterator entries(bundle / "Contents" / "MacOS", ec);
  if (ec) return no_library;
  for (const auto& entry : entries) {
    std::error_code kind_error;
    // Directory order is unspecified, so with several files here the one chosen depends on the
    // file system.
    if (entry.is_regular_file(kind_error)) return entry.path();
  }
  return no_library;
}

// Unloads a library that did not make it into the registry. Once its entry's `init` answered true
// the entry is told to end first: a plug-in library may have started threads or taken resources
// there that unloading alone would strand.
void unload(void* handle, const abi::clap_plugin_entry* entry_to_end) {
  if (entry_to_end != nullptr && entry_to_end->deinit != nullptr) entry_to_end->deinit();
  ::dlclose(handle);
}

// Each failure after `dlopen` must unload the handle, since nothing else holds it until the
// `Library` is made.
std::expected<std::shared_ptr<const Library>, std::string> open_library(const fs::path& bundle) {
  auto file = library_file(bundle);
  if (!file) return std::unexpected(file.error());
  if (auto loadable = check_library_file(*file, bundle); !loadable) return std::unexpected(loadable.error());
  ::dlerror();
  // RTLD_NOW makes unresolved functions fail here instead of at a first call during playback;
  // RTLD_LOCAL keeps one plug-in's symbols from satisfying another's.
  void* handle = ::dlopen(file->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(text::fill("Could not load {}: {}", bundle.string(), why ? why : "unknown error"));
  }
  const auto* entry = static_cast<const abi::clap_plugin_entry*>(::dlsym(handle, "clap_entry"));
  if (entry == nullptr) {
    unload(handle, nullptr);
    return std::unexpected(text::fill("{} is not a CLAP plugin", bundle.string()));
  }
  const std::string path_text = bundle.string();
  // `c_str()` would end at an embedded NUL and hand `init` a shorter path.
  if (path_text.find('\0') != std::string::npos) {
    unload(handle, nullptr);
    return std::unexpected(std::string("A bad plugin path"));
  }
  if (entry->init == nullptr) {
    unload(handle, nullptr);
    return std::unexpected(std::string("No init"));
  }
  if (!entry->init(path_text.c_str())) {
    unload(handle, nullptr);
    return std::unexpected(text::fill("{} would not start", path_text));
  }
  if (entry->get_factory == nullptr) {
    // `init` has answered true by now, so the entry is passed along to get its `deinit`.
    unload(handle, entry);
    return std::unexpected(std::string("No factory"));
  }
  const auto* factory = static_cast<const abi::clap_plugin_factory*>(entry->get_factory(abi::plugin_factory_id));
  if (factory == nullptr) {
    unload(handle, entry);
    return std::unexpected(text::fill("{} offers no plugins", path_text));
  }
  return std::make_shared<const Library>(Library{handle, factory});
}

}  // namespace

// The feature list ends at a null pointer and the match is exact; a missing descriptor or list
// answers false, which callers treat as an effect.
bool declares_instrument(const abi::clap_plugin_descriptor* descriptor) {
  if (descriptor == nullptr || descriptor->features == nullptr) return false;
  for (auto feature = descriptor->features; *feature != nullptr; ++feature)
    if (std::string_view(*feature) == "instrument") return true;
  return false;
}

Guarded<Registry>& registry() {
  static Guarded<Registry> instance;
  return instance;
}

std::expected<std::shared_ptr<const Library>, std::string> load_library(const fs::path& bundle) {
  // Held from the lookup through the insertion, so two threads cannot both open the same bundle.
  // The library's own `init` runs under this lock.
  auto held = registry().lock();
  if (!held) return std::unexpected(std::string("The plugin registry is not available"));
  if (auto known = (*held)->libraries.find(bundle); known != (*held)->libraries.end()) return known->second;
  auto library = open_library(bundle);
  // Failures are not remembered: the next request tries the bundle again.
  if (library) (*held)->libraries.emplace(bundle, *library);
  return library;
}

std::vector<PluginInfo> scan_bundle(const fs::path& bundle) {
  auto library = load_library(bundle);
  if (!library) {
    log::failure("plugins", library.error());
    return {};
  }
  const auto* factory = (*library)->factory;
  std::vector<PluginInfo> found;
  if (factory->get_plugin_count == nullptr) return found;
  const std::uint32_t count = factory->get_plugin_count(factory);
  for (std::uint32_t index = 0; index < count; ++index) {
    if (factory->get_plugin_descriptor == nullptr) continue;
    const auto* descriptor = factory->get_plugin_descriptor(factory, index);
    // A missing descriptor skips that index only; the bundle's other plug-ins are still listed.
    if (descriptor == nullptr) continue;
    found.push_back(PluginInfo{"clap:" + text(descriptor->id), text(descriptor->name), text(descriptor->vendor),
                               declares_instrument(descriptor) ? "instrument" : "effect", "clap"});
  }
  return found;
}

std::vector<fs::path> search_folders() {
  std::vector<fs::path> folders;
  if (const char* list = std::getenv("CLAP_PATH")) {
    std::string_view rest = list;
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      const auto folder = rest.substr(0, colon);
      if (!folder.empty()) folders.emplace_back(folder);
      // Without this stop, `npos + 1` wraps to 0, nothing is removed and the loop never ends.
      // "/a::/b" gives "/a", skips the empty piece, then ends here after "/b".
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // An empty HOME would turn this into a ".clap" relative to the working directory.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') folders.push_back(fs::path(home) / ".clap");
  folders.emplace_back("/usr/lib/clap");
  return folders;
}

std::vector<PluginInfo> scan() {
  std::vector<PluginInfo> all;
  for (const auto& bundle : find_bundles(search_folders(), ".clap")) {
    for (auto& info : scan_found_bundle("clap", bundle, &scan_bundle)) {
      if (std::string_view(info.id).starts_with("clap:")) {
        // Dropping the five characters of "clap:" leaves the bare id that `registered_bundle` is
        // asked for. When two bundles offer the same id, the later one takes the path, though both
        // stay in the returned list.
        if (auto held = registry().lock()) (*held)->paths[info.id.substr(5)] = bundle;
      }
      all.push_back(std::move(info));
    }
  }
  return all;
}

std::optional<fs::path> registered_bundle(const std::string& clap_id) {
  auto held = registry().lock();
  if (!held) return std::nullopt;
  auto found = (*held)->paths.find(clap_id);
  if (found == (*held)->paths.end()) return std::nullopt;
  // A bundle removed since the scan counts as unknown, unless its library is loaded already.
  std::error_code ignored;
  // A failed existence check also counts as removed, and `ClapPlugin::load` then scans again.
  if (!(*held)->libraries.contains(found->second) && !fs::exists(found->second, ignored)) return std::nullopt;
  return found->second;
}

}  // namespace native_engine::plugins::clap

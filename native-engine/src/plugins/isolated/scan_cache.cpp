/*
 * Keeps scan results in memory and mirrors them to a JSON file. The first call to `cache()` parses
 * that file; later lookups use the map, and a save turns the whole map back into text and replaces
 * the file. Reading is all or nothing: one malformed entry rejects the text, and the process then
 * starts with an empty cache and scans its bundles again.
 */
#include "plugins/isolated/scan_cache.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <span>

#include "base/text.hpp"
#include "base/paths.hpp"
#include "wire/plugin_records.hpp"
#include "base/text.hpp"
#include "wire/wire.hpp"
#include "wire/pretty.hpp"

namespace native_engine::plugins::isolated {
namespace {

// "modified" read as an unsigned 64-bit integer: the record reader finds its rule by the type.
struct Seconds {
  std::uint64_t value = 0;
};

// A value of any other kind is an error that fails the whole cache read, not just this field.
wire::Status read_value(wire::Value value, Seconds& out, const wire::Context& context) {
  if (value.kind() != wire::Kind::unsigned_integer)
    return std::unexpected(wire::invalid_type(value, "u64", context));
  out.value = value.unsigned_integer();
  return {};
}

struct EntryFields {
  Seconds modified;
  std::optional<std::vector<PluginInfo>> plugins;
  std::optional<std::string> error;
};

constexpr auto entry_shape = wire::record<EntryFields>("struct CacheEntry",
                                                       wire::required<&EntryFields::modified>("modified"),
                                                       wire::optional<&EntryFields::plugins>("plugins"),
                                                       wire::optional<&EntryFields::error>("error"));

wire::Status read_value(wire::Value value, EntryFields& out, const wire::Context& context) {
  return wire::read_record(value, out, entry_shape, context);
}

// Seconds since 1970 of one path's modification time; 0 when unknown or earlier.
std::uint64_t seconds_of(const std::filesystem::path& path) {
  struct stat status {};
  // A negative time cast to unsigned would become huge (-1 gives 18446744073709551615) and win the
  // comparison in `modified`, hence the 0.
  if (::stat(path.c_str(), &status) != 0 || status.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(status.st_mtim.tv_sec);
}

Cache load_cache() {
  auto path = cache_path();
  if (!path) return {};
  auto bytes = paths::read_whole(*path);
  if (!bytes) return {};
  auto read = read_cache({reinterpret_cast<const char*>(bytes->data()), bytes->size()});
  return read ? std::move(*read) : Cache{};
}

}  // namespace

std::string cache_key(std::string_view format, const std::filesystem::path& bundle) {
  return text::fill("{}|{}", format, bundle.string());
}

std::uint64_t modified(const std::filesystem::path& bundle) {
  // A folder's own time need not change when a file deeper inside is rewritten, so the property
  // list is checked too: folder 100 and list 250 give 250. Without that file its time is 0 and the
  // bundle path's time decides.
  return std::max(seconds_of(bundle), seconds_of(bundle / "Contents" / "Info.plist"));
}

std::optional<std::filesystem::path> cache_path() {
  if (auto named = text::env_text("ORVALUNE_ENGINE_SCAN_CACHE")) return std::filesystem::path(*named);
  if (auto data = paths::data_folder()) return *data / "orvalune-native-engine" / "plugin-scan.json";
  return std::nullopt;
}

Guarded<Cache>& cache() {
  // The static's initialiser runs once even when threads race here, so later changes to the file
  // by another process are not seen, and the next save overwrites them.
  static Guarded<Cache> CACHE(load_cache());
  return CACHE;
}

void save_cache(const Cache& cache) {
  auto path = cache_path();
  if (!path) return;
  const std::string text = cache_text(cache);
  // A failed write keeps the cache in memory only; the next save tries again.
  (void)paths::replace_file(*path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

std::string cache_text(const Cache& cache) {
  wire::Writer out(256);
  out.begin_object().key("entries").begin_object();
  for (const auto& [key, entry] : cache.entries) {
    out.key(key).begin_object().member("modified", entry.modified).key("plugins");
    if (entry.plugins) {
      out.begin_array();
      for (const auto& info : *entry.plugins) write(out, info);
      out.end_array();
    } else {
      // Null marks a failed scan, while an empty array is a successful scan that found no classes;
      // the two must stay distinct when read back.
      out.null();
    }
    out.member("error", entry.error).end_object();
  }
  out.end_object().end_object();
  return wire::pretty(out.text());
}

std::expected<Cache, std::string> read_cache(std::string_view text) {
  auto document = wire::parse(text);
  if (!document) return std::unexpected(std::move(document).error());
  const wire::Value root = document->root();
  if (root.kind() != wire::Kind::object) return std::unexpected(wire::invalid_type(root, "struct Cache", {}));
  std::optional<wire::Value> entries;
  for (const auto& member : root.members()) {
    if (member.key != "entries") continue;
    // A second "entries" is refused rather than merged, unlike a repeated bundle key inside it.
    if (entries) return std::unexpected(std::string("duplicate field `entries`"));
    entries = member.value;
  }
  if (!entries) return std::unexpected(std::string("missing field `entries`"));
  if (entries->kind() != wire::Kind::object) return std::unexpected(wire::invalid_type(*entries, "a map", {}));
  Cache cache;
  for (const auto& [key, value] : entries->members()) {
    auto fields = wire::read<EntryFields>(value);
    if (!fields) return std::unexpected(std::move(fields).error());
    // A key given twice keeps its later entry.
    cache.entries[std::string(key)] = {fields->modified.value, std::move(fields->plugins), std::move(fields->error)};
  }
  return cache;
}

}  // namespace native_engine::plugins::isolated

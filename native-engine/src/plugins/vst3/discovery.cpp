/*
 * Turns bundles on disk into plug-in records and registry entries. `scan` passes the search
 * folders to `scan_folders`, which hands each bundle to a callback that may end up in
 * `scan_bundle`; there the module is loaded and `describe` is asked about each class index. Both
 * `scan_bundle` and `scan_folders` register what they find, so a class can be loaded by its id
 * even when its bundle was read in another process.
 */
#include "plugins/vst3/discovery.hpp"

#include <cstdlib>
#include <cstring>

#include "base/log.hpp"
#include "plugins/bundle_scanner.hpp"
#include "plugins/bundle_search.hpp"
#include "plugins/vst3/module.hpp"
#include "plugins/vst3/texts.hpp"
#include "base/text.hpp"

namespace native_engine::plugins::vst3 {

namespace {

bool is_instrument(const PluginInfo& info) { return info.kind == "instrument"; }

// One class of the factory as a record, or none when it is not an audio class.
std::optional<PluginInfo> describe(abi::IPluginFactory* factory, abi::IPluginFactory2* factory2,
                                   std::int32_t index, abi::Tuid& cid) {
  abi::PClassInfo info{};
  if (factory->vtbl->getClassInfo(factory, index, &info) != abi::kResultOk) return std::nullopt;
  // A factory also lists classes such as edit controllers. They drop out here, before `cid` is
  // written.
  if (text8(info.category) != abi::kVstAudioEffectClass) return std::nullopt;
  std::string vendor;
  bool instrument = false;
  abi::PClassInfo2 info2{};
  // Without the second factory interface, or when this call fails, the class still gets a record,
  // with an empty vendor and the kind "effect".
  if (factory2 && factory2->vtbl->getClassInfo2(factory2, index, &info2) == abi::kResultOk) {
    vendor = text8(info2.vendor);
    // A substring test, as the field can hold several categories: "Instrument|Synth" gives an
    // instrument, "Fx|Reverb" an effect.
    instrument = text8(info2.subCategories).find("Instrument") != std::string::npos;
  }
  std::memcpy(cid.data(), info.cid, cid.size());
  return PluginInfo{plugin_id(cid), text8(info.name), vendor, instrument ? "instrument" : "effect", "vst3"};
}

}  // namespace

std::vector<PluginInfo> scan_bundle(const std::filesystem::path& bundle) {
  auto module = load_module(bundle);
  if (!module) {
    log::failure("plugins", module.error());
    return {};
  }
  auto* factory = (*module)->factory();
  // Declared after `module`, so this reference is released before the module is let go.
  auto factory2 = query<abi::IPluginFactory2>(factory, abi::kIPluginFactory2Iid);
  std::vector<PluginInfo> found;
  const auto count = factory->vtbl->countClasses(factory);
  for (std::int32_t index = 0; index < count; ++index) {
    abi::Tuid cid{};
    auto info = describe(factory, factory2.get(), index, cid);
    if (!info) continue;
    // Must come before the move below, which takes the id out of the record.
    register_class(info->id, ClassEntry{bundle, cid, is_instrument(*info)});
    found.push_back(std::move(*info));
  }
  return found;
}

std::vector<std::filesystem::path> search_folders() {
  std::vector<std::filesystem::path> folders;
  if (const char* home = std::getenv("HOME"); home && *home && text::is_valid_utf8(home))
    folders.push_back(std::filesystem::path(home) / ".vst3");
  folders.emplace_back("/usr/local/lib/vst3");
  folders.emplace_back("/usr/lib/vst3");
  return folders;
}

std::vector<PluginInfo> scan_folders(const std::vector<std::filesystem::path>& folders, const BundleScan& scan_one) {
  std::vector<PluginInfo> found;
  for (const auto& bundle : find_bundles(folders, ".vst3")) {
    for (auto& info : scan_one(bundle)) {
      // A scan child registers classes only in its own process, so this process needs its own
      // entry, made before the record is moved.
      if (auto cid = read_plugin_id(info.id)) register_class(info.id, ClassEntry{bundle, *cid, is_instrument(info)});
      found.push_back(std::move(info));
    }
  }
  return found;
}

std::vector<PluginInfo> scan() {
  return scan_folders(search_folders(), [](const std::filesystem::path& bundle) {
    return scan_found_bundle("vst3", bundle, &scan_bundle);
  });
}

}  // namespace native_engine::plugins::vst3

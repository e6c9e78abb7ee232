#include "plugins/isolated/bundle_scans.hpp"

namespace native_engine::plugins::isolated {

std::vector<PluginInfo> scan_one_bundle(std::string_view, const std::filesystem::path&) {
  // Neither host is connected yet: "vst3" will answer with the VST 3 host's bundle scan and
  // "clap" with the CLAP host's. Until then no bundle holds a class this engine can load.
  return {};
}

}  // namespace native_engine::plugins::isolated

/*
 * Picks the format's own bundle scan by exact, case-sensitive name, so "VST3" gives an empty list
 * without touching the bundle.
 */
#include "plugins/isolated/bundle_scans.hpp"

#include "plugins/clap/registry.hpp"
#include "plugins/vst3/discovery.hpp"

namespace native_engine::plugins::isolated {

std::vector<PluginInfo> scan_one_bundle(std::string_view format, const std::filesystem::path& bundle) {
  if (format == "vst3") return vst3::scan_bundle(bundle);
  if (format == "clap") return clap::scan_bundle(bundle);
  return {};
}

}  // namespace native_engine::plugins::isolated

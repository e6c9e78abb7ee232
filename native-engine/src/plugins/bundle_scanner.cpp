#include "plugins/bundle_scanner.hpp"

#include <atomic>

namespace native_engine::plugins {
namespace {

// A plain function pointer: nothing to keep alive, so readers need no lock.
std::atomic<BundleScanner> SCANNER{nullptr};

}  // namespace

void set_bundle_scanner(BundleScanner scanner) noexcept {
  SCANNER.store(scanner, std::memory_order_release);
}

std::vector<PluginInfo> scan_found_bundle(std::string_view format, const std::filesystem::path& bundle,
                                          InProcessScan in_process) {
  if (const BundleScanner scanner = SCANNER.load(std::memory_order_acquire)) return scanner(format, bundle);
  return on_main([&] { return in_process(bundle); }).value_or(std::vector<PluginInfo>{});
}

}  // namespace native_engine::plugins

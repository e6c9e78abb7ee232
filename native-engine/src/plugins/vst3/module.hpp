// vst3 modules: the process-wide registry of VST 3 classes and loaded bundles. A bundle's library
// is loaded once for the life of the process: `load_module` opens it, calls its ModuleEntry once,
// takes its plug-in factory, hands a factory that asks for one (IPluginFactory3) a host context
// that also offers the run loop, and keeps the `Module` in the registry, which never lets it go. A
// library that gives no factory is unloaded again, after ModuleExit when ModuleEntry succeeded.
//
// Threads: any. The registry's one lock serialises every access; `load_module` holds it while the
// library loads and its entry points run, so two loads never overlap. A thread that fails while
// holding it leaves it broken: loads then fail, registrations are skipped, lookups find nothing.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.hpp"
#include "plugins/vst3/host_application.hpp"
#include "plugins/vst3/unknown.hpp"

namespace native_engine::plugins::vst3 {

// One loaded bundle, shared by the registry and every plug-in instance made from it.
class Module {
public:
  Module(void* library, Ref<abi::IPluginFactory> factory, Ref<HostApplication> context)
      : library_(library), factory_(std::move(factory)), context_(std::move(context)) {}
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  abi::IPluginFactory* factory() const noexcept { return factory_.get(); }
  void* library() const noexcept { return library_; }

private:
  void* library_;  // stays loaded: a registered module is never unloaded
  Ref<abi::IPluginFactory> factory_;
  Ref<HostApplication> context_;  // the factory's host context; its run-loop registrations stay with it
};

// Where a registered class lives.
struct ClassEntry {
  std::filesystem::path bundle;
  abi::Tuid cid{};
  bool instrument = false;
};

struct Registry {
  std::map<std::string, ClassEntry> ids;                      // plug-in id → class
  std::map<std::string, std::shared_ptr<Module>> modules;     // bundle path as given → module
};

// The process-wide registry, made empty on first use and kept until the process ends (no
// destructor runs at exit, so no module is unloaded behind a plug-in's back).
Guarded<Registry>& registry();

// Records the class under its id, replacing an earlier entry; skipped when the lock is broken.
void register_class(const std::string& id, ClassEntry entry);

// The loaded module of the bundle (a folder, or a library file named directly); loads it on first
// use. Blocks on the registry lock and on the library's entry points. Errors: "The plugin registry
// is not available", "{} holds no library", "Could not load {}: {}", "{} is not a VST3 plugin",
// "{} offers no plugins".
std::expected<std::shared_ptr<Module>, std::string> load_module(const std::filesystem::path& bundle);

// The class name of a registered id, loading its module when needed; none when the id is not
// registered, the module does not load or no class has the registered class ID.
std::optional<std::string> scan_name(std::string_view id);

}  // namespace native_engine::plugins::vst3

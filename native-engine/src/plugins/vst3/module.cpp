/*
 * Finds and loads plug-in libraries and keeps them in a registry beside the classes that were
 * registered from them. load_module holds the registry lock while open_module finds the library,
 * checks it, loads it, runs its entry function and takes its factory, in that order. A library
 * that loads but yields no factory is closed again through unload. scan_name copies a class entry
 * under the lock and releases it before it calls load_module, which takes the same lock.
 */
#include "plugins/vst3/module.hpp"

#include <dlfcn.h>

#include <cstring>
#include <system_error>

#include "plugins/bundle_search.hpp"
#include "plugins/vst3/texts.hpp"
#include "base/text.hpp"

namespace native_engine::plugins::vst3 {

namespace {

// The bundle's library: the path itself when it is a file, else the first file of its
// platform folder, in the order the system lists them.
std::optional<std::filesystem::path> library_of(const std::filesystem::path& bundle) {
  // With an error code, a path that is missing or cannot be read gives false or an error instead
  // of an exception.
  std::error_code error;
  if (std::filesystem::is_regular_file(bundle, error)) return bundle;
  std::filesystem::directory_iterator entries(bundle / "Contents" / "x86_64-linux", error);
  if (error) return std::nullopt;
  for (const auto& entry : entries) {
    // A separate error code keeps one unreadable entry from ending the search; it is just passed
    // over.
    std::error_code ignored;
    if (entry.is_regular_file(ignored)) return entry.path();
  }
  return std::nullopt;
}

// Unloads a library that gave no factory; ModuleExit first when its ModuleEntry succeeded, so the
// plug-in can undo what its entry did before its code goes away.
void unload(void* library, bool entered) {
  if (entered)
    if (auto exit = reinterpret_cast<abi::ModuleExitFn>(::dlsym(library, "ModuleExit"))) exit();
  ::dlclose(library);
}

std::expected<std::shared_ptr<Module>, std::string> open_module(const std::filesystem::path& bundle) {
  const auto shown = bundle.string();
  const auto file = library_of(bundle);
  if (!file) return std::unexpected(text::fill("{} holds no library", shown));
  // The check has to come before dlopen, because loading a library already runs its initializers.
  if (auto loadable = check_library_file(*file, bundle); !loadable) return std::unexpected(loadable.error());

  // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a later call;
  // RTLD_LOCAL keeps the symbols of different plug-ins apart.
  void* library = ::dlopen(file->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    // The text is fetched before any other dl call could replace it, and it may be null.
    const char* why = ::dlerror();
    return std::unexpected(text::fill("Could not load {}: {}", shown, why ? why : "unknown error"));
  }

  bool entered = false;
  // A missing ModuleEntry, or one that answers false, does not stop the load. It only means that
  // unload will not call ModuleExit. The entry has to run before the factory is asked for.
  if (auto entry = reinterpret_cast<abi::ModuleEntryFn>(::dlsym(library, "ModuleEntry"))) entered = entry(library);

  auto get_factory = reinterpret_cast<abi::GetPluginFactoryFn>(::dlsym(library, "GetPluginFactory"));
  if (!get_factory) {
    unload(library, entered);
    return std::unexpected(text::fill("{} is not a VST3 plugin", shown));
  }
  // The factory arrives with a reference already counted for the caller, so it is adopted without
  // adding another.
  auto factory = Ref<abi::IPluginFactory>::adopt(get_factory());
  if (!factory) {
    unload(library, entered);
    return std::unexpected(text::fill("{} offers no plugins", shown));
  }
  auto context = HostApplication::make();
  // Older factories lack this interface and are used without a host context. The Module keeps the
  // context for as long as it keeps the factory.
  if (auto third = query<abi::IPluginFactory3>(factory.get(), abi::kIPluginFactory3Iid))
    third->vtbl->setHostContext(third.get(), context->context());  // its answer changes nothing
  return std::make_shared<Module>(library, std::move(factory), std::move(context));
}

}  // namespace

Guarded<Registry>& registry() {
  // Never destroyed: modules stay loaded to the end of the process, past static destructors.
  static auto* registry = new Guarded<Registry>();
  return *registry;
}

void register_class(const std::string& id, ClassEntry entry) {
  if (auto locked = registry().lock()) (*locked)->ids[id] = std::move(entry);
}

std::expected<std::shared_ptr<Module>, std::string> load_module(const std::filesystem::path& bundle) {
  auto locked = registry().lock();
  if (!locked) return std::unexpected(std::string("The plugin registry is not available"));
  auto& modules = (*locked)->modules;
  if (auto found = modules.find(bundle.string()); found != modules.end()) return found->second;
  auto module = open_module(bundle);
  // Only a success is stored, so a bundle that failed is opened afresh on the next call.
  if (module) modules.emplace(bundle.string(), *module);
  return module;
}

std::optional<std::string> scan_name(std::string_view id) {
  ClassEntry entry;
  {
    // The entry is copied out because the lock ends with this block; load_module below needs the
    // same lock, and the map entry may be replaced once it is free.
    auto locked = registry().lock();
    if (!locked) return std::nullopt;
    auto found = (*locked)->ids.find(std::string(id));
    if (found == (*locked)->ids.end()) return std::nullopt;
    entry = found->second;
  }
  auto module = load_module(entry.bundle);
  if (!module) return std::nullopt;
  auto* factory = (*module)->factory();
  const auto count = factory->vtbl->countClasses(factory);
  for (std::int32_t index = 0; index < count; ++index) {
    abi::PClassInfo info{};
    if (factory->vtbl->getClassInfo(factory, index, &info) != abi::kResultOk) continue;
    // The class ID is raw bytes that may include zeros, so it is compared over its full size and
    // not as a string.
    if (std::memcmp(info.cid, entry.cid.data(), entry.cid.size()) == 0) return text8(info.name);
  }
  return std::nullopt;
}

}  // namespace native_engine::plugins::vst3

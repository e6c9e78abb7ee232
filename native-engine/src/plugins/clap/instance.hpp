// clap instance: the control side of one loaded CLAP plug-in (`PluginControl`): its parameter
// list, parameter changes queued for the audio side, saved state, and the editor embedded in a
// window of the desktop shell. It owns the plug-in's host record and keeps its library.
//
// Threads: shared by reference count across threads. Parameter lists and state calls run on the
// main thread through `on_main`; the editor calls are made on the main thread by their caller;
// `set_param` runs on any thread: elsewhere a short lock around one ring push, on the rendering
// thread a try-lock that drops the change when another writer holds it.
// The plug-in is torn down on the main thread when the last reference goes (`make_instance`).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/guarded.hpp"
#include "plugins/clap/clap_abi.hpp"
#include "plugins/clap/host.hpp"
#include "plugins/clap/registry.hpp"
#include "plugins/param_changes.hpp"
#include "plugins/plugins.hpp"

namespace native_engine::plugins::clap {

class Instance final : public PluginControl {
public:
  // Takes a created, initialised and activated plug-in; main thread.
  Instance(std::unique_ptr<Host> host, std::shared_ptr<const Library> library, const abi::clap_plugin* plugin,
           std::shared_ptr<ParamChangeWriter> param_changes);
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  // Tears the plug-in down: an open editor is destroyed, then `deactivate` and `destroy`. Main thread.
  ~Instance() override;

  std::vector<ParamInfo> params() override;
  void set_param(std::uint32_t id, float value) override;
  void set_param_rt(std::uint32_t id, float value) noexcept override;
  std::optional<std::vector<std::uint8_t>> state() override;
  std::expected<void, std::string> set_state(std::span<const std::uint8_t> bytes) override;
  // `window` is the X11 id of the parent window. Main thread. Once shown, the editor's window is
  // sent XEmbed's embedded notice and the plug-in's descriptors and timers run once; the size is
  // the editor's after that, at least 200 by 100.
  std::optional<Size> embed_view(void* window) override;
  void release_view() override;

  // The bodies that run on the main thread.
  std::vector<ParamInfo> params_main();
  std::optional<std::vector<std::uint8_t>> state_main();
  std::expected<void, std::string> set_state_main(std::span<const std::uint8_t> bytes);

  const abi::clap_plugin* plugin() const noexcept { return plugin_; }

private:
  // The plug-in's extension of that id, or null.
  template <class Extension>
  const Extension* extension(const char* id) const {
    if (plugin_->get_extension == nullptr) return nullptr;
    return static_cast<const Extension*>(plugin_->get_extension(plugin_, id));
  }

  std::unique_ptr<Host> host_;
  std::shared_ptr<const Library> library_;
  const abi::clap_plugin* plugin_;
  const std::shared_ptr<ParamChangeWriter> param_changes_;  // any thread pushes
  Guarded<bool> editor_open_{false};                   // whether a "clap.gui" editor is created
};

// A shared instance whose last release runs the teardown on the main thread. When the main thread
// drops that job (the program is quitting) the plug-in is left as it is, with its host record.
std::shared_ptr<Instance> make_instance(std::unique_ptr<Host> host, std::shared_ptr<const Library> library,
                                        const abi::clap_plugin* plugin,
                                        std::shared_ptr<ParamChangeWriter> param_changes);

}  // namespace native_engine::plugins::clap

// A page's plug-in requests: the scan, parameter lists and changes, states and editor windows of
// the plug-ins that the current player uses.
#include "base/base64.hpp"
#include "plugins/formats/formats.hpp"
#include "server/server.hpp"
#include "base/text.hpp"

namespace native_engine::server {

Handled Shared::scan_plugins() {
  // The scan finishes before the list's lock is taken, so nobody waits on the list meanwhile.
  auto found = plugins::scan();
  if (auto list = plugins.lock()) **list = std::move(found);
  pages.changed();
  return {};
}

Handled Shared::plugin_params(std::string key) {
  auto control = project.plugin_control(key);
  if (!control) return {control.error(), false};
  auto params = (*control)->params();
  // Gives up this request's share before the outbox lock is taken: if a rebuild has replaced the
  // player meanwhile, it may be the last one and the teardown runs here.
  control->reset();
  pages.notify({protocol::ServerMessage::PluginParams{std::move(key), std::move(params)}});
  return {};
}

// Goes straight to the running plug-in: the stored document and the state cache stay as they were.
Handled Shared::set_plugin_param(std::string key, std::uint32_t id, float value) {
  auto control = project.plugin_control(key);
  if (!control) return {control.error(), false};
  (*control)->set_param(id, value);
  return {};
}

Handled Shared::plugin_state(std::string key) {
  auto control = project.plugin_control(key);
  if (!control) return {control.error(), false};
  auto state = (*control)->state();
  control->reset();
  if (!state) return {"The plugin has no state to give", false};
  auto encoded = base64::encode(*state);
  // A later setMix that brings back this same text matches here, so `restore_plugin_state` does
  // not set it again.
  if (auto cache = project.plugin_states.lock()) (**cache)[key] = encoded;
  pages.notify({protocol::ServerMessage::PluginState{std::move(key), std::move(encoded)}});
  return {};
}

Handled Shared::open_plugin_window(std::string key, std::string title) {
  auto control = project.plugin_control(key);
  if (!control) return {control.error(), false};
  std::optional<WindowOpener> opener;
  {
    auto installed = window_opener.lock();
    if (!installed) return {"The engine is not running", false};
    // Copied out so that the opener runs with the lock released.
    opener = **installed;
  }
  if (!opener) return {"Plugin windows open in the Orvalune app", false};
  (*opener)(std::move(*control), std::move(title));
  return {};
}

}  // namespace native_engine::server

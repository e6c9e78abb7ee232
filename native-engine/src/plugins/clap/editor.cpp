// The editor of a CLAP plug-in through "clap.gui", embedded in an X11 window of the desktop shell.
// The host is the embedding side of XEmbed: once the editor is shown it is told it is embedded,
// and what the plug-in registered with the event loop runs once.
#include "plugins/clap/instance.hpp"

#include <algorithm>
#include <cstdint>


namespace native_engine::plugins::clap {

namespace {
// The smallest window the shell is asked to open, whatever the plug-in reports.
constexpr std::uint32_t min_width = 200;
constexpr std::uint32_t min_height = 100;
}  // namespace

std::optional<PluginControl::Size> Instance::embed_view(void* window) {
  const auto* gui = extension<abi::clap_plugin_gui>(abi::gui_id);
  if (gui == nullptr) return std::nullopt;
  auto open = editor_open_.lock();
  if (!open) return std::nullopt;
  if (**open) {
    if (gui->destroy != nullptr) gui->destroy(plugin_);
    **open = false;
    host_->set_editor_window(nullptr);
  }
  if (gui->is_api_supported == nullptr || !gui->is_api_supported(plugin_, abi::window_api, false)) return std::nullopt;
  if (gui->create == nullptr || !gui->create(plugin_, abi::window_api, false)) return std::nullopt;
  **open = true;
  host_->set_editor_window(window);
  // From here a failure leaves the editor created, unshown, until the next release or embed.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  if (gui->get_size == nullptr) return std::nullopt;
  gui->get_size(plugin_, &width, &height);
  abi::clap_window parent{};
  parent.api = abi::window_api;
  parent.x11 = static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(window));
  if (gui->set_parent == nullptr || !gui->set_parent(plugin_, &parent)) return std::nullopt;
  if (gui->show == nullptr) return std::nullopt;
  gui->show(plugin_);
  open.reset();  // no lock is held while the plug-in's handlers run
  notify_embedded(window);
  host_->handlers().run_each_once();
  // The size it has now: an editor that asked for another one in that first run has it.
  gui->get_size(plugin_, &width, &height);
  return Size{std::max(width, min_width), std::max(height, min_height)};
}

void Instance::release_view() {
  auto open = editor_open_.lock();
  if (!open) return;
  if (**open) {
    if (const auto* gui = extension<abi::clap_plugin_gui>(abi::gui_id); gui && gui->destroy) gui->destroy(plugin_);
  }
  **open = false;
  host_->set_editor_window(nullptr);
}

}  // namespace native_engine::plugins::clap

#include "plugins/clap/instance.hpp"

#include <cmath>

#include "plugins/main_thread.hpp"

namespace native_engine::plugins::clap {

Instance::Instance(std::unique_ptr<Host> host, std::shared_ptr<const Library> library,
                   const abi::clap_plugin* plugin, std::shared_ptr<ParamChangeWriter> param_changes)
    : host_(std::move(host)), library_(std::move(library)), plugin_(plugin), param_changes_(std::move(param_changes)) {}

Instance::~Instance() {
  if (auto open = editor_open_.lock()) {
    if (**open) {
      if (const auto* gui = extension<abi::clap_plugin_gui>(abi::gui_id); gui && gui->destroy) gui->destroy(plugin_);
      **open = false;
    }
  }
  if (plugin_->deactivate != nullptr) plugin_->deactivate(plugin_);
  if (plugin_->destroy != nullptr) plugin_->destroy(plugin_);
  // host_ goes after the plug-in that pointed at it; library_ stays loaded in the registry.
}

void Instance::set_param(std::uint32_t id, float value) {
  if (!std::isfinite(value)) return;
  if (on_audio_thread()) return set_param_rt(id, value);
  // Held for one push only; the other holders are other set_param calls. A full ring drops it.
  (void)param_changes_->push(ParamChange{id, static_cast<double>(value)});
}

// The rendering thread never waits for the writers' lock: a busy one drops this change, as a full
// ring does.
void Instance::set_param_rt(std::uint32_t id, float value) noexcept {
  if (!std::isfinite(value)) return;
  (void)param_changes_->try_push_rt(ParamChange{id, static_cast<double>(value)});
}

std::vector<ParamInfo> Instance::params() {
  return on_main([this] { return params_main(); }).value_or(std::vector<ParamInfo>{});
}

std::optional<std::vector<std::uint8_t>> Instance::state() {
  return on_main([this] { return state_main(); }).value_or(std::nullopt);
}

std::expected<void, std::string> Instance::set_state(std::span<const std::uint8_t> bytes) {
  return on_main([&] { return set_state_main(bytes); })
      .value_or(std::unexpected(std::string("The app is quitting")));
}

std::shared_ptr<Instance> make_instance(std::unique_ptr<Host> host, std::shared_ptr<const Library> library,
                                        const abi::clap_plugin* plugin,
                                        std::shared_ptr<ParamChangeWriter> param_changes) {
  auto* instance = new Instance(std::move(host), std::move(library), plugin, std::move(param_changes));
  return std::shared_ptr<Instance>(instance, [](Instance* last) {
    // Unrun means the plug-in may still point at its host record, so neither is freed.
    on_main([last] { delete last; });
  });
}

}  // namespace native_engine::plugins::clap

// The plug-in kind ("native"): loading the record's plug-in with its saved state, its block, and its
// parameters set by number.
#include <algorithm>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "effects/kind_helpers.hpp"
#include "plugins/formats/formats.hpp"

namespace native_engine::effects {

// Each failure comes back as text, which `Insert::build` logs before it falls back to
// pass-through.
std::expected<std::unique_ptr<plugins::NativePlugin>, std::string> load_native(const InsertSpec& record,
                                                                               unsigned sample_rate) {
  if (!record.plugin_id) return std::unexpected("A plugin insert names no plugin");
  std::optional<std::vector<std::uint8_t>> state;
  // A missing state and an empty one are treated alike: the plug-in loads without a state. Only
  // text that is present but does not decode is an error.
  if (record.plugin_state && !record.plugin_state->empty()) {
    auto decoded = base64::decode(*record.plugin_state);
    if (!decoded) return std::unexpected(text::fill("The plugin's state is damaged: {}", decoded.error()));
    state = std::move(*decoded);
  }
  std::optional<std::span<const std::uint8_t>> bytes;
  // A view into `state`, which therefore has to outlive the load call below.
  if (state) bytes = std::span<const std::uint8_t>(*state);
  return plugins::load(*record.plugin_id, sample_rate, bytes);
}

void Insert::process_native_rt(Native& native, std::span<float> left, std::span<float> right) noexcept {
  if (!native.plugin.process_rt(left, right)) {  // a failed plug-in is silent
    std::fill(left.begin(), left.end(), 0.0f);
    std::fill(right.begin(), right.end(), 0.0f);
  }
}

std::shared_ptr<plugins::PluginControl> Insert::plugin_control() const {
  // Null for other kinds, and also for a native insert whose plug-in failed to load, since `build`
  // left its `kind_` empty.
  const auto* native = std::get_if<Native>(&kind_);
  return native ? native->plugin.control() : nullptr;
}

void Insert::set_plugin_param_rt(std::uint32_t id, float value) noexcept {
  // Reaches the plug-in directly, because going through `plugin_control` would copy a shared
  // pointer on the rendering thread.
  if (auto* native = std::get_if<Native>(&kind_)) native->plugin.set_param_rt(id, value);
}

void Insert::set_plugin_param(std::uint32_t id, float value) {
  // The local shared pointer keeps the control object alive for the duration of the call.
  if (auto control = plugin_control()) control->set_param(id, value);
}

}  // namespace native_engine::effects

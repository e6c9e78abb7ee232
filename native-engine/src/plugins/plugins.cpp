#include "plugins/plugins.hpp"

#include "base/text.hpp"

namespace native_engine::plugins {

namespace {
thread_local bool audio_thread = false;
}

void mark_audio_thread() noexcept { audio_thread = true; }
bool on_audio_thread() noexcept { return audio_thread; }

std::vector<PluginInfo> scan() { return {}; }

std::expected<std::unique_ptr<NativePlugin>, std::string> load(std::string_view id, std::uint32_t,
                                                               std::optional<std::span<const std::uint8_t>>) {
  // Neither format's registry holds a class yet, so no id names an installed plug-in.
  return std::unexpected(text::fill("No plugin {} on this computer", id));
}

}  // namespace native_engine::plugins

#include "plugins/plugins.hpp"

#include "base/text.hpp"

namespace native_engine::plugins {

std::vector<PluginInfo> scan() { return {}; }

std::expected<std::unique_ptr<NativePlugin>, std::string> load(std::string_view id, std::uint32_t,
                                                               std::optional<std::span<const std::uint8_t>>) {
  using Loaded = std::expected<std::unique_ptr<NativePlugin>, std::string>;
  auto loaded = on_main([&]() -> Loaded {
    // Neither format's registry holds a class yet, so no id names an installed plug-in.
    return std::unexpected(text::fill("No plugin {} on this computer", id));
  });
  if (!loaded) return std::unexpected(std::string("The app is quitting"));
  return std::move(*loaded);
}

}  // namespace native_engine::plugins

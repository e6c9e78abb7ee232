#include "plugins/plugins.hpp"

#include "text.hpp"

namespace native_engine::plugins {

std::expected<std::unique_ptr<NativePlugin>, std::string> load(std::string_view id, std::uint32_t,
                                                               std::optional<std::span<const std::uint8_t>>) {
  return std::unexpected(text::fill("No plugin {} on this computer", id));
}

}  // namespace native_engine::plugins

/*
 * Turns text PipeWire publishes into values, and a latency request into text, keeping no state
 * between calls. Unreadable text is not an error: optional results come back empty, and the
 * channel count falls through to its next source.
 */
#include "device/backends/pipewire/graph_props.hpp"

#include <spa/utils/json.h>

#include <algorithm>
#include <charconv>
#include <string>

namespace native_engine::pipewire {

std::optional<std::string> default_node_name(std::string_view json) {
  if (json.empty()) return std::nullopt;
  spa_json outer, object;
  spa_json_init(&outer, json.data(), json.size());
  if (spa_json_enter_object(&outer, &object) <= 0) return std::nullopt;
  char key[64];
  while (spa_json_get_string(&object, key, sizeof key) > 0) {
    const char* value = nullptr;
    // The value is read even for a key that is skipped, or the next pass would take it for a key.
    const int length = spa_json_next(&object, &value);
    if (length <= 0) return std::nullopt;
    if (std::string_view(key) != "name") continue;
    if (!spa_json_is_string(value, length)) return std::nullopt;
    std::string name(static_cast<std::size_t>(length) + 1, '\0');
    if (spa_json_parse_stringn(value, length, name.data(), static_cast<int>(name.size())) <= 0) return std::nullopt;
    name.resize(std::char_traits<char>::length(name.c_str()));
    if (name.empty()) return std::nullopt;
    return name;
  }
  return std::nullopt;
}

std::uint32_t sink_channels(std::optional<std::string_view> channels, std::optional<std::string_view> position) {
  constexpr std::uint32_t most = 64;
  // A count of 0, or one that does not parse, falls through to the positions; 100 gives 64.
  if (channels)
    if (auto count = setting_number(*channels); count && *count > 0) return std::min(*count, most);
  if (position) {
    std::uint32_t count = 0;
    bool in_name = false;
    for (const char c : *position) {
      const bool name_char = c != ' ' && c != ',' && c != '[' && c != ']' && c != '\t' && c != '"';
      // Counts where a name begins: "[ FL FR ]" counts at each F, giving 2.
      if (name_char && !in_name) ++count;
      in_name = name_char;
    }
    if (count > 0) return std::min(count, most);
  }
  return 2;
}

std::optional<std::uint32_t> setting_number(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing stops at the first non-digit, so the end check is what refuses "48000 Hz".
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::string node_latency(std::uint32_t frames, std::uint32_t rate) {
  // A zero becomes 1, which keeps the fraction's denominator valid.
  return std::to_string(std::max<std::uint32_t>(frames, 1)) + "/" + std::to_string(std::max<std::uint32_t>(rate, 1));
}

}  // namespace native_engine::pipewire

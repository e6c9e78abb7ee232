#include "plugins/clap/audio_ports.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/text.hpp"

namespace native_engine::plugins::clap {

namespace {

// One direction's ports; none when a counted port cannot be read. A count past the host's limit
// is kept, so that the limit check refuses the plug-in instead of giving it fewer ports.
std::optional<PortLayout> ports_of(const abi::clap_plugin* plugin, const abi::clap_plugin_audio_ports& ports,
                                   bool is_input) {
  PortLayout layout;
  const std::uint32_t count = ports.count ? ports.count(plugin, is_input) : 0;
  for (std::uint32_t index = 0; index < std::min<std::uint32_t>(count, max_ports + 1); ++index) {
    abi::clap_audio_port_info info;
    std::memset(&info, 0, sizeof info);
    if (ports.get == nullptr || !ports.get(plugin, index, is_input, &info)) return std::nullopt;
    if (!layout.main && (info.flags & abi::audio_port_is_main)) layout.main = index;
    layout.channels.push_back(info.channel_count);
  }
  // The main port is the first by the format's rule; a plug-in that flags none still has one.
  if (!layout.main && !layout.channels.empty()) layout.main = 0;
  return layout;
}

}  // namespace

std::expected<AudioPorts, std::string> read_audio_ports(const abi::clap_plugin* plugin, bool instrument,
                                                        std::string_view clap_id) {
  const auto* ports = plugin->get_extension == nullptr
                          ? nullptr
                          : static_cast<const abi::clap_plugin_audio_ports*>(
                                plugin->get_extension(plugin, abi::audio_ports_id));
  if (ports == nullptr) {
    AudioPorts plain{{{}, std::nullopt}, {{2}, 0}};
    if (!instrument) plain.inputs = {{2}, 0};
    return plain;
  }
  auto inputs = ports_of(plugin, *ports, true);
  auto outputs = ports_of(plugin, *ports, false);
  if (!inputs || !outputs) return std::unexpected(text::fill("{} does not describe its audio ports", clap_id));
  AudioPorts declared{std::move(*inputs), std::move(*outputs)};
  if (auto fits = check_layouts(declared.inputs, declared.outputs, clap_id); !fits)
    return std::unexpected(fits.error());
  return declared;
}

}  // namespace native_engine::plugins::clap

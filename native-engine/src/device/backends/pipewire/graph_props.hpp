// graph_props: reading what PipeWire says about its graph (the default sink's metadata value, a
// sink's channels, the settings' numbers) and writing what the engine asks of it (the node's
// latency). Plain text work with no server, so it is tested on its own.
//
// Threads: any; allocates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace native_engine::pipewire {

// The node name in a "default.audio.sink" value such as {"name":"alsa_output.pci"}; none when the
// value is no object with a text "name".
std::optional<std::string> default_node_name(std::string_view json);

// A sink's channel count from its "audio.channels" property, else from the positions it lists in
// "audio.position" ("[ FL FR ]", or "FL,FR"), else 2; at most 64.
std::uint32_t sink_channels(std::optional<std::string_view> channels, std::optional<std::string_view> position);

// A settings number such as "48000"; none when the text is no whole number within 32 bits.
std::optional<std::uint32_t> setting_number(std::string_view text);

// The node latency that asks the graph for `frames` a cycle at `rate`: "256/48000".
std::string node_latency(std::uint32_t frames, std::uint32_t rate);

}  // namespace native_engine::pipewire

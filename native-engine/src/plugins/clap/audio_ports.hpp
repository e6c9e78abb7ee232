// clap audio ports: the audio ports a CLAP plug-in declares through "clap.audio-ports", read once
// before it is activated (ports may change only while it is deactivated). Every port is passed to
// the plug-in with its own channel count; the main ports carry the lane (`PortBuffers`). A plug-in
// without the extension gets the host's plain layout: one stereo output, and for an effect one
// stereo input.
//
// Threads: the main thread, inside `ClapPlugin::load`.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "plugins/clap/clap_abi.hpp"
#include "plugins/port_buffers.hpp"

namespace native_engine::plugins::clap {

struct AudioPorts {
  PortLayout inputs;
  PortLayout outputs;
};

// Errors, with the CLAP id: "{} does not describe its audio ports" when the extension counts a
// port it then gives no information about; `check_layouts`'s text past the host's limits.
std::expected<AudioPorts, std::string> read_audio_ports(const abi::clap_plugin* plugin, bool instrument,
                                                        std::string_view clap_id);

}  // namespace native_engine::plugins::clap

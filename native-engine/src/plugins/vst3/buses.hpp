// vst3 buses: which audio buses a VST 3 plug-in processes with. `settle_buses` reads every audio
// bus the component declares, proposes the plug-in's own arrangements with stereo main buses
// (falling back to what it declares when it refuses them), reads back what it settled on, and
// activates the main output, the main input of an effect, the first event input and every bus the
// plug-in declares active by default (a side-chain it reads, silent here). The answer is one
// layout per direction: every bus with its settled channel count, and the main bus.
//
// Threads: the main thread, inside `Vst3Plugin::load`, before processing is set up.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "plugins/port_buffers.hpp"
#include "plugins/vst3/vst3_abi.hpp"

namespace native_engine::plugins::vst3 {

struct Buses {
  PortLayout inputs;
  PortLayout outputs;
};

// Errors: `check_layouts`'s text, with the id, for a plug-in beyond the host's limits.
std::expected<Buses, std::string> settle_buses(abi::IComponent* component, abi::IAudioProcessor* processor,
                                               bool instrument, std::string_view id);

}  // namespace native_engine::plugins::vst3

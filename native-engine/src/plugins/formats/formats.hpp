// formats: the two ways the rest of the engine reaches plug-ins of either format. `scan` lists the
// installed classes, CLAP first; `load` turns a plug-in id from a project into a running plug-in
// through the host its prefix names ("clap:" or "vst3:"), with its saved state restored.
//
// Threads: `load` from any thread but the audio thread; it waits for the main thread, where the
// whole load runs. `scan` runs on its caller's thread and blocks for the whole scan.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/plugins.hpp"

namespace native_engine::plugins {

// The installed plug-in classes: every CLAP class in its scan's order, then every VST 3 class in
// theirs; nothing sorted or removed. Never fails: the format scans leave out, and log, what they
// cannot read.
std::vector<PluginInfo> scan();

// A running plug-in for the id at the sample rate, activated for blocks of up to 4096 frames, its
// state restored when one is given; or the error text ("No plugin {} on this computer", the
// format loader's text, the state restore's text, "The app is quitting" when the main thread no
// longer runs jobs). A plug-in whose state is refused is torn down before this returns.
std::expected<std::unique_ptr<NativePlugin>, std::string> load(
    std::string_view id, std::uint32_t sample_rate, std::optional<std::span<const std::uint8_t>> state);

}  // namespace native_engine::plugins

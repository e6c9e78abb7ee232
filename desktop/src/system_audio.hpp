// system_audio: the system's own output controls behind the status window's volume and mute
// commands, and the kinds of the audio devices. No system here offers them to the program yet:
// both setters refuse with a fixed text and no device has a kind.
//
// Threads: any; no state, no device access.
#pragma once

#include <expected>
#include <map>
#include <string>

namespace orvalune_app::system_audio {

// Sets the output's volume (0 to 1). Always "The output volume is set on macOS only so far" here;
// the arguments are not looked at.
std::expected<void, std::string> set_volume(const std::string& device, float level);
// Mutes or unmutes the output. Always "The output is muted on macOS only so far" here.
std::expected<void, std::string> set_muted(const std::string& device, bool muted);
// Device name to kind text ("Headphones", "Built-in"...); empty here.
std::map<std::string, std::string> kinds();

}  // namespace orvalune_app::system_audio

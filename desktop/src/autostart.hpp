// autostart: launch at login, as the XDG autostart entry
// $XDG_CONFIG_HOME/autostart/{app id}.desktop that starts this program with no arguments.
//
// Threads: any; blocking file-system calls. Allocates.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace orvalune_app::autostart {

// Where the entry lives; none without a configuration folder.
std::optional<std::filesystem::path> entry_path();

// Whether the entry exists.
bool is_enabled();

// Writes the entry for the running program, or removes it. A sentence on failure.
std::expected<void, std::string> set_enabled(bool enabled);

// The Exec value that starts `program`: the path quoted and escaped as desktop entries require;
// none for a path that an entry cannot hold (a control character).
std::optional<std::string> exec_line(const std::filesystem::path& program);

}  // namespace orvalune_app::autostart

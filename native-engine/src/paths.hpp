// Where the engine keeps its files on this system: the per-user configuration folder
// ($XDG_CONFIG_HOME, else ~/.config), the local data folder ($XDG_DATA_HOME, else ~/.local/share),
// the folder of the running program, and a private temporary root.
//
// Threads: any; each call reads the environment afresh. Allocates.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace native_engine::paths {

// None when neither the variable nor HOME names an absolute folder.
std::optional<std::filesystem::path> config_folder();
std::optional<std::filesystem::path> data_folder();

// The folder that holds the running program.
std::optional<std::filesystem::path> program_folder();

// A folder only this user can enter (mode 0700, owned by the user): $XDG_RUNTIME_DIR when set, else
// one made with mkdtemp under $TMPDIR or /tmp, once per process.
std::expected<std::filesystem::path, std::string> private_temp_root();

}  // namespace native_engine::paths

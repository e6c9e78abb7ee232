// Where the engine keeps its files on this system: the per-user configuration folder
// ($XDG_CONFIG_HOME, else ~/.config), the local data folder ($XDG_DATA_HOME, else ~/.local/share),
// the folder of the running program, and a private temporary root; and the one way files there
// are read whole and replaced whole.
//
// Threads: any; each call reads the environment afresh. Allocates.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace native_engine::paths {

// None when neither the variable nor HOME names an absolute folder.
std::optional<std::filesystem::path> config_folder();
std::optional<std::filesystem::path> data_folder();

// The folder that holds the running program.
std::optional<std::filesystem::path> program_folder();

// A folder only this user can enter (mode 0700, owned by the user): $XDG_RUNTIME_DIR when set, else
// one made with mkdtemp under $TMPDIR or /tmp, once per process.
std::expected<std::filesystem::path, std::string> private_temp_root();

// The whole content of `file`, or the system's text.
std::expected<std::vector<std::uint8_t>, std::string> read_whole(const std::filesystem::path& file);

// Makes `file` (and its folder) hold `bytes`: written beside it under a temporary name (".{name}.
// partial-" and six letters or digits), synced and renamed over it, so the file holds the old
// content or the new, never a torn mix. The system's text on failure; the temporary file does not
// stay then.
std::expected<void, std::string> replace_file(const std::filesystem::path& file, std::span<const std::uint8_t> bytes);

// Removes the temporary files that `replace_file` calls for `file` left behind when the process was
// killed half way, and nothing else of the folder. Only while no such call for `file` runs.
void remove_left_temporaries(const std::filesystem::path& file);

}  // namespace native_engine::paths

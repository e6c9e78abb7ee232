// bundle_search: the plug-in bundles in a format's folders, and the check a library file passes
// before it is loaded. Both formats ask hosts on Linux to search their folders through every
// subfolder (vendors keep their plug-ins in folders of their own); a bundle is a leaf, never
// searched inside. The search goes at most `max_bundle_depth` folders down and searches a folder
// that it reaches again (a link back up, a loop) only once.
//
// Only regular files and folders are bundles: a FIFO, a device or a socket named like one is
// passed over without being opened, so a trap in a plug-in folder costs one look at its type.
//
// Threads: any; blocks on the file system, allocates.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace native_engine::plugins {

// How many folders below a search folder bundles are looked for.
inline constexpr std::size_t max_bundle_depth = 8;

// Every bundle whose name ends with the extension (".vst3", ".clap"; exact case) in the folders
// and their subfolders, folder by folder in the order given, each folder's entries in the order the
// system lists them and a subfolder's bundles where the subfolder is listed. A missing or
// unreadable folder gives nothing.
std::vector<std::filesystem::path> find_bundles(const std::vector<std::filesystem::path>& folders,
                                                std::string_view extension);

// Whether the file may be handed to the dynamic loader: a regular file that begins like a shared
// library. Reads its first bytes only, and opens nothing that could block. Errors: "Could not load
// {bundle}: {file}: {why}", as the loader's own failures read.
std::expected<void, std::string> check_library_file(const std::filesystem::path& file,
                                                    const std::filesystem::path& bundle);

}  // namespace native_engine::plugins

// preferences: the small preference files kept between runs ("input-device", "exclusive-output",
// "buffer-frames" in the configuration folder "Orvalune").
//
// Threads: any. Reading and writing touch the disk: not on a connection's strand.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace native_engine::server {

std::optional<std::filesystem::path> preferred_input_file();
std::optional<std::filesystem::path> exclusive_output_file();
std::optional<std::filesystem::path> preferred_frames_file();

// The saved preferred input device, trimmed; none when missing, unreadable, not UTF-8 or empty.
std::optional<std::string> load_preferred_input();
// True only when the trimmed content is exactly "1".
bool load_exclusive_output();
// The saved buffer size when it reads as a number in 16..4096.
std::optional<std::uint32_t> load_preferred_frames();

// Replace a preference file's content (no line end), making its folders first. Failures are
// ignored: the in-memory state the caller changed stays changed.
void save_preferred_input(std::string_view device);
void save_exclusive_output(bool on);
void save_preferred_frames(std::uint32_t frames);

}  // namespace native_engine::server

// The small preference files kept between runs, in the configuration folder "Orvalune".
#include "server/preferences.hpp"

#include <cstdint>
#include <span>

#include "base/paths.hpp"
#include "base/text.hpp"

namespace native_engine::server {
namespace {

std::optional<std::filesystem::path> preference_file(std::string_view name) {
  auto folder = paths::config_folder();
  if (!folder) return std::nullopt;
  return *folder / "Orvalune" / name;
}

// The trimmed UTF-8 content of a preference file; none when it has no place or does not read.
std::optional<std::string> read_trimmed(const std::optional<std::filesystem::path>& file) {
  if (!file) return std::nullopt;
  auto bytes = paths::read_whole(*file);
  if (!bytes) return std::nullopt;
  const std::string content(bytes->begin(), bytes->end());
  if (!text::is_valid_utf8(content)) return std::nullopt;
  return std::string(text::trim(content));
}

void write_whole(const std::optional<std::filesystem::path>& file, std::string_view content) {
  if (!file) return;
  // A preference that cannot be written is simply not remembered.
  (void)paths::replace_file(
      *file, std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
}

}  // namespace

std::optional<std::filesystem::path> preferred_input_file() { return preference_file("input-device"); }
std::optional<std::filesystem::path> exclusive_output_file() { return preference_file("exclusive-output"); }
std::optional<std::filesystem::path> preferred_frames_file() { return preference_file("buffer-frames"); }

std::optional<std::string> load_preferred_input() {
  auto content = read_trimmed(preferred_input_file());
  if (!content || content->empty()) return std::nullopt;
  return content;
}

bool load_exclusive_output() { return read_trimmed(exclusive_output_file()) == "1"; }

std::optional<std::uint32_t> load_preferred_frames() {
  auto content = read_trimmed(preferred_frames_file());
  std::uint32_t frames;
  if (!content || !text::read_unsigned(*content, frames) || frames < 16 || frames > 4096) return std::nullopt;
  return frames;
}

void save_preferred_input(std::string_view device) { write_whole(preferred_input_file(), device); }
void save_exclusive_output(bool on) { write_whole(exclusive_output_file(), on ? "1" : "0"); }
void save_preferred_frames(std::uint32_t frames) { write_whole(preferred_frames_file(), std::to_string(frames)); }

}  // namespace native_engine::server

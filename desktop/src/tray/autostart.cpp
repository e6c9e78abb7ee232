/*
 * Turns launch at login into the presence of one file: `is_on` looks for it, `set` writes or
 * removes it, and both get its place from `entry_path`. Nothing is remembered between calls, so a
 * change made outside the program shows at the next one. Failures come back as text.
 */
#include "tray/autostart.hpp"

#include <system_error>

#include "base/paths.hpp"
#include "base/text.hpp"

namespace native_engine::tray {

std::expected<std::string, std::string> exec_value(const std::filesystem::path& program) {
  // Inside a quoted argument '"', '`', '$' and '\' take a backslash; the string value's own rule
  // then doubles every backslash, and '%' is written "%%" for the field codes.
  std::string quoted = "\"";
  // Goes byte by byte; the unsigned cast keeps the bytes of non-ASCII characters, negative in a
  // signed `char`, from counting as control characters.
  for (const char c : program.string()) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return std::unexpected(text::fill("The program's path {} cannot be started at login.", program.string()));
    if (c == '"' || c == '`' || c == '$') quoted += "\\\\";
    // Three backslashes here and the character itself below make four: two from quoting, each
    // doubled.
    if (c == '\\') quoted += "\\\\\\";
    if (c == '%') quoted += '%';
    quoted += c;
  }
  return quoted + "\"";
}

Autostart::Autostart(std::string app_id, std::filesystem::path program)
    : app_id_(std::move(app_id)), program_(std::move(program)) {}

std::expected<std::filesystem::path, std::string> Autostart::entry_path() const {
  const auto config = paths::config_folder();
  if (!config) return std::unexpected("No configuration folder: neither XDG_CONFIG_HOME nor HOME is set.");
  return *config / "autostart" / (app_id_ + ".desktop");
}

std::expected<bool, std::string> Autostart::is_on() {
  const auto entry = entry_path();
  if (!entry) return std::unexpected(entry.error());
  std::error_code error;
  const bool there = std::filesystem::is_regular_file(*entry, error);
  // A missing entry can be reported as an error code too, yet it simply means off.
  if (error && error != std::errc::no_such_file_or_directory) return std::unexpected(error.message());
  return there;
}

std::expected<void, std::string> Autostart::set(bool on) {
  const auto entry = entry_path();
  if (!entry) return std::unexpected(entry.error());
  if (!on) {
    std::error_code error;
    // Removing an entry that is not there is no error, so switching off twice succeeds.
    std::filesystem::remove(*entry, error);
    if (error) return std::unexpected(error.message());
    return {};
  }
  // Checked before any writing, so a path that cannot be quoted leaves an existing entry as it
  // was.
  const auto exec = exec_value(program_);
  if (!exec) return std::unexpected(exec.error());
  const std::string content = "[Desktop Entry]\nType=Application\nName=Orvalune Engine\nExec=" + *exec +
                              "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return paths::replace_file(*entry, {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
}

}  // namespace native_engine::tray

/*
 * Switches launch at login on and off by writing or deleting one desktop entry file. The file's
 * presence is the whole setting, so nothing is cached and a change made outside the program shows
 * at the next query. Enabling resolves the running executable, escapes its path and replaces the
 * file in one call, after each step that can fail has passed.
 */
#include "autostart.hpp"

#include <cstdint>
#include <span>
#include <system_error>

#include "app_config.hpp"
#include "base/paths.hpp"

namespace orvalune_app::autostart {
namespace {

namespace fs = std::filesystem;

// Asks the kernel for the executable, so the result depends on neither argv[0] nor the working
// directory.
std::expected<fs::path, std::string> running_program() {
  std::error_code error;
  auto program = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected("The program's own path cannot be read: " + error.message());
  return program;
}

}  // namespace

std::optional<fs::path> entry_path() {
  auto config = native_engine::paths::config_folder();
  if (!config) return std::nullopt;
  return *config / "autostart" / (std::string(config::app_id) + ".desktop");
}

// A failed file check counts as not enabled.
bool is_enabled() {
  auto entry = entry_path();
  std::error_code ignored;
  return entry && fs::is_regular_file(*entry, ignored);
}

// For example, a$b becomes "a\\$b", 50% becomes "50%%", and a single backslash comes out as four.
std::optional<std::string> exec_line(const fs::path& program) {
  // Inside a quoted argument `"`, `` ` ``, `$` and `\` take a backslash; the value's own escapes
  // then double every backslash, and `%` starts a field code unless doubled.
  std::string line = "\"";
  for (const char c : program.string()) {
    // Without the cast, bytes of UTF-8 names could be negative where char is signed and would be
    // refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    if (c == '"' || c == '`' || c == '$') line += "\\\\";
    if (c == '\\') line += "\\\\\\";
    if (c == '%') line += '%';
    line += c;
  }
  return line + "\"";
}

std::expected<void, std::string> set_enabled(bool enabled) {
  auto entry = entry_path();
  if (!entry) return std::unexpected("The configuration folder is unknown.");
  if (!enabled) {
    std::error_code error;
    // Removing a missing file sets no error, so disabling twice succeeds.
    fs::remove(*entry, error);
    if (error) return std::unexpected("The login entry cannot be removed: " + error.message());
    return {};
  }
  auto program = running_program();
  if (!program) return std::unexpected(program.error());
  auto exec = exec_line(*program);
  if (!exec) return std::unexpected("The program's path cannot be written into a login entry.");
  const std::string text = "[Desktop Entry]\nType=Application\nName=" + std::string(config::main_title) +
                           "\nExec=" + *exec + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  auto written = native_engine::paths::replace_file(
      *entry, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!written) return std::unexpected("The login entry cannot be written: " + written.error());
  return {};
}

}  // namespace orvalune_app::autostart

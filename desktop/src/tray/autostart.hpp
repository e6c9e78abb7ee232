// autostart: launch at login on a freedesktop session. On means that the XDG autostart entry
// "{config folder}/autostart/{app id}.desktop" exists; it starts the program with no extra
// arguments, its path quoted as the desktop entry format asks.
//
// Threads: the UI thread (the tray menu's handler); each call reads the file system afresh.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "tray/tray_menu.hpp"

namespace native_engine::tray {

// The entry's Exec value for the program: its path in double quotes, with the characters the
// format reserves escaped; an error for a path that holds a line break or another control
// character, which no entry can carry.
std::expected<std::string, std::string> exec_value(const std::filesystem::path& program);

class Autostart final : public LaunchAtLogin {
public:
  // `program` is what the entry starts (the running program's own path in the desktop program).
  Autostart(std::string app_id, std::filesystem::path program);

  std::expected<bool, std::string> is_on() override;
  // On writes the entry whole (replacing one that is there); off removes it.
  std::expected<void, std::string> set(bool on) override;

  // Where the entry lives now; an error when no configuration folder can be found.
  std::expected<std::filesystem::path, std::string> entry_path() const;

private:
  std::string app_id_;
  std::filesystem::path program_;
};

}  // namespace native_engine::tray

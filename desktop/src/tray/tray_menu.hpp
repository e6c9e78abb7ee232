// tray_menu: the tray icon's menu. `tray_menu` lists its items as they start (five information
// lines, then open-site, show-status, restart-audio and at-login, then quit); `TrayMenuHandler`
// carries out the item the user chose.
//
// Threads: the handler runs on the UI thread (the framework calls it there); it calls the
// engine's `Shared::reopen_output`, which only posts a request to the audio host.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tray/tray_port.hpp"

namespace native_engine::server {
class Shared;
}

namespace native_engine::tray {

struct MenuItem {
  enum class Kind { item, check, separator };
  Kind kind = Kind::item;
  std::string id;
  std::string text;
  bool enabled = false;
  bool checked = false;
  std::string accelerator;  // in the framework's portable form ("CmdOrCtrl+Q"), empty for none
  bool operator==(const MenuItem&) const = default;
};

// The menu top to bottom. `at_login` is the launch-at-login facility's answer (an error is off).
std::vector<MenuItem> tray_menu(const std::string& title_line, bool at_login);

// Launch at login, as the desktop program registers it with the system.
class LaunchAtLogin {
public:
  virtual ~LaunchAtLogin() = default;
  virtual std::expected<bool, std::string> is_on() = 0;
  virtual std::expected<void, std::string> set(bool on) = 0;
};

// What the handler asks of the application.
struct MenuActions {
  std::function<void()> quit;                         // ends the application with exit code 0
  std::function<void()> show_status;                  // shows and focuses the status window
  std::function<void(const std::string&)> open_url;   // in the user's default browser
};

class TrayMenuHandler {
public:
  // `engine` none: the engine did not start. The facility and the menu must outlive the handler.
  TrayMenuHandler(std::shared_ptr<server::Shared> engine, LaunchAtLogin& at_login, TrayMenuPort& menu,
                  MenuActions actions);
  // The item with this id was chosen; unknown ids do nothing.
  void choose(std::string_view id);

private:
  void toggle_at_login();

  std::shared_ptr<server::Shared> engine_;
  LaunchAtLogin& at_login_;
  TrayMenuPort& menu_;
  MenuActions actions_;
};

}  // namespace native_engine::tray

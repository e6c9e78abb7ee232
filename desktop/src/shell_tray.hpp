// shell_tray: the desktop program's tray, as its set-up step builds it: the icon "orvalune" with
// the full logo and the title line as its tooltip, the menu and its handler (launch at login
// through the XDG autostart entry of the app's identifier), then the tray animation thread and
// the status-line thread, both for the life of the process.
//
// Threads: `start_tray` on the UI thread, once, after the application state is in place.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "app_state.hpp"

namespace orvalune_app {

// An error when the tray's art does not decode (the set-up step ends with it). Ends the program
// when a tray thread cannot be started.
std::expected<void, std::string> start_tray(std::shared_ptr<AppState> state, const std::string& title_line);

}  // namespace orvalune_app

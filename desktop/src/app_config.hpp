// app_config: the desktop program's fixed settings, chosen when it is built: its identifier and
// version, the status window's label, title, sizes and page, and the page's content policy.
//
// Threads: any; constants only.
#pragma once

#include <string>
#include <string_view>

namespace orvalune_app::config {

// The reverse-domain identifier (a build setting): names the single-instance socket and the
// launch-at-login entry.
inline constexpr std::string_view app_id = ORVALUNE_APP_ID;
inline constexpr std::string_view version = ORVALUNE_APP_VERSION;

// The status window: hidden at start, centred, shown by a second launch or the tray.
inline constexpr std::string_view main_label = "main";
inline constexpr std::string_view main_title = "Orvalune Engine";
inline constexpr int main_width = 480;
inline constexpr int main_height = 640;
inline constexpr int main_min_width = 420;
inline constexpr int main_min_height = 560;
inline constexpr std::string_view main_page = "index.html";

// The folder beside the program that holds the status window's page and script.
inline constexpr std::string_view ui_folder = "ui";
inline constexpr std::string_view content_security_policy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'; img-src 'self' data: https:";

// "Orvalune Engine {version}": the status window's title and the tray's tooltip.
inline std::string title_line() { return std::string(main_title) + " " + std::string(version); }

}  // namespace orvalune_app::config

// site: the maker's site as the tray menu (and the status window) opens it. Its https address is a
// setting of the build (ORVALUNE_SITE_URL); the dashboard is that address with "/dashboard".
//
// Threads: any; pure.
#pragma once

#include <string>

namespace native_engine::tray {

// "https://orvalune.com" unless the build says otherwise.
std::string site_address();
// The address's host name ("orvalune.com"), for the menu item "Open {host}".
std::string site_host();
std::string dashboard_address();

}  // namespace native_engine::tray

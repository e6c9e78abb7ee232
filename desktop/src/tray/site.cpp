/*
 * Derives all three texts from the one build setting, anew on each call.
 */
#include "tray/site.hpp"

#include <string_view>

#ifndef ORVALUNE_SITE_URL
#define ORVALUNE_SITE_URL "https://orvalune.com"
#endif

namespace native_engine::tray {

std::string site_address() {
  // Trailing slashes go, so that appending "/dashboard" never doubles one.
  std::string_view address = ORVALUNE_SITE_URL;
  while (address.ends_with('/')) address.remove_suffix(1);
  return std::string(address);
}

std::string site_host() {
  std::string_view host = ORVALUNE_SITE_URL;
  if (const auto scheme = host.find("://"); scheme != std::string_view::npos) host.remove_prefix(scheme + 3);
  // Stops at a port, path, query or fragment, whichever comes first.
  return std::string(host.substr(0, host.find_first_of("/:?#")));
}

std::string dashboard_address() { return site_address() + "/dashboard"; }

}  // namespace native_engine::tray

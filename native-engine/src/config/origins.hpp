// origins: the engine's origin policy. `origin_allowed` is the test every WebSocket handshake
// applies; the jobs use `configured_origins`, `origin_allowed` and `is_local_dev_url` for checks of
// their own. The allowed patterns are the built-in list of the maker's sites (or
// "ORVALUNE_ENGINE_ORIGINS"), the local development origins of the "dev-origins" file and the
// app's own "orvalune://" origin.
//
// Threads: any; the functions share no state and read the environment and "dev-origins" afresh.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace native_engine::engine {

// The allowed patterns as one comma-joined text: "ORVALUNE_ENGINE_ORIGINS" (or the built-in list),
// then the accepted lines of "dev-origins".
std::string configured_origins();
// The built-in list: 15 wildcard patterns "https://*.{domain}" joined by ",".
std::string default_origins();
// The accepted origin lines of a "dev-origins" text, in file order.
std::vector<std::string> local_dev_origins(std::string_view file_text);
bool is_local_host(std::string_view host);
bool is_local_dev_url(std::string_view url);
bool origin_allowed(const std::vector<std::string>& patterns, std::string_view origin);

}  // namespace native_engine::engine

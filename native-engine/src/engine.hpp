// engine: the engine's configuration and its origin policy, and (as the engine grows) its start.
// `EngineConfig::from_env` reads the port, the first buffer size and the allowed origin patterns
// once per start; `origin_allowed` is the test every WebSocket handshake applies; the jobs use
// `configured_origins`, `origin_allowed` and `is_local_dev_url` for checks of their own.
//
// Threads: any; these functions share no state and read the environment and "dev-origins" afresh.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace native_engine::engine {

struct EngineConfig {
  std::vector<std::string> origins;  // allowed origin patterns, in configured order
  std::uint32_t frames = 256;        // buffer frames for the first output open
  std::uint16_t port = 47800;        // TCP port on 127.0.0.1

  static EngineConfig from_env();
};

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

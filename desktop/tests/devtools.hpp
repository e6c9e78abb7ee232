// A DevTools client of the program's web view, as a developer's tools reach it: the page targets
// listed by the remote-debugging endpoint (QTWEBENGINE_REMOTE_DEBUGGING=<port>) at /json, read
// with the engine's HTTP agent, and the protocol spoken to one of them over a real WebSocket
// (Beast, compiled once in devtools.cpp). Reads give up after 30 s.
#pragma once

#include <boost/system/error_code.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace test_support {

// The WebSocket path of the first page target whose address starts with `url_start`; none while
// the endpoint does not answer or lists no such page.
std::optional<std::string> devtools_target(std::uint16_t port, std::string_view url_start);

class DevTools {
public:
  DevTools(std::uint16_t port, const std::string& path);
  ~DevTools();
  DevTools(DevTools&&) noexcept;
  DevTools& operator=(DevTools&&) noexcept;

  bool open() const { return !error_; }
  const boost::system::error_code& error() const { return error_; }

  // One command; its "result", or its "error" object under the key "error". Events that come
  // before the answer are passed over. Null when the connection ended.
  nlohmann::json call(const std::string& method, nlohmann::json params = nlohmann::json::object());

  // The value of a script expression, its promise awaited; none when it threw or was rejected.
  std::optional<nlohmann::json> evaluate(const std::string& expression);

  // A text-valued expression; "" when it gave anything else.
  std::string text(const std::string& expression);

private:
  struct Connection;
  std::unique_ptr<Connection> connection_;
  boost::system::error_code error_;
  std::int64_t last_id_ = 0;
};

}  // namespace test_support

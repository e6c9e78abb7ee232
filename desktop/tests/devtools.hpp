// A DevTools client of the program's web view, as a developer's tools reach it: the page targets
// listed by the remote-debugging endpoint (QTWEBENGINE_REMOTE_DEBUGGING=<port>) at /json, read
// with the engine's HTTP agent, and the protocol spoken to one of them over a real WebSocket
// (Beast). Reads give up after 30 s.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "http/http_agent.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace test_support {

namespace devtools_net {
namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

inline void read_timeout(tcp::socket& socket) {
  timeval timeout{30, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}
}  // namespace devtools_net

// The WebSocket path of the first page target whose address starts with `url_start`; none while
// the endpoint does not answer or lists no such page.
inline std::optional<std::string> devtools_target(std::uint16_t port, std::string_view url_start) {
  native_engine::http::Agent agent({.request_timeout = std::chrono::seconds(30)});
  const auto answer = agent.send({.url = "http://127.0.0.1:" + std::to_string(port) + "/json"});
  if (!answer || answer->status != 200) return std::nullopt;
  const auto targets = nlohmann::json::parse(answer->body, nullptr, false);
  if (!targets.is_array()) return std::nullopt;
  for (const auto& target : targets) {
    if (target.value("type", "") != "page" || !target.value("url", "").starts_with(url_start)) continue;
    const std::string address = target.value("webSocketDebuggerUrl", "");
    const auto path = address.find('/', address.find("://") + 3);
    if (path != std::string::npos) return address.substr(path);
  }
  return std::nullopt;
}

class DevTools {
public:
  DevTools(std::uint16_t port, const std::string& path) : ws_(context_) {
    using namespace devtools_net;
    ws_.next_layer().connect({net::ip::make_address_v4("127.0.0.1"), port}, error_);
    if (error_) return;
    read_timeout(ws_.next_layer());
    ws_.read_message_max(0);
    ws_.handshake("127.0.0.1:" + std::to_string(port), path, error_);
  }

  bool open() const { return !error_; }
  const boost::system::error_code& error() const { return error_; }

  // One command; its "result", or its "error" object under the key "error". Events that come
  // before the answer are passed over. Null when the connection ended.
  nlohmann::json call(const std::string& method, nlohmann::json params = nlohmann::json::object()) {
    const auto id = ++last_id_;
    const nlohmann::json command = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    ws_.text(true);
    ws_.write(boost::asio::buffer(command.dump()), error_);
    while (!error_) {
      boost::beast::flat_buffer buffer;
      ws_.read(buffer, error_);
      if (error_) break;
      auto message = nlohmann::json::parse(boost::beast::buffers_to_string(buffer.data()), nullptr, false);
      if (!message.is_object() || message.value("id", std::int64_t{-1}) != id) continue;
      if (message.contains("error")) return {{"error", message["error"]}};
      return message["result"];
    }
    return nullptr;
  }

  // The value of a script expression, its promise awaited; none when it threw or was rejected.
  std::optional<nlohmann::json> evaluate(const std::string& expression) {
    auto result = call("Runtime.evaluate", {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}});
    if (!result.is_object() || result.contains("exceptionDetails") || !result.contains("result")) return std::nullopt;
    const auto& value = result["result"];
    return value.contains("value") ? value["value"] : nlohmann::json();
  }

  // A text-valued expression; "" when it gave anything else.
  std::string text(const std::string& expression) {
    auto value = evaluate(expression);
    return value && value->is_string() ? value->get<std::string>() : std::string();
  }

private:
  boost::asio::io_context context_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::system::error_code error_;
  std::int64_t last_id_ = 0;
};

}  // namespace test_support

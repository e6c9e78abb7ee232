/*
 * Finds a page over HTTP, then drives it with blocking JSON commands over one WebSocket. The path
 * from devtools_target goes to the constructor, and open() should hold before the first command. A
 * script passes from text through evaluate to call, and each layer narrows the answer. The
 * connection's steps share error_, so open() also tells how the last read or write ended.
 */
#include "devtools.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>

#include "http/http_agent.hpp"

namespace test_support {

namespace {
namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

void read_timeout(tcp::socket& socket) {
  timeval timeout{30, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}
}  // namespace

std::optional<std::string> devtools_target(std::uint16_t port, std::string_view url_start) {
  native_engine::http::AgentOptions options;
  options.request_timeout = std::chrono::seconds(30);
  native_engine::http::Agent agent(std::move(options));
  native_engine::http::Request request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/json";
  const auto answer = agent.send(request);
  if (!answer || answer->status != 200) return std::nullopt;
  const auto targets = nlohmann::json::parse(answer->body, nullptr, false);
  // A body that is not JSON parses to a discarded value, which is no array either.
  if (!targets.is_array()) return std::nullopt;
  for (const auto& target : targets) {
    if (target.value("type", "") != "page" || !target.value("url", "").starts_with(url_start)) continue;
    const std::string address = target.value("webSocketDebuggerUrl", "");
    const auto path = address.find('/', address.find("://") + 3);
    if (path != std::string::npos) return address.substr(path);
  }
  return std::nullopt;
}

struct DevTools::Connection {
  // Declared before the stream, which is built on it and must be destroyed first.
  net::io_context context;
  beast::websocket::stream<tcp::socket> ws{context};
};

DevTools::DevTools(std::uint16_t port, const std::string& path) : connection_(std::make_unique<Connection>()) {
  auto& ws = connection_->ws;
  ws.next_layer().connect({net::ip::make_address_v4("127.0.0.1"), port}, error_);
  if (error_) return;
  read_timeout(ws.next_layer());
  // Zero lifts Beast's limit on message size; a screenshot arrives as one long base64 text.
  ws.read_message_max(0);
  ws.handshake("127.0.0.1:" + std::to_string(port), path, error_);
}

// Defaulted here, where Connection is complete, as unique_ptr needs to delete it.
DevTools::~DevTools() = default;
DevTools::DevTools(DevTools&&) noexcept = default;
DevTools& DevTools::operator=(DevTools&&) noexcept = default;

nlohmann::json DevTools::call(const std::string& method, nlohmann::json params) {
  auto& ws = connection_->ws;
  const auto id = ++last_id_;
  const nlohmann::json command = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  ws.text(true);
  ws.write(net::buffer(command.dump()), error_);
  while (!error_) {
    beast::flat_buffer buffer;
    ws.read(buffer, error_);
    if (error_) break;
    auto message = nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
    // Ids start at 1, so an event without one reads as -1 and never matches.
    if (!message.is_object() || message.value("id", std::int64_t{-1}) != id) continue;
    if (message.contains("error")) return {{"error", message["error"]}};
    return message["result"];
  }
  return nullptr;
}

std::optional<nlohmann::json> DevTools::evaluate(const std::string& expression) {
  auto result = call("Runtime.evaluate", {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}});
  if (!result.is_object() || result.contains("exceptionDetails") || !result.contains("result")) return std::nullopt;
  const auto& value = result["result"];
  // An undefined result carries no "value" and becomes a JSON null, distinct from the nullopt of a
  // failed script.
  return value.contains("value") ? value["value"] : nlohmann::json();
}

std::string DevTools::text(const std::string& expression) {
  auto value = evaluate(expression);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace test_support

/*
 * Serves a test's engine on a background thread and gives the test a blocking WebSocket client for
 * it. The server side starts its thread and then holds the constructor until the listening port is
 * known, so a client can connect as soon as the object exists. The client reports failures through
 * one stored error code, which its connect, handshake, reads and sends overwrite and a close
 * leaves alone.
 */
#include "served_engine.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <future>

#include "server/runtime.hpp"

namespace test_support {

ServedEngine::ServedEngine(EngineOptions options)
    : TestEngine(std::move(options)), runtime_(std::make_unique<native_engine::runtime::Runtime>(4)) {
  std::promise<std::uint16_t> bound;
  auto port = bound.get_future();
  boost::asio::co_spawn(runtime_->context(),
                        native_engine::engine::Engine::serve(std::move(*take_engine()), *runtime_,
                                                             [&bound](std::uint16_t p) { bound.set_value(p); }),
                        [this](std::exception_ptr, std::string error) { stopped_ = error; });
  thread_ = std::thread([this] { runtime_->run(); });
  // Blocks until serve reports its port, so the thread must already be running the context; the
  // wait also keeps `bound` alive for the callback that refers to it.
  port_ = port.get();
}

ServedEngine::~ServedEngine() {
  runtime_->stop();
  // Joined before the members go: the thread uses runtime_, and destroying a joinable std::thread
  // terminates the process.
  thread_.join();
}

struct Page::Connection {
  // Declared before ws, which is built on it and so must be destroyed first.
  boost::asio::io_context context;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws{context};
};

Page::Page(std::uint16_t port, Headers headers) : connection_(std::make_unique<Connection>()) {
  auto& ws = connection_->ws;
  auto& socket = ws.next_layer();
  socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port}, error_);
  if (error_) return;
  timeval timeout{30, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ws.set_option(boost::beast::websocket::stream_base::decorator([headers](boost::beast::websocket::request_type& request) {
    request.erase(boost::beast::http::field::user_agent);
    if (headers.origin) request.set(boost::beast::http::field::origin, *headers.origin);
    if (headers.user_agent) request.set(boost::beast::http::field::user_agent, *headers.user_agent);
    // insert, not set, which would replace the previous cookie: two cookies give two header lines.
    for (const auto& cookie : headers.cookies) request.insert(boost::beast::http::field::cookie, cookie);
  }));
  ws.read_message_max(0);
  boost::beast::websocket::response_type answer;
  ws.handshake(answer, "127.0.0.1:" + std::to_string(port), headers.path, error_);
  // Copied after a refusal too, so a test can check its status and body although error_ is set.
  answer_ = {static_cast<int>(answer.result_int()), std::string(answer.reason()), answer.body()};
}

Page::~Page() = default;

std::optional<std::string> Page::read() {
  boost::beast::flat_buffer buffer;
  connection_->ws.read(buffer, error_);
  if (error_) return std::nullopt;
  return boost::beast::buffers_to_string(buffer.data());
}

std::optional<std::string> Page::read_type(const std::string& type) {
  // The closing quote keeps "stat" from matching "stats"; the type must be the message's first
  // key.
  const std::string start = "{\"type\":\"" + type + "\"";
  auto found = read_first({start});
  if (!found.count(start)) return std::nullopt;
  return found[start];
}

std::map<std::string, std::string> Page::read_first(const std::set<std::string>& starts) {
  std::map<std::string, std::string> found;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (found.size() < starts.size() && std::chrono::steady_clock::now() < deadline) {
    auto text = read();
    if (!text) break;
    // One message can satisfy several starts: "abc" fills both "a" and "ab".
    for (const auto& start : starts)
      if (!found.count(start) && text->starts_with(start)) found[start] = *text;
  }
  return found;
}

bool Page::last_read_binary() const { return !connection_->ws.got_text(); }

bool Page::send(const std::string& text) {
  // The stream keeps this mode between writes, so each send sets its own.
  connection_->ws.text(true);
  connection_->ws.write(boost::asio::buffer(text), error_);
  return !error_;
}

bool Page::send_binary(const std::string& bytes) {
  connection_->ws.binary(true);
  connection_->ws.write(boost::asio::buffer(bytes), error_);
  return !error_;
}

void Page::send_raw(const std::string& bytes) {
  boost::asio::write(connection_->ws.next_layer(), boost::asio::buffer(bytes), error_);
}

void Page::close() {
  boost::system::error_code ignored;
  connection_->ws.close(boost::beast::websocket::close_code::normal, ignored);
}

}  // namespace test_support

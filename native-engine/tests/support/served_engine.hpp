// An engine started for one test and served on 127.0.0.1 with a port of the system's choice, on a
// runtime of its own, plus a real WebSocket client (Beast) to talk to it like a page.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/runtime.hpp"
#include "test_engine.hpp"

namespace test_support {

class ServedEngine : public TestEngine {
public:
  explicit ServedEngine(EngineOptions options = {}) : TestEngine(std::move(options)), runtime_(4) {
    std::promise<std::uint16_t> bound;
    auto port = bound.get_future();
    boost::asio::co_spawn(runtime_.context(),
                          native_engine::engine::Engine::serve(std::move(*take_engine()), runtime_,
                                                               [&bound](std::uint16_t p) { bound.set_value(p); }),
                          [this](std::exception_ptr, std::string error) { stopped_ = error; });
    thread_ = std::thread([this] { runtime_.run(); });
    port_ = port.get();
  }
  ~ServedEngine() {
    runtime_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

private:
  native_engine::runtime::Runtime runtime_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::string stopped_;
};

// What a page sends with its handshake.
struct PageHeaders {
  std::optional<std::string> origin = local_dev_origin;
  std::optional<std::string> user_agent;
  std::string path = "/";
  std::vector<std::string> cookies;  // one "cookie" header each
};

// A page: one WebSocket connection to the engine. Reads give up after 30 s instead of hanging.
class Page {
public:
  using Headers = PageHeaders;

  Page(std::uint16_t port, Headers headers = {}) : ws_(context_) {
    auto& socket = ws_.next_layer();
    socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port}, error_);
    if (error_) return;
    timeval timeout{30, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ws_.set_option(boost::beast::websocket::stream_base::decorator([headers](boost::beast::websocket::request_type& request) {
      request.erase(boost::beast::http::field::user_agent);
      if (headers.origin) request.set(boost::beast::http::field::origin, *headers.origin);
      if (headers.user_agent) request.set(boost::beast::http::field::user_agent, *headers.user_agent);
      for (const auto& cookie : headers.cookies) request.insert(boost::beast::http::field::cookie, cookie);
    }));
    ws_.read_message_max(0);
    ws_.handshake(answer_, "127.0.0.1:" + std::to_string(port), headers.path, error_);
  }

  bool open() const { return !error_; }
  // The HTTP answer to the handshake (101, or the refusal with its body).
  const boost::beast::websocket::response_type& answer() const { return answer_; }

  // The next text message; none when the connection ended (or nothing came for 30 s).
  std::optional<std::string> read() {
    boost::beast::flat_buffer buffer;
    ws_.read(buffer, error_);
    if (error_) return std::nullopt;
    return boost::beast::buffers_to_string(buffer.data());
  }
  // The next message whose text begins with {"type":"<type>", skipping the others; none when the
  // connection ends or 30 s pass (stats come every tick, so the socket alone would never time out).
  std::optional<std::string> read_type(const std::string& type) {
    const std::string start = "{\"type\":\"" + type + "\"";
    auto found = read_first({start});
    if (!found.count(start)) return std::nullopt;
    return found[start];
  }
  // The first message that begins with each of `starts`, in whatever order they come, skipping the
  // others; stops when all came, the connection ends or 30 s pass (what came by then, by start).
  std::map<std::string, std::string> read_first(const std::set<std::string>& starts) {
    std::map<std::string, std::string> found;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (found.size() < starts.size() && std::chrono::steady_clock::now() < deadline) {
      auto text = read();
      if (!text) break;
      for (const auto& start : starts)
        if (!found.count(start) && text->starts_with(start)) found[start] = *text;
    }
    return found;
  }
  bool last_read_binary() const { return !ws_.got_text(); }

  bool send(const std::string& text) {
    ws_.text(true);
    ws_.write(boost::asio::buffer(text), error_);
    return !error_;
  }
  bool send_binary(const std::string& bytes) {
    ws_.binary(true);
    ws_.write(boost::asio::buffer(bytes), error_);
    return !error_;
  }
  // Bytes written straight to the socket, past the WebSocket layer.
  void send_raw(const std::string& bytes) { boost::asio::write(ws_.next_layer(), boost::asio::buffer(bytes), error_); }
  void close() {
    boost::system::error_code ignored;
    ws_.close(boost::beast::websocket::close_code::normal, ignored);
  }
  const boost::system::error_code& error() const { return error_; }

private:
  boost::asio::io_context context_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::beast::websocket::response_type answer_;
  boost::system::error_code error_;
};

}  // namespace test_support

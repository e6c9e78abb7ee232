// An engine started for one test and served on 127.0.0.1 with a port of the system's choice, on a
// runtime of its own, plus a real WebSocket client (Beast) to talk to it like a page. Both are
// compiled once (served_engine.cpp), so the tests that use them do not each build the WebSocket
// code again.
#pragma once

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_engine.hpp"

namespace test_support {

class ServedEngine : public TestEngine {
public:
  explicit ServedEngine(EngineOptions options = {});
  ~ServedEngine();
  std::uint16_t port() const { return port_; }

private:
  std::unique_ptr<native_engine::runtime::Runtime> runtime_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::string stopped_;
};

// What a page sends with its handshake.
struct PageHeaders {
  std::optional<std::string> origin = local_dev_origin;
  std::optional<std::string> user_agent{};
  std::string path = "/";
  std::vector<std::string> cookies{};  // one "cookie" header each
};

// The HTTP answer to a page's handshake: 101, or the refusal with its body.
struct HandshakeAnswer {
  int status = 0;
  std::string reason_text;
  std::string body_text;
  int result_int() const { return status; }
  const std::string& reason() const { return reason_text; }
  const std::string& body() const { return body_text; }
};

// A page: one WebSocket connection to the engine. Reads give up after 30 s instead of hanging.
class Page {
public:
  using Headers = PageHeaders;

  Page(std::uint16_t port, Headers headers = {});
  ~Page();
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  bool open() const { return !error_; }
  const HandshakeAnswer& answer() const { return answer_; }

  // The next text message; none when the connection ended (or nothing came for 30 s).
  std::optional<std::string> read();
  // The next message whose text begins with {"type":"<type>", skipping the others; none when the
  // connection ends or 30 s pass (stats come every tick, so the socket alone would never time out).
  std::optional<std::string> read_type(const std::string& type);
  // The first message that begins with each of `starts`, in whatever order they come, skipping the
  // others; stops when all came, the connection ends or 30 s pass (what came by then, by start).
  std::map<std::string, std::string> read_first(const std::set<std::string>& starts);
  bool last_read_binary() const;

  bool send(const std::string& text);
  bool send_binary(const std::string& bytes);
  // Bytes written straight to the socket, past the WebSocket layer.
  void send_raw(const std::string& bytes);
  void close();
  const boost::system::error_code& error() const { return error_; }

private:
  struct Connection;
  std::unique_ptr<Connection> connection_;
  HandshakeAnswer answer_;
  boost::system::error_code error_;
};

}  // namespace test_support

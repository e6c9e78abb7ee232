// admission: the WebSocket handshake of a page that connects, with the origin check. Only pages
// of the maker's sites (and the configured local development origins) are admitted; any other
// origin is answered 403 with `refusal_text` and the socket is closed.
//
// Threads: the page's strand, before the page is registered.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace native_engine::server {

// What the handshake told of an admitted page.
struct Admitted {
  std::string origin;
  std::string user_agent;  // empty when the page sent none
};

// Reads the handshake (at most 64 KiB of headers; a larger one is refused with a log line) and
// accepts it when `origins` allow the page's origin. Empty when the page was refused or the
// handshake failed; the caller closes the socket then.
boost::asio::awaitable<std::optional<Admitted>> admit(
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket>& ws, const std::vector<std::string>& origins);

// The 403 body for a refused origin: "Origin {} may not control the engine" with the origin
// quoted (quotes, backslashes and tabs escaped).
std::string refusal_text(std::string_view origin);

}  // namespace native_engine::server

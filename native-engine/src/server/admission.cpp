#include "server/admission.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <span>

#include "base/log.hpp"
#include "base/text.hpp"
#include "config/origins.hpp"

namespace native_engine::server {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// Browsers send the cookies they hold for 127.0.0.1 with the handshake (local development servers
// set them), often past the HTTP layer's usual 8 KiB.
constexpr std::uint32_t handshake_headers = 65'536;

// A header value as the engine reads it: only tab and visible ASCII count; anything else is empty.
std::string plain_text(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 32 || c > 126)) return {};
  return std::string(value);
}

// The HTTP layer refuses a request whose header value holds a control character, which would close
// the socket unanswered. Each such byte of the header block (line ends kept) becomes one that it
// takes and `plain_text` does not, so that the value counts as empty: an origin refused with its
// 403, a user agent left out.
void mask_control_bytes(std::span<char> head) {
  for (auto& c : head) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 32 && byte != '\t' && byte != '\r' && byte != '\n') || byte == 127) c = '\x80';
  }
}

}  // namespace

net::awaitable<std::optional<Admitted>> admit(websocket::stream<tcp::socket>& ws, const std::vector<std::string>& origins) {
  std::string head;
  auto [head_error, head_size] = co_await net::async_read_until(
      ws.next_layer(), net::dynamic_buffer(head, 2 * handshake_headers), "\r\n\r\n", net::as_tuple(net::use_awaitable));
  const bool too_large = head_error == net::error::not_found;
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  if (!head_error) {
    mask_control_bytes(std::span(head).first(head_size));
    buffer.commit(net::buffer_copy(buffer.prepare(head.size()), net::buffer(head)));
    parser.header_limit(handshake_headers);
    auto [read_error, read] = co_await http::async_read(ws.next_layer(), buffer, parser, net::as_tuple(net::use_awaitable));
    head_error = read_error;
  }
  if (too_large || head_error == http::error::header_limit)
    log::failure("server", text::fill("a page's handshake was refused: its headers are larger than {} KiB",
                                      handshake_headers / 1024));
  if (head_error) co_return std::nullopt;
  auto request = parser.release();
  Admitted admitted;
  if (websocket::is_upgrade(request)) {
    const auto found = request.find(http::field::origin);
    const std::string origin = found == request.end() ? std::string{} : plain_text(found->value());
    if (!engine::origin_allowed(origins, origin)) {
      http::response<http::string_body> refusal{http::status::forbidden, request.version()};
      refusal.body() = refusal_text(origin);
      refusal.keep_alive(false);
      refusal.prepare_payload();
      co_await http::async_write(ws.next_layer(), refusal, net::as_tuple(net::use_awaitable));
      beast::error_code ignored;
      ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
      co_return std::nullopt;
    }
    admitted.origin = origin;
    if (const auto agent = request.find(http::field::user_agent); agent != request.end())
      admitted.user_agent = plain_text(agent->value());
  }
  // A request that is no upgrade is refused here by the WebSocket layer.
  auto [accept_error] = co_await ws.async_accept(request, net::as_tuple(net::use_awaitable));
  if (accept_error) co_return std::nullopt;
  co_return admitted;
}

std::string refusal_text(std::string_view origin) {
  std::string quoted = "\"";
  for (char c : origin) {
    if (c == '"' || c == '\\') quoted += '\\';
    if (c == '\t') quoted += "\\t";
    else quoted += c;
  }
  quoted += '"';
  return text::fill("Origin {} may not control the engine", quoted);
}

}  // namespace native_engine::server

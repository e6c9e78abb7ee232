/*
 * Starts a hidden browser on the render page and hands over what the page sends back, one message
 * per call. The listener is bound before the browser starts, because the page's URL carries the
 * port; connections are then tried in turn until one has the right Origin. PatientSocket puts a
 * time limit on the blocking reads of both the HTTP and the WebSocket layer: the handshake limit
 * first, the silence limit once the page is accepted. Messages are views into the connection's
 * buffer, which page_text and the member readers turn into typed values before the following read
 * reuses it.
 */
#include "jobs/page_session.hpp"

#include <poll.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/log.hpp"
#include "base/text.hpp"
#include "wire/writer.hpp"

namespace native_engine::video {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// The longest sleep between two looks at the browser while no connection comes, so a browser that
// dies early is noticed in about a tenth of a second instead of at the connect deadline.
constexpr auto accept_poll = std::chrono::milliseconds(100);
constexpr std::size_t buffer_bytes = 128 * 1024;

// A blocking loopback stream whose reads give up when no byte comes for the limit. The limit
// counts only while the job waits for the page: what the page sends meanwhile waits in the socket.
class PatientSocket {
public:
  using executor_type = tcp::socket::executor_type;

  PatientSocket(tcp::socket socket, std::chrono::milliseconds limit) : socket_(std::move(socket)), limit_(limit) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  tcp::socket& socket() noexcept { return socket_; }
  void set_limit(std::chrono::milliseconds limit) noexcept { limit_ = limit; }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& error) {
    // An empty read must succeed at once. Without this case it would wait in poll for a byte that
    // the caller has no room for, and could time out.
    if (beast::buffer_bytes(buffers) == 0) {
      error = {};
      return 0;
    }
    if (!readable(error)) return 0;
    return socket_.read_some(buffers, error);
  }
  // Beast's synchronous stream requirements ask for a throwing form beside the one with an error
  // code. This one goes through the other, so the time limit holds for both.
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    beast::error_code error;
    const auto n = read_some(buffers, error);
    if (error) throw beast::system_error(error);
    return n;
  }
  // Writes go straight to the socket: limit_ bounds reads only.
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, beast::error_code& error) {
    return socket_.write_some(buffers, error);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    return socket_.write_some(buffers);
  }

private:
  bool readable(beast::error_code& error) {
    pollfd wanted{socket_.native_handle(), POLLIN, 0};
    // The deadline is fixed once per read, but each new read gets a fresh one, so limit_ bounds
    // the silence between bytes and not the length of a whole message.
    const auto deadline = Clock::now() + limit_;
    while (true) {
      // Rounding up keeps the loop from spinning on zero timeouts just before the deadline: 0.4 ms
      // left waits 1 ms. Once the deadline has passed, the negative rest is held at 0, which makes
      // poll look once without waiting.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      const int ready = ::poll(&wanted, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      if (ready > 0) return true;
      if (ready == 0) {
        error = net::error::timed_out;
        return false;
      }
      // A signal that interrupts poll is no failure: the loop goes round again with the time that
      // is left, not with the full limit.
      if (errno != EINTR) {
        error = beast::error_code(errno, boost::system::system_category());
        return false;
      }
    }
  }

  tcp::socket socket_;
  std::chrono::milliseconds limit_;
};

// The end of a connection after the page's close message: the session is over, so nothing more
// of the page is read (a page that keeps the connection open cannot hold the job).
void teardown(beast::role_type, PatientSocket& stream, beast::error_code& error) {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
  // Beast reports an error from teardown in place of its own result, so clearing it here is what
  // lets the read end with websocket::error::closed, which next takes as an orderly close.
  error = {};
}

std::string system_text(const beast::error_code& error) { return error.message(); }

std::unexpected<std::string> could_not_connect(const beast::error_code& error) {
  return std::unexpected(text::fill("the render page could not connect ({})", system_text(error)));
}

// Why a connection is not the render page, or none when it is.
std::optional<std::string> refusal_of(const http::request<http::empty_body>& request, std::string_view origin) {
  // A request without an Origin header yields an empty text here. That is why an empty expected
  // origin is refused outright below: otherwise a render URL without "://" would match each client
  // that sends no Origin.
  const auto sent = request[http::field::origin];
  if (origin.empty() || origin_of(std::string_view(sent.data(), sent.size())) != origin)
    return text::fill("its origin {} is not the render page's", wire::quoted(std::string_view(sent.data(), sent.size())));
  return std::nullopt;
}

void refuse(PatientSocket& peer, std::string_view why) {
  log::failure("browser", text::fill("a connection to the render port was refused · {}", why));
  http::response<http::string_body> answer{http::status::forbidden, 11};
  answer.set(http::field::content_type, "text/plain; charset=utf-8");
  answer.set(http::field::connection, "close");
  answer.body() = "This port takes only the render page.";
  answer.prepare_payload();
  // The peer is dropped whether or not it gets the answer, so a failed write or close must not
  // disturb the wait for the real page.
  beast::error_code ignored;
  http::write(peer, answer, ignored);
  peer.socket().close(ignored);
}

}  // namespace

// ---- StartHeader ----

namespace {

// A start message without width, height or fps fails to read, while a missing frames or audio
// keeps the default of the struct. The wire names stand here apart from the member names, so
// renaming a member does not change the format.
constexpr auto start_shape = wire::record<StartHeader>(
    "struct StartHeader",
    wire::required<&StartHeader::width>("width"),
    wire::required<&StartHeader::height>("height"),
    wire::required<&StartHeader::fps>("fps"),
    wire::defaulted<&StartHeader::frames>("frames"),
    wire::defaulted<&StartHeader::audio>("audio"));

}  // namespace

wire::Status read_value(wire::Value value, StartHeader& out, const wire::Context& context) {
  return wire::read_record(value, out, start_shape, context);
}

// ---- URLs ----

std::string page_url_for(std::string_view url, std::uint16_t port) {
  std::string out(url);
  out += url.find('?') == std::string_view::npos ? '?' : '&';
  out += text::fill("ws=ws://127.0.0.1:{}", port);
  return out;
}

std::string origin_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  auto authority = url.substr(scheme_end + 3);
  // The path, query and fragment go first, so that an "@" in one of them is not taken for the end
  // of a login.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // A browser's Origin names neither a login nor the scheme's own port, and is in lower case.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string origin = std::string(url.substr(0, scheme_end)) + "://" + std::string(authority);
  for (auto& c : origin)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  struct DefaultPort {
    std::string_view scheme, port;
  };
  // The colon belongs to the compared port, so only the exact default port is cut. Under https,
  // "me@Host:443" loses its login, becomes "host:443" in lower case and ends as "host", while
  // "host:8443" keeps its port. The scheme must match too: ":80" stays under https.
  for (const auto& [scheme, port] : {DefaultPort{"https://", ":443"}, DefaultPort{"http://", ":80"}})
    if (origin.starts_with(scheme) && origin.ends_with(port)) origin.resize(origin.size() - port.size());
  return origin;
}

// ---- the session ----

struct PageSession::Connection {
  // Members are destroyed in reverse order, so context has to stay declared before stream: the
  // socket inside stream still needs its context while it closes.
  Connection(std::shared_ptr<net::io_context> context, tcp::socket socket, std::chrono::milliseconds limit)
      : context(std::move(context)), stream(PatientSocket(std::move(socket), limit)) {}
  // Every call on the connection is synchronous, so the context never runs; it only outlives the
  // socket.
  std::shared_ptr<net::io_context> context;
  websocket::stream<PatientSocket> stream;
  beast::flat_buffer buffer;  // the last message read
};

PageSession::PageSession(std::unique_ptr<Connection> connection, Browser browser)
    : connection_(std::move(connection)), browser_(std::move(browser)) {}
// Defaulted here and not in the header, because unique_ptr needs the complete Connection to
// destroy it. A session that was moved from holds no connection, so next must not be called on it.
PageSession::PageSession(PageSession&&) noexcept = default;
// Both resets are explicit because the implicit order would be the wrong one: browser_ is declared
// last and would be destroyed first.
PageSession::~PageSession() {
  // The connection closes first, so the page sees its end while its browser still runs.
  connection_.reset();
  browser_.reset();
}

pid_t PageSession::browser_group() const noexcept { return browser_ ? browser_->group() : -1; }

std::expected<PageSession, std::string> PageSession::open(const std::filesystem::path& browser_program,
                                                          std::string_view url, const std::filesystem::path& folder,
                                                          SessionLimits limits) {
  // Shared with the connection, so that it outlives both the listener and the socket.
  auto context = std::make_shared<net::io_context>();
  beast::error_code error;
  tcp::acceptor listener(*context);
  // Port 0 lets the system pick a free port, so several sessions can listen at once; the number is
  // read back from the bound listener afterwards.
  const tcp::endpoint loopback(net::ip::address_v4::loopback(), 0);
  // Each step runs only if the one before it succeeded, so error still holds the first failure
  // when it is checked once below.
  if (listener.open(loopback.protocol(), error); !error) listener.bind(loopback, error);
  if (!error) listener.listen(net::socket_base::max_listen_connections, error);
  if (error) return std::unexpected(text::fill("no local port for the render ({})", system_text(error)));
  const auto bound = listener.local_endpoint(error);
  if (error) return std::unexpected(system_text(error));

  const auto page_url = page_url_for(url, bound.port());
  auto browser = Browser::start(browser_program, browser_args(page_url, folder / "profile"));
  if (!browser) return std::unexpected(text::fill("the hidden browser did not start ({})", browser.error()));
  // From here on every way out drops the browser, which kills it.

  if (listener.non_blocking(true, error); error) return std::unexpected(system_text(error));
  // The wait counts from after the browser has started, and refused connections do not extend it.
  const auto deadline = Clock::now() + limits.connect;
  const auto origin = origin_of(url);
  while (true) {
    tcp::socket peer(*context);
    // The listener is non-blocking, so this returns at once with would_block when nobody is
    // waiting. That leaves the loop free to check the browser and the deadline between
    // connections.
    listener.accept(peer, error);
    if (!error) {
      // A stranger that sends nothing holds the wait for the page no longer than the deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      // The limit is the smaller of the handshake limit and the time left: with 5 s for a
      // handshake and 2 s to the deadline it is 2 s. The floor of 1 ms covers a deadline that has
      // just passed. The handshake limit must itself be at least 1 ms, since std::clamp needs
      // ordered bounds.
      PatientSocket patient(std::move(peer), std::clamp(left, std::chrono::milliseconds(1), limits.handshake));
      beast::flat_buffer head;
      http::request<http::empty_body> request;
      http::read(patient, head, request, error);
      const auto why = error ? std::optional(text::fill("its handshake did not read ({})", system_text(error)))
                             : refusal_of(request, origin);
      if (!why) {
        // The socket moves out of patient into a new PatientSocket that starts with the full
        // handshake limit again. The connection shares the context, which therefore lives on after
        // open returns.
        auto connection = std::make_unique<Connection>(context, std::move(patient.socket()), limits.handshake);
        auto& stream = connection->stream;
        stream.read_message_max(0);  // no limit: a picture is megabytes, a mix far more
        stream.auto_fragment(false);
        stream.write_buffer_bytes(buffer_bytes);
        // The request was already read from the socket to check its Origin, so it is passed in; an
        // accept without it would wait for a second request that never comes.
        stream.accept(request, error);
        // A peer that passed the Origin check counts as the page, so a failed upgrade ends the
        // session instead of going back to listening.
        if (error) return could_not_connect(error);
        // The page may now work for a long time between messages, so the short handshake limit
        // gives way to the silence limit.
        stream.next_layer().set_limit(limits.silence);
        listener.close(error);  // only this one connection is ever taken
        return PageSession(std::move(connection), std::move(*browser));
      }
      // Not the page: the session goes on listening, within the same deadline.
      refuse(patient, *why);
    } else if (error != net::error::would_block && error != net::error::try_again) {
      return could_not_connect(error);
    }
    if (browser->exited()) return std::unexpected(std::string("the hidden browser closed before the render started"));
    // The pause below runs 1 ms past the deadline when that is near: with 40 ms left it is 41 ms
    // and not 100. The loop then tries one last accept before it finds the deadline passed and
    // gives up.
    const auto now = Clock::now();
    if (now > deadline)
      return std::unexpected(std::string("the render page did not start (the project may not load in the hidden browser)"));
    // Waits for a connection, at most until the next look at the browser and the deadline.
    const auto pause = std::min<Clock::duration>(accept_poll, deadline - now + std::chrono::milliseconds(1));
    pollfd wanted{listener.native_handle(), POLLIN, 0};
    (void)::poll(&wanted, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(pause).count()));
  }
}

std::expected<PageMessage, std::string> PageSession::next(std::string_view label) {
  auto& connection = *connection_;
  // Beast appends to the buffer, so without clearing it the new message would follow the old one.
  // This is also the moment when the views handed out by the previous call become invalid.
  connection.buffer.clear();
  beast::error_code error;
  connection.stream.read(connection.buffer, error);
  PageMessage message;
  // A close message is a result and not a failure, so each job decides what it means. A close
  // frame without a code leaves close_code empty.
  if (error == websocket::error::closed) {
    const auto& reason = connection.stream.reason();
    message.kind = PageMessage::Kind::close;
    if (reason.code != websocket::close_code::none) message.close_code = static_cast<std::uint16_t>(reason.code);
    message.close_reason = std::string(reason.reason.data(), reason.reason.size());
    return message;
  }
  // The time limit of PatientSocket surfaces here as timed_out. It gets its own text, so that a
  // silent page can be told from a broken connection.
  if (error == net::error::timed_out || error == net::error::would_block)
    return std::unexpected(text::fill("the render page stopped sending after {}", label));
  if (error) return std::unexpected(text::fill("the render page closed the stream after {} ({})", label, system_text(error)));
  message.kind = connection.stream.got_text() ? PageMessage::Kind::text : PageMessage::Kind::binary;
  // A flat_buffer keeps its content in one contiguous piece, which is what allows a single
  // string_view over the whole message without a copy.
  const auto data = connection.buffer.cdata();
  message.bytes = std::string_view(static_cast<const char*>(data.data()), data.size());
  return message;
}

// ---- text messages ----

namespace {

std::optional<wire::Value> member_of(wire::Value message, std::string_view key) {
  if (message.kind() != wire::Kind::object) return std::nullopt;
  for (const auto& member : message.members())
    if (member.key == key) return member.value;
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> text_member(wire::Value message, std::string_view key) {
  auto value = member_of(message, key);
  if (!value || value->kind() != wire::Kind::string) return std::nullopt;
  return value->string();
}

std::optional<double> number_member(wire::Value message, std::string_view key) {
  auto value = member_of(message, key);
  if (!value) return std::nullopt;
  // Whole numbers may arrive as either integer kind, so 50 and 50.0 both read as 50. As a double,
  // an integer above 2 to the power 53 may be rounded; count_member keeps the exact value.
  switch (value->kind()) {
    case wire::Kind::unsigned_integer:
      return static_cast<double>(value->unsigned_integer());
    case wire::Kind::signed_integer:
      return static_cast<double>(value->signed_integer());
    case wire::Kind::floating:
      return value->floating();
    default:
      return std::nullopt;
  }
}

std::optional<std::uint64_t> count_member(wire::Value message, std::string_view key) {
  auto value = member_of(message, key);
  if (!value || value->kind() != wire::Kind::unsigned_integer) return std::nullopt;
  return value->unsigned_integer();
}

std::expected<PageText, std::string> page_text(std::string_view text) {
  auto document = wire::parse(text);
  if (!document) return std::unexpected(text::fill("the render page sent nonsense ({})", document.error()));
  // Braced initializers are evaluated from left to right, so type is copied out of the document
  // before the document is moved away. Swapping the two members of PageText would break this.
  PageText read{std::string(text_member(document->root(), "type").value_or("")), std::move(*document)};
  // An "error" message becomes a failure here, so callers that switch on type do not have to
  // handle it. A message without a string "type" still succeeds, with an empty type.
  if (read.type == "error")
    return std::unexpected(
        text::fill("the render page failed: {}", text_member(read.message(), "error").value_or("no reason given")));
  return read;
}

}  // namespace native_engine::video

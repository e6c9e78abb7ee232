// page_session: one render-page session. The engine starts a headless browser on the job's render
// page, tells the page through its URL ("ws=ws://127.0.0.1:{port}") where to connect, takes one
// WebSocket connection from it and then reads its messages one at a time until the page is done.
// Also here: `page_text`, the reading of the page's text messages, and `StartHeader`, the picture
// format that a render page announces.
//
// Only a handshake whose Origin is the origin of the render page is taken as the page; any other
// local program that finds the port is refused, and the session goes on listening for the page.
//
// Threads: the job's own thread, which opening and reading block (bounded by `SessionLimits`). A
// session is never shared; dropping it closes the connection (no closing handshake) and then ends
// the browser.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "jobs/browser.hpp"
#include "wire/read_records.hpp"

namespace native_engine::video {

// The body of the render page's "start" message. Fields in declared order.
struct StartHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double fps = 0;
  std::uint64_t frames = 0;  // pictures to come; 0 when absent
  bool audio = false;        // a mix comes before the pictures

  bool operator==(const StartHeader&) const = default;
};

// Reads the fields from the message object itself; "type" and other keys are skipped. Any thread.
wire::Status read_value(wire::Value value, StartHeader& out, const wire::Context& context);

// How long a session waits. The defaults are the product's; tests shorten them.
struct SessionLimits {
  std::chrono::milliseconds connect = std::chrono::seconds(180);  // from the browser's start
  std::chrono::milliseconds silence = std::chrono::seconds(120);  // without a byte from the page
  std::chrono::milliseconds handshake = std::chrono::seconds(5);  // for one connection's request
};

// One message of the page. Pings and pongs are answered and skipped by the WebSocket layer.
struct PageMessage {
  enum class Kind { text, binary, close };
  Kind kind = Kind::close;
  // The text (UTF-8) or the bytes; valid until the session's next `next` or its end.
  std::string_view bytes;
  std::optional<std::uint16_t> close_code;
  std::string close_reason;
};

// `url` with "&" (when it holds a "?" anywhere) or "?" and then "ws=ws://127.0.0.1:{port}"
// appended. Nothing is escaped. Pure.
std::string page_url_for(std::string_view url, std::uint16_t port);

// The origin of a URL: its scheme, "://" and its authority (up to the first "/", "?" or "#");
// empty for a text without "://". Pure.
std::string origin_of(std::string_view url);

class PageSession {
public:
  // Binds a loopback port, starts the browser on the page URL with its profile in `folder`'s
  // "profile" and waits until the page has connected (at most `limits.connect`). Blocks. The
  // texts: "no local port for the render ({})", "the hidden browser did not start ({})", "the
  // render page could not connect ({})", "the hidden browser closed before the render started",
  // "the render page did not start (the project may not load in the hidden browser)" and the
  // system's text alone. No failure leaves the browser running.
  static std::expected<PageSession, std::string> open(const std::filesystem::path& browser, std::string_view url,
                                                      const std::filesystem::path& folder, SessionLimits limits = {});

  PageSession(PageSession&&) noexcept;
  PageSession& operator=(PageSession&&) = delete;
  ~PageSession();

  // The next message. `label` names what the job waits for, in the texts "the render page
  // stopped sending after {}" (nothing came for `limits.silence`) and "the render page closed the
  // stream after {} ({})" (a broken connection or protocol). Blocks.
  std::expected<PageMessage, std::string> next(std::string_view label);

  // The browser's process group, for tests.
  pid_t browser_group() const noexcept;

private:
  struct Connection;
  PageSession(std::unique_ptr<Connection> connection, Browser browser);
  // The destructor closes the connection before it ends the browser.
  std::unique_ptr<Connection> connection_;
  std::optional<Browser> browser_;
};

// A text message read the way every job reads it.
struct PageText {
  std::string type;  // the string "type", else empty (ignored by every job)
  wire::Document document;
  wire::Value message() const noexcept { return document.root(); }
};

// Parses a text message: "the render page sent nonsense ({})" when it is not JSON, "the render
// page failed: {}" for an "error" message (its string "error", else "no reason given"). The text
// must outlive the answer. Any thread.
std::expected<PageText, std::string> page_text(std::string_view text);

// A member of a message body when it has the named JSON type; none when it is absent, of another
// type, or the message is not an object (the first of a key given twice counts). Pure.
std::optional<std::string_view> text_member(wire::Value message, std::string_view key);
std::optional<double> number_member(wire::Value message, std::string_view key);
// A non-negative integer: 2.0 and -1 count as absent.
std::optional<std::uint64_t> count_member(wire::Value message, std::string_view key);

}  // namespace native_engine::video

// http_agent: the engine's one HTTP client, over libcurl with TLS through OpenSSL. Jobs post their
// progress through it, uploads stream result files through it and downloads stream answers into
// files through it.
//
// An `Agent` sends one request at a time and hands back every answer, whatever its status: the
// caller judges statuses. It never follows a redirect, never asks for "100-continue", and never
// lets the library raise signals. Connections are reused between requests of one agent.
//
// Threads: an agent belongs to one thread at a time (a job's thread); distinct agents run
// concurrently. Every request blocks its thread until the answer ends or a time-out hits.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace native_engine::http {

struct AgentOptions {
  std::string user_agent = "Orvalune/0.1.0";  // empty: no User-Agent header
  // For the whole request: connection, sending, answer and body together.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(1800);
  // 0: the library's own default.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  // When set, an answer with a status of 400 or above fails the request with the library's own
  // text; its head is still heard, but none of its body reaches a sink.
  bool error_statuses_fail = false;
  // The certificate authorities trusted, in PEM form, instead of the system's; empty: the system's.
  std::string trusted_authorities;
  // The largest answer body that `send` collects into memory; streamed answers have no limit.
  std::size_t collected_body_limit = 64u << 20;
  // How much of an answer body that nobody uses `send_unread` takes in before it lets it go.
  std::size_t unread_body_limit = 64u << 10;
};

// Whether the server's certificate and host name are checked. Decided per request.
enum class Certificates { check, skip };

// A request body streamed from a file: its whole content, with its length as the content length.
struct FileBody {
  std::filesystem::path path;
};

// A request body sent from the caller's own bytes, which must outlive the request.
struct BorrowedBody {
  std::span<const char> bytes;
};

struct Request {
  std::string method = "GET";  // "GET", "POST", "PUT", or any other verb
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::variant<std::monostate, std::string, FileBody, BorrowedBody> body;
  Certificates certificates = Certificates::check;
};

struct Response {
  long status = 0;
  std::string body;
};

// Receives the answer body in pieces; false stops the transfer (the request then fails).
using BodySink = std::function<bool(std::span<const char> piece)>;
// Bytes sent and received so far, with the totals when known (0 when not). Called often.
using TransferProgress = std::function<void(std::uint64_t sent, std::uint64_t send_total,
                                            std::uint64_t received, std::uint64_t receive_total)>;
// The answer's status and header lines (names as sent), once, before the first piece of its body.
using Headers = std::vector<std::pair<std::string, std::string>>;
using HeadersSeen = std::function<void(long status, const Headers& headers)>;

class Agent {
public:
  explicit Agent(AgentOptions options = {});
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
  Agent(Agent&&) noexcept;
  Agent& operator=(Agent&&) noexcept;

  // Sends the request and collects the answer body. Blocks. Fails with the client's error text
  // when no answer came (connection, time-out, certificate, transfer), a file body cannot be
  // opened, or the body is larger than the limit.
  std::expected<Response, std::string> send(const Request& request);

  // Sends the request and hands the answer body to `sink` as it arrives; answers the status.
  // `headers` hears the answer's head first (a body that failed after it was seen broke off).
  // Blocks. Fails as `send` does, and when the sink stops the transfer.
  std::expected<long, std::string> send(const Request& request, const BodySink& sink,
                                        const TransferProgress& progress = {}, const HeadersSeen& headers = {});

  // Sends the request for its status alone: of an answer body, at most `unread_body_limit`
  // bytes are taken in and dropped, then the connection is let go (a host that answers without
  // end costs neither time nor memory). Blocks. Fails as `send` does; a body cut short after the
  // status is no failure.
  std::expected<long, std::string> send_unread(const Request& request);

  const AgentOptions& options() const noexcept { return options_; }

private:
  struct Handle;
  AgentOptions options_;
  std::unique_ptr<Handle> handle_;  // the library's handle, with its pool of connections
};

}  // namespace native_engine::http

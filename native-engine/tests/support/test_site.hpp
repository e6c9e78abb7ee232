// A site for tests: an in-process HTTP or HTTPS server (Beast) on a loopback address with a port
// of the system's choice. Each route answers from its script (statuses, bodies, delays, dropped
// connections) and every request is recorded whole (method, target, headers, body).
//
// HTTPS uses a self-signed certificate for "localhost" and 127.0.0.1 that is made when the site
// starts, so no key is ever kept on disk. The server runs on a thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

struct SiteAnswer {
  SiteAnswer(unsigned status = 200, std::string body = {}) : status(status), body(std::move(body)) {}
  // Closes the connection instead of answering.
  static SiteAnswer dropped() {
    SiteAnswer answer;
    answer.drop = true;
    return answer;
  }
  static SiteAnswer late(std::chrono::milliseconds delay, unsigned status, std::string body = {}) {
    SiteAnswer answer(status, std::move(body));
    answer.delay = delay;
    return answer;
  }
  // Announces the whole body's length, sends only its first `sent` bytes and closes.
  static SiteAnswer cut(unsigned status, std::string body, std::size_t sent) {
    SiteAnswer answer(status, std::move(body));
    answer.cut_after = sent;
    return answer;
  }
  // The body in chunks, with no Content-Length.
  static SiteAnswer unsized(unsigned status, std::string body) {
    SiteAnswer answer(status, std::move(body));
    answer.chunked = true;
    return answer;
  }
  // A 200 answer of `size` bytes of `pattern`, made piece by piece as it is sent, so that even a
  // huge body costs the site no memory.
  static SiteAnswer generated(std::uint64_t size) {
    SiteAnswer answer(200);
    answer.generated_size = size;
    return answer;
  }
  // A 200 answer that announces a huge body and sends one byte of it every `interval`, without end.
  static SiteAnswer dripped(std::chrono::milliseconds interval) {
    SiteAnswer answer = generated(std::uint64_t{1} << 40);
    answer.drip = interval;
    return answer;
  }
  // A 200 answer of `body` with a Content-Type ("text/html; charset=utf-8" for a page).
  static SiteAnswer typed(std::string content_type, std::string body) {
    SiteAnswer answer(200, std::move(body));
    answer.content_type = std::move(content_type);
    return answer;
  }
  // The bytes of a generated body from `offset` on.
  static void pattern(std::uint64_t offset, std::span<char> into);

  unsigned status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};  // waited before answering
  bool drop = false;                   // close the connection instead of answering
  std::optional<std::size_t> cut_after;
  bool chunked = false;
  std::optional<std::uint64_t> generated_size;
  std::chrono::milliseconds drip{0};  // a generated body's pause between single bytes; 0: none
  std::string content_type;  // none sent when empty
};

struct SiteRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name, compared without letter case.
  std::optional<std::string> header(std::string_view name) const;
  std::string path() const;  // the target without its query
};

class TestSite {
public:
  enum class Scheme { http, https };

  explicit TestSite(Scheme scheme = Scheme::http, std::string address = "127.0.0.1");
  ~TestSite();
  TestSite(const TestSite&) = delete;
  TestSite& operator=(const TestSite&) = delete;

  std::uint16_t port() const;
  // "{scheme}://{host}:{port}"; the host is the bound address unless given.
  std::string origin(std::string_view host = {}) const;
  std::string url(std::string_view path, std::string_view host = {}) const;

  // Requests whose path is `path` take these answers in order; the last one repeats. A route
  // without a script answers 404.
  void script(std::string path, std::vector<SiteAnswer> answers);

  std::vector<SiteRequest> requests() const;
  std::vector<SiteRequest> requests_to(std::string_view path) const;
  // The bytes of generated bodies written to clients so far (those the system took to send).
  std::uint64_t generated_bytes_sent() const;

  // The HTTPS site's self-signed certificate in PEM form (empty for HTTP), for a client to trust.
  const std::string& certificate_pem() const { return certificate_pem_; }

private:
  struct Server;
  Scheme scheme_;
  std::string address_;
  std::string certificate_pem_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Server> server_;
};

}  // namespace test_support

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

  unsigned status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};  // waited before answering
  bool drop = false;                   // close the connection instead of answering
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

private:
  struct Server;
  Scheme scheme_;
  std::string address_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Server> server_;
};

}  // namespace test_support

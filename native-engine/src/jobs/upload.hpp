// upload: a result file handed to the storage that the site chose, in parts through an upload grant.
// `upload_in_parts` drives any `PartedUpload`: it starts the upload, sends the file's parts one
// after the other (retrying a part that failed for a passing reason), and completes it, or aborts
// it once when anything fails after the start. `GrantedUpload` speaks the site's grant protocol
// over the reporter's HTTP agent. The whole-file PUT without a grant is `HttpReporter::store`.
//
// Threads: the job's own thread, which every call blocks, retry waits included. Nothing here
// locks anything. At most one part is held in memory at a time, never larger than the rest of the
// file.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_agent.hpp"
#include "wire/read_records.hpp"

namespace native_engine::jobs {

// The site's answer to a start.
struct StartedUpload {
  std::string upload_id;
  std::uint64_t part_size = 0;  // of every part but the last, in bytes
  std::vector<std::string> part_urls;
};

wire::Status read_value(wire::Value value, StartedUpload& out, const wire::Context& context);

// Why a part was not stored: worth another attempt (no answer, 408, 429, 5xx) or not.
struct PartFailure {
  enum class Kind { retryable, final };
  Kind kind;
  std::string text;
};

class PartedUpload {
public:
  virtual ~PartedUpload() = default;
  virtual std::expected<StartedUpload, std::string> start(std::uint64_t size, std::string_view content_type) = 0;
  virtual std::expected<void, PartFailure> put_part(const std::string& url, std::span<const char> bytes) = 0;
  virtual std::expected<void, std::string> complete(std::string_view upload_id, std::uint64_t part_count) = 0;
  // A failure is only logged.
  virtual void abort(std::string_view upload_id) = 0;
};

// Blocks the calling thread for the given time.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
// Called after each stored part with (part number from 1, number of parts); false stops the upload.
using PartCallback = std::function<bool(std::uint64_t part, std::uint64_t parts)>;

// Sends the file at `path` through `upload`. Fails with "the site signed {} parts for {} bytes"
// when the part size is 0 or the URLs are too few, "part {} of {}: {}" when a part failed for
// good (after five attempts at most, waiting 1, 2, 4 and 8 s between them), "the site ended the
// job" when the callback said stop, the system's text when the file cannot be read, and the
// upload's own text when the start or the complete failed. Blocks for the whole upload.
std::expected<void, std::string> upload_in_parts(PartedUpload& upload, const std::filesystem::path& path,
                                                 std::string_view content_type, const Sleeper& sleeper,
                                                 const PartCallback& after_part);

// The grant protocol: POST "{grant}/start", PUT each part to its signed URL, POST
// "{grant}/complete" or "{grant}/abort". The agent must outlive it; `certificates` says, per
// request URL, whether the server's certificate is checked.
class GrantedUpload final : public PartedUpload {
public:
  GrantedUpload(http::Agent& agent, std::string grant_url,
                std::function<http::Certificates(std::string_view url)> certificates);

  std::expected<StartedUpload, std::string> start(std::uint64_t size, std::string_view content_type) override;
  std::expected<void, PartFailure> put_part(const std::string& url, std::span<const char> bytes) override;
  std::expected<void, std::string> complete(std::string_view upload_id, std::uint64_t part_count) override;
  // Writes "[jobs] could not abandon upload {}: {}" when the site does not take the abort.
  void abort(std::string_view upload_id) override;

  // POSTs the compact JSON `body` to "{grant}/{action}": the answer's body for a 2xx status
  // (none taken in with `Answer::unread`), "HTTP {}" for another, the client's text for no answer.
  enum class Answer { read, unread };
  std::expected<std::string, std::string> post(std::string_view action, std::string body, Answer answer = Answer::read);

private:
  http::Agent& agent_;
  const std::string grant_url_;
  const std::function<http::Certificates(std::string_view)> certificates_;
};

}  // namespace native_engine::jobs

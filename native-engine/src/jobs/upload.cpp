/*
 * Uploads a file in the parts the site signed: `upload_in_parts` asks for the start, checks that
 * the signed parts can cover the file, sends them one after another and reports completion. Once
 * the start has succeeded, a failure before completion goes through `aborted`, so the site can
 * drop the unfinished upload. The sequence sees only the `PartedUpload` interface; `GrantedUpload`
 * fills it with HTTP requests, and its choice between retryable and final failures steers the
 * retry loop in `send_part`. One part at a time is held in memory.
 */
#include "jobs/upload.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <optional>
#include <system_error>

#include "base/log.hpp"
#include "base/text.hpp"
#include "wire/writer.hpp"

namespace native_engine::jobs {
namespace {

// All three members are required: an answer without one of them fails the start, before there is
// an upload id to abort.
constexpr auto started_shape = wire::record<StartedUpload>(
    "struct StartedUpload",
    wire::required<&StartedUpload::upload_id>("uploadId"),
    wire::required<&StartedUpload::part_size>("partSize"),
    wire::required<&StartedUpload::part_urls>("partUrls"));

// Five attempts mean at most four waits, 15 s in total for one part.
constexpr int attempts_per_part = 5;

std::string system_text(int error) { return std::error_code(error, std::system_category()).message(); }

// The file, open for reading; closed when it goes.
class OpenFile {
public:
  static std::expected<OpenFile, std::string> open(const std::filesystem::path& path) {
    // O_CLOEXEC keeps the descriptor out of child processes that the engine starts meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(system_text(errno));
    return OpenFile(fd);
  }
  // The source is left with -1, which its destructor skips; otherwise the descriptor would be
  // closed twice.
  OpenFile(OpenFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OpenFile& operator=(OpenFile&&) = delete;
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Exactly `length` bytes from `offset`; a file that ends sooner fails.
  std::expected<std::vector<char>, std::string> read_exactly(std::uint64_t offset, std::uint64_t length) const {
    std::vector<char> bytes;
    // The length follows from the part size the site chose, so a failed allocation becomes an
    // error text for this job instead of an exception.
    try {
      bytes.resize(static_cast<std::size_t>(length));
    } catch (const std::bad_alloc&) {
      return std::unexpected(text::fill("a part of {} bytes cannot be held in memory", length));
    }
    std::size_t got = 0;
    while (got < bytes.size()) {
      // `pread` may return fewer bytes than asked, so each round continues at `offset + got`. It
      // takes the offset as an argument and leaves the descriptor's own position alone.
      const auto n = ::pread(fd_, bytes.data() + got, bytes.size() - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(system_text(errno));
      // Reached when the file became shorter after its size was taken.
      if (n == 0) return std::unexpected(text::fill("the file ends before byte {}", offset + length));
      got += static_cast<std::size_t>(n);
    }
    return bytes;
  }

private:
  explicit OpenFile(int fd) noexcept : fd_(fd) {}
  int fd_;
};

// Where part k begins, or none when that lies beyond the file (or beyond any file: the product
// overflows). A part that begins right at the end of the file is sent empty.
std::optional<std::uint64_t> part_offset(std::uint64_t k, std::uint64_t part_size, std::uint64_t size) {
  std::uint64_t offset = 0;
  // With 12 bytes in parts of 5, k = 2 begins at 10 and k = 3 would begin at 15, which gives none.
  // With 10 bytes, k = 2 begins exactly at the end and is the empty part.
  if (__builtin_mul_overflow(k, part_size, &offset) || offset > size) return std::nullopt;
  return offset;
}

// One part, tried up to five times; the text of its last failure when it was not stored.
std::expected<void, std::string> send_part(PartedUpload& upload, const std::string& url, std::span<const char> bytes,
                                           std::uint64_t number, std::uint64_t parts, const Sleeper& sleeper) {
  for (int attempt = 1;; ++attempt) {
    auto stored = upload.put_part(url, bytes);
    if (stored) return {};
    // The attempt count is tested before the wait, so the last failure returns at once. The same
    // `bytes` serve every attempt; nothing is read from the file again.
    if (stored.error().kind == PartFailure::Kind::final || attempt == attempts_per_part)
      return std::unexpected(std::move(stored.error().text));
    log::failure("jobs", text::fill("part {} of {} failed ({}), trying again", number, parts, stored.error().text));
    sleeper(std::chrono::seconds(1L << (attempt - 1)));  // 1, 2, 4, 8 s
  }
}

// Every part of an upload that was started; a failure here is one the caller aborts for.
std::expected<void, std::string> send_parts(PartedUpload& upload, const OpenFile& file, std::uint64_t size,
                                            const StartedUpload& started, const Sleeper& sleeper,
                                            const PartCallback& after_part) {
  const std::uint64_t parts = started.part_urls.size();
  for (std::uint64_t k = 0; k < parts; ++k) {
    // A part past the end is refused before anything is allocated for it, and no part buffer is
    // ever larger than what is left of the file, whatever part size the site chose.
    const auto offset = part_offset(k, started.part_size, size);
    if (!offset) return std::unexpected(text::fill("the file ends before part {} of {}", k + 1, parts));
    // The last part is the shorter one: for 12 bytes in parts of 5 the lengths are 5, 5 and 2.
    const auto length = std::min(size - *offset, started.part_size);
    auto bytes = file.read_exactly(*offset, length);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto sent = send_part(upload, started.part_urls[k], *bytes, k + 1, parts, sleeper);
    if (!sent) return std::unexpected(text::fill("part {} of {}: {}", k + 1, parts, sent.error()));
    bytes = {};  // released before the callback posts
    // A false answer from the callback stops the upload even though this part was stored, and the
    // caller then aborts it.
    if (!after_part(k + 1, parts)) return std::unexpected(std::string("the site ended the job"));
  }
  return {};
}

}  // namespace

wire::Status read_value(wire::Value value, StartedUpload& out, const wire::Context& context) {
  return wire::read_record(value, out, started_shape, context);
}

std::expected<void, std::string> upload_in_parts(PartedUpload& upload, const std::filesystem::path& path,
                                                 std::string_view content_type, const Sleeper& sleeper,
                                                 const PartCallback& after_part) {
  std::error_code error;
  // This size is announced to the site and later bounds every part, so the file must not change
  // during the upload.
  const std::uint64_t size = std::filesystem::file_size(path, error);
  if (error) return std::unexpected(error.message());
  auto started = upload.start(size, content_type);
  if (!started) return std::unexpected(std::move(started.error()));

  // Returns the text of the first failure; the outcome of the abort itself does not replace it.
  const auto aborted = [&](std::string text) -> std::expected<void, std::string> {
    upload.abort(started->upload_id);
    return std::unexpected(std::move(text));
  };
  const std::uint64_t parts = started->part_urls.size();
  const std::uint64_t part_size = started->part_size;
  // Written so that no size can overflow it: ceil(size / part_size).
  if (part_size == 0 || parts < size / part_size + (size % part_size != 0 ? 1 : 0))
    return aborted(text::fill("the site signed {} parts for {} bytes", parts, size));
  // Opened once for all parts, before the first request for a part goes out.
  auto file = OpenFile::open(path);
  if (!file) return aborted(std::move(file.error()));
  if (auto sent = send_parts(upload, *file, size, *started, sleeper, after_part); !sent)
    return aborted(std::move(sent.error()));
  return upload.complete(started->upload_id, parts);
}

// ---- GrantedUpload ----

GrantedUpload::GrantedUpload(http::Agent& agent, std::string grant_url,
                             std::function<http::Certificates(std::string_view url)> certificates)
    : agent_(agent), grant_url_(std::move(grant_url)), certificates_(std::move(certificates)) {}

// Sends one JSON action to the grant's address and turns any status outside 200 to 299 into an
// error. With `Answer::unread` only the status is fetched, and the returned text is empty.
std::expected<std::string, std::string> GrantedUpload::post(std::string_view action, std::string body, Answer wanted) {
  http::Request request;
  request.method = "POST";
  request.url = grant_url_ + "/" + std::string(action);  // nothing trimmed: "x/" gives "x//start"
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::move(body);
  request.certificates = certificates_(request.url);
  http::Response answer;
  if (wanted == Answer::unread) {
    auto status = agent_.send_unread(request);
    if (!status) return std::unexpected(std::move(status.error()));
    answer.status = *status;
  } else {
    auto read = agent_.send(request);
    if (!read) return std::unexpected(std::move(read.error()));
    answer = std::move(*read);
  }
  if (answer.status < 200 || answer.status > 299) return std::unexpected(text::fill("HTTP {}", answer.status));
  return std::move(answer.body);
}

// Needs the answer's body, unlike the other actions, because it carries the upload id, the part
// size and the part URLs. A body that is not JSON and one with the wrong members both fail as the
// site's answer.
std::expected<StartedUpload, std::string> GrantedUpload::start(std::uint64_t size, std::string_view content_type) {
  wire::Writer writer;
  writer.begin_object().member("contentType", content_type).member("size", size).end_object();
  auto answer = post("start", std::move(writer).take());
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto document = wire::parse(*answer);
  if (!document) return std::unexpected(text::fill("the site's answer to start: {}", document.error()));
  auto started = wire::read<StartedUpload>(document->root());
  if (!started) return std::unexpected(text::fill("the site's answer to start: {}", started.error()));
  return std::move(*started);
}

std::expected<void, PartFailure> GrantedUpload::put_part(const std::string& url, std::span<const char> bytes) {
  http::Request request;
  request.method = "PUT";
  request.url = url;
  // The body is borrowed, not copied: the caller's buffer must stay alive until the send returns,
  // which `send_part` ensures by blocking on it.
  request.body = http::BorrowedBody{bytes};
  // Asked for this URL on its own, since a part's URL need not lie on the grant's host.
  request.certificates = certificates_(url);
  auto answer = agent_.send_unread(request);
  // No answer at all, such as a broken connection, counts as passing and is tried again.
  if (!answer) return std::unexpected(PartFailure{PartFailure::Kind::retryable, std::move(answer.error())});
  const long status = *answer;
  if (status >= 200 && status <= 299) return {};
  // Timeout, too many requests and server errors may pass with time. Others, such as 403, would
  // meet the same request with the same answer, so they end the upload at once.
  const bool passing = status == 408 || status == 429 || (status >= 500 && status <= 599);
  return std::unexpected(
      PartFailure{passing ? PartFailure::Kind::retryable : PartFailure::Kind::final, text::fill("HTTP {}", status)});
}

std::expected<void, std::string> GrantedUpload::complete(std::string_view upload_id, std::uint64_t part_count) {
  wire::Writer writer;
  writer.begin_object().member("partCount", part_count).member("uploadId", upload_id).end_object();
  auto answer = post("complete", std::move(writer).take(), Answer::unread);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

// Returns nothing because it runs while another failure is already being reported; its own is only
// logged.
void GrantedUpload::abort(std::string_view upload_id) {
  wire::Writer writer;
  writer.begin_object().member("uploadId", upload_id).end_object();
  if (auto answer = post("abort", std::move(writer).take(), Answer::unread); !answer)
    log::failure("jobs", text::fill("could not abandon upload {}: {}", upload_id, answer.error()));
}

}  // namespace native_engine::jobs

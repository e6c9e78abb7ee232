/*
 * Sends HTTP requests through one libcurl handle that is reused from call to call. The full send
 * resets the handle, sets every option afresh and blocks while libcurl calls back for body bytes,
 * answer heads, answer pieces and progress. The objects behind those callbacks live in that call,
 * so the handle's pointers to them hold only until it returns. The other two ways to send wrap it
 * with their own sinks, one collecting the body and one counting it. An agent serves one thread at
 * a time, as libcurl requires of a handle.
 */
#include "http/http_agent.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace native_engine::http {
namespace {

// The library's global set-up is not thread-safe: it runs once, before the first agent.
void initialise_library_once() {
  // The language runs a local static's initialiser once and makes other threads wait for it, so
  // agents built at the same time do not race here.
  static const bool initialised = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)initialised;
}

std::string system_error_text(int error) { return std::error_code(error, std::system_category()).message(); }

// Where a request body comes from while the library reads it.
class BodySource {
public:
  // Text and borrowed bytes are viewed and not copied, so the request must outlive the source. A
  // file is opened here, which makes a missing one fail before anything is sent. A request without
  // a body gives an empty source of size 0.
  static std::expected<BodySource, std::string> of(const Request& request) {
    BodySource source;
    if (const auto* text = std::get_if<std::string>(&request.body)) {
      source.memory_ = *text;
      source.size_ = text->size();
    } else if (const auto* borrowed = std::get_if<BorrowedBody>(&request.body)) {
      source.memory_ = std::string_view(borrowed->bytes.data(), borrowed->bytes.size());
      source.size_ = borrowed->bytes.size();
    } else if (const auto* file = std::get_if<FileBody>(&request.body)) {
      const int fd = ::open(file->path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return std::unexpected(system_error_text(errno));
      // Stored before the size is asked for, so that the destructor closes the descriptor when
      // that fails.
      source.fd_ = fd;
      struct stat status {};
      if (::fstat(fd, &status) != 0) return std::unexpected(system_error_text(errno));
      source.size_ = static_cast<std::uint64_t>(status.st_size);
    }
    return source;
  }
  BodySource() = default;
  // The descriptor is taken from the moved-from source, which is left with -1, so only one of the
  // two closes it.
  BodySource(BodySource&& other) noexcept
      : memory_(other.memory_), offset_(other.offset_), size_(other.size_), fd_(std::exchange(other.fd_, -1)) {}
  BodySource& operator=(BodySource&&) = delete;
  ~BodySource() {
    if (fd_ >= 0) ::close(fd_);
  }

  std::uint64_t size() const noexcept { return size_; }

  // libcurl takes plain functions, so the source travels as the untyped pointer and is cast back
  // here.
  static std::size_t read_callback(char* into, std::size_t size, std::size_t count, void* self) noexcept {
    return static_cast<BodySource*>(self)->read(into, size * count);
  }

  // The library rewinds the body when it sends the request again on a fresh connection (a reused
  // one that the server had closed).
  static int seek_callback(void* self, curl_off_t offset, int origin) noexcept {
    return static_cast<BodySource*>(self)->seek(offset, origin);
  }

private:
  int seek(curl_off_t offset, int origin) noexcept {
    // Only offsets from the start and within the body are accepted; the very end is allowed. This
    // keeps offset_ at or below the size of the memory, which the subtraction in read relies on.
    if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > size_) return CURL_SEEKFUNC_CANTSEEK;
    if (fd_ < 0) {
      offset_ = static_cast<std::size_t>(offset);
      return CURL_SEEKFUNC_OK;
    }
    return ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) == offset ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
  }

  // Hands over at most the room offered and returns 0 at the end of the body, which libcurl takes
  // as its end. A negative descriptor means that the body is in memory.
  std::size_t read(char* into, std::size_t room) noexcept {
    if (fd_ < 0) {
      const auto piece = std::min<std::size_t>(room, memory_.size() - offset_);
      std::memcpy(into, memory_.data() + offset_, piece);
      offset_ += piece;
      return piece;
    }
    for (;;) {
      const auto got = ::read(fd_, into, room);
      if (got >= 0) return static_cast<std::size_t>(got);
      // A read interrupted by a signal is tried again; any other error aborts the transfer, so a
      // partly read file is not taken for a whole one.
      if (errno != EINTR) return CURL_READFUNC_ABORT;
    }
  }

  std::string_view memory_;
  std::size_t offset_ = 0;
  std::uint64_t size_ = 0;
  int fd_ = -1;
};

// What the write callback needs: the caller's sink, and why the transfer was stopped, if it was.
struct Receiving {
  const BodySink* sink;
  std::optional<std::string> stopped_because;

  // Passes a piece to the sink; a return other than the number of bytes given ends the transfer.
  // Exceptions are caught because they must not unwind through the C library.
  static std::size_t write(char* piece, std::size_t size, std::size_t count, void* self) noexcept {
    auto& receiving = *static_cast<Receiving*>(self);
    const auto bytes = size * count;
    try {
      if ((*receiving.sink)({piece, bytes})) return bytes;
      // A reason that is already set is kept, since it came first.
      if (!receiving.stopped_because) receiving.stopped_because = "the transfer was stopped";
    } catch (...) {
      receiving.stopped_because = "the answer could not be kept";
    }
    return CURL_WRITEFUNC_ERROR;
  }
};

// Collects the answer's head line by line and hands it on once it is whole. The head of an
// interim answer (1xx) is dropped: only the final one counts.
struct HeadReceiving {
  CURL* easy;
  const HeadersSeen* seen;
  Headers lines;
  // Points at the reason held by Receiving, so that send has one place to look whichever callback
  // stopped the transfer.
  std::optional<std::string>* stopped_because;

  static std::size_t header(char* line, std::size_t size, std::size_t count, void* self) noexcept {
    auto& head = *static_cast<HeadReceiving*>(self);
    const auto bytes = size * count;
    std::string_view text(line, bytes);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    try {
      // A status line begins a new head, so the lines of the one before it are dropped.
      if (text.starts_with("HTTP/")) {
        head.lines.clear();
      } else if (text.empty()) {
        // The blank line ends a head. The status decides whether it is final: after a 100 and then
        // a 200, only the lines of the 200 are handed on.
        long status = 0;
        curl_easy_getinfo(head.easy, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 200 && *head.seen) (*head.seen)(status, head.lines);
        head.lines.clear();
      } else if (const auto colon = text.find(':'); colon != std::string_view::npos) {
        // Splits at the first colon, so a value may contain colons itself. "Host: a:1" gives
        // "Host" and "a:1". A line with no colon is skipped.
        auto value = text.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        head.lines.emplace_back(std::string(text.substr(0, colon)), std::string(value));
      }
      return bytes;
    } catch (...) {
      if (!*head.stopped_because) *head.stopped_because = "the answer could not be kept";
      return 0;  // ends the transfer
    }
  }
};

// libcurl gives the receiving figures first, while the caller's function takes the sending ones
// first. An exception is swallowed and the result is 0 either way, so a progress function cannot
// stop a transfer.
int report_progress(void* progress, curl_off_t receive_total, curl_off_t received, curl_off_t send_total,
                    curl_off_t sent) noexcept {
  try {
    (*static_cast<const TransferProgress*>(progress))(sent, send_total, received, receive_total);
  } catch (...) {
  }
  return 0;
}

// Owns the list for as long as the transfer runs: libcurl keeps only the pointer, so the list must
// not be freed earlier.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  // The append copies the text, so a temporary line may be passed.
  void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

}  // namespace

// Lives behind a pointer, so the error buffer keeps its address when the agent is moved.
struct Agent::Handle {
  CURL* easy = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  ~Handle() { curl_easy_cleanup(easy); }
};

Agent::Agent(AgentOptions options) : options_(std::move(options)), handle_(std::make_unique<Handle>()) {
  // Must come before the first handle is made. If no handle can be made, the null pointer stays
  // and each send reports it.
  initialise_library_once();
  handle_->easy = curl_easy_init();
}

Agent::~Agent() = default;
Agent::Agent(Agent&&) noexcept = default;
Agent& Agent::operator=(Agent&&) noexcept = default;

std::expected<Response, std::string> Agent::send(const Request& request) {
  Response response;
  const auto limit = options_.collected_body_limit;
  bool too_large = false;
  const BodySink collect = [&](std::span<const char> piece) {
    // Checked before the piece is added, so the body never grows past the limit. With a limit of
    // 10 and 8 bytes held, a piece of 3 is refused whole.
    if (response.body.size() + piece.size() > limit) {
      too_large = true;
      return false;
    }
    response.body.append(piece.data(), piece.size());
    return true;
  };
  auto status = send(request, collect);
  if (!status) {
    // The flag tells this stop from others, which would otherwise all carry the sink's general
    // message.
    if (too_large) return std::unexpected("the answer is larger than " + std::to_string(limit) + " bytes");
    return std::unexpected(std::move(status.error()));
  }
  response.status = *status;
  return response;
}

// Sends a request whose answer matters only by its status. A body within the limit is read to its
// end and dropped; a longer one is cut off.
std::expected<long, std::string> Agent::send_unread(const Request& request) {
  const auto limit = options_.unread_body_limit;
  std::size_t taken = 0;
  bool enough = false;
  const BodySink drop = [&](std::span<const char> piece) {
    taken += piece.size();
    enough = taken > limit;
    return !enough;
  };
  auto status = send(request, drop);
  // A failure that this sink did not cause is passed on as it is.
  if (status || !enough) return status;
  // Stopped on purpose once the status was in: that status is the answer.
  long heard = 0;
  // The handle keeps the status of the stopped transfer until its next reset.
  curl_easy_getinfo(handle_->easy, CURLINFO_RESPONSE_CODE, &heard);
  return heard;
}

std::expected<long, std::string> Agent::send(const Request& request, const BodySink& sink,
                                             const TransferProgress& progress, const HeadersSeen& seen) {
  // An agent that has been moved from has no handle.
  CURL* easy = handle_ ? handle_->easy : nullptr;
  if (!easy) return std::unexpected(std::string("the HTTP client could not be set up"));
  auto body = BodySource::of(request);
  if (!body) return std::unexpected(std::move(body.error()));

  // A reset keeps the pool of connections and the TLS sessions; only the options go.
  curl_easy_reset(easy);
  // Emptied so that a text found after the transfer belongs to this request.
  handle_->error[0] = '\0';
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, handle_->error);
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  // Only the web's own schemes: a URL from a ticket must never reach a file or another protocol.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // A redirect is not followed: its status and head go to the caller.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  if (!options_.user_agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, options_.user_agent.c_str());
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.request_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  // When set, libcurl turns statuses of 400 and above into errors, and the caller gets a text in
  // place of the status.
  curl_easy_setopt(easy, CURLOPT_FAILONERROR, options_.error_statuses_fail ? 1L : 0L);
  const long verify = request.certificates == Certificates::check ? 1L : 0L;
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, verify);
  // 2 demands that the certificate names the host. It is switched together with the peer check.
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
  if (!options_.trusted_authorities.empty()) {
    // The copy flag makes libcurl keep its own bytes, so this local may end with its block.
    curl_blob authorities{options_.trusted_authorities.data(), options_.trusted_authorities.size(), CURL_BLOB_COPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &authorities);
  }

  const bool has_body = !std::holds_alternative<std::monostate>(request.body);
  const auto size = static_cast<curl_off_t>(body->size());
  if (request.method == "GET" && !has_body) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    // No post data is set, so libcurl pulls the body through the read callback. A POST without a
    // body sends a length of 0.
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, size);
  } else if (has_body) {
    // An upload goes out as PUT unless another name is set, so a PATCH, or a GET with a body,
    // needs its own method named below.
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, size);
    if (request.method != "PUT") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "HEAD") {
    // Tells libcurl to expect no body. Changing only the method's name to HEAD would leave it
    // waiting for the announced bytes.
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_READFUNCTION, &BodySource::read_callback);
  curl_easy_setopt(easy, CURLOPT_READDATA, &*body);
  curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &BodySource::seek_callback);
  curl_easy_setopt(easy, CURLOPT_SEEKDATA, &*body);

  HeaderList headers;
  for (const auto& [name, value] : request.headers) headers.add(name + ": " + value);
  headers.add("Expect:");  // the whole body goes at once, without waiting for "100 Continue"
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);

  Receiving receiving{&sink, std::nullopt};
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Receiving::write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &receiving);
  HeadReceiving head{easy, &seen, {}, &receiving.stopped_because};
  // Without a listener no head is collected.
  if (seen) {
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HeadReceiving::header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &head);
  }
  if (progress) {
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &report_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &progress);
  }

  const CURLcode code = curl_easy_perform(easy);
  // Looked at first, because after a stop by a callback libcurl's code names only a general write
  // error.
  if (receiving.stopped_because) return std::unexpected(std::move(*receiving.stopped_because));
  // The error buffer holds the more detailed text when libcurl filled it; otherwise the code's
  // standard text is used.
  if (code != CURLE_OK)
    return std::unexpected(std::string(handle_->error[0] ? handle_->error : curl_easy_strerror(code)));
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace native_engine::http

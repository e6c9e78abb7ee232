/*
 * Cuts a byte stream into lines through a buffer kept between calls: one read may serve several
 * calls, and a long line may take several reads.
 */
#include "input_lines.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/text.hpp"

namespace orvalune_ml {

std::expected<std::optional<std::string>, std::string> InputLines::next() {
  std::size_t end;
  while ((end = buffer_.find('\n')) == std::string::npos && !ended_) {
    char chunk[4096];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
    if (n == 0) ended_ = true;
    else buffer_.append(chunk, static_cast<std::size_t>(n));
  }
  // The input "a\nb" gives "a", then "b" with no newline found, then none.
  if (end == std::string::npos && buffer_.empty()) return std::optional<std::string>();
  std::string line = buffer_.substr(0, end);
  buffer_.erase(0, end == std::string::npos ? buffer_.size() : end + 1);
  if (end != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
  // The line has already left the buffer, so a call after this refusal goes on with the next one.
  if (!native_engine::text::is_valid_utf8(line)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::optional<std::string>(std::move(line));
}

}  // namespace orvalune_ml

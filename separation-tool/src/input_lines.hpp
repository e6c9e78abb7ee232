// input_lines: standard input as lines of UTF-8 text. The main thread takes the job line, then
// hands the reader (with whatever it already buffered) to the control thread, so control lines
// sent together with the job line are not lost.
//
// Threads: one at a time; `next` blocks on the read and allocates.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace orvalune_ml {

class InputLines {
public:
  explicit InputLines(int fd) noexcept : fd_(fd) {}

  // The next line without its "\n" or "\r\n" (a last line without "\n" counts); none at the end of
  // the input. A failed read, or a line that is not UTF-8, gives the system's kind of message.
  std::expected<std::optional<std::string>, std::string> next();

private:
  int fd_;
  std::string buffer_;  // read but not yet handed out
  bool ended_ = false;
};

}  // namespace orvalune_ml

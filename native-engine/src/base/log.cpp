#include "base/log.hpp"

#include <cstdio>
#include <string>

namespace native_engine::log {
namespace {

// Control characters become visible escapes, so that a value from a page can neither end the line
// (and forge the next one) nor steer the terminal. C1 controls (U+0080..U+009F, NEL among them)
// count too, and so do the line and paragraph separators U+2028 and U+2029, which editors, log
// viewers and JavaScript take as line ends.
void append_escaped(std::string& line, std::string_view text) {
  constexpr char hex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
      line += "\\n";
    } else if (byte == '\r') {
      line += "\\r";
    } else if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
      line += "\\x";
      line += hex[byte >> 4];
      line += hex[byte & 15];
    } else if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      const auto c1 = static_cast<unsigned char>(text[++i]);
      line += "\\u00";
      line += hex[c1 >> 4];
      line += hex[c1 & 15];
    } else if (byte == 0xe2 && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
      line += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      line += static_cast<char>(byte);
    }
  }
}

void write_line(std::FILE* stream, std::string_view area, std::string_view text) {
  std::string line;
  line.reserve(area.size() + text.size() + 4);
  line += '[';
  append_escaped(line, area);
  line += "] ";
  append_escaped(line, text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

}  // namespace

void info(std::string_view area, std::string_view text) { write_line(stdout, area, text); }
void failure(std::string_view area, std::string_view text) { write_line(stderr, area, text); }

}  // namespace native_engine::log
